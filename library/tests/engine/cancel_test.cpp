/*
 * Tests Cancel, the stop state carried through a call: a shared stopped flag, an optional token
 * flag, an optional deadline with the Budget it was configured from, an optional caller check, an
 * in-flight counter and optional shared CallFacts. stop_or_remaining and remaining_without_check
 * return the time left, which is empty without a deadline, or a Cancelled or Deadline error.
 * stop_between_sends and wait report the same errors, wait sleeping in short slices between tests.
 * Copies share the flags and facts; with_check binds a check whose stop, once seen, sticks for
 * every copy.
 */
#include "engine/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/panic.hpp"
#include "support/timing.hpp"

namespace {

using corvantis::engine::Cancel;
namespace error = corvantis::engine::error;
using Clock = std::chrono::steady_clock;
using corvantis::testing::kSlack;
using namespace std::chrono_literals;

// Builds a Cancel whose deadline lies from_now away, already passed when negative, carrying budget
// as the configured length that a Deadline error reports.
Cancel with_deadline_in(std::chrono::nanoseconds from_now, error::Budget budget) {
  Cancel cancel;
  cancel.deadline = Clock::now() + from_now;
  cancel.budget = budget;
  return cancel;
}

TEST(Cancel, DefaultNeverStopsAndHasNoDeadline) {
  const Cancel cancel;
  auto left = cancel.stop_or_remaining();
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value());
  EXPECT_TRUE(cancel.stop_between_sends().has_value());
  EXPECT_TRUE(cancel.wait(1ms).has_value());
  cancel.cache_answer();  // no facts: nothing happens
  cancel.finished_records(3);
  cancel.answered_by("m");
}

TEST(Cancel, CancelBeatsAPassedDeadlineOnEveryTest) {
  struct Case {
    const char* name;
    bool stopped;
    bool token;
    bool deadline_passed;
    std::optional<std::size_t> error_index;
  };
  const auto cancelled = error::Error(error::Cancelled{}).index();
  const auto deadline = error::Error(error::Deadline{}).index();
  // A stopped flag or a token wins over a passed deadline on every test. Without either, a passed
  // deadline gives Deadline, and a deadline 10 s ahead leaves more than 9 s.
  const Case cases[] = {
      {"stopped, deadline passed", true, false, true, cancelled},
      {"token, deadline passed", false, true, true, cancelled},
      {"deadline passed", false, false, true, deadline},
      {"deadline ahead", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cancel cancel = with_deadline_in(c.deadline_passed ? -1ms : 10s, error::Budget{3, 0});
    cancel.stopped->store(c.stopped);
    cancel.token = std::make_shared<std::atomic<bool>>(c.token);
    cancel.in_flight->store(1);  // stop_between_sends without the check
    const auto a = cancel.stop_or_remaining();
    const auto b = cancel.remaining_without_check();
    const auto d = cancel.stop_between_sends();
    const auto start = Clock::now();
    // wait runs only in the stopping cases, where it must return at once; on a clean Cancel it
    // would sleep the full second.
    const auto w = c.error_index ? cancel.wait(1s) : std::expected<void, error::Error>{};
    if (c.error_index) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().index(), *c.error_index);
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().index(), *c.error_index);
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().index(), *c.error_index);
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().index(), *c.error_index);
      EXPECT_LT(Clock::now() - start, kSlack);  // not the second it asked for
      // Only the Deadline case compares the whole error, which must carry the Budget{3, 0} the
      // Cancel was given.
      if (*c.error_index == deadline) {
        EXPECT_EQ(a.error(), error::Error(error::Deadline{error::Budget{3, 0}}));
      }
    } else {
      ASSERT_TRUE(a.has_value());
      ASSERT_TRUE(a->has_value());
      EXPECT_GT(**a, 9s);
      EXPECT_TRUE(d.has_value());
    }
  }
}

// With a check but no deadline, wait(400ms) runs the full 400 ms and calls the check before
// sleeping and after each slice. Checks under 50 ms plus slack apart show that no slice runs much
// past 50 ms.
TEST(Cancel, WaitWithoutDeadlineSleepsTheWholeDurationInShortSlices) {
  std::vector<Clock::time_point> checks;
  const std::function<bool()> check = [&] {
    checks.push_back(Clock::now());
    return false;
  };
  const Cancel cancel = Cancel().with_check(check);
  const auto start = Clock::now();
  ASSERT_TRUE(cancel.wait(400ms).has_value());
  EXPECT_GE(Clock::now() - start, 400ms);
  // A check before sleeping, then one after each slice: an uncapped sleep would give two.
  ASSERT_GE(checks.size(), 3u);
  for (std::size_t i = 1; i < checks.size(); ++i) EXPECT_LT(checks[i] - checks[i - 1], 50ms + kSlack);
}

TEST(Cancel, WaitEndsAtTheDeadlineAndReportsItsConfiguredLength) {
  // Budget{0, 10'000'000} is the 10 ms deadline given as seconds and nanoseconds, which is why the
  // message reads 10 ms.
  const Cancel cancel = with_deadline_in(10ms, error::Budget{0, 10'000'000});
  const auto start = Clock::now();
  const auto waited = cancel.wait(10s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), error::Error(error::Deadline{error::Budget{0, 10'000'000}}));
  EXPECT_EQ(error::message(waited.error()), "the deadline of 10 ms passed before the call answered");
  EXPECT_GE(took, 10ms);
  EXPECT_LT(took, 10ms + kSlack);  // ends at the deadline, not after the wait
}

TEST(Cancel, WaitNoticesAStopWithinOneSlice) {
  const Cancel cancel;
  // The stopper captures only the shared stopped flag and sets it after 30 ms; wait must notice it
  // within one more slice.
  std::jthread stopper([stopped = cancel.stopped] {
    std::this_thread::sleep_for(30ms);
    stopped->store(true);
  });
  const auto start = Clock::now();
  const auto waited = cancel.wait(10s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().is<error::Cancelled>());
  EXPECT_LT(Clock::now() - start, 30ms + 50ms + kSlack);  // not the ten seconds
}

// The check is skipped on another thread and, when it does run, sees diagnostic depth zero even
// inside with_engine_diagnostics. Once it returns true, the stop is stored, so every copy on any
// thread reports Cancelled without calling it again.
TEST(Cancel, CheckRunsOnlyOnItsThreadAtDepthZeroAndItsStopSticks) {
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> depth_seen{99};
  const std::function<bool()> check = [&] {
    ++calls;
    depth_seen = corvantis::core::diagnostic_depth();
    return true;
  };
  const Cancel cancel = Cancel().with_check(check);
  const Cancel worker_copy = cancel;

  std::jthread([&] {
    auto left = worker_copy.stop_or_remaining();
    EXPECT_TRUE(left.has_value());
  }).join();
  EXPECT_EQ(calls, 0);

  corvantis::core::with_engine_diagnostics([&] {
    auto stop = cancel.stop_or_remaining();
    ASSERT_FALSE(stop.has_value());
    EXPECT_TRUE(stop.error().is<error::Cancelled>());
    EXPECT_GT(corvantis::core::diagnostic_depth(), 0u);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(depth_seen, 0u);

  // The worker copy now sees the stop the main thread's check found, and calls stays at 1.
  std::jthread([&] {
    auto left = worker_copy.stop_or_remaining();
    ASSERT_FALSE(left.has_value());
    EXPECT_TRUE(left.error().is<error::Cancelled>());
  }).join();
  EXPECT_FALSE(cancel.stop_or_remaining().has_value());
  EXPECT_EQ(calls, 1);
}

// While in_flight is nonzero, stop_between_sends leaves the check uncalled; at zero it calls it
// and turns true into Cancelled.
TEST(Cancel, StopBetweenSendsSkipsTheCheckWhileARequestIsInFlight) {
  int calls = 0;
  const std::function<bool()> check = [&] {
    ++calls;
    return true;
  };
  const Cancel cancel = Cancel().with_check(check);
  cancel.in_flight->store(1);
  EXPECT_TRUE(cancel.stop_between_sends().has_value());
  EXPECT_EQ(calls, 0);

  cancel.in_flight->store(0);
  auto stopped = cancel.stop_between_sends();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is<error::Cancelled>());
  EXPECT_EQ(calls, 1);
}

// with_check gives the bound Cancel its own in-flight counter, so storing 2 there leaves the
// original at 0. The stopped flag and the facts stay shared by all three, so stopping through copy
// also stops bound.
TEST(Cancel, CopiesShareFlagsAndFactsButWithCheckCountsItsOwnInFlight) {
  Cancel cancel;
  cancel.facts.emplace();
  const std::function<bool()> never = [] { return false; };
  const Cancel bound = cancel.with_check(never);
  const Cancel copy = cancel;

  bound.in_flight->store(2);
  EXPECT_EQ(cancel.in_flight->load(), 0u);
  copy.cache_answer();
  bound.finished_records(4);
  copy.answered_by("m1");
  const auto snap = cancel.facts->snapshot();
  EXPECT_EQ(snap.cache_answers, 1u);
  EXPECT_EQ(snap.finished_records, 4u);
  EXPECT_EQ(snap.answered_by, "m1");

  copy.stopped->store(true);
  EXPECT_FALSE(bound.remaining_without_check().has_value());
  EXPECT_FALSE(cancel.stop_or_remaining().has_value());
}

}  // namespace
