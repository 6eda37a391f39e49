// Request spacing shared by a process: the retry cooldown and pacing maps that the HTTP client
// keeps per backend address in the process limits, and the request-rate setting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::engine::backoff {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The instant that an overflowing sum gives: later than every real instant.
inline constexpr Instant kNever = Instant::max();

// The cooldown of one backend address.
struct Gate {
  std::optional<Instant> retry_after_until;  // unset, an instant, or kNever
  std::uint16_t retry_after_status = 0;      // the status that set retry_after_until
  Instant cooldown_until{};                  // an instant, or kNever
};

// Both maps are keyed by the backend's resolved address; entries are never removed.
struct Gates {
  std::mutex cooldown_mutex;
  std::map<std::string, Gate, std::less<>> cooldown;
  std::mutex pacing_mutex;
  std::map<std::string, Instant, std::less<>> pacing;  // the next free start per address
  std::condition_variable cooldown_changed;            // goes with cooldown_mutex
};

inline constexpr std::string_view kPerMinuteRefused =
    "CORVANTIS_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000";

// The request rate from the text of CORVANTIS_REQUESTS_PER_MINUTE (none when unset or blank):
// ASCII digits only, from 1 to 60000.
std::expected<std::optional<std::uint32_t>, std::string_view> per_minute(std::optional<std::string_view> text);

}  // namespace corvantis::engine::backoff
