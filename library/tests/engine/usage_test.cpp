/*
 * Tests Counters, which count request attempts, retries, tokens and cache answers, either in
 * memory only, in the Configuring role that never writes, or into monthly usage files through a
 * background writer thread. An attempt goes through prepare_attempt, which may refuse when the
 * stored totals cannot be read, then mark on the prepared attempt, while cache_answer, live_reply
 * and add raise the totals directly. The writer merges increments into the file of the month they
 * were counted in, and dropping the counters or calling flush_all writes what remains. Other tests
 * cover month ends through a hand-set clock, two processes counting at once, write failures,
 * foreign lock holders, forked children, the writer's signal mask, overflow and a poisoned counter
 * lock.
 */
#include "engine/usage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/error.hpp"
#include "engine/usage/storage.hpp"
#include "engine/workers.hpp"
#include "support/stderr_capture.hpp"
#include "support/timing.hpp"
#include "support/usage_files.hpp"

namespace fs = std::filesystem;
namespace usage = corvantis::engine::usage;
namespace storage = corvantis::engine::usage::storage;
namespace error = corvantis::engine::error;
using corvantis::engine::call_facts::Tokens;
using corvantis::testing::LockHolder;
using corvantis::testing::slurp;
using corvantis::testing::TempFolder;
using corvantis::testing::thread_ids;
using corvantis::testing::write_file;
using usage::counts::Counts;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Month files are named after their month with a .json suffix, such as 2026-05.json.
fs::path month_path(const fs::path& folder, const std::string& month) { return folder / (month + ".json"); }

std::string month_json(const Counts& counts) { return storage::month_file_text(counts); }

// Marks `count` attempts, the first `retries` of them as retries.
void attempts(usage::Counters& counters, int count, int retries) {
  for (int i = 0; i < count; ++i) {
    auto prepared = counters.prepare_attempt();
    ASSERT_TRUE(prepared.has_value());
    // i < retries marks the first `retries` attempts as retries: attempts(c, 3, 1) gives one retry
    // among three attempts.
    ASSERT_TRUE(prepared->mark(i < retries).has_value());
  }
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so the clock function handed to Counters and the test see one value; atomic, so
  // setting and reading it from different threads is well defined.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  usage::Clock clock() const {
    // The time point is whole seconds since the epoch; the lambda keeps its own copy of the
    // pointer.
    return [seconds = seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load())); };
  }
  void set(std::int64_t at) const { seconds->store(at); }
};

// The blocked-signal mask of one thread of this process, as the kernel shows it.
std::string blocked_signals(const std::string& status_path) {
  // Reads the kernel's per-thread status file; returns the whole SigBlk line, or "" if the file
  // cannot be read or has no such line.
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 is a prefix test.
    if (line.rfind("SigBlk:", 0) == 0) return line;
  }
  return "";
}

TEST(Counters, WithoutFolderCountInMemoryOnlyAndStartNoThread) {
  // A snapshot of the process's threads, compared after use to show no writer thread was started.
  const auto before = thread_ids();
  {
    usage::Counters counters(std::nullopt);
    attempts(counters, 3, 1);
    counters.cache_answer();
    counters.live_reply(Tokens{5, 6});
    counters.live_reply(std::nullopt);
    counters.answered_by("model-a");
    counters.add(Counts{.input_tokens = 1});
    // With no folder the check has nothing to read and succeeds.
    EXPECT_TRUE(counters.check().has_value());
    EXPECT_EQ(thread_ids(), before);
    // Three attempts with one retry; input 5 + 1 from add, output 6; the reply without tokens adds
    // nothing; one cache answer.
    EXPECT_EQ(counters.totals(), (Counts{3, 1, 6, 6, 1}));
  }
  EXPECT_EQ(thread_ids(), before);
}

TEST(Counters, ConfiguringCountersCarryTheFolderButNeverWrite) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  const auto before = thread_ids();
  {
    usage::Counters counters(folder, usage::Role::Configuring);
    // The folder is reported although these counters never use it.
    EXPECT_EQ(counters.folder(), folder);
    attempts(counters, 2, 0);
    counters.cache_answer();
    EXPECT_EQ(thread_ids(), before);
    EXPECT_EQ(counters.totals(), (Counts{2, 0, 0, 0, 1}));
  }
  EXPECT_EQ(thread_ids(), before);
  // Not even the folder is created.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Counters, TotalsReachTheMonthFileBeforeTheDropReturns) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "state" / "corvantis";
  write_file(temp.path() / "earlier", "");
  {
    usage::Counters counters(folder);
    attempts(counters, 10, 2);
    counters.live_reply(Tokens{100, 7});
    counters.live_reply(std::nullopt);
    for (int i = 0; i < 3; ++i) counters.cache_answer();
    EXPECT_EQ(counters.totals(), (Counts{10, 2, 100, 7, 3}));
  }
  // The file already holds the totals when the drop returns, so dropping waits for the writer.
  EXPECT_EQ(slurp(month_path(folder, storage::month_now())), month_json(Counts{10, 2, 100, 7, 3}));
  // A second engine adds to the same month.
  {
    usage::Counters counters(folder);
    attempts(counters, 1, 1);
  }
  // The second counters add one attempt and one retry to the stored month: {11, 3, 100, 7, 3}.
  EXPECT_EQ(slurp(month_path(folder, storage::month_now())), month_json(Counts{11, 3, 100, 7, 3}));
}

TEST(Counters, IncrementsOnBothSidesOfAMonthEndGoToTwoFiles) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  const ManualClock clock;
  clock.set(1769903999);  // 2026-01-31 23:59:59 UTC
  {
    // The hand-set clock decides which month each increment belongs to.
    usage::Counters counters(folder, usage::Role::Counting, clock.clock());
    attempts(counters, 2, 1);
    counters.cache_answer();
    clock.set(1769904000);  // 2026-02-01 00:00:00 UTC
    attempts(counters, 1, 0);
    counters.live_reply(Tokens{4, 5});
  }
  // Increments go to the month in effect when counted: two attempts, one retry and a cache answer
  // in January; one attempt and tokens 4 and 5 in February.
  EXPECT_EQ(slurp(month_path(folder, "2026-01")), month_json(Counts{2, 1, 0, 0, 1}));
  EXPECT_EQ(slurp(month_path(folder, "2026-02")), month_json(Counts{1, 0, 4, 5, 0}));
}

TEST(Counters, UnreadableUsageFilesRefuseEveryAttemptWithTheSentence) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  usage::Shared writer;
  ASSERT_TRUE(storage::update(folder, "2026-05", Counts{1, 0, 0, 0, 0}, writer).has_value());
  const std::string good = slurp(month_path(folder, "2026-05"));
  // A negative retries count makes April's file invalid while May's stays good.
  write_file(month_path(folder, "2026-04"),
             "{\"schema\":\"corvantis.usage/1\",\"requests_sent\":1,\"retries\":-1,\"input_tokens\":1,"
             "\"output_tokens\":1,\"cache_answers\":1}\n");
  const std::string sentence =
      "cannot read the usage totals: 2026-04.json has invalid contents. Move it out of the usage folder that "
      "corvantis status names, and counting starts again.";
  {
    usage::Counters counters(folder);
    // Refused at the check, before any attempt, with the read failure's sentence as a Local store
    // failure.
    auto refused = counters.prepare_attempt();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), error::Error(error::StoreFailure{sentence}));
    EXPECT_EQ(error::public_kind(refused.error()), error::PublicKind::Local);
    EXPECT_EQ(error::message(refused.error()), sentence);

    // The check is kept: restoring the file does not help these counters.
    fs::remove(month_path(folder, "2026-04"));
    // check returns the kept refusal, not a fresh read of the now good folder.
    EXPECT_EQ(counters.check(), std::unexpected(error::Error(error::StoreFailure{sentence})));
    EXPECT_FALSE(counters.prepare_attempt().has_value());
    // Cache answers and live replies are still counted.
    counters.cache_answer();
    counters.live_reply(Tokens{3, 4});
    // Attempts are refused but cache answers and token counts still rise: {0, 0, 3, 4, 1}.
    EXPECT_EQ(counters.totals(), (Counts{0, 0, 3, 4, 1}));
  }
  // Fresh counters read the restored folder.
  usage::Counters fresh(folder);
  EXPECT_TRUE(fresh.check().has_value());
}

TEST(Counters, CheckSentencesNameTheFolderOrTheFile) {
  const std::string folder_unsafe =
      "cannot read the usage totals: the usage folder that corvantis status names has unsafe or unreadable state. "
      "Make it private to your user (folder 0700, files 0600), or move it aside.";
  // Builds the sentence for a file with invalid contents.
  const auto file_invalid = [](const std::string& name) {
    return "cannot read the usage totals: " + name +
           " has invalid contents. Move it out of the usage folder that corvantis status names, and counting "
           "starts again.";
  };
  // Builds the sentence for a file whose mode or type is unsafe.
  const auto file_unsafe = [](const std::string& name) {
    return "cannot read the usage totals: " + name +
           " has unsafe or unreadable state. Make it private to your user (folder 0700, files 0600), or move it "
           "out of the usage folder that corvantis status names.";
  };
  struct Case {
    const char* what;
    void (*damage)(const fs::path& folder);
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"folder 0755", [](const fs::path& d) { ::chmod(d.c_str(), 0755); }, folder_unsafe},
      {".lock 0644", [](const fs::path& d) { ::chmod((d / ".lock").c_str(), 0644); }, file_unsafe(".lock")},
      {"a link for a month file", [](const fs::path& d) { fs::create_symlink(d / "2026-05.json", d / "2026-06.json"); },
       file_invalid("2026-06.json")},
      {"a bad member",
       [](const fs::path& d) {
         std::string json = month_json(Counts{});
         // "retries" has 7 characters; renaming the member makes the file invalid.
         json.replace(json.find("retries"), 7, "retried");
         write_file(d / "2026-01.json", json);
       },
       file_invalid("2026-01.json")},
      {"an overflow",
       [](const fs::path& d) {
         // Output tokens overflow only across the two months, and the later file, 2026-02.json, is
         // blamed.
         write_file(d / "2026-01.json", month_json(Counts{0, 0, 0, kMost, 0}));
         write_file(d / "2026-02.json", month_json(Counts{0, 0, 0, 1, 0}));
       },
       file_invalid("2026-02.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFolder temp;
    const fs::path folder = temp.path() / "usage";
    usage::Shared writer;
    // Each case starts from a valid folder with one month file and a lock file.
    ASSERT_TRUE(storage::update(folder, "2026-05", Counts{1, 0, 0, 0, 0}, writer).has_value());
    c.damage(folder);
    usage::Counters counters(folder);
    const auto refused = counters.prepare_attempt();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), error::Error(error::StoreFailure{c.sentence}));
  }
}

TEST(Counters, TwoProcessesCountingIntoOneMonthLoseNothing) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  const ManualClock clock;
  clock.set(1778000000);  // 2026-05-05 UTC
  constexpr int kEach = 150;
  // Counts kEach attempts and kEach cache answers, spread out so that the writers of the two
  // processes take turns at the file lock many times.
  const auto count = [&] {
    usage::Counters counters(folder, usage::Role::Counting, clock.clock());
    for (int i = 0; i < kEach; ++i) {
      auto prepared = counters.prepare_attempt();
      // i % 5 == 0 marks every fifth attempt a retry: 30 of 150 in each process, 60 in all.
      if (!prepared || !prepared->mark(i % 5 == 0)) return false;
      counters.cache_answer();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
  };
  // The child waits on this pipe so that both processes start counting together.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    // Exit code 2 tells a broken start pipe apart from a counting failure.
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    ::_exit(count() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_TRUE(count());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Both processes' counts reach one file: {300, 60, 0, 0, 300}.
  EXPECT_EQ(slurp(month_path(folder, "2026-05")), month_json(Counts{2 * kEach, 2 * kEach / 5, 0, 0, 2 * kEach}));
}

TEST(Counters, WriteFailuresStopWritingSilentlyForTheLifeOfTheCounters) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  // A 0755 folder fails the writer's mode check.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ::chmod(folder.c_str(), 0755);
  {
    usage::Counters counters(folder);
    counters.add(Counts{1, 0, 0, 0, 0});
    // The writer fails on the folder's mode; it is given time to try even on a loaded machine.
    std::this_thread::sleep_for(1s);
    ::chmod(folder.c_str(), 0700);
    counters.add(Counts{0, 0, 0, 0, 1});
    counters.cache_answer();
    // In-memory totals still hold everything added.
    EXPECT_EQ(counters.totals(), (Counts{1, 0, 0, 0, 2}));
  }
  // The folder stays empty, without even a lock file.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Counters, BusyLockDuringTheCheckIsNoRefusal) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  usage::Shared writer;
  ASSERT_TRUE(storage::update(folder, storage::month_now(), Counts{1, 0, 0, 0, 0}, writer).has_value());
  usage::Counters counters(folder);
  {
    const LockHolder holder(folder / ".lock", 2s);
    ASSERT_TRUE(holder.holding());
    const auto start = std::chrono::steady_clock::now();
    auto prepared = counters.prepare_attempt();
    // The check waits about one second for the busy lock before going on.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
    // The timed-out check is no refusal: the attempt is prepared and marked.
    ASSERT_TRUE(prepared.has_value());
    ASSERT_TRUE(prepared->mark(false).has_value());
  }
  // The busy lock was not kept as a failure.
  EXPECT_TRUE(counters.check().has_value());
}

TEST(Counters, EndingUnderAForeignLockWaitsOutASlowWriterAndNamesWhatItGivesUp) {
  struct Case {
    const char* what;
    std::chrono::milliseconds held;  // how long another process holds the file lock
    bool drop;                       // the counters are dropped, else the process's end flushes them
  };
  // Far enough past kDropWait that the drop or flush gives up while the lock is still held.
  const std::chrono::milliseconds kStuck = usage::kDropWait + 1500ms;
  const std::vector<Case> cases = {
      {"a slow write, then a drop", 2s, true},
      {"a slow write, then the end", 2s, false},
      {"a stuck lock, then a drop", kStuck, true},
      {"a stuck lock, then the end", kStuck, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFolder temp;
    const fs::path folder = temp.path() / "usage";
    const std::string month = storage::month_now();
    usage::Shared writer;
    ASSERT_TRUE(storage::update(folder, month, Counts{1, 0, 0, 0, 0}, writer).has_value());
    const std::string before = slurp(month_path(folder, month));
    // Held by pointer so that reset drops the counters inside the captured stretch.
    auto counters = std::make_unique<usage::Counters>(folder);
    std::chrono::steady_clock::duration waited{};
    const std::string said = corvantis::testing::capture_stderr([&] {
      // Released when the lambda returns, after the drop or flush has been timed.
      const LockHolder holder(folder / ".lock", c.held);
      ASSERT_TRUE(holder.holding());
      counters->add(Counts{5, 0, 0, 0, 0});
      counters->cache_answer();
      const auto start = std::chrono::steady_clock::now();
      if (c.drop) {
        counters.reset();
      } else {
        usage::flush_all();
      }
      waited = std::chrono::steady_clock::now() - start;
    });
    // Held shorter than kDropWait: the drop or flush waits it out and writes {6, 0, 0, 0, 1}
    // silently. Longer: it gives up after about kDropWait, leaves the file as it was and writes
    // one stderr line listing the month and the unwritten counts.
    if (c.held < usage::kDropWait) {
      EXPECT_EQ(slurp(month_path(folder, month)), month_json(Counts{6, 0, 0, 0, 1}));
      EXPECT_EQ(said, "");
    } else {
      // 50 ms spare below kDropWait for timer granularity.
      EXPECT_GE(waited, usage::kDropWait - 50ms);
      EXPECT_LT(waited, usage::kDropWait + corvantis::testing::kSlack);  // long before the lock is let go
      EXPECT_EQ(slurp(month_path(folder, month)), before);
      EXPECT_EQ(said, "corvantis: usage counts not written to " + folder.string() + " (usage lock busy): " + month +
                          " requests_sent 5 retries 0 input_tokens 0 output_tokens 0 cache_answers 1\n");
    }
  }
}

TEST(Counters, FlushingAtTheEndWritesWhatGathersWithoutADrop) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  const std::string month = storage::month_now();
  usage::Counters counters(folder);
  counters.add(Counts{1, 0, 0, 0, 0});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls up to ten seconds for the writer's first write, so the next increments meet a writer
  // that has already written.
  while (slurp(month_path(folder, month)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(slurp(month_path(folder, month)), month_json(Counts{1, 0, 0, 0, 0}));
  // The writer now lets increments gather; the flush writes them at once and returns after.
  counters.add(Counts{0, 0, 2, 3, 0});
  attempts(counters, 1, 1);
  usage::flush_all();
  // flush_all returns after the write: {1, 0, 0, 0, 0} plus {0, 0, 2, 3, 0} plus one attempt with
  // one retry is {2, 1, 2, 3, 0}.
  EXPECT_EQ(slurp(month_path(folder, month)), month_json(Counts{2, 1, 2, 3, 0}));
  // Counting goes on after it.
  counters.cache_answer();
  usage::flush_all();
  // A second flush writes the cache answer counted after the first.
  EXPECT_EQ(slurp(month_path(folder, month)), month_json(Counts{2, 1, 2, 3, 1}));
}

TEST(Counters, AForkedChildCountsInTheBackgroundAsItsParentDoes) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  const fs::path parents = temp.path() / "parent";
  const std::string month = storage::month_now();
  // The parent's counters are mid-attempt at the fork: the child neither waits for them nor
  // writes what they hold. Their writer has written and sleeps by then, so that it holds no
  // allocator lock of a sanitizer build across the fork.
  auto parent = std::make_unique<usage::Counters>(parents);
  parent->add(Counts{0, 0, 0, 0, 100});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the parent's writer to have written before the fork.
  while (slurp(month_path(parents, month)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The prepared attempt is still open across the fork.
  auto prepared = parent->prepare_attempt();
  ASSERT_TRUE(prepared.has_value());
  std::this_thread::sleep_for(300ms);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    // Never dropped: the child ends as multiprocessing's children do, through the end-of-process
    // flush and without dropping its counters.
    auto* counters = new usage::Counters(folder);
    for (int call = 0; call < 3; ++call) counters->add(Counts{1, 0, 0, 0, 0});
    // Written by the writer thread with no one waiting for it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      // The child's own writer thread must write its three requests without any flush.
      written = slurp(month_path(folder, month)) == month_json(Counts{3, 0, 0, 0, 0});
    }
    counters->add(Counts{0, 1, 0, 0, 0});  // counted just before the process ends
    usage::flush_all();
    ::_exit(written ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung or failed: " << status;
  // The retry added just before the end reached the file through flush_all: {3, 1, 0, 0, 0}.
  EXPECT_EQ(slurp(month_path(folder, month)), month_json(Counts{3, 1, 0, 0, 0}));
  // The attempt prepared before the fork is marked in the parent after it.
  ASSERT_TRUE(prepared->mark(false).has_value());
  parent.reset();
  // The parent's 100 cache answers and the attempt marked after the fork, with nothing from the
  // child.
  EXPECT_EQ(slurp(month_path(parents, month)), month_json(Counts{1, 0, 0, 0, 100}));
}

TEST(Counters, ADropGetsTheLockFromAProcessThatWritesWithoutPause) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  // Every write reads every month file: with centuries of them, each write holds the file lock
  // for a long while, as a slow disk would.
  usage::Shared writer;
  ASSERT_TRUE(storage::update(folder, storage::month_now(), Counts{}, writer).has_value());
  // 1600 years of 12 months each gives 19200 month files, all zero, each read by every write.
  for (int year = 1000; year < 2600; ++year) {
    for (int month = 1; month <= 12; ++month) {
      write_file(folder / fmt::format("{}-{:02}.json", year, month), month_json(Counts{}));
    }
  }
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Non-blocking, so the child's read fails at once while no byte has come and the loop keeps
  // writing.
  ASSERT_EQ(::pipe2(done, O_NONBLOCK), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    ::alarm(60);
    // Each flush waits for its write, so the child's writer takes the file lock again as soon as
    // it may, until the parent's drop is over.
    auto* counters = new usage::Counters(folder);
    counters->add(Counts{0, 0, 0, 0, 1});
    usage::flush_all();
    // Tells the parent that the child has written once and now writes without pause.
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    char stop = 0;
    while (::read(done[0], &stop, 1) != 1) {
      counters->add(Counts{0, 0, 0, 0, 1});
      usage::flush_all();
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const std::string said = corvantis::testing::capture_stderr([&] {
    usage::Counters counters(folder);
    counters.add(Counts{1, 0, 0, 0, 0});
    // A pause between the two adds, while the child keeps writing.
    std::this_thread::sleep_for(20ms);
    counters.add(Counts{7, 0, 0, 0, 0});
  });
  ASSERT_EQ(::write(done[1], "d", 1), 1);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Nothing was said, so the drop got the lock and wrote rather than giving up.
  EXPECT_EQ(said, "");
  auto read = storage::read(folder, storage::month_now());
  ASSERT_TRUE(read.has_value());
  // 1 + 7 from the parent; the child only added cache answers.
  EXPECT_EQ(read->all.requests_sent, 8u);
}

TEST(Counters, WriterThreadRunsWithTheWorkersSignalMask) {
  std::string workers_mask;
  std::thread([&] {
    // Puts the workers' signal mask on this thread, which is then read as the expected mask.
    corvantis::engine::workers::enter();
    workers_mask = blocked_signals("/proc/thread-self/status");
  }).join();

  const TempFolder temp;
  const auto before = thread_ids();
  usage::Counters counters(temp.path() / "usage");
  counters.add(Counts{1, 0, 0, 0, 0});
  const auto after = thread_ids();
  std::vector<std::string> started;
  // set_difference needs both lists in sorted order; what remains are the threads started since
  // the snapshot.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
  // Exactly one new thread, the writer.
  ASSERT_EQ(started.size(), 1u);
  // A thread starts with every signal blocked until its entry runs; wait for the entry's mask.
  const std::string status = "/proc/self/task/" + started.front() + "/status";
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (blocked_signals(status) != workers_mask && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(blocked_signals(status), workers_mask);
  // The test thread's mask differs, so the match above is not trivial.
  EXPECT_NE(workers_mask, blocked_signals("/proc/thread-self/status"));
}

TEST(Counters, AnUnmarkedAttemptCountsNothing) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  {
    usage::Counters counters(folder);
    // The prepared attempt is dropped without mark.
    ASSERT_TRUE(counters.prepare_attempt().has_value());
    EXPECT_EQ(counters.totals(), Counts{});
    attempts(counters, 1, 0);
    // Only the marked attempt counts.
    EXPECT_EQ(counters.totals(), (Counts{1, 0, 0, 0, 0}));
  }
  EXPECT_EQ(slurp(month_path(folder, storage::month_now())), month_json(Counts{1, 0, 0, 0, 0}));
}

TEST(Counters, AttemptCountOverflowCountsNothing) {
  // requests_sent full with or without a retry, and retries full with a retry.
  const std::vector<std::pair<Counts, bool>> cases = {
      {Counts{kMost, 0, 0, 0, 0}, false},
      {Counts{kMost, 0, 0, 0, 0}, true},
      {Counts{0, kMost, 0, 0, 0}, true},
  };
  for (const auto& [start, retry] : cases) {
    usage::Counters counters(std::nullopt);
    counters.add(start);
    auto prepared = counters.prepare_attempt();
    ASSERT_TRUE(prepared.has_value());
    // mark fails with a defect and no member changes, not even the one that did not overflow.
    EXPECT_EQ(prepared->mark(retry), std::unexpected(error::Error(error::Defect{"request attempt count overflow"})));
    EXPECT_EQ(counters.totals(), start);
    // The lock was released: the counters go on.
    counters.cache_answer();
    EXPECT_EQ(counters.totals().cache_answers, 1u);
  }
  // Only the retry count is full: a first attempt still counts.
  usage::Counters counters(std::nullopt);
  counters.add(Counts{0, kMost, 0, 0, 0});
  // With only retries full, a first attempt raises requests_sent alone.
  attempts(counters, 1, 0);
  EXPECT_EQ(counters.totals(), (Counts{1, kMost, 0, 0, 0}));
}

TEST(Counters, AHolderUnwindingPoisonsTheLock) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  usage::Counters counters(folder);
  counters.add(Counts{1, 0, 0, 0, 0});
  try {
    auto prepared = counters.prepare_attempt();
    ASSERT_TRUE(prepared.has_value());
    // The prepared attempt is unwound unmarked while it holds the counters' lock.
    throw std::runtime_error("a failing send");
  } catch (const std::runtime_error&) {
  }
  // Every later attempt is refused with the poisoned-lock defect.
  const auto refused = counters.prepare_attempt();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error::Error(error::Defect{"usage counter lock poisoned"}));
  EXPECT_EQ(error::message(refused.error()), "defect: usage counter lock poisoned");
  // Neither call changes the totals after the poisoning.
  counters.cache_answer();
  counters.add(Counts{1, 1, 1, 1, 1});
  // Still readable, and unchanged.
  EXPECT_EQ(counters.totals(), (Counts{1, 0, 0, 0, 0}));
}

TEST(Counters, DroppedInAForkedChildTheyAreAbandoned) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "usage";
  // Raw pointer so that child and parent each delete their own copy.
  auto* counters = new usage::Counters(folder);
  counters->add(Counts{1, 0, 0, 0, 0});
  // The parent holds the counters' lock across the fork; the writer thread stays behind.
  auto prepared = counters->prepare_attempt();
  ASSERT_TRUE(prepared.has_value());
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    // Deleted in the child while the lock is held and the writer thread is absent there; it must
    // return.
    delete counters;
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung or failed: " << status;
  // The parent marks the attempt prepared before the fork.
  ASSERT_TRUE(prepared->mark(false).has_value());
  delete counters;
  // {2, 0, 0, 0, 0} counts only the parent's add and attempt, so the child's delete wrote nothing.
  EXPECT_EQ(slurp(month_path(folder, storage::month_now())), month_json(Counts{2, 0, 0, 0, 0}));
}

}  // namespace
