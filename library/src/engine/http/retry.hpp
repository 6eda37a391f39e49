// How long a failed attempt waits before the next one: the server's Retry-After when it gave a
// usable one, else a jittered backoff whose base doubles from attempt to attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvantis::engine::http::retry {

// No backoff wait is longer than this, whatever the engine timeout.
inline constexpr std::chrono::nanoseconds kLongestBackoff = std::chrono::seconds(60);

// The wait before the next attempt. A Retry-After is the wait, unchanged. Otherwise, with
// base = min(backoff base, cap, 60 s), the wait lies in [base/2, base), placed by `random`.
std::chrono::nanoseconds bounded_wait(std::optional<std::chrono::nanoseconds> retry_after,
                                      std::chrono::nanoseconds base, std::chrono::nanoseconds cap,
                                      std::uint64_t random);

// A uniformly distributed 64-bit random value; a new one on every call.
std::uint64_t draw();

// The Retry-After that the headers `retry-after-ms` and `retry-after` name: whole milliseconds,
// else whole seconds, as unsigned decimal digits with at most one leading `+`, trimmed of white
// space; 0 means 1 s; an HTTP date or anything else names nothing. Lengths beyond the duration
// range saturate (they are longer than any cap).
std::optional<std::chrono::nanoseconds> honored(std::optional<std::string_view> retry_after_ms,
                                                std::optional<std::string_view> retry_after);

}  // namespace corvantis::engine::http::retry
