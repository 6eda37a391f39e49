/*
 * Checks the retry timing helpers. bounded_wait gives a jittered wait from a base delay, unless a
 * server retry-after overrides it. draw supplies the random input. honored reads a retry-after
 * from a milliseconds header first and a seconds header second.
 */
#include "engine/http/retry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace retry = corvantis::engine::http::retry;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(BoundedWait, JittersInTheLowerHalfBelowTheBaseCappedBySmallerOfTimeoutAnd60s) {
  // The base is first capped at the smaller of the timeout and 60 s. The wait is then half of the
  // capped base, plus random/2^64 of the other half. For a 1 s base and random 2^63, that is 500
  // ms + 250 ms = 750 ms. The largest random stays just below the capped base.
  struct Case {
    nanoseconds base, cap;
    std::uint64_t random;
    nanoseconds want;
  } cases[] = {
      {1s, 30s, 0, 500ms},
      {1s, 30s, std::uint64_t{1} << 63, 750ms},
      {1s, 30s, kMax, 999'999'999ns},
      {4s, 30s, 0, 2s},
      {16s, 5s, 0, 2500ms},  // timeout 5 s: the base stops at 5 s
      {16s, 5s, kMax, 4'999'999'999ns},
      {128s, 120s, 0, 30s},  // timeout 120 s: the base stops at 60 s
      {128s, 120s, kMax, 59'999'999'999ns},
      {nanoseconds::max(), 30s, 0, 15s},
      {3ns, 30s, kMax, 2ns},  // half rounds down; the rest gets the jitter
      {3ns, 30s, 0, 1ns},
      {0ns, 30s, kMax, 0ns},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry::bounded_wait(std::nullopt, c.base, c.cap, c.random), c.want)
        << c.base.count() << " " << c.cap.count() << " " << c.random;
}

TEST(BoundedWait, ARetryAfterIsTheWaitHoweverLong) {
  EXPECT_EQ(retry::bounded_wait(1500ms, 1s, 30s, 0), 1500ms);
  EXPECT_EQ(retry::bounded_wait(2h, 1s, 30s, kMax), 2h);
}

TEST(Draw, GivesANewValueEachTime) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(retry::draw());
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Honored, ReadsMillisecondsThenSecondsAndNothingElse) {
  using O = std::optional<std::string_view>;
  // A zero in either header becomes 1 s. Surrounding spaces and tabs, plus one plus sign, are
  // accepted. A milliseconds text that fails to parse falls back to the seconds header. 2^64-1 ms
  // saturates to the largest duration.
  struct Case {
    O ms, s;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"0", {}, 1s},
      {"1500", {}, 1500ms},
      {" +250\t", {}, 250ms},
      {"abc", "2", 2s},
      {"", "2", 2s},
      {"+", "4", 4s},
      {"++1", {}, {}},
      {"-5", {}, {}},
      {"1.5", {}, {}},
      {"1 5", {}, {}},
      {"18446744073709551616", "3", 3s},  // 2^64 ms does not fit: seconds are read instead
      {"18446744073709551615", {}, nanoseconds::max()},
      {{}, "0", 1s},
      {{}, "+3", 3s},
      {{}, "120", 120s},
      {{}, "-1", {}},
      {{}, "Wed, 21 Oct 2015 07:28:00 GMT", {}},
      {{}, "", {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry::honored(c.ms, c.s), c.want) << c.ms.value_or("(none)") << " / " << c.s.value_or("(none)");
}

}  // namespace
