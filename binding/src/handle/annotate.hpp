// `_Engine.annotate`: every question of a question set asked about every record of a list, on a
// call thread; one mutable dictionary per record comes back, in input order.
#pragma once

#include <string>
#include <vector>

#include "py.hpp"
#include "result.hpp"

namespace corvantis::binding::handle {

namespace text {
inline constexpr const char* kAnnotateDoc =
    "annotate($self, questions, records, batch, deadline, token)\n--\n\n"
    "One dictionary per record, in the set's order.";
}  // namespace text

// `_Engine.annotate(questions, records, batch, deadline, token)`: a `Call` whose value is a list
// with one dictionary per record.
PyObject* annotate(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// The value of `annotate`: `json.loads` of each annotated record's JSON text, in order. A failed
// import or a text that does not load is the failure (raised later as the call's rebuild
// failure, with its facts).
py::Result<py::Ref> annotate_value(const std::vector<std::string>& lines) noexcept;

}  // namespace corvantis::binding::handle
