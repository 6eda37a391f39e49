// Read-only Python values of JSON: call facts and recorded question events cross into Python as
// these. Objects become read-only mappings whose keys iterate in ascending byte order of the
// names, whatever order the JSON holds them in; arrays become tuples.
#pragma once

#include <span>
#include <string_view>

#include "api/results/call.hpp"
#include "core/json.hpp"
#include "py.hpp"

namespace corvantis::binding::result {

namespace text {
inline constexpr std::string_view kFactsUnwritten = "the facts could not be written";
}  // namespace text

// The Python value of one JSON value: null `None`, a bool `True` or `False`, an integer an
// `int`, a double a `float` (a non-finite one `None`), a string a `str`, an array a `tuple`, an
// object a `types.MappingProxyType` over a dict that nothing else holds.
py::Result<py::Ref> frozen(const core::json::Json& value) noexcept;

// The call facts as a read-only mapping of their JSON form (`cache_answers`,
// `estimated_cost_usd`, `input_tokens`, `model`, `output_tokens`, `records`, `requests_sent`,
// `seconds`; absent members left out). When the JSON form cannot be built, the exception is
// `DefectError` "the facts could not be written".
py::Result<py::Ref> python_facts(const api::results::call::Facts& facts) noexcept;

// A tuple of the values, each `frozen`.
py::Result<py::Ref> python_details(std::span<const core::json::Json> values) noexcept;

}  // namespace corvantis::binding::result
