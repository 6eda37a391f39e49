// One process counts cache answers without pause while short-lived processes each count their
// attempts and drop their counters, and this process reads the totals now and then: every
// increment reaches the month files, and no read finds the file lock busy for its whole second.
//
// CORVANTIS_STRESS_SECONDS sets how long the counting process runs (10 for a thorough run).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/usage.hpp"
#include "engine/usage/storage.hpp"
#include "support/fork_child.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using counts::Counts;

constexpr int kShortLived = 10;
constexpr int kAttemptsEach = 50;
constexpr int kReads = 20;

// Counts `kAttemptsEach` attempts and drops the counters; 0 when every attempt was counted.
int count_attempts(const fs::path& folder) {
  Counters counters(folder);
  for (int i = 0; i < kAttemptsEach; ++i) {
    auto prepared = counters.prepare_attempt();
    if (!prepared || !prepared->mark(false)) return 1;
  }
  return 0;
}

TEST(UsageContention, AProcessCountingWithoutPauseLeavesRoomForEveryOtherProcess) {
  const auto run = std::chrono::seconds(testing::env_number("CORVANTIS_STRESS_SECONDS", 3));
  const testing::TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  int counted_pipe[2];
  ASSERT_EQ(::pipe(counted_pipe), 0);

  const auto start = Clock::now();
  const pid_t counting = testing::fork_child([&] {
    std::uint64_t counted = 0;
    {
      Counters counters(folder);
      // As fast as calls served from the answer cache count: the counting thread leaves the
      // counters' lock free for a moment between increments, so that their writer is never held
      // up there and could take the file lock again at once after each write.
      while (Clock::now() - start < run) {
        counters.cache_answer();
        std::this_thread::sleep_for(20us);
      }
      counted = counters.totals().cache_answers;
    }
    return ::write(counted_pipe[1], &counted, sizeof counted) == sizeof counted ? 0 : 1;
  });
  ::close(counted_pipe[1]);

  // The short-lived processes and the reads, spread evenly over the run.
  std::vector<pid_t> short_lived;
  std::vector<std::string> failed_reads;
  const auto step = std::chrono::nanoseconds(run) / (kShortLived * kReads);
  for (int tick = 0; tick < kShortLived * kReads; ++tick) {
    std::this_thread::sleep_until(start + step * tick + step / 2);
    if (tick % kReads == kReads / 2) short_lived.push_back(testing::fork_child([&] { return count_attempts(folder); }));
    if (tick % kShortLived == kShortLived / 2) {
      const auto read = storage::read(folder, storage::month_now());
      if (!read) failed_reads.push_back(read.error().source.describe());
    }
  }
  for (const pid_t child : short_lived) EXPECT_TRUE(testing::wait_child(child, 20s).ok());
  EXPECT_TRUE(testing::wait_child(counting, 20s).ok());
  std::uint64_t counted = 0;
  ASSERT_EQ(::read(counted_pipe[0], &counted, sizeof counted), static_cast<ssize_t>(sizeof counted));
  ::close(counted_pipe[0]);

  EXPECT_EQ(short_lived.size(), static_cast<std::size_t>(kShortLived));
  EXPECT_EQ(failed_reads.size(), 0u) << "of " << kReads << "; the first: " << failed_reads.front();
  EXPECT_GT(counted, 0u);
  const auto totals = storage::read(folder, storage::month_now());
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->all.requests_sent, static_cast<std::uint64_t>(kShortLived * kAttemptsEach));
  EXPECT_EQ(totals->all.cache_answers, counted);
  EXPECT_EQ(totals->all, (Counts{.requests_sent = kShortLived * kAttemptsEach, .cache_answers = counted}));
}

}  // namespace
}  // namespace corvantis::engine::usage
