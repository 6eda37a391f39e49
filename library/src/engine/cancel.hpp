// A call's cancellation handle. Everything that runs for a call (its coordinator, every worker,
// the HTTP client, the store's waits) learns through it whether the call must stop, how much time
// is left before its deadline, which send limits apply and where the call's facts are counted.
// Copies share the stop flag, the counters and the facts, so a stop raised anywhere is seen
// everywhere; one copy is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result/attempt.hpp"
#include "engine/call_facts.hpp"
#include "engine/error.hpp"
#include "engine/send_budget.hpp"

namespace corvantis::engine {

using AttemptObserver = std::function<void(const core::result::attempt::AttemptObservation&)>;

class Cancel {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest sleep between two stop checks of a wait.
  static constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(50);

  // No deadline, no check, no facts, no observer, no send limits; fresh flags and counters.
  Cancel();

  // The bound this call puts on the process's request count (none: counted without a bound).
  std::optional<std::uint64_t> requests;
  // The process part of the send budget; set on the copy that sends a request.
  send_budget::ProcessBudget process_budget;
  // A second request budget shared through the call options.
  send_budget::SharedRequests shared_requests;
  // The deadline's length as fixed at call start; what the deadline error reports.
  error::Budget budget;
  std::optional<Clock::time_point> deadline;
  // The call's own stop flag.
  std::shared_ptr<std::atomic<bool>> stopped;
  // This call's requests on the wire.
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
  // Set when a request of the call was committed to the wire.
  std::shared_ptr<std::atomic<bool>> has_sent;
  // Numbers the observed attempts.
  std::shared_ptr<std::atomic<std::uint64_t>> attempts;
  // The caller's cancel token, when there is one.
  std::shared_ptr<std::atomic<bool>> token;
  // The call's interruption check (not owned; its installer keeps it alive for the whole call),
  // run only on check_thread.
  const std::function<bool()>* check = nullptr;
  std::thread::id check_thread;
  std::optional<call_facts::CallFacts> facts;
  // Receives attempt observations, with the text handed along with each.
  std::shared_ptr<const AttemptObserver> observer;
  std::shared_ptr<const std::string> observer_text;

  // A copy with `check` installed and bound to the calling thread, and an in-flight counter of
  // its own.
  Cancel with_check(const std::function<bool()>& check) const;
  Cancel with_check(std::function<bool()>&& check) const = delete;  // would dangle

  // Cancelled when a stop flag is set or the check (on its own thread) asks to stop, Deadline once
  // the deadline has passed, else the time left (none without a deadline).
  std::expected<std::optional<std::chrono::nanoseconds>, error::Error> stop_or_remaining() const;
  // As stop_or_remaining, but without running the check while requests of the call are in flight.
  std::expected<void, error::Error> stop_between_sends() const;
  // As stop_or_remaining, never running the check.
  std::expected<std::optional<std::chrono::nanoseconds>, error::Error> remaining_without_check() const;
  // Sleeps up to `duration` in slices of at most 50 ms, never past the deadline; Cancelled or
  // Deadline as soon as one applies.
  std::expected<void, error::Error> wait(std::chrono::nanoseconds duration) const;

  void answered_by(std::string_view model) const;
  void cache_answer() const;
  void finished_records(std::uint64_t count) const;

  // Part of the send budget: see send_budget::reserve_send.
  std::expected<std::optional<send_budget::SendReservations>, error::Error> reserve_send(
      std::optional<std::uint16_t> retry, std::uint64_t body_bytes) const;

 private:
  bool stop_flag_set() const;
  std::expected<std::optional<std::chrono::nanoseconds>, error::Error> remaining() const;
};

}  // namespace corvantis::engine
