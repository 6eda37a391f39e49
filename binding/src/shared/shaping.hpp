// Small, strict conversions between the core's results and the Python values of the engine calls.
// They run on the Python thread with the GIL held and keep no state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/annotated.hpp"
#include "api/results/details.hpp"
#include "api/results/judgment.hpp"
#include "py.hpp"

namespace corvantis::binding::handle {

// The verb of `_Engine.ask` whose value is the details' result document.
inline constexpr std::string_view kDetailsVerb = "details";

// One judgment as a Python value: a decision `True` (yes), `False` (no) or `None` (undecided); a
// choice the label's `str`, or `None` when none was chosen; a score a `float`; tags a `list` of
// `str` in their stored order.
py::Result<py::Ref> judgment(const api::results::Judgment& value) noexcept;

// One annotated value of a column answer row: a decision, a choice, a score or tags (tags 0 to
// 3, as a judgment), the backend's failure of this question for this row (tag 4, with its cause),
// or none when the row had no value (tag 5: a null row left out of the call).
using AnnotatedValue = std::optional<api::annotated::Annotated>;

// One annotated value (tags 0 to 4) as a Python value: tags 0 to 3 as `judgment` gives them (a
// decision byte 0, 1, 2 as `True`, `False`, `None`); a failure a new dict
// {"failed": {"kind": "backend", "cause": <the cause's name>}}.
py::Result<py::Ref> annotated(const api::annotated::Annotated& value) noexcept;

// A `list` of the values, `None` for a row without a value and `annotated` of every other; the
// first failure releases what was made.
py::Result<py::Ref> annotated_list(const std::vector<AnnotatedValue>& values) noexcept;

// The value of `_Engine.ask`: for the verb exactly "details" the details' result document as one
// `str`, for every other verb the `judgment` of its answer. The details are released either way.
py::Result<py::Ref> detail_value(std::string_view verb, api::results::Details details) noexcept;

}  // namespace corvantis::binding::handle
