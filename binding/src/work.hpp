// The work body every blocking Python call runs on its call thread: it turns the call's controls
// into the core call options, times the call into the caller's tally, runs the operation with
// the call's event observer and cancel probe, and settles which error a failed call carries and
// with which facts. It touches no Python object.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/results/tally.hpp"
#include "api/runtime.hpp"
#include "result.hpp"
#include "worker.hpp"

namespace corvantis::binding::worker {

// What a call is given besides its operation, as read from the Python arguments.
struct Controls {
  // Whole milliseconds: -1 for none, else a budget `CallOptions::deadline_millis` takes.
  std::optional<std::int64_t> deadline_ms;
  // The core token behind the caller's `CancelToken`.
  std::optional<api::options::CancelToken> token;
};

// The call's interruption check: true exactly when the caller gave a token and it is set. It
// owns its token handle, so it stays valid for as long as whoever holds it, whichever thread
// asks.
class CancelProbe {
 public:
  explicit CancelProbe(std::optional<api::options::CancelToken> token) noexcept : token_(std::move(token)) {}
  bool operator()() const noexcept { return token_.has_value() && token_->is_cancelled(); }

 private:
  std::optional<api::options::CancelToken> token_;
};

// An operation of a call: the core call run with the given options (to which it adds its batch
// and shared context where it takes them), giving a `Completed` value or its error. It holds only
// C++ values.
template <class Operation>
concept CallOperation = std::invocable<Operation, api::options::CallOptions> && requires {
  typename std::invoke_result_t<Operation, api::options::CallOptions>::value_type;
  typename std::invoke_result_t<Operation, api::options::CallOptions>::error_type;
};

// What the operation gives: `std::expected<result::Completed<T>, E>`.
template <CallOperation Operation>
using WorkResult = std::invoke_result_t<Operation, api::options::CallOptions>;

// The call package the work body owns: the operation, the call's recorded events and the
// caller's tally, if any.
template <CallOperation Operation>
struct Package {
  Operation operation;
  result::Observations observations;
  std::optional<api::results::tally::Tally> tally;
};

namespace detail {

// The observer of a call: each event goes to the call's recorded events.
struct Recorder {
  result::Observations observations;
  void operator()(const api::results::observation::Observation& event) const noexcept { observations.push(event); }
};

}  // namespace detail

// Runs one call's operation:
//  1. options with the internal token as the call's token and the cancel probe over the caller's
//     token as its interruption check;
//  2. the deadline from `deadline_ms`; a refused one is the result at once, and nothing starts;
//  3. the caller's tally started, then a private tally started (both before the operation);
//  4. the observer added, the operation run and released;
//  5. with a caller's tally, the result's facts (a value's, or an error's own; an error without
//     facts is not counted) added to it; a failed addition replaces the result;
//  6. a failure is handed to `unaccounted` with the private tally's facts: zero counts and the
//     seconds since its start; a failed addition there replaces the result too.
// The error type is made from the public error for the failures of the body itself.
template <CallOperation Operation>
  requires WorkerError<typename WorkResult<Operation>::error_type> &&
           std::constructible_from<typename WorkResult<Operation>::error_type, api::error::Error>
WorkResult<Operation> work(const api::options::CancelToken& internal, Controls controls, Package<Operation> package) {
  using Result = WorkResult<Operation>;
  using E = typename Result::error_type;
  using api::results::tally::Tally;
  using api::results::tally::TallyStart;
  const auto failed = [](api::error::Error error) { return Result(std::unexpect, E(std::move(error))); };

  api::options::CallOptions options;
  options.token = internal;
  options.check = std::make_shared<const api::options::Check>(CancelProbe(std::move(controls.token)));
  if (controls.deadline_ms) {
    auto with_deadline = std::move(options).deadline_millis(*controls.deadline_ms);
    if (!with_deadline) return failed(std::move(with_deadline).error());
    options = std::move(*with_deadline);
  }
  std::optional<TallyStart> caller_start;
  if (package.tally) caller_start.emplace(package.tally->start());
  const Tally own;
  const TallyStart own_start = own.start();
  options.observer = std::make_shared<const api::options::Observer>(detail::Recorder{package.observations});

  Result outcome = [&] {
    Operation operation = std::move(package.operation);
    return std::invoke(std::move(operation), std::move(options));
  }();
  if (caller_start) {
    const std::optional<Facts> counted = outcome ? std::optional<Facts>(outcome->facts) : facts(outcome.error());
    if (counted) {
      if (auto added = caller_start->finish(*counted); !added) return failed(std::move(added).error());
    }
  }
  if (outcome) return outcome;
  if (auto added = own_start.finish(own.facts()); !added) return failed(std::move(added).error());
  return Result(std::unexpect, unaccounted(std::move(outcome).error(), own.facts()));
}

}  // namespace corvantis::binding::worker
