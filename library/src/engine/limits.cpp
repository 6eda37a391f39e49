/*
 * Keeps each process's limits record and runs the in-flight permit protocol. `Widths::permit`
 * counts a slot against the chosen width under the Widths mutex. The `Permit` it returns gives the
 * slot back when released, reassigned or destroyed, then notifies `changed` so that waiters
 * recheck.
 */
#include "engine/limits.hpp"

#include <algorithm>

#include "core/failure.hpp"
#include "core/panic.hpp"
#include "engine/cancel.hpp"

namespace corvantis::engine::limits {

// Allocated and never deleted, so the slot is never destroyed at exit.
process::Guarded<Limits>& PROCESS_LIMITS = *new process::Guarded<Limits>();

std::expected<std::shared_ptr<Limits>, error::Error> current(process::Id who, const Cancel& cancel) {
  return PROCESS_LIMITS.current(
      who,
      // The slot keeps its reference for the life of the process, so the record is never freed.
      []() -> std::expected<std::shared_ptr<Limits>, error::Error> { return std::make_shared<Limits>(); },
      [&] { return cancel.wait(Cancel::kSlice); });
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // A permit that is moved onto first gives back its own slot, so no slot leaks.
    release();
    widths_ = std::exchange(other.widths_, nullptr);
  }
  return *this;
}

void Permit::release() noexcept {
  Widths* widths = std::exchange(widths_, nullptr);
  if (widths == nullptr) return;
  {
    std::lock_guard lock(widths->mutex);
    // The count never drops below zero, even when the count and permits disagree.
    if (widths->state_.in_flight > 0) --widths->state_.in_flight;
  }
  widths->changed.notify_all();
}

void Permit::release_locked(const std::unique_lock<std::mutex>& lock) {
  if (widths_ == nullptr) return;
  // Panics unless `lock` is this Widths' mutex and currently holds it, because the count is
  // changed without locking again.
  if (lock.mutex() != &widths_->mutex || !lock.owns_lock()) {
    core::panic("a permit was given back without its Widths lock");
  }
  Widths* widths = std::exchange(widths_, nullptr);
  if (widths->state_.in_flight > 0) --widths->state_.in_flight;
  widths->changed.notify_all();
}

Selection Widths::select(std::optional<std::uint8_t> requested) {
  bool chosen_now = false;
  Selection selection;
  {
    std::lock_guard lock(mutex);
    if (!requested) {
      selection.width = state_.chosen.value_or(kDefaultWidth);
    } else if (state_.chosen) {
      selection.width = *state_.chosen;
      // The first explicit request fixes the width. If 8 was chosen and a later call asks for 2,
      // it gets width 8 with `mismatch` true.
      selection.mismatch = *requested != *state_.chosen;
    } else {
      state_.chosen = requested;
      selection.width = *requested;
      chosen_now = true;
    }
  }
  // Choosing a width can raise the limit above the default of 4, so waiters may now fit.
  if (chosen_now) changed.notify_all();  // the waiters' limit has changed
  return selection;
}

std::expected<Permit, error::Error> Widths::permit(const Cancel& cancel) {
  std::unique_lock lock(mutex);
  for (;;) {
    // The Cancel is rechecked on every wakeup, so a cancel or deadline ends the wait within one
    // slice.
    auto left = cancel.stop_or_remaining();
    if (!left) return core::failure(std::move(left));
    if (state_.in_flight < state_.chosen.value_or(kDefaultWidth)) {
      ++state_.in_flight;
      return Permit(this);
    }
    std::chrono::nanoseconds slice = Cancel::kSlice;
    // No remaining time means no deadline, so the wait is the full 50 ms slice.
    if (*left) slice = std::min(slice, **left);
    // A notify, a timeout and a spurious wakeup all lead back to the recheck at the top of the
    // loop.
    changed.wait_for(lock, slice);
  }
}

WidthState Widths::state() const {
  std::lock_guard lock(mutex);
  return state_;
}

}  // namespace corvantis::engine::limits
