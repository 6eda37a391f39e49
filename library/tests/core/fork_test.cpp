// Forks while other threads make their first question key or panic without pause: the child
// then makes a key or panics itself, and must never wait for a thread it did not inherit. A
// child that hangs is killed at its time limit and fails the test.
//
// CORVANTIS_STRESS_ROUNDS sets the number of forks of each test (300 for a thorough run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/pack.hpp"
#include "core/panic.hpp"
#include "support/fork_child.hpp"

namespace corvantis::core {
namespace {

using namespace std::chrono_literals;
using testing::ChildEnd;

constexpr auto kChildLimit = 10s;

std::uint64_t rounds() { return testing::env_number("CORVANTIS_STRESS_ROUNDS", 30); }

bool make_key() {
  const auto key = pack::QuestionKey::of("http://127.0.0.1:9/ostrivel", R"("ozm-1.13.0")", R"("a short text")",
                                         R"({"kind":"decide","text":"Is it a refund?"})");
  return key.hex().size() == 64;
}

bool panic_once() {
  try {
    core::panic("the child's own panic");
  } catch (const Panic&) {
    return true;
  }
  return false;
}

// Runs the rounds and checks that every child ended well.
void expect_every_child_ends(const std::function<ChildEnd(std::uint64_t round)>& round) {
  std::uint64_t failed = 0;
  std::string first;
  const std::uint64_t count = rounds();
  for (std::uint64_t n = 0; n < count; ++n) {
    const ChildEnd end = round(n);
    if (!end.ok() && failed++ == 0) first = "round " + std::to_string(n) + ": " + end.describe();
  }
  EXPECT_EQ(failed, 0u) << "of " << count << " children; the first: " << first;
}

// Quieting the threads before each fork would leave nothing to test: where a fork while they
// allocate may hang in the sanitizer's allocator, these tests are left out.
constexpr const char* kSanitizerHang = "a child forked while a thread allocates may hang in the sanitizer's allocator";

TEST(Fork, WhileOtherThreadsMakeTheirFirstQuestionKeyTheChildMakesOneToo) {
  if (testing::kForkMayHangInAllocator) GTEST_SKIP() << kSanitizerHang;
  // This process makes no key itself: each round forks a middle process that starts without
  // one, as a new process does, whose threads then make their first keys while it forks.
  std::mt19937_64 random(20240614);
  std::uniform_int_distribution<int> pause(0, 1500);
  expect_every_child_ends([&](std::uint64_t) {
    const auto delay = std::chrono::microseconds(pause(random));
    const pid_t middle = testing::fork_child([delay] {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)make_key(); });
      std::this_thread::sleep_for(delay);
      const ChildEnd end = testing::wait_child(testing::fork_child([] { return make_key() ? 0 : 1; }), kChildLimit);
      for (std::thread& thread : threads) thread.join();
      return end.hung ? 3 : end.code;
    });
    return testing::wait_child(middle, 2 * kChildLimit);
  });
}

TEST(Fork, WhileOtherThreadsPanicWithoutPauseTheChildPanicsOnce) {
  if (testing::kForkMayHangInAllocator) GTEST_SKIP() << kSanitizerHang;
  set_panic_hook([](const PanicInfo&) {});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) (void)panic_once();
    });
  }
  std::mt19937_64 random(20240615);
  std::uniform_int_distribution<int> pause(0, 500);
  expect_every_child_ends([&](std::uint64_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    return testing::wait_child(testing::fork_child([] { return panic_once() ? 0 : 1; }), kChildLimit);
  });
  stop = true;
  for (std::thread& thread : threads) thread.join();
  set_panic_hook({});
}

}  // namespace
}  // namespace corvantis::core
