// Forks at random moments while other threads of this process use the answer store and run whole
// calls with a cache folder: every child must open its own store, write to it and run a call, and
// end well within its time limit. A child that hangs is killed at the limit and fails its test.
//
// CORVANTIS_STRESS_ROUNDS sets the number of forks of each test (300 for a thorough run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pack.hpp"
#include "core/pack/state.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/pipeline/host.hpp"
#include "engine/process.hpp"
#include "engine/store/store.hpp"
#include "engine/usage.hpp"
#include "support/decide_asker.hpp"
#include "support/fork_child.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::pack::QuestionKey;
using testing::ChildEnd;
using testing::DecideAsker;
using testing::TextRecord;

constexpr std::string_view kUrl = "http://127.0.0.1:9/ostrivel";
constexpr std::string_view kModel = "ozm-1.13.0";
constexpr std::string_view kState = R"("a short text")";
constexpr std::string_view kAnswer = R"({"yes":0.75})";
constexpr std::string_view kQuestion = "Is the customer asking for a refund?";
constexpr auto kChildLimit = 10s;

std::uint64_t rounds() { return testing::env_number("CORVANTIS_STRESS_ROUNDS", 20); }

// The answers of `count` numbered questions, from `first` on, as rows to write and keys to look up.
class Answers {
 public:
  Answers(std::uint64_t first, std::size_t count)
      : state_(core::pack::State::make(std::string(kState), kState.size())) {
    const std::string model = *core::pack::model_json(kModel);
    for (std::size_t i = 0; i < count; ++i) {
      questions_.push_back(fmt::format(R"({{"kind":"decide","text":"Question {}"}})", first + i));
    }
    for (const std::string& question : questions_) {
      keys_.push_back(QuestionKey::of(kUrl, model, kState, question));
      rows_.push_back(store::AnswerRow{std::pair<std::uint64_t, std::uint64_t>{10, 2}, kUrl, kModel, state_, question,
                                       kAnswer, kModel, "live", keys_.back(), 1700000000});
    }
  }
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  std::span<const store::AnswerRow> rows() const { return rows_; }
  std::span<const QuestionKey> keys() const { return keys_; }

 private:
  std::shared_ptr<const core::pack::State> state_;
  std::vector<std::string> questions_;
  std::vector<QuestionKey> keys_;
  std::vector<store::AnswerRow> rows_;
};

std::expected<store::Store, error::Error> open_store(const fs::path& folder) {
  return store::Store::open(folder, store::Mode::ReadWrite, false, nullptr);
}

using Outcome = std::expected<void, error::Error>;

// Writes the answers and reads every one of them back.
Outcome write_and_find(store::Store& store, const Answers& answers, const Cancel& cancel) {
  if (auto written = store.write(answers.rows(), cancel); !written) return written;
  const auto found = store.lookup(answers.keys(), cancel);
  if (!found) return std::unexpected(found.error());
  if (!std::ranges::all_of(*found, [](const auto& one) { return one.has_value(); })) {
    return std::unexpected(error::Error(error::Defect{"a written answer was not found"}));
  }
  return {};
}

// One round trip of a call's store: opened, written, read back, closed.
Outcome round_trip(const fs::path& folder, const Answers& answers, const Cancel& cancel = {}) {
  auto store = open_store(folder);
  if (!store) return std::unexpected(store.error());
  return write_and_find(*store, answers, cancel);
}

facade::Engine engine_for(const std::string& base, const fs::path& cache) {
  auto resolved = core::backend::Backend::resolve(base, std::nullopt, kModel);
  if (!resolved) std::abort();
  facade::Settings settings{
      .profile = std::nullopt,
      .backend = std::move(*resolved),
      .storage = facade::Storage{.write = cache, .replay = cache},
      .key_source = testing::key_source("test-key"),
      .counters = std::make_shared<usage::Counters>(std::nullopt),
  };
  auto engine = facade::Engine::built_with_roots(std::move(settings), process::current(), nullptr);
  if (!engine) std::abort();
  return std::move(*engine);
}

// One single-document call of the engine about `text`; true when it gave its row.
bool one_call(const facade::Engine& engine, std::string text, const Cancel& cancel = {}) {
  DecideAsker asker = testing::decide_asker(engine, kQuestion);
  pipeline::Cell<DecideAsker> cell;
  const auto outcome = engine.ask_all(
      asker, facade::AskOptions{},
      pipeline::eager<DecideAsker>({TextRecord{std::move(text), 0}}, pipeline::SingleStep<DecideAsker>(cell)), cancel);
  const auto row = pipeline::single_row<DecideAsker>(std::move(cell));
  return outcome && row && row->has_value();
}

// Threads that repeat a piece of work until dropped, counting the times it failed.
class Busy {
 public:
  Busy() = default;
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() { stop(); }

  // Starts `count` threads; thread t runs `work(t, n)` for n = 0, 1, ... until stopped. Returns
  // once every thread has started.
  void start(std::size_t count, const std::function<bool(std::size_t, std::uint64_t)>& work) {
    std::latch started(static_cast<std::ptrdiff_t>(count));
    for (std::size_t t = 0; t < count; ++t) {
      threads_.emplace_back([this, work, t, &started] {
        started.count_down();
        for (std::uint64_t n = 0; !stop_.load(); ++n) {
          ++working_;
          if (paused_.load()) {
            --working_;
            std::this_thread::sleep_for(1ms);
            continue;
          }
          if (!work(t, n)) ++failed_;
          ++done_;
          --working_;
        }
      });
    }
    started.wait();
  }
  // Lets every thread finish the work it is doing and start no other until `resume`.
  void pause() {
    paused_ = true;
    while (working_.load() != 0) std::this_thread::sleep_for(1ms);
  }
  void resume() { paused_ = false; }
  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::uint64_t done() const { return done_; }
  std::uint64_t failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> working_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::vector<std::thread> threads_;
};

// A loopback backend served by a process of its own, forked before any thread of this process
// starts, so that no server thread of this process is at work when it forks.
class LoopbackProcess {
 public:
  LoopbackProcess() {
    int port[2];
    int hold[2];
    if (::pipe(port) != 0 || ::pipe(hold) != 0) std::abort();
    server_ = testing::fork_child([&] {
      ::close(port[0]);
      ::close(hold[1]);
      const testing::Loopback backend;
      const std::uint16_t number = backend.port();
      if (::write(port[1], &number, sizeof number) != static_cast<ssize_t>(sizeof number)) return 1;
      char byte = 0;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      return 0;  // the test closed its end of the pipe
    });
    ::close(port[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (::read(port[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) std::abort();
    ::close(port[0]);
  }
  LoopbackProcess(const LoopbackProcess&) = delete;
  LoopbackProcess& operator=(const LoopbackProcess&) = delete;
  ~LoopbackProcess() {
    ::close(hold_);
    testing::wait_child(server_, 10s);
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  pid_t server_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
};

// Forks `rounds()` children at random moments (each after the last one ended) while the threads
// of `busy` work, and checks that every child ended well; gives how long each fork waited in its
// prepare step. With `quiet`, the threads are paused from each fork until its child has ended.
std::vector<std::chrono::nanoseconds> fork_rounds(std::uint64_t seed, const std::function<int(std::uint64_t)>& child,
                                                  const std::vector<Busy*>& busy, bool quiet = false) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> pause(0, 3000);
  std::uint64_t failed = 0;
  std::string first;
  std::vector<std::chrono::nanoseconds> waits;
  const std::uint64_t count = rounds();
  for (std::uint64_t round = 0; round < count; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    if (testing::kForkMayHangInAllocator) {
      for (Busy* threads : busy) threads->pause();
    }
    const pid_t pid = testing::fork_child([&] { return child(round); });
    waits.push_back(process::last_fork_wait());
    for (Busy* threads : busy) quiet ? threads->pause() : threads->resume();
    const ChildEnd end = testing::wait_child(pid, kChildLimit);
    for (Busy* threads : busy) threads->resume();
    if (!end.ok() && failed++ == 0) first = fmt::format("round {}: {}", round, end.describe());
  }
  EXPECT_EQ(failed, 0u) << "of " << count << " children; the first: " << first;
  return waits;
}

// Exit statuses of the children.
enum Exit : int { Fine = 0, StoreFailed = 2, CallFailed = 3 };

// A child's exit status for its store's outcome; a failure is told on standard error.
Exit store_exit(std::uint64_t round, const Outcome& outcome) {
  if (outcome) return Fine;
  std::fprintf(stderr, "child %llu: %s\n", static_cast<unsigned long long>(round),
               error::message(outcome.error()).c_str());
  return StoreFailed;
}

TEST(ForkStress, ChildrenOpenTheirOwnStoreAndRunACallWhileParentThreadsWork) {
  const LoopbackProcess backend;
  const testing::TempFolder temp;
  const std::string base = backend.base();
  const facade::Engine engine = engine_for(base, temp.path() / "parent-cache");

  Busy stores;
  stores.start(2, [&](std::size_t t, std::uint64_t n) {
    const Answers answers(n * 16, 16);
    return round_trip(temp.path() / fmt::format("parent-store-{}", t % 2), answers).has_value();
  });
  Busy calls;
  std::atomic<std::uint64_t> texts{0};
  calls.start(2, [&](std::size_t, std::uint64_t) {
    // A new text now and then, so that calls both find stored answers and store new ones.
    return one_call(engine, fmt::format("I was charged twice, {}", texts++ / 2));
  });

  fork_rounds(20240611,
              [&](std::uint64_t round) {
                Cancel cancel;
                cancel.deadline = Cancel::Clock::now() + 8s;
                const fs::path own = temp.path() / fmt::format("child-{}", round);
                if (const auto stored = round_trip(own / "store", Answers(round, 1), cancel); !stored) {
                  return store_exit(round, stored);
                }
                const facade::Engine mine = engine_for(base, own / "cache");
                if (!one_call(mine, "Please send my money back.", cancel)) return CallFailed;
                return Fine;
              },
              {&stores, &calls});
  stores.stop();
  calls.stop();
  EXPECT_EQ(stores.failed(), 0u) << "of " << stores.done();
  EXPECT_EQ(calls.failed(), 0u) << "of " << calls.done();
}

TEST(ForkStress, ChildrenWriteToTheFolderWhoseLocksTheParentHeldAtTheFork) {
  const testing::TempFolder temp;
  const fs::path folder = temp.path() / "store";
  const Answers many(0, 400);
  ASSERT_TRUE(round_trip(folder, many).has_value());

  // Writers hold the write lock for a transaction of 200 rows at a time, readers a read lock
  // for each chunk of 400 keys: most forks come while one of them holds a lock.
  const Answers half(0, 200);
  std::vector<std::optional<store::Store>> kept(2);  // one open store per writer
  Busy writers;
  writers.start(2, [&](std::size_t t, std::uint64_t) {
    if (!kept[t]) {
      auto opened = open_store(folder);
      if (!opened) return false;
      kept[t].emplace(std::move(*opened));
    }
    return kept[t]->write(half.rows(), Cancel{}).has_value();
  });
  Busy readers;
  readers.start(2, [&](std::size_t, std::uint64_t) {
    auto store = open_store(folder);
    if (!store) return false;
    const auto found = store->lookup(many.keys(), Cancel{});
    return found && found->size() == many.keys().size();
  });

  // The parent's threads let go of their locks right after the fork and wait until the child is
  // done, so that only locks the child inherited could stop it.
  fork_rounds(
      20240612,
      [&](std::uint64_t round) {
        std::this_thread::sleep_for(100ms);
        Cancel cancel;
        cancel.deadline = Cancel::Clock::now() + 5s;
        return store_exit(round, round_trip(folder, Answers(1'000'000 + round, 1), cancel));
      },
      {&writers, &readers}, true);
  writers.stop();
  readers.stop();
  EXPECT_EQ(writers.failed(), 0u) << "of " << writers.done();
  EXPECT_EQ(readers.failed(), 0u) << "of " << readers.done();
}

TEST(ForkStress, AForkWaitsBrieflyWhileSixteenThreadsUseTheStore) {
  if (testing::kForkMayHangInAllocator) {
    GTEST_SKIP() << "the threads are quieted before each fork in this build: there is no wait to measure";
  }
  const testing::TempFolder temp;
  const fs::path folder = temp.path() / "store";
  Busy threads;
  threads.start(16, [&](std::size_t t, std::uint64_t n) {
    const Answers answers(t * 1'000'000 + n % 64 * 4, 4);
    return round_trip(folder, answers).has_value();
  });
  std::vector<std::chrono::nanoseconds> waits = fork_rounds(
      20240613,
      [&](std::uint64_t round) {
        return store_exit(round, round_trip(temp.path() / fmt::format("child-{}", round), Answers(round, 1)));
      },
      {&threads});
  threads.stop();
  EXPECT_EQ(threads.failed(), 0u) << "of " << threads.done();
  ASSERT_FALSE(waits.empty());
  std::ranges::sort(waits);
  const auto ms = [&](double share) {
    const auto at = std::min(waits.size() - 1, static_cast<std::size_t>(share * static_cast<double>(waits.size())));
    return std::chrono::duration<double, std::milli>(waits[at]).count();
  };
  std::printf(
      "wait of a fork for the store over %zu forks and %llu round trips: median %.1f ms, 99th percentile "
      "%.1f ms, longest %.1f ms\n",
      waits.size(), static_cast<unsigned long long>(threads.done()), ms(0.5), ms(0.99), ms(1.0));
  // A fork waits for one SQLite step or one short transaction of each thread, never for a busy
  // wait; the bound leaves room for a loaded machine.
  EXPECT_LT(waits.back(), 2s);
}

}  // namespace
}  // namespace corvantis::engine
