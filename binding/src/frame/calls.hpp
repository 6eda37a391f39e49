// The frame and column calls: the four module functions the package calls for
// `annotate(set, frame, on=)` and `recognize(frame, on=)`, and the column path of `_Engine.ask`
// and `_Engine.many`.
//
// Each runs in two halves. On the Python thread, inside the entry guard, the body reads and
// checks its arguments, clones the engine and what it asks, and imports its input through the
// Arrow PyCapsule interface; nothing is sent when a check refuses. The call thread then reads the
// imported texts under a memory snapshot, asks the engine about the present rows only and builds
// the answer columns or the name rows (`frame/work.hpp`); back on the Python thread the result
// becomes a `Call` (`frame/converted.hpp`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "asked.hpp"
#include "py.hpp"
#include "tally.hpp"

namespace corvantis::binding::frame {

namespace text {
inline constexpr std::string_view kDetailsColumn = "details reads one str, not a column";
inline constexpr std::string_view kColumnContext = "this column call does not take a shared context";
// The verbs `polars_frame` words its refusal with.
inline constexpr std::string_view kAnnotateVerb = "annotate";
inline constexpr std::string_view kRecognizeVerb = "recognize";
// The verb of a column `many` and of the decide path.
inline constexpr std::string_view kDecideVerb = "decide";
inline constexpr std::string_view kDetailsVerb = "details";
// The package whose columns come back as `_Arrow` columns.
inline constexpr std::string_view kPolars = "polars";

inline constexpr const char* kAnnotateFrameDoc =
    "_annotate_frame(engine, questions, records, on, batch_value, deadline, token)\n--\n\n"
    "`annotate(set, frame, on=)`: the frame with one new column per question.";
inline constexpr const char* kAnnotateColumnDoc =
    "_annotate_column(engine, questions, series, batch_value, deadline, token)\n--\n\n"
    "`annotate(set, df, on=)` over a pandas frame's marked `on` column: each\n"
    "question's name to its values and dtype name, in set order (ticket 0122).";
inline constexpr const char* kRecognizeFrameDoc =
    "_recognize_frame(engine, ask, records, on, deadline, token)\n--\n\n"
    "`recognize(frame, on=)`: one row per name, over `each_named`.";
inline constexpr const char* kRecognizeColumnDoc =
    "_recognize_column(engine, ask, series, deadline, token)\n--\n\n"
    "`recognize(df, on=)` over a pandas frame's `on` column: one list of\n"
    "names per row, each a `dict` of 0106's fields but `row` (ticket 0122).";
}  // namespace text

// The module's function objects, bound to the module (its registration rows).
py::Result<py::Ref> annotate_frame_function(PyObject* module);
py::Result<py::Ref> recognize_frame_function(PyObject* module);
py::Result<py::Ref> annotate_column_function(PyObject* module);
py::Result<py::Ref> recognize_column_function(PyObject* module);

// The deadline instant of a recognize call: none without a deadline or for -1; else `now` plus
// that many milliseconds, or none when the sum passes what the clock can name.
std::optional<api::options::Clock::time_point> deadline_instant(std::optional<std::int64_t> millis,
                                                                api::options::Clock::time_point now);

// The column path of `_Engine.ask` (with the verb it received) and `_Engine.many` (with the verb
// "decide"). `batch` and `context` are already read; `deadline` and `token` are the raw
// arguments; `tally` is the caller's, or null. Gives the `Call` of the column's answers.
py::Result<py::Ref> ask_column(const api::engine::Engine& engine, std::string_view verb,
                               const asked::Question& question, PyObject* column, std::optional<std::size_t> batch,
                               std::optional<std::string> context, PyObject* deadline, PyObject* token,
                               const tally::PyTally* tally);

}  // namespace corvantis::binding::frame
