// The Python values of the frame and column calls, built on the Python thread from a completed
// result's value: a new `_Arrow` for a frame, a dict of pandas pairs, per-row lists of names, and
// the answers of a column `ask` or `many`. A failure here is raised by the shared conversion with
// the call's facts and events.
#pragma once

#include <string>
#include <vector>

#include "arrow/write.hpp"
#include "frame/work.hpp"
#include "py.hpp"

namespace corvantis::binding::frame {

// How a column's answers go back: as a pandas pair for a `_Pandas` holder, as an `_Arrow` column
// named by the verb for a Polars column, else as a list.
// The question's kind gives the cells of annotated rows.
struct ColumnHints {
  bool marked = false;
  bool polars = false;
  std::string verb;
  arrow::write::Kind kind = arrow::write::Kind::Decide;
};

// A new `_Arrow` holding the output (moved out of the value).
py::Result<py::Ref> output_value(arrow::write::Output& output);

// A dict from each column's name, in order, to the pandas pair of its cells.
py::Result<py::Ref> columns_value(Columns& columns);

// A list with `None` for a null row, else a list of one dict per name: "text", "start", "end",
// "length", "kind" and "strength", in that order.
py::Result<py::Ref> named_rows_value(std::vector<NamedRow>& rows);

// The value of a column `ask` or `many`.
py::Result<py::Ref> answers_value(Answers& answers, const ColumnHints& hints);

}  // namespace corvantis::binding::frame
