#include "engine/process.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace corvantis::engine::process {

namespace {

std::atomic<std::uint32_t> generation{0};

// The fork holds of all threads (the low bits count them), with `FORKING` set while a fork waits
// for them to end. Waiters sleep on the word itself.
constexpr std::uint32_t FORKING = 1u << 31;
std::atomic<std::uint32_t> holds{0};
static_assert(sizeof(holds) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);

// How deep the calling thread's holds nest; only its first and last hold touch `holds`.
thread_local std::uint32_t held = 0;

// The nanoseconds the latest fork waited for the holds.
std::atomic<std::int64_t> waited{0};

// Sleeps while `holds` still reads `seen` (or until a spurious wake: callers look again).
void sleep_while(std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&holds), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_all() {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&holds), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sets `FORKING`, or adds one hold, once no fork is waiting.
void claim(std::uint32_t add) {
  std::uint32_t seen = holds.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & FORKING) != 0) {
      sleep_while(seen);
      seen = holds.load(std::memory_order_relaxed);
    } else if (holds.compare_exchange_weak(seen, seen + add, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
}

// What the calling thread counts for in `holds`: one while it holds any.
std::uint32_t own_hold() { return held > 0 ? 1 : 0; }

// Prepare step: one fork at a time marks the word, then waits until the only hold left is the
// forking thread's own (none, unless it forks from inside a hold).
void before_fork() {
  const auto start = std::chrono::steady_clock::now();
  claim(FORKING);
  const std::uint32_t own = FORKING | own_hold();
  for (std::uint32_t seen = holds.load(std::memory_order_acquire); seen != own;
       seen = holds.load(std::memory_order_acquire)) {
    sleep_while(seen);
  }
  waited.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
               std::memory_order_relaxed);
}

void after_fork_in_parent() {
  holds.fetch_and(~FORKING, std::memory_order_release);
  wake_all();
}

// The child: only the forking thread lives on, with its own holds; it counts one more generation.
void after_fork_in_child() {
  holds.store(own_hold(), std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any value can be built; a failed registration
// leaves the slots keyed by process id alone.
[[maybe_unused]] const int registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

std::uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

Id current() { return Id{static_cast<std::uint32_t>(getpid()), fork_generation()}; }

ForkHold::ForkHold() noexcept {
  if (held++ == 0) claim(1);
}

ForkHold::~ForkHold() {
  if (--held != 0) return;
  if ((holds.fetch_sub(1, std::memory_order_release) & FORKING) != 0) wake_all();
}

bool fork_waiting() { return (holds.load(std::memory_order_relaxed) & FORKING) != 0; }

std::chrono::nanoseconds last_fork_wait() { return std::chrono::nanoseconds(waited.load(std::memory_order_relaxed)); }

}  // namespace corvantis::engine::process
