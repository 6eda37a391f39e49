/*
 * Tests `retried`, which keeps calling a step while the step returns a busy or locked SQLite code
 * and ends on the first other code. A success code gives a value, and any other code gives the
 * error the cases name. The waits between calls grow by doubling up to a time limit. The call
 * stops early when the `Cancel` it is given carries a stop flag or a deadline.
 */
#include "engine/store/busy.hpp"
#include "error_print.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/timing.hpp"

namespace corvantis::engine::store::busy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BusyRetry, EndsOnTheFirstResultThatIsNotBusy) {
  // Each case lists the codes the step returns, one per call and in order.
  struct Case {
    std::string name;
    std::vector<int> results;
    std::optional<error::Error> failure;
  };
  const std::vector<Case> cases = {
      {"done at once", {SQLITE_OK}, std::nullopt},
      {"a row", {SQLITE_ROW}, std::nullopt},
      {"busy, then locked, then done", {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_DONE}, std::nullopt},
      {"extended busy and locked codes", {SQLITE_BUSY_SNAPSHOT, SQLITE_LOCKED_SHAREDCACHE, SQLITE_OK}, std::nullopt},
      {"a hot journal read only", {SQLITE_BUSY, SQLITE_READONLY_ROLLBACK}, error::Error(error::ReplayUnfinished{})},
      {"another read-only refusal", {SQLITE_READONLY}, error::Error(error::RecordingUnwritable{})},
      {"a corrupt file", {SQLITE_CORRUPT}, error::Error(error::RecordingUnwritable{})},
      {"a value that could not be converted", {sqlite::NOT_SQLITE}, error::Error(error::RecordingUnwritable{})},
  };
  for (const auto& c : cases) {
    std::size_t runs = 0;
    const Cancel cancel;
    // The step reads `results` by its own run count, so `runs` equals the list's size only when
    // the last code is the one that ended the retries.
    auto result = retried(cancel, 1s, [&] { return c.results[runs++]; });
    EXPECT_EQ(runs, c.results.size()) << c.name;
    if (c.failure) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(BusyRetry, BacksOffDoublingUntilTheLimit) {
  std::vector<Clock::time_point> runs;
  const Cancel cancel;
  const auto start = Clock::now();
  // The step is always busy, so only the 150 ms limit ends the call, and that ends in
  // `RecordingUnwritable`.
  auto result = retried(cancel, 150ms, [&] {
    runs.push_back(Clock::now());
    return SQLITE_BUSY;
  });
  const auto spent = Clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error::Error(error::RecordingUnwritable{}));
  EXPECT_GE(spent, 150ms);
  EXPECT_LT(spent, 150ms + corvantis::testing::kSlack);  // it stops at the limit
  // Waits of 2, 4, 8, 16, 32, 64 ms, then the rest of the limit (the wait that ends at the limit
  // may be cut short).
  const std::vector<std::chrono::milliseconds> least = {2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 100ms};
  ASSERT_GE(runs.size(), 3u);
  // Only the gaps that end before the limit are checked, so a last wait cut short is allowed: the
  // gap between the first and second calls must be at least 2 ms, the next at least 4 ms.
  for (std::size_t i = 1; i < runs.size() && i <= least.size(); ++i) {
    if (runs[i] - start < 150ms) EXPECT_GE(runs[i] - runs[i - 1], least[i - 1]) << i;
  }
  // One first call plus at most seven waits.
  EXPECT_LE(runs.size(), 8u);
}

// One `Cancel` is already stopped and the other runs out 30 ms after it is made; the 10 s limit
// leaves only these to end the retries in under 1 s.
TEST(BusyRetry, TheWaitEndsWithTheCallsStop) {
  Cancel stopped;
  *stopped.stopped = true;
  Cancel late;
  late.deadline = Clock::now() + 30ms;

  struct Case {
    std::string name;
    const Cancel& cancel;
    error::Error kind;
  };
  const std::vector<Case> cases = {
      {"cancelled", stopped, error::Error(error::Cancelled{})},
      {"past its deadline", late, error::Error(error::Deadline{})},
  };
  for (const auto& c : cases) {
    std::size_t runs = 0;
    const auto start = Clock::now();
    auto result = retried(c.cancel, 10s, [&] {
      ++runs;
      return SQLITE_LOCKED;
    });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.kind) << c.name;
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
    // Even an already stopped call runs the step at least once.
    EXPECT_GE(runs, 1u) << c.name;
  }
}

}  // namespace
}  // namespace corvantis::engine::store::busy
