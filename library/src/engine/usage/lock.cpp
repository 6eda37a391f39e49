#include "engine/usage/lock.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "core/failure.hpp"
#include "engine/usage.hpp"

namespace corvantis::engine::usage::lock {

using storage::FsError;
using storage::FsKind;
using Clock = std::chrono::steady_clock;

namespace {

// One try: true when taken, false when held elsewhere, or the failure.
std::expected<bool, FsError> try_lock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(FsError::os(errno));
  }
}

std::chrono::nanoseconds doubled(std::chrono::nanoseconds pause) {
  return std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
}

}  // namespace

std::expected<void, FsError> shared(int fd) {
  const auto deadline = Clock::now() + kSharedWait;
  std::chrono::nanoseconds pause = kSharedFirstPause;
  for (;;) {
    auto taken = try_lock(fd, LOCK_SH);
    if (!taken) return core::failure(taken);
    if (*taken) return {};
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(FsError::own(FsKind::TimedOut, storage::text::kLockBusy));
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = doubled(pause);
  }
}

std::expected<void, FsError> acquire(int fd, Shared& counters) {
  std::optional<Clock::time_point> deadline;  // once the counters bound the wait
  for (;;) {
    auto taken = try_lock(fd, LOCK_EX);
    if (!taken) return core::failure(taken);
    if (*taken) return {};
    Hold hold(counters);
    if (hold.poisoned()) {
      return std::unexpected(FsError::own(FsKind::Other, storage::text::kCounterLockPoisoned));
    }
    const auto now = Clock::now();
    if (!deadline && hold.queue().lock_wait) deadline = now + *hold.queue().lock_wait;
    std::chrono::nanoseconds wait = kExclusivePause;
    if (deadline) {
      if (now >= *deadline) return std::unexpected(FsError::own(FsKind::TimedOut, storage::text::kLockBusy));
      wait = std::min<std::chrono::nanoseconds>(wait, *deadline - now);
    }
    // Only a bound set meanwhile (the counters are being dropped) or a poisoned lock cuts the
    // pause short: the lock is not tried again at every wake-up.
    counters.wake.wait_until(hold.lock(), now + wait,
                             [&] { return hold.poisoned() || (!deadline && hold.queue().lock_wait); });
    hold.unlock();
  }
}

}  // namespace corvantis::engine::usage::lock
