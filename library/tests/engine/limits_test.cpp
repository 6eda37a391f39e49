/*
 * Tests the per-process limits record and its request-width gate. Widths::select fixes a
 * concurrency width once and reports later mismatches. permit blocks until a slot is free, waking
 * on release, on a wider choice, on cancellation or at the deadline. limits::current returns one
 * shared record per process, and a forked child gets a fresh one. process::Guarded lets one caller
 * build a value while others wait in cancellable slices and then share it.
 */
#include "engine/limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/panic.hpp"
#include "engine/cancel.hpp"
#include "support/timing.hpp"

namespace {

using corvantis::engine::Cancel;
namespace error = corvantis::engine::error;
namespace limits = corvantis::engine::limits;
namespace process = corvantis::engine::process;
using Clock = std::chrono::steady_clock;
using corvantis::testing::kSlack;
using namespace std::chrono_literals;

TEST(Widths, SelectChoosesOnceAndReportsMismatches) {
  struct Step {
    std::optional<std::uint8_t> requested;
    limits::Selection expected;
  };
  // Before any choice the width reads as 4. The first number requested becomes the width for good.
  // A later different request reports true for a mismatch without changing it.
  const std::vector<std::vector<Step>> sequences = {
      {{std::nullopt, {4, false}}, {8, {8, false}}, {16, {8, true}}, {std::nullopt, {8, false}}, {8, {8, false}}},
      {{4, {4, false}}, {8, {4, true}}, {std::nullopt, {4, false}}},
      {{std::nullopt, {4, false}}, {std::nullopt, {4, false}}, {32, {32, false}}, {1, {32, true}}},
  };
  for (const auto& sequence : sequences) {
    limits::Widths widths;
    for (const auto& step : sequence) EXPECT_EQ(widths.select(step.requested), step.expected);
  }
  // A select with no request leaves chosen empty, so a later call can still choose.
  limits::Widths untouched;
  untouched.select(std::nullopt);
  EXPECT_FALSE(untouched.state().chosen.has_value());
}

TEST(Widths, SecondPermitWaitsForTheFirstAtWidthOne) {
  limits::Widths widths;
  widths.select(1);
  const Cancel cancel;
  auto first = widths.permit(cancel);
  ASSERT_TRUE(first.has_value() && first->held());

  std::atomic<bool> got{false};
  std::jthread taker([&] {
    auto second = widths.permit(cancel);
    EXPECT_TRUE(second.has_value());
    got = true;
  });
  // The sleep gives the taker time to block. With the single slot taken, it must still be waiting.
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(got);
  EXPECT_EQ(widths.state().in_flight, 1u);
  first->release();
  taker.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(widths.state().in_flight, 0u);  // the taker's permit went with its thread
}

TEST(Widths, CancelledPermitWaiterLeavesWithinOneSlice) {
  limits::Widths widths;
  widths.select(1);
  const Cancel holder;
  auto held = widths.permit(holder);
  ASSERT_TRUE(held.has_value());

  const Cancel call;
  Clock::time_point stopped_at;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(60ms);
    stopped_at = Clock::now();
    call.stopped->store(true);
  });
  auto waited = widths.permit(call);
  const auto left_at = Clock::now();
  stopper.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().is<error::Cancelled>());
  // The stop flag must be noticed within one wait slice, so left_at trails stopped_at by at most
  // 50 ms plus slack.
  EXPECT_LT(left_at - stopped_at, 50ms + kSlack);  // the held permit never comes back
  EXPECT_EQ(widths.state().in_flight, 1u);
}

TEST(Widths, PermitGivenBackUnderAHeldWidthsLockWakesTheWaiter) {
  limits::Widths widths;
  widths.select(1);
  auto held = widths.permit(Cancel());
  ASSERT_TRUE(held.has_value());
  std::jthread taker([&] { EXPECT_TRUE(widths.permit(Cancel()).has_value()); });
  std::this_thread::sleep_for(20ms);
  {
    std::mutex other;
    std::unique_lock wrong(other);
    // Releasing under a lock of some other mutex panics and leaves the permit held, so in_flight
    // stays accurate.
    EXPECT_THROW(held->release_locked(wrong), corvantis::core::Panic);
    EXPECT_TRUE(held->held());
  }
  {
    // Under the widths' own mutex, release_locked frees the slot and must also wake the taker, or
    // taker.join would hang.
    std::unique_lock lock(widths.mutex);
    held->release_locked(lock);
  }
  EXPECT_FALSE(held->held());
  taker.join();
  EXPECT_EQ(widths.state().in_flight, 0u);
}

TEST(Widths, PermitWaitEndsAtTheDeadline) {
  limits::Widths widths;
  widths.select(1);
  auto held = widths.permit(Cancel());
  ASSERT_TRUE(held.has_value());
  Cancel call;
  call.deadline = Clock::now() + 20ms;
  // The call's budget is carried unchanged into the Deadline error.
  call.budget = error::Budget{0, 20'000'000};
  const auto start = Clock::now();
  auto waited = widths.permit(call);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), error::Error(error::Deadline{error::Budget{0, 20'000'000}}));
  EXPECT_LT(Clock::now() - start, 20ms + kSlack);  // the held permit never comes back
}

TEST(Widths, ChoosingAWidthWakesWaitersAndPermitsBoundTheRequestsInFlight) {
  limits::Widths widths;
  // Before any choice the limit is 4; threads beyond it wait until a wider choice wakes them.
  const Cancel cancel;
  std::vector<limits::Permit> first_four;
  // Four permits fill the default width, so the waiter thread below must block.
  for (int i = 0; i < 4; ++i) first_four.push_back(std::move(*widths.permit(cancel)));
  std::atomic<bool> fifth{false};
  std::jthread waiter([&] {
    auto p = widths.permit(cancel);
    fifth = p.has_value();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(fifth);
  // Widening to 6 wakes the blocked waiter without any permit being released.
  widths.select(6);
  waiter.join();
  EXPECT_TRUE(fifth);
  first_four.clear();

  std::atomic<int> now{0};
  std::atomic<int> most{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto p = widths.permit(cancel);
          ASSERT_TRUE(p.has_value());
          int inside = ++now;
          int seen = most.load();
          // Raises most to the highest count seen inside at once, retrying if another thread
          // changed it in between.
          while (inside > seen && !most.compare_exchange_weak(seen, inside)) {
          }
          std::this_thread::sleep_for(100us);
          --now;
        }
      });
    }
  }
  // Sixteen threads competing for a width of 6 never had more than 6 inside, and every permit is
  // back after the joins.
  EXPECT_LE(most, 6);
  EXPECT_EQ(widths.state().in_flight, 0u);
}

TEST(ProcessLimits, OneRecordPerProcessAndAFreshOneInAForkedChild) {
  const Cancel cancel;
  auto limits_here = limits::current(process::current(), cancel);
  ASSERT_TRUE(limits_here.has_value());
  auto again = limits::current(process::current(), cancel);
  ASSERT_TRUE(again.has_value());
  // Two lookups in one process return the same shared record.
  EXPECT_EQ(limits_here->get(), again->get());

  auto& parent = **limits_here;
  parent.widths.select(7);
  auto held = parent.widths.permit(cancel);
  ASSERT_TRUE(held.has_value());
  auto budget = corvantis::engine::send_budget::counts(*parent.budget);
  // The parent's record now has a chosen width, a held permit, a request count and a cooldown
  // entry, so the child can show it starts without them.
  budget->requests.store(5);
  {
    std::lock_guard lock(parent.gates.cooldown_mutex);
    parent.gates.cooldown["http://127.0.0.1:1/ostrivel"] = {};
  }

  pid_t pid = fork();
  if (pid == 0) {
    // alarm ends a hung child after 10 s instead of letting waitpid block forever. Each failed
    // check exits with its own code, so the parent's assertion shows which one failed.
    alarm(10);
    auto own = limits::current(process::current(), Cancel());
    if (!own.has_value()) _exit(1);
    limits::Limits& child = **own;
    if (&child == &parent) _exit(2);
    const auto state = child.widths.state();
    if (state.chosen.has_value() || state.in_flight != 0) _exit(3);
    if (corvantis::engine::send_budget::counts(*child.budget)->requests.load() != 0) _exit(4);
    if (!child.gates.cooldown.empty()) _exit(5);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const auto state = parent.widths.state();
  EXPECT_EQ(state.chosen, 7);
  EXPECT_EQ(state.in_flight, 1u);
  EXPECT_EQ(budget->requests.load(), 5u);
}

TEST(ProcessLimits, CancelledCallerWaitingForAnotherBuilderReturnsAtOnce) {
  process::Guarded<int> slot;
  std::latch building(1);
  std::latch finish(1);
  const Cancel builder_call;
  std::jthread builder([&] {
    auto built = slot.current(
        process::current(),
        [&]() -> std::expected<std::shared_ptr<int>, error::Error> {
          building.count_down();
          finish.wait();
          return std::make_shared<int>(1);
        },
        [&] { return builder_call.wait(Cancel::kSlice); });
    EXPECT_TRUE(built.has_value());
  });
  // The build is known to be under way before the stopped caller arrives.
  building.wait();

  Cancel stopped;
  stopped.stopped->store(true);
  const auto start = Clock::now();
  // Already stopped, this caller returns Cancelled at its first wait, without running its own
  // factory or blocking on the unfinished build.
  auto refused = slot.current(
      process::current(),
      []() -> std::expected<std::shared_ptr<int>, error::Error> { return std::make_shared<int>(2); },
      [&] { return stopped.wait(Cancel::kSlice); });
  EXPECT_LT(Clock::now() - start, kSlack);  // the build it would wait for is held back
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<error::Cancelled>());

  // A live caller waits in slices until the build completes and then shares its value.
  std::jthread patient([&] {
    const Cancel live;
    auto value = slot.current(
        process::current(),
        []() -> std::expected<std::shared_ptr<int>, error::Error> { return std::make_shared<int>(3); },
        [&] { return live.wait(Cancel::kSlice); });
    ASSERT_TRUE(value.has_value());
    // The patient caller receives the builder's 1, so its own factory returning 3 is not used.
    EXPECT_EQ(**value, 1);
  });
  // The patient thread gets time to enter its slice waits before the build may finish.
  std::this_thread::sleep_for(70ms);
  finish.count_down();
}

}  // namespace
