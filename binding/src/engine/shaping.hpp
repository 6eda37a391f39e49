// Small, strict conversions between the core's results and the Python values of the engine calls.
// They run on the Python thread with the GIL held and keep no state.
#pragma once

#include <string_view>

#include "api/results/details.hpp"
#include "api/results/judgment.hpp"
#include "py.hpp"

namespace corvantis::binding::engine {

// The verb of `_Engine.ask` whose value is the details' result document.
inline constexpr std::string_view kDetailsVerb = "details";

// One judgment as a Python value: a decision `True` (yes), `False` (no) or `None` (undecided); a
// choice the label's `str`, or `None` when none was chosen; a score a `float`; tags a `list` of
// `str` in their stored order.
py::Result<py::Ref> judgment(const api::results::Judgment& value) noexcept;

// The value of `_Engine.ask`: for the verb exactly "details" the details' result document as one
// `str`, for every other verb the `judgment` of its answer. The details are released either way.
py::Result<py::Ref> detail_value(std::string_view verb, api::results::Details details) noexcept;

}  // namespace corvantis::binding::engine
