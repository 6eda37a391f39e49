#include "engine/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/timing.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using corvantis::engine::process::Guarded;
using corvantis::engine::process::Id;
using namespace std::chrono_literals;

struct Value {
  int contents = 0;
  std::atomic<int>* destroyed = nullptr;
  ~Value() {
    if (destroyed != nullptr) ++*destroyed;
  }
};

// Runs `body` in a forked child (with a watchdog) and returns its exit code, or -signal.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct Failure {
  std::string why;
};

std::expected<void, Failure> yield_wait() {
  std::this_thread::yield();
  return {};
}

TEST(Guarded, ManyThreadsBuildOnceAndShareTheValue) {
  Guarded<Value> slot;
  std::atomic<int> builds{0};
  std::latch go(16);
  std::vector<std::shared_ptr<Value>> got(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        got[static_cast<std::size_t>(i)] = slot.current(corvantis::engine::process::current(), [&] {
          ++builds;
          std::this_thread::sleep_for(20ms);
          return std::make_shared<Value>(7);
        });
      });
    }
  }
  EXPECT_EQ(builds, 1);
  for (const auto& value : got) {
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, got[0]);
  }
}

TEST(Guarded, FailedOrThrowingBuildReleasesTheClaimAndLeavesTheSlotEmpty) {
  Guarded<Value> slot;
  const Id me = corvantis::engine::process::current();
  auto failed = slot.current(
      me, []() -> std::expected<std::shared_ptr<Value>, Failure> { return std::unexpected(Failure{"no"}); },
      yield_wait);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().why, "no");

  EXPECT_THROW(slot.current(me, []() -> std::shared_ptr<Value> { throw std::runtime_error("boom"); }),
               std::runtime_error);

  // Neither left a claim behind: a waiter that gives up at its first wait still gets to build.
  int waits = 0;
  auto built = slot.current(
      me, [] { return std::expected<std::shared_ptr<Value>, Failure>(std::make_shared<Value>(3)); },
      [&]() -> std::expected<void, Failure> {
        ++waits;
        return std::unexpected(Failure{"waited"});
      });
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->contents, 3);
  EXPECT_EQ(waits, 0);
}

TEST(Guarded, WaiterWhoseWaitFailsReturnsAtOnceWhileTheBuildGoesOn) {
  Guarded<Value> slot;
  const Id me = corvantis::engine::process::current();
  std::latch building(1);
  std::latch finish(1);
  std::jthread builder([&] {
    slot.current(me, [&] {
      building.count_down();
      finish.wait();
      return std::make_shared<Value>(11);
    });
  });
  building.wait();
  const auto start = std::chrono::steady_clock::now();
  auto refused = slot.current(
      me, []() -> std::expected<std::shared_ptr<Value>, Failure> { return std::unexpected(Failure{"built"}); },
      []() -> std::expected<void, Failure> { return std::unexpected(Failure{"cancelled"}); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, corvantis::testing::kSlack);  // the build is held back
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().why, "cancelled");
  finish.count_down();
  builder.join();
  auto value = slot.current(me, [] { return std::make_shared<Value>(99); });
  EXPECT_EQ(value->contents, 11);
}

TEST(Guarded, SameProcessIdOfAnotherForkGenerationBuildsItsOwnValue) {
#if defined(__SANITIZE_ADDRESS__)
  // The values of processes other than this one are abandoned on purpose.
  __lsan::ScopedDisabler abandoned_on_purpose;
#endif
  Guarded<Value> slot;
  const Id older{4242, 1};
  const Id younger{4242, 2};
  auto first = slot.current(older, [] { return std::make_shared<Value>(1); });
  auto second = slot.current(younger, [] { return std::make_shared<Value>(2); });
  EXPECT_EQ(first->contents, 1);
  EXPECT_EQ(second->contents, 2);
  EXPECT_EQ(slot.current(younger, [] { return std::make_shared<Value>(3); })->contents, 2);
}

TEST(Guarded, ForkedChildCountsOneMoreGeneration) {
  const auto parent = corvantis::engine::process::current();
  int code = in_child([&] {
    const auto child = corvantis::engine::process::current();
    if (child.pid == parent.pid) return 1;
    if (child.generation != parent.generation + 1) return 2;
    int grandchild =
        in_child([&] { return corvantis::engine::process::current().generation == parent.generation + 2 ? 0 : 1; });
    return grandchild == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(corvantis::engine::process::current(), parent);
}

TEST(Guarded, ForkedChildBuildsAFreshValueAndNeverDestroysTheInheritedOne) {
  std::atomic<int> destroyed{0};
  auto* slot = new Guarded<Value>();
  auto parents =
      slot->current(corvantis::engine::process::current(), [&] { return std::make_shared<Value>(5, &destroyed); });
  parents->contents = 6;
  parents.reset();
  int code = in_child([&] {
    int builds = 0;
    auto own = slot->current(corvantis::engine::process::current(), [&] {
      ++builds;
      return std::make_shared<Value>(0, &destroyed);
    });
    if (builds != 1 || own->contents != 0) return 1;
    own->contents = 100;
    own.reset();
    delete slot;  // releases the child's own value only
    return destroyed.load() == 1 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  auto again = slot->current(corvantis::engine::process::current(), [] { return std::make_shared<Value>(-1); });
  EXPECT_EQ(again->contents, 6);
  again.reset();
  EXPECT_EQ(destroyed, 0);
  delete slot;
  EXPECT_EQ(destroyed, 1);
}

TEST(Guarded, ChildDroppingASlotItNeverUsedLeavesTheParentsValueAlone) {
  std::atomic<int> destroyed{0};
  auto* slot = new Guarded<Value>();
  slot->current(corvantis::engine::process::current(), [&] { return std::make_shared<Value>(5, &destroyed); });
  int code = in_child([&] {
    delete slot;  // holds only the parent's value
    return destroyed.load() == 0 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(destroyed, 0);
  delete slot;
  EXPECT_EQ(destroyed, 1);
}

TEST(Guarded, ChildIsNotBlockedByABuildMarkInheritedFromAParentThread) {
  Guarded<Value> slot;
  std::latch building(1);
  std::latch finish(1);
  std::jthread builder([&] {
    slot.current(corvantis::engine::process::current(), [&] {
      building.count_down();
      finish.wait();
      return std::make_shared<Value>(1);
    });
  });
  building.wait();
  int code = in_child([&] {
    int waits = 0;
    auto own = slot.current(
        corvantis::engine::process::current(),
        [] { return std::expected<std::shared_ptr<Value>, Failure>(std::make_shared<Value>(2)); },
        [&]() -> std::expected<void, Failure> {
          ++waits;
          return std::unexpected(Failure{"blocked"});
        });
    if (!own.has_value()) return 1;
    return (*own)->contents == 2 && waits == 0 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  finish.count_down();
  builder.join();
  EXPECT_EQ(slot.current(corvantis::engine::process::current(), [] { return std::make_shared<Value>(3); })->contents,
            1);
}

using corvantis::engine::process::ForkHold;
using Clock = std::chrono::steady_clock;

// A fork waits for the hold another thread has, and a hold asked for while that fork waits comes
// only after the fork: a stream of holds cannot starve a fork, and no hold is cut in two.
TEST(ForkHold, AForkWaitsForTheHoldsOfOtherThreadsAndNewHoldsWaitForTheFork) {
  std::latch held(1);
  std::atomic<bool> forked{false};
  Clock::time_point let_go;
  std::optional<Clock::time_point> late_hold;
  std::jthread holder([&] {
    const ForkHold hold;
    held.count_down();
    // Holds on until the fork is seen waiting for it, and 50 ms more.
    while (!corvantis::engine::process::fork_waiting()) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    let_go = Clock::now();
  });
  held.wait();
  std::jthread late([&] {
    while (!corvantis::engine::process::fork_waiting()) {
      if (forked.load()) return;  // the fork came and went unseen: nothing to check
      std::this_thread::yield();
    }
    const ForkHold hold;
    late_hold = Clock::now();
  });
  const int code = in_child([] { return 0; });
  const auto forked_at = Clock::now();
  forked = true;
  holder.join();
  late.join();
  EXPECT_EQ(code, 0);
  EXPECT_GE(corvantis::engine::process::last_fork_wait(), 50ms);
  EXPECT_GE(forked_at, let_go);
  if (late_hold) {
    EXPECT_GE(*late_hold, let_go);
  }
  EXPECT_FALSE(corvantis::engine::process::fork_waiting());
}

// A thread that forks from inside its own (nested) holds neither waits for itself nor leaves
// the parent or the child unable to take holds afterwards.
TEST(ForkHold, AThreadForksFromInsideItsOwnNestedHolds) {
  {
    const ForkHold outer;
    const ForkHold inner;
    const int code = in_child([] {
      std::jthread other([] { const ForkHold hold; });
      other.join();
      const ForkHold again;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
  std::jthread other([] { const ForkHold hold; });
  other.join();
  EXPECT_EQ(in_child([] { return 0; }), 0);
}

}  // namespace
