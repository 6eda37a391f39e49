// The file lock on the usage folder's `.lock`: readers share it for at most one second of
// waiting; the writer takes it exclusively and waits on the counters' condition variable, so
// that dropping the counters can cut the wait short.
#pragma once

#include <chrono>
#include <expected>

#include "engine/usage/storage.hpp"

namespace corvantis::engine::usage::lock {

// How long a reader waits for the shared lock, and its first and longest pause.
inline constexpr std::chrono::milliseconds kSharedWait{1000};
inline constexpr std::chrono::milliseconds kSharedFirstPause{10};
inline constexpr std::chrono::milliseconds kLongestPause{100};
// The writer's pause between tries: short enough that it finds the lock free while a writer of
// another process leaves it free between two writes (`usage::kLetIn`).
inline constexpr std::chrono::milliseconds kExclusivePause{1};

// Takes the shared lock on `fd`, or fails with "usage lock busy" (timed out) after one second.
std::expected<void, storage::FsError> shared(int fd);

// Takes the exclusive lock on `fd`, trying every `kExclusivePause`. Between tries it sleeps on the
// counters' condition variable; it fails with "usage counter lock poisoned" when their lock is
// poisoned and with "usage lock busy" once it has waited their lock wait (set when they are
// dropped or the process ends) since that was set or since it began, whichever came later.
std::expected<void, storage::FsError> acquire(int fd, Shared& counters);

}  // namespace corvantis::engine::usage::lock
