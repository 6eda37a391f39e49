// What a call thread records and hands back, free of Python so that it is built, tested and
// measured without the interpreter:
//
//  - `Observations`: the question events a call reports while it runs, kept in their JSON form.
//    Engine threads push into it without the GIL; the Python thread reads it once the call ends.
//  - `Completed<T>`: the plain value a call thread hands back, with the call's facts and events.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/results/call.hpp"
#include "api/results/observation.hpp"
#include "core/json.hpp"

namespace corvantis::binding::py {
class Ref;
}  // namespace corvantis::binding::py

namespace corvantis::binding::result {

using Facts = api::results::call::Facts;

namespace text {
inline constexpr std::string_view kEventUnwritten = "a question event could not be written";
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

  // The events moved out (the list is left empty, its broken flag as it was), or the text when
  // the list is broken. For the one reader that holds the list last, once every push is done.
  Snapshot take() const;

 private:
  friend struct ObservationsPeer;
  struct Held {
    std::mutex mutex;
    std::vector<core::json::Json> events;
    bool broken = false;
  };
  std::shared_ptr<Held> held_;
};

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

}  // namespace corvantis::binding::result
