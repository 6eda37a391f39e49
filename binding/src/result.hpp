// What a finished call carries back into Python.
//
//  - `Observations` and `Completed<T>` (recorded.hpp, free of Python): the question events a
//    call reports while it runs, and the plain value a call thread hands back.
//  - `frozen`, `python_facts`, `python_details`: read-only Python values of JSON. Call facts and
//    recorded question events cross into Python as these. Objects become read-only mappings whose
//    keys iterate in ascending byte order of the names, whatever order the JSON holds them in;
//    arrays become tuples.
//  - `PyCall` (Python `Call`), made by `call`; `converted` builds one from a `Completed`.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "api/results/call.hpp"
#include "core/json.hpp"
#include "py.hpp"
#include "recorded.hpp"

namespace corvantis::binding::result {

namespace text {
inline constexpr std::string_view kFactsUnwritten = "the facts could not be written";
inline constexpr std::string_view kNotRebuilt = "the completed result could not be rebuilt";
inline constexpr std::string_view kNotTruthy =
    "a Corvantis Call is not truthy; use cv.filter(q)(xs) to batch the records";
}  // namespace text

// --- Read-only Python values -----------------------------------------------------------------

// The Python value of one JSON value: null `None`, a bool `True` or `False`, an integer an
// `int`, a double a `float` (a non-finite one `None`), a string a `str`, an array a `tuple`, an
// object a `types.MappingProxyType` over a dict that nothing else holds.
py::Result<py::Ref> frozen(const core::json::Json& value) noexcept;

// The call facts as a read-only mapping of their JSON form (`cache_answers`,
// `estimated_cost_usd`, `input_tokens`, `model`, `output_tokens`, `records`, `requests_sent`,
// `seconds`; absent members left out). When the JSON form cannot be built, the exception is
// `DefectError` "the facts could not be written".
py::Result<py::Ref> python_facts(const Facts& facts) noexcept;

// A tuple of the events, each read-only as `frozen` gives its JSON form. An observed question's
// mapping is made over the event itself, which it shares with `events`: its members become
// Python values when it is first read, so that a call of a million events holds a million
// small objects until its events are looked at.
py::Result<py::Ref> python_details(const Events& events) noexcept;

// --- Call ------------------------------------------------------------------------------------

// The Python `Call`: a call's value, a probability (`None` unless given), its facts as a
// read-only mapping and its events as a tuple of them. Fixed at creation. Its value may be any
// object, one that refers back to the `Call` included, so the class takes part in the cyclic GC.
struct PyCall {
  py::Ref value;
  py::Ref probability;
  py::Ref facts;
  py::Ref details;

  static PyType_Spec spec;

  int traverse(visitproc visit, void* arg) noexcept;
  void clear() noexcept;
};

// The `Call` class, made once per process (the module's registration row).
py::Result<py::Ref> call_class(PyObject* module) noexcept;

// A new `Call` of the value with `None` as probability, the facts converted with `python_facts`
// and the events with `python_details`. Fails only when one of them or the object cannot be
// made; everything made so far, the value included, is released then.
py::Result<py::Ref> call(py::Ref value, const Facts& facts, const Events& details) noexcept;

// --- Conversion of completed results ---------------------------------------------------------

// The exception raised for a failed build of a call's Python value, carrying the call's facts
// and events. An exception that is not one of the binding's own (it has no `kind`) becomes
// `LocalError` "the completed result could not be rebuilt" with it as `__cause__`. Then `facts`
// and `details` are set, in this order; a failure to convert or set either is returned instead.
py::Exc decorated(py::Exc failure, const Facts& facts, const Events& details) noexcept;

// The `Call` of a completed result: `build(value)` gives the Python value, which `call` wraps
// with the facts and events; a failed build is raised `decorated`. Runs on the Python thread.
template <class T, class Build>
  requires std::invocable<Build, T&>
py::Result<py::Ref> converted(Completed<T> completed, Build&& build) {
  py::Result<py::Ref> value = std::invoke(std::forward<Build>(build), completed.value);
  if (!value) return std::unexpected(decorated(std::move(value.error()), completed.facts, completed.details));
  return call(std::move(*value), completed.facts, completed.details);
}

}  // namespace corvantis::binding::result
