// Values kept once per operating-system process. A slot remembers which process built the value
// it holds; a process that finds another process's value (a child made by fork(), which inherits
// its parent's memory) builds its own on first use and never releases the inherited one, whose
// locks and threads belong to a process that is not this one.
//
// A process is told apart by its id and its fork generation: a counter that the fork handler's
// child step increments. The generation keeps a grandchild that inherits a dead ancestor's
// process id from adopting that ancestor's values.
//
// The same handler keeps work that must not be cut in two by fork() out of the child: its
// prepare step waits until no thread holds a `ForkHold` (below).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include <sched.h>

#include "core/failure.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corvantis::engine::process {

// Who this process is: its id and its fork generation.
struct Id {
  std::uint32_t pid = 0;
  std::uint32_t generation = 0;

  // The word stored in a slot's `owner` and `building` marks; never 0 for a real process.
  std::uint64_t word() const { return (std::uint64_t{generation} << 32) | pid; }
  friend bool operator==(const Id&, const Id&) = default;
};

// The calling process's id (getpid, read at every call) and fork generation.
Id current();

// The number of fork() children between the first use of this module and the calling process.
std::uint32_t fork_generation();

// A scope that no fork() of this process cuts in two. A fork waits in its prepare step until no
// thread holds one; while a fork waits, new holds wait until it is done, so that a stream of short
// holds cannot starve it. A child starts with no hold but those of the thread that forked.
//
// The answer store holds one across every SQLite call and every transaction: SQLite keeps
// process-wide mutexes and per-file lock counts in memory, and a child that inherited them
// mid-use would wait for ever on a mutex or on a lock that no thread of its own holds.
//
// Holds nest: a thread that already holds one takes another at no cost, and may fork from inside
// its holds as long as no other thread forks at the same moment. A holder must not wait
// for anything that another thread does only outside a hold, and must not wait long: a fork
// waits for it. A holder that is only waiting (a busy retry) lets go when `fork_waiting`.
class ForkHold {
 public:
  ForkHold() noexcept;
  ~ForkHold();
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;
};

// True while a fork of this process waits for the holds to end.
bool fork_waiting();

// How long the latest fork() of this process waited in its prepare step for the holds to end.
std::chrono::nanoseconds last_fork_wait();

template <class T>
class Guarded {
 public:
  constexpr Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Releases the value only in the process that built it; another process's value is abandoned.
  ~Guarded() {
    std::shared_ptr<T>* held = slot_.exchange(nullptr, std::memory_order_acq_rel);
    if (held == nullptr) return;
    if (owner_.load(std::memory_order_acquire) != process::current().word()) {
      leaked_on_purpose(held);  // abandoned
      return;
    }
    delete held;
  }

  // The value of process `who`, building it with `build` when this process has none yet.
  // `build` returns std::expected<std::shared_ptr<T>, E>; `wait` returns std::expected<void, E>
  // and is called while another thread of this process builds. A failed build, or one that
  // throws, leaves the slot as it was and releases the claim, so that another thread can build.
  template <class Build, class Wait>
  auto current(Id who, Build&& build, Wait&& wait)
      -> std::expected<std::shared_ptr<T>, typename std::invoke_result_t<Build&>::error_type> {
    const std::uint64_t me = who.word();
    for (;;) {
      if (owner_.load(std::memory_order_acquire) == me) {
        if (std::shared_ptr<T>* held = slot_.load(std::memory_order_acquire)) return *held;
      }
      std::uint64_t building = building_.load(std::memory_order_acquire);
      if (building == me) {
        if (auto waited = wait(); !waited) return core::failure(std::move(waited));
        continue;
      }
      // A mark left by another process (a parent thread building when it forked) is taken over:
      // no thread of this process can own it.
      if (!building_.compare_exchange_strong(building, me, std::memory_order_acq_rel)) continue;
      Claim claim(building_, me);
      if (owner_.load(std::memory_order_acquire) == me) continue;  // built meanwhile
      auto built = build();
      if (!built) return core::failure(std::move(built));
      auto* fresh = new std::shared_ptr<T>(std::move(*built));
      // The value taken out is another process's (or none); it is never released here.
      if (std::shared_ptr<T>* abandoned = slot_.exchange(fresh, std::memory_order_acq_rel)) {
        leaked_on_purpose(abandoned);
      }
      owner_.store(me, std::memory_order_release);
      return *fresh;
    }
  }

  // As above for a build that cannot fail; waiters yield the processor.
  template <class Build>
    requires std::same_as<std::invoke_result_t<Build&>, std::shared_ptr<T>>
  std::shared_ptr<T> current(Id who, Build&& build) {
    struct Never {};
    auto value = current(
        who, [&]() -> std::expected<std::shared_ptr<T>, Never> { return build(); },
        []() -> std::expected<void, Never> {
          sched_yield();
          return {};
        });
    return std::move(*value);
  }

 private:
  // Tells the leak checker of a sanitizer build that an abandoned value is kept on purpose.
  static void leaked_on_purpose([[maybe_unused]] const void* held) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(held);
#endif
  }

  // The build claim of one thread; released on every way out, exceptions included. It clears
  // only the `building` mark, never the published owner.
  class Claim {
   public:
    Claim(std::atomic<std::uint64_t>& building, std::uint64_t me) : building_(building), me_(me) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      std::uint64_t expected = me_;
      building_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }

   private:
    std::atomic<std::uint64_t>& building_;
    std::uint64_t me_;
  };

  // The slot is a plain atomic pointer to a heap-held shared pointer rather than an atomic
  // shared_ptr: the standard library guards the latter with an internal lock bit, and a fork
  // taken while a parent thread held that bit would leave the child's readers spinning forever.
  // Within one process the held pointer is set once and only read afterwards, so readers never
  // race with a replacement; the inherited holder of another process is leaked on purpose.
  std::atomic<std::shared_ptr<T>*> slot_{nullptr};
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<std::uint64_t> building_{0};
};

}  // namespace corvantis::engine::process
