// The control block every public call runs in. The caller describes a call with `CallOptions`
// (batch, deadline, cancel token, interruption check, shared context, observer); `Stop::begin`
// turns them into a running call with its facts and its engine `Cancel`, and the call ends in
// one fixed order of steps: fix the elapsed time, resume a held callback panic, apply the
// caller's token, drop the check-carrying `Cancel`, count the finished record and attach the
// priced facts.
//
// Caller callbacks (the interruption check and the observer) are host code: they run at
// diagnostics depth 0 and nothing they throw unwinds through the engine. The first exception is
// held by the `Stop`, the call stops starting requests, and the exception is rethrown on the
// calling thread when the call ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/error.hpp"
#include "api/panic.hpp"
#include "api/results/call.hpp"
#include "core/panic.hpp"
#include "engine/call_facts.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"

namespace corvantis::api::results::observation {
struct Observation;
}  // namespace corvantis::api::results::observation

namespace corvantis::api::options {

// The engine layer, also where the public `api::engine` namespace is in scope.
namespace engine = corvantis::engine;

// The fixed texts of the call control.
namespace messages {
// "a deadline of {} milliseconds is not -1, 0, or a positive budget of at most {} seconds"
std::string bad_deadline(std::int64_t millis);
// "{} does not take a shared context"
std::string no_context(std::string_view verb);
inline constexpr std::string_view kFarDeadline = "the clock cannot name a deadline this far away";
}  // namespace messages

// The longest deadline in seconds that milliseconds may name.
inline constexpr std::uint64_t kMaxDeadlineSeconds = 4'294'967'295;

// The shareable cancel flag of a call's owner. Copies share one flag; setting it is final.
class CancelToken {
 public:
  // A fresh token, not cancelled.
  CancelToken();

  // Sets the flag; any thread may call it.
  void cancel() const;
  bool is_cancelled() const;

  // The shared flag a call takes as its outer stop flag.
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

using Clock = corvantis::engine::Cancel::Clock;
// A deadline's length: whole seconds and nanoseconds below one second.
using Budget = corvantis::engine::error::Budget;
// The deadline of a call: none, an absolute instant, or a budget from the call's start.
using Deadline = std::variant<std::monostate, Clock::time_point, Budget>;

// Answers whether the call must stop.
using Check = std::function<bool()>;
// Receives one observation event.
using Observer = std::function<void(const results::observation::Observation&)>;

// One call's options. The callables are shared, never copied: a call keeps them alive as long as
// it runs, which may outlast the operation that began it.
struct CallOptions {
  // Records per request asked for by the caller.
  std::optional<std::size_t> batch;
  Deadline deadline;
  // The stop flag of the call's owner.
  std::optional<CancelToken> token;
  std::shared_ptr<const Check> check;
  // The shared document of a many-record call.
  std::optional<std::string> context;
  std::shared_ptr<const Observer> observer;

  // -1: no deadline; 0 to 4294967295000: a budget of that many milliseconds; any other count is
  // a usage error.
  std::expected<CallOptions, error::Error> deadline_millis(std::int64_t millis) &&;
  // The usage error "{verb} does not take a shared context" when a shared context is set.
  std::expected<void, error::Error> without_context(std::string_view verb) const;
};

// The running call: its engine `Cancel`, facts, price and callbacks, and the first callback
// exception. Owned and used by the thread that began the call; moving it keeps every reference
// handed out (the check closure, the state) valid.
class Stop {
 public:
  // Starts a call: its facts (started now), its `Cancel` with the deadline, the token's flag and
  // the facts. A deadline the clock cannot name is the usage error `kFarDeadline`; a token
  // already cancelled is "the call was cancelled". Neither carries facts.
  static std::expected<Stop, error::Error> begin(const CallOptions& options);

  Stop(Stop&&) noexcept;
  Stop& operator=(Stop&&) noexcept;
  ~Stop();

  // The price of the answering model; the operation that begins a call sets it right after
  // `begin`.
  void price(std::optional<results::call::Price> price);

  // The engine's interruption check: true when the token is cancelled, else the interruption
  // check's answer (an exception from it is held and counts as true), else false.
  bool interrupted() const;
  // Whether the call has an interruption check.
  bool has_check() const;
  // Sets the call's internal stop flag: no further request starts.
  void fire() const;
  // The call facts so far, priced.
  results::call::Facts facts() const;
  // The call's `Cancel` (no check installed).
  const corvantis::engine::Cancel& cancel() const;
  // A clone of the call's `Cancel` for another thread: the same stop flags, deadline and facts,
  // without the interruption check.
  corvantis::engine::Cancel shared() const;
  // A clone of the call's `Cancel` carrying the interruption check, run on this thread only.
  // Drop it before the `Stop`.
  corvantis::engine::Cancel checked() const;

  bool has_observer() const;
  // Hands the event to the observer: nothing without one or once an exception is held; an
  // exception from the observer is held and fires the stop.
  void observe(const results::observation::Observation& event) const;
  // Whether a callback exception is held.
  bool observer_panicked() const;
  // Holds the exception when none is held yet; a later one is dropped.
  void hold_panic(std::exception_ptr payload) const;
  // Rethrows a held exception once the call's threads have been joined, after fixing the elapsed
  // time; does nothing while this thread is already unwinding.
  void resume_panic_after_join() const;

  // The ending steps of a call whose facts are attached elsewhere: fixes the elapsed time,
  // rethrows a held callback exception, and turns the outcome into "the call was cancelled"
  // when the token is set.
  template <class T>
  std::expected<T, error::Error> finish(std::expected<T, error::Error> outcome) const;

  // Every ending step: those of `finish`, then `checked` (the call's check-carrying `Cancel`) is
  // dropped, a success counts one finished record, and the priced facts go with the value as a
  // `Call` or onto the error.
  template <class T>
  std::expected<results::call::Call<T>, error::Error> end(std::expected<T, error::Error> outcome,
                                                          corvantis::engine::Cancel&& checked) const;

  // Runs a call body and ends the call: the body is given the check-carrying `Cancel` and runs
  // one diagnostics level deeper; an exception escaping it is the defect "defect: the engine
  // panicked below the public door". The body returns `std::expected<T, error::Error>`.
  template <class Body>
  auto run_call(Body&& body) const;

 private:
  struct State;
  explicit Stop(std::unique_ptr<State> state);

  // The held exception, taken out.
  std::exception_ptr take_panic() const;
  bool token_cancelled() const;
  // Counts one finished record.
  void finished_record() const;

  std::unique_ptr<State> state_;
};

template <class T>
std::expected<T, error::Error> Stop::finish(std::expected<T, error::Error> outcome) const {
  cancel().facts->finish();
  if (std::exception_ptr held = take_panic()) std::rethrow_exception(std::move(held));
  if (token_cancelled()) return std::unexpected(error::Error::cancelled());
  return outcome;
}

template <class T>
std::expected<results::call::Call<T>, error::Error> Stop::end(std::expected<T, error::Error> outcome,
                                                              corvantis::engine::Cancel&& checked) const {
  outcome = finish(std::move(outcome));
  { const corvantis::engine::Cancel dropped = std::move(checked); }
  if (!outcome) return std::unexpected(std::move(outcome).error().with_facts(facts()));
  finished_record();
  return results::call::Call<T>{std::move(*outcome), facts()};
}

template <class Body>
auto Stop::run_call(Body&& body) const {
  using Outcome = std::invoke_result_t<Body, const corvantis::engine::Cancel&>;
  using T = typename Outcome::value_type;
  static_assert(std::is_same_v<Outcome, std::expected<T, error::Error>>,
                "a call body gives its value or the public error");
  corvantis::engine::Cancel check_carrying = checked();
  Outcome outcome = core::with_engine_diagnostics([&] {
    return panic::contained(
        [&]() -> Outcome { return std::invoke(std::forward<Body>(body), std::as_const(check_carrying)); });
  });
  return end<T>(std::move(outcome), std::move(check_carrying));
}

}  // namespace corvantis::api::options
