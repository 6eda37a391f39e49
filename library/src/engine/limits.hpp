// The limits of one process: the send-budget counters, the worker width with the in-flight
// permits, and the retry cooldown and pacing gates. They live in one record per process, built
// on first use in that process (a forked child builds its own) and never freed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/backoff.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/send_budget.hpp"

namespace corvantis::engine {
class Cancel;
}

namespace corvantis::engine::limits {

// The worker width used when none was chosen.
inline constexpr std::uint8_t kDefaultWidth = 4;

struct WidthState {
  std::uint64_t in_flight = 0;         // requests in flight in the process
  std::optional<std::uint8_t> chosen;  // the worker width, chosen at most once per process
};

// The width in force, and whether an explicit request differed from it.
struct Selection {
  std::uint8_t width = kDefaultWidth;
  bool mismatch = false;
  friend bool operator==(const Selection&, const Selection&) = default;
};

class Widths;

// One in-flight slot of the process, given back when released.
class Permit {
 public:
  Permit() = default;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit(Permit&& other) noexcept : widths_(std::exchange(other.widths_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { release(); }

  bool held() const { return widths_ != nullptr; }
  // Gives the slot back now (nothing when none is held) and wakes the permit waiters.
  void release() noexcept;
  // The same, for a caller that already holds the Widths mutex through `lock`.
  void release_locked(const std::unique_lock<std::mutex>& lock);

 private:
  friend class Widths;
  explicit Permit(Widths* widths) : widths_(widths) {}
  Widths* widths_ = nullptr;
};

// The process's worker width and in-flight count, under one mutex. The HTTP client takes this
// mutex before the cooldown map's mutex, never the other way round.
class Widths {
 public:
  // Without `requested`: the chosen width, else the default. With it: the chosen width and a
  // mismatch when it differs; when none is chosen yet, `requested` becomes the process's width.
  Selection select(std::optional<std::uint8_t> requested);

  // Waits, in slices of at most 50 ms and never past the call's deadline, until fewer requests
  // than the width are in flight in the process, and takes a slot; Cancelled or Deadline as soon
  // as the call's Cancel reports one.
  std::expected<Permit, error::Error> permit(const Cancel& cancel);

  // A copy of the state, read under the mutex.
  WidthState state() const;

  mutable std::mutex mutex;
  std::condition_variable changed;  // permit takers wait here

 private:
  friend class Permit;
  WidthState state_;
};

struct Limits {
  std::shared_ptr<send_budget::BudgetSlot> budget = std::make_shared<send_budget::BudgetSlot>();
  Widths widths;
  backoff::Gates gates;
};

// The slot of the process limits; immortal, like the records it holds.
extern process::Guarded<Limits>& PROCESS_LIMITS;

// The limits of process `who`, built when needed; while another thread of the process builds
// them the caller waits in 50 ms slices of its Cancel, and a cancel or passed deadline ends the
// wait with that error.
std::expected<std::shared_ptr<Limits>, error::Error> current(process::Id who, const Cancel& cancel);

}  // namespace corvantis::engine::limits
