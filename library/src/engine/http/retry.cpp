/*
 * Computes retry waits. `honored` turns the Retry-After headers into a duration, and `draw`
 * supplies the random value. `bounded_wait` uses that duration unchanged when there is one, else
 * places a jittered wait in the upper half of the clamped backoff base.
 */
#include "engine/http/retry.hpp"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <random>

namespace corvantis::engine::http::retry {
namespace {

using std::chrono::nanoseconds;

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Digits with at most one leading `+`, fitting 64 bits.
std::optional<std::uint64_t> count(std::string_view text) {
  text = trim(text);
  // Only one `+` is removed, so `++5` then fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

nanoseconds saturated(std::uint64_t units, std::uint64_t nanos_per_unit) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
  // Checks the product against the largest duration before multiplying: 10^13 ms is 10^19 ns, past
  // about 9.22×10^18, so it becomes `nanoseconds::max()`.
  if (units > most / nanos_per_unit) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(units * nanos_per_unit));
}

}  // namespace

nanoseconds bounded_wait(std::optional<nanoseconds> retry_after, nanoseconds base, nanoseconds cap,
                         std::uint64_t random) {
  // The server's wait bypasses the cap and the 60 s limit.
  if (retry_after) return *retry_after;
  nanoseconds limit = std::min(cap, kLongestBackoff);
  // A negative base becomes zero, which makes the wait zero.
  base = std::max(std::min(base, limit), nanoseconds::zero());
  nanoseconds half = base / 2;
  auto rest = static_cast<unsigned __int128>(base.count() - half.count());
  // Scales `rest` by random/2^64, so the jitter lies in [0, rest). With a base of 1 s, half and
  // rest are both 500 ms; a random value of 2^63 adds 250 ms, so the wait is 750 ms.
  auto jitter = static_cast<nanoseconds::rep>((rest * random) >> 64);
  return half + nanoseconds(jitter);
}

std::uint64_t draw() {
  std::uint64_t value = 0;
  // A short read or an error from the kernel falls through to the generator.
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // Without the kernel's source, a generator seeded once; still a new value on every call.
  static std::mutex mutex;
  static std::mt19937_64 fallback{std::random_device{}()};
  // The mutex serializes callers, since one generator object is shared by every thread.
  std::lock_guard lock(mutex);
  return fallback();
}

std::optional<nanoseconds> honored(std::optional<std::string_view> retry_after_ms,
                                   std::optional<std::string_view> retry_after) {
  if (retry_after_ms) {
    // A parsable `retry-after-ms` wins; when it is unparsable, `retry-after` is tried next.
    if (auto ms = count(*retry_after_ms)) return *ms == 0 ? std::chrono::seconds(1) : saturated(*ms, 1'000'000);
  }
  if (retry_after) {
    if (auto s = count(*retry_after)) return *s == 0 ? std::chrono::seconds(1) : saturated(*s, 1'000'000'000);
  }
  return std::nullopt;
}

}  // namespace corvantis::engine::http::retry
