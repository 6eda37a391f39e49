/*
 * Implements the call's cancellation handle. A stop check reads the shared stop flag and the
 * caller's token first, runs the installed check only on the thread it was bound to, and then
 * compares the clock with the deadline. A stop found by the check is written to the shared flag,
 * so every other copy and thread sees it without running the check. Waits sleep in slices of at
 * most kSlice, so a stop or a deadline is noticed within one slice. The fact hooks forward to the
 * call's counters only when the call has them.
 */
#include "engine/cancel.hpp"

#include <algorithm>

#include "core/failure.hpp"
#include "core/panic.hpp"

namespace corvantis::engine {

Cancel::Cancel()
    : stopped(std::make_shared<std::atomic<bool>>(false)),
      in_flight(std::make_shared<std::atomic<std::uint64_t>>(0)),
      has_sent(std::make_shared<std::atomic<bool>>(false)),
      attempts(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

Cancel Cancel::with_check(const std::function<bool()>& installed) const {
  Cancel copy = *this;
  copy.check = &installed;
  copy.check_thread = std::this_thread::get_id();
  // The fresh counter means stop_between_sends on this copy and the copies made from it counts
  // only the requests sent through them.
  copy.in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  return copy;
}

bool Cancel::stop_flag_set() const {
  return stopped->load(std::memory_order_acquire) || (token != nullptr && token->load(std::memory_order_acquire));
}

std::expected<std::optional<std::chrono::nanoseconds>, error::Error> Cancel::remaining() const {
  if (!deadline) return std::nullopt;
  const auto now = Clock::now();
  if (now >= *deadline) return std::unexpected(error::Deadline{budget});
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
}

std::expected<std::optional<std::chrono::nanoseconds>, error::Error> Cancel::stop_or_remaining() const {
  if (stop_flag_set()) return std::unexpected(error::Cancelled{});
  // Other threads never run the check; they learn of its stop only after a run on this thread has
  // set the shared flag.
  if (check != nullptr && std::this_thread::get_id() == check_thread) {
    const bool stop = core::with_host_diagnostics([&] { return (*check)(); });
    if (stop) {
      // Permanent: every copy on every thread sees it from now on without running the check.
      stopped->store(true, std::memory_order_release);
      return std::unexpected(error::Cancelled{});
    }
  }
  return remaining();
}

std::expected<void, error::Error> Cancel::stop_between_sends() const {
  // While requests of this copy are on the wire, the check is skipped, but stop flags and the
  // deadline still apply.
  auto result = in_flight->load(std::memory_order_acquire) == 0 ? stop_or_remaining() : remaining_without_check();
  if (!result) return core::failure(std::move(result));
  return {};
}

std::expected<std::optional<std::chrono::nanoseconds>, error::Error> Cancel::remaining_without_check() const {
  if (stop_flag_set()) return std::unexpected(error::Cancelled{});
  return remaining();
}

std::expected<void, error::Error> Cancel::wait(std::chrono::nanoseconds duration) const {
  const auto start = Clock::now();
  // Checked once before any sleep, so a call that is already stopped or past its deadline fails at
  // once, even for a zero duration.
  if (auto first = stop_or_remaining(); !first) return core::failure(std::move(first));
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= duration) return {};
    // Each sleep is the smaller of the time still to wait and kSlice: a 120 ms wait sleeps about
    // 50, 50 and 20 ms, with a check after each.
    auto sleep = std::min<std::chrono::nanoseconds>(
        duration - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), kSlice);
    if (deadline) {
      const auto now = Clock::now();
      // The slice is also cut to the deadline; once the deadline has passed, nothing is slept and
      // the next check returns Deadline.
      const auto left = now >= *deadline ? std::chrono::nanoseconds(0)
                                         : std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
      sleep = std::min(sleep, left);
    }
    if (sleep > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(sleep);
    if (auto next = stop_or_remaining(); !next) return core::failure(std::move(next));
  }
}

// Each fact hook does nothing when the call counts no facts.
void Cancel::answered_by(std::string_view model) const {
  if (facts) facts->answered_by(model);
}

void Cancel::cache_answer() const {
  if (facts) facts->cache_answer();
}

void Cancel::finished_records(std::uint64_t count) const {
  if (facts) facts->finished_records(count);
}

std::expected<std::optional<send_budget::SendReservations>, error::Error> Cancel::reserve_send(
    std::optional<std::uint16_t> retry, std::uint64_t body_bytes) const {
  return send_budget::reserve_send(*this, retry, body_bytes);
}

}  // namespace corvantis::engine
