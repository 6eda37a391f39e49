// The store's own busy wait: SQLite's busy handler is off on every connection, so a step that
// meets a lock held by another connection is run again here, after a doubling backoff that
// waits through the call's `Cancel`. Each run of the step holds off fork() (engine/process.hpp);
// the waits between runs do not, so a fork never waits for a busy wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>

#include "core/failure.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/store/sqlite.hpp"

namespace corvantis::engine::store::busy {

inline constexpr std::chrono::nanoseconds FIRST_BACKOFF = std::chrono::milliseconds(2);
inline constexpr std::chrono::nanoseconds MAX_BACKOFF = std::chrono::milliseconds(100);

// The error of a failed step that was not a busy wait: a hot journal that a read-only
// connection cannot roll back, or any other failure.
error::Error failure(int code);

// Runs `step` (returning an SQLite result code, or sqlite::NOT_SQLITE) until it succeeds. Busy
// and locked results are retried until `limit` has passed since the first run; the waits
// between runs go through `cancel`, whose error ends the loop.
template <class Step>
std::expected<void, error::Error> retried(const Cancel& cancel, std::chrono::nanoseconds limit, Step&& step) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto backoff = FIRST_BACKOFF;
  for (;;) {
    const int code = [&] {
      const process::ForkHold hold;
      return step();
    }();
    if (sqlite::ok(code)) return {};
    const int primary = code & 0xff;
    if (code < 0 || (primary != SQLITE_BUSY && primary != SQLITE_LOCKED)) {
      return std::unexpected(failure(code));
    }
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (spent >= limit) return std::unexpected(failure(SQLITE_BUSY));
    const auto pause = std::min(backoff, limit - spent);
    if (auto waited = cancel.wait(pause); !waited) return core::failure(std::move(waited));
    backoff = std::min(backoff * 2, MAX_BACKOFF);
  }
}

}  // namespace corvantis::engine::store::busy
