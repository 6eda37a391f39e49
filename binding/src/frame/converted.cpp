/*
 * Turns the finished values of the frame and column calls into Python objects: output tables
 * become `_Arrow` values, named columns become a dict of pandas pairs, recognized names become
 * nested lists of dicts, and column answers take the shape chosen by `ColumnHints`. Decide answers
 * arrive as one byte per row and become either Arrow boolean cells or Python
 * `True`/`False`/`None`. Every builder stops at the first Python call that fails and returns that
 * failure.
 */
#include "frame/converted.hpp"

#include <utility>
#include <variant>

#include "arrow/handout.hpp"
#include "arrow/pandas.hpp"
#include "core/failure.hpp"
#include "errors.hpp"
#include "shared/shaping.hpp"

namespace corvantis::binding::frame {

namespace {

using py::list_of;

// The format pairs each key with its value: the text and kind as new str objects (`O`), the three
// positions as unsigned long long (`K`) and the strength as a double (`d`).
py::Result<py::Ref> name_dict(const api::recognize::RecognizedEntity& name) {
  py::Result<py::Ref> text = py::text(name.text);
  if (!text) return text;
  py::Result<py::Ref> kind = py::text(name.kind);
  if (!kind) return kind;
  return py::build("{sOsKsKsKsOsd}", "text", text->get(), "start", static_cast<unsigned long long>(name.start), "end",
                   static_cast<unsigned long long>(name.end), "length", static_cast<unsigned long long>(name.length),
                   "kind", kind->get(), "strength", name.strength);
}

// The decision bytes of a decide column: 0 yes, 1 no, 2 undecided, 3 a null row.
constexpr std::uint8_t kYes = 0;
constexpr std::uint8_t kNo = 1;

// One judgment per row as a boolean column: true for yes, false for no, null otherwise.
arrow::write::Cells judgment_cells(const Answers::Judgments& judgments) {
  arrow::write::Cells::Booleans booleans;
  booleans.values.reserve(judgments.size());
  for (const std::uint8_t decision : judgments) {
    // Undecided (2) and a null row (3) both become 2, the entry the boolean cells read as null, so
    // the two cases look the same in the column.
    booleans.values.push_back(decision == kYes ? 1 : decision == kNo ? 0 : 2);
  }
  return arrow::write::Cells{std::move(booleans)};
}

// Decide rows go through `judgment_cells`; annotated rows are laid out by the question's kind,
// which the caller takes from `ColumnHints`.
arrow::write::Cells answer_cells(const Answers& answers, arrow::write::Kind kind) {
  if (const auto* judgments = std::get_if<Answers::Judgments>(&answers.rows)) return judgment_cells(*judgments);
  return arrow::write::annotated(kind, std::get<Answers::Annotated>(answers.rows));
}

py::Result<py::Ref> judgment_list(const Answers::Judgments& judgments) {
  // Each row gets a reference to one of Python's singletons, and both undecided and null rows give
  // `None`. For example, bytes [0, 3, 1] give [True, None, False].
  return list_of(judgments.size(), [&](std::size_t at) -> py::Result<py::Ref> {
    const std::uint8_t decision = judgments[at];
    return py::Ref::borrow(decision == kYes ? Py_True : decision == kNo ? Py_False : Py_None);
  });
}

}  // namespace

// The caller's `Output` is moved from and must not be read afterwards.
py::Result<py::Ref> output_value(arrow::write::Output& output) { return arrow::write::arrow_of(std::move(output)); }

py::Result<py::Ref> columns_value(Columns& columns) {
  py::Result<py::Ref> dict = py::dict();
  if (!dict) return dict;
  // Columns are added in their stored order. If any conversion fails, the partly filled dict is
  // dropped along with its `Ref`.
  for (const auto& [name, cells] : columns) {
    py::Result<py::Ref> pair = arrow::pandas::pandas(cells);
    if (!pair) return pair;
    py::Result<py::Ref> key = py::text(name);
    if (!key) return key;
    if (auto set = py::set_item(dict->get(), key->get(), pair->get()); !set) return core::failure(std::move(set));
  }
  return dict;
}

py::Result<py::Ref> named_rows_value(std::vector<NamedRow>& rows) {
  return list_of(rows.size(), [&](std::size_t at) -> py::Result<py::Ref> {
    const NamedRow& row = rows[at];
    // A null row gives `None`, and a present row with no names gives an empty list, so the two
    // stay distinct.
    if (!row) return py::Ref::borrow(Py_None);
    return list_of(row->size(), [&](std::size_t name) { return name_dict((*row)[name]); });
  });
}

// `marked` is checked before `polars`. Both paths build the cells first. A Polars column that
// cannot be laid out is raised as a usage error. If neither flag is set, the answers come back as
// a plain list.
py::Result<py::Ref> answers_value(Answers& answers, const ColumnHints& hints) {
  if (hints.marked || hints.polars) {
    const arrow::write::Cells cells = answer_cells(answers, hints.kind);
    if (hints.marked) return arrow::pandas::pandas(cells);
    arrow::write::Got<arrow::write::Output> column = arrow::write::column(hints.verb, cells);
    if (!column) return std::unexpected(raise(api::error::Kind::Usage, column.error(), false));
    return arrow::write::arrow_of(std::move(*column));
  }
  if (const auto* judgments = std::get_if<Answers::Judgments>(&answers.rows)) return judgment_list(*judgments);
  return handle::annotated_list(std::get<Answers::Annotated>(answers.rows));
}

}  // namespace corvantis::binding::frame
