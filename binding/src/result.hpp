// What a finished call carries back into Python.
//
//  - `Observations`: the question events a call reports while it runs, kept in their JSON form.
//    Engine threads push into it without the GIL; the Python thread reads it once the call ends.
//  - `frozen`, `python_facts`, `python_details`: read-only Python values of JSON. Call facts and
//    recorded question events cross into Python as these. Objects become read-only mappings whose
//    keys iterate in ascending byte order of the names, whatever order the JSON holds them in;
//    arrays become tuples.
//  - `Completed<T>`: the plain value a call thread hands back, with the call's facts and events.
//  - `PyCall` (Python `Call`), made by `call`; `converted` builds one from a `Completed`.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/results/call.hpp"
#include "api/results/observation.hpp"
#include "core/json.hpp"
#include "py.hpp"

namespace corvantis::binding::result {

using Facts = api::results::call::Facts;

namespace text {
inline constexpr std::string_view kFactsUnwritten = "the facts could not be written";
inline constexpr std::string_view kEventUnwritten = "a question event could not be written";
inline constexpr std::string_view kNotRebuilt = "the completed result could not be rebuilt";
inline constexpr std::string_view kNotTruthy =
    "a Corvantis Call is not truthy; use cv.filter(q)(xs) to batch the records";
}  // namespace text

// --- Recorded question events ----------------------------------------------------------------

// One call's recorded question events: a shared handle (copies share the list) to a mutex over
// the events, each in the JSON form of a question event in the order it was pushed, and a flag
// that says one event's form could not be built. The flag is never cleared.
class Observations {
 public:
  // The recorded events, or the text `kEventUnwritten` once an event was lost.
  using Snapshot = std::expected<std::vector<core::json::Json>, std::string_view>;

  // An empty list, not broken.
  Observations();

  // The call's observer. A question event's JSON form is built outside the lock and then stored
  // (`record`); a row event is ignored before anything is built or locked. Called from any engine
  // thread, never needs the GIL and never fails: a form that cannot be built, for want of memory
  // or otherwise, marks the list broken.
  void push(const api::results::observation::Observation& event) const noexcept;

  // Stores one event's built form, or marks the list broken when there is none (or when
  // appending it fails). The lock is held for that one append or flag write only.
  void record(std::optional<core::json::Json> form) const noexcept;

  // A copy of the events (the list is left as it is), or the text when the list is broken.
  Snapshot snapshot() const;

 private:
  friend struct ObservationsPeer;
  struct Held {
    std::mutex mutex;
    std::vector<core::json::Json> events;
    bool broken = false;
  };
  std::shared_ptr<Held> held_;
};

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

// A tuple of the values, each `frozen`.
py::Result<py::Ref> python_details(std::span<const core::json::Json> values) noexcept;

// --- Completed results -----------------------------------------------------------------------

// What a call thread hands back on success: the operation's value, free of Python objects (it
// is made, moved and dropped on threads without the GIL), with a copy of the call's facts and
// its recorded question events. The call-thread machinery fills empty `details` from the call's
// `Observations` before the Python thread converts it.
template <class T>
struct Completed {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, py::Ref>, "a completed result holds no Python object");

  Facts facts;
  T value;
  std::vector<core::json::Json> details;

  // The value with a copy of the facts and no events.
  static Completed of(T value, const Facts& facts) { return Completed{facts, std::move(value), {}}; }

  // The result of another value, `convert(value)`, with the same facts and events.
  template <class Convert>
    requires std::invocable<Convert, T&&>
  auto map(Convert&& convert) && -> Completed<std::invoke_result_t<Convert, T&&>> {
    using U = std::invoke_result_t<Convert, T&&>;
    U mapped = std::invoke(std::forward<Convert>(convert), std::move(value));
    return Completed<U>{std::move(facts), std::move(mapped), std::move(details)};
  }
};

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
py::Result<py::Ref> call(py::Ref value, const Facts& facts, std::span<const core::json::Json> details) noexcept;

// --- Conversion of completed results ---------------------------------------------------------

// The exception raised for a failed build of a call's Python value, carrying the call's facts
// and events. An exception that is not one of the binding's own (it has no `kind`) becomes
// `LocalError` "the completed result could not be rebuilt" with it as `__cause__`. Then `facts`
// and `details` are set, in this order; a failure to convert or set either is returned instead.
py::Exc decorated(py::Exc failure, const Facts& facts, std::span<const core::json::Json> details) noexcept;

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
