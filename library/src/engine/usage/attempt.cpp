/*
 * Counts one prepared POST attempt under the counters' lock that Counters::prepare_attempt took
 * and handed over. mark checks the totals and the current month's pending entry for overflow
 * before changing either, then adds to both, wakes an idle writer and releases the lock; each of
 * its return paths releases it. The destructor poisons the lock when the attempt is dropped, still
 * holding it, while an exception unwinds.
 */
#include "engine/usage/attempt.hpp"

#include <exception>
#include <limits>

#include "core/panic.hpp"
#include "engine/usage.hpp"

namespace corvantis::engine::usage::attempt {

PreparedAttempt::PreparedAttempt(std::shared_ptr<Shared> shared, std::unique_lock<std::mutex> lock, int unwinding,
                                 bool queues, bool start_failed)
    : shared_(std::move(shared)),
      lock_(std::move(lock)),
      unwinding_(unwinding),
      queues_(queues),
      start_failed_(start_failed) {}

PreparedAttempt::~PreparedAttempt() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) shared_->poisoned = true;
}

std::expected<void, error::Error> PreparedAttempt::mark(bool retry) {
  // Marking releases the lock, so a second mark finds it no longer owned.
  if (!lock_.owns_lock()) core::panic("a prepared usage attempt is marked once");
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t retried = retry ? 1 : 0;
  Queue& queue = shared_->queue;
  const auto overflow = [&]() -> std::expected<void, error::Error> {
    lock_.unlock();
    return std::unexpected(error::Error(error::Defect{text::kAttemptOverflow}));
  };
  // Both overflow checks run before any count changes, so a failed mark leaves the totals and the
  // pending entries as they were.
  if (queue.totals.requests_sent == kMost || queue.totals.retries > kMost - retried) return overflow();
  if (queues_) {
    month_ = storage::month_text(shared_->clock());
    if (!queue.pending.empty() && queue.pending.back().month == month_.view()) {
      const counts::Counts& last = queue.pending.back().counts;
      if (last.requests_sent == kMost || last.retries > kMost - retried) return overflow();
    }
  }
  queue.totals.requests_sent += 1;
  queue.totals.retries += retried;
  if (!queues_) {
    lock_.unlock();
    return {};
  }
  if (!queue.stopped) {
    if (!queue.pending.empty() && queue.pending.back().month == month_.view()) {
      queue.pending.back().counts.requests_sent += 1;
      queue.pending.back().counts.retries += retried;
    } else {
      // Room was reserved when the attempt was prepared, and a month text fits the string's
      // own buffer: nothing is allocated here.
      queue.pending.push_back(
          Pending{std::string(month_.view()), counts::Counts{.requests_sent = 1, .retries = retried}});
    }
  }
  // Without a writer thread nothing pending would ever be written: queueing stops for the
  // counters' life, as it does in add.
  if (start_failed_ || !queue.writer.joinable()) {
    queue.stopped = true;
    queue.pending.clear();
  }
  if (queue.idle) shared_->wake.notify_all();
  lock_.unlock();
  return {};
}

}  // namespace corvantis::engine::usage::attempt
