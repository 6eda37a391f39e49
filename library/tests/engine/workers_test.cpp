/*
 * Exercises the engine's worker pool and the per-thread diagnostic scopes it relies on. A global
 * test environment installs a recording panic hook and then the diagnostic hook, so tests can
 * check which panics reach the earlier hook and which stay silent. The signal-mask tests compare a
 * thread's unblocked signals against a fixed set of eight. The pool tests run `workers::scoped`
 * with fake sending objects and job and event channels, then check ordering, concurrency, thread
 * start and end, and how worker, coordinator and thread-start failures surface. The last test
 * checks that `Joined` picks a failure by spawn order.
 */
#include "engine/workers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/fork_safe.hpp"
#include "support/fake_sending.hpp"
#include "support/stderr_capture.hpp"
#include "support/usage_files.hpp"

namespace core = corvantis::core;
namespace workers = corvantis::engine::workers;
using corvantis::testing::capture_stderr;

namespace {

// The hook in place before the diagnostic hook: it records every panic it is handed and writes
// it to standard error like the default hook. Installed under the diagnostic hook at start-up.
struct Previous {
  // Guards `seen`, since panics can be reported from worker threads and the test thread at once.
  std::mutex lock;
  // Messages in the order the hook received them; it grows across tests, so tests compare only
  // entries added after a saved size.
  std::vector<std::string> seen;
};

// Heap-allocated and never deleted, so the hook can still reach it while static objects are being
// destroyed.
Previous& previous() {
  static Previous* const p = new Previous();
  return *p;
}

// Returns a copy taken under the lock, so callers can inspect it while other threads keep
// appending.
std::vector<std::string> seen_by_previous() {
  std::lock_guard guard(previous().lock);
  return previous().seen;
}

class DiagnosticHookEnvironment : public ::testing::Environment {
 public:
  // The recording hook must be set before `install_diagnostic_hook`, so that it is the hook the
  // diagnostic hook keeps and forwards to.
  void SetUp() override {
    core::set_panic_hook([](const core::PanicInfo& info) {
      {
        std::lock_guard guard(previous().lock);
        previous().seen.emplace_back(info.message);
      }
      core::default_panic_hook(info);
    });
    core::install_diagnostic_hook();
  }
};

// Google Test owns the registered environment and calls `SetUp` once before any test runs; the
// variable exists only to force registration at static initialization.
[[maybe_unused]] ::testing::Environment* const hook_environment =
    ::testing::AddGlobalTestEnvironment(new DiagnosticHookEnvironment);

// Swallows the `core::Panic` that `core::panic` throws, so only what the hooks wrote is observed.
void raise(const std::string& message) {
  try {
    core::panic(message);
  } catch (const core::Panic&) {
  }
}

// The signals a thread can block: not SIGKILL and SIGSTOP, nor the real-time signals glibc keeps.
std::vector<int> blockable_signals() {
  std::vector<int> out;
  // Runs from 1 to SIGRTMAX and skips 32 up to SIGRTMIN-1, leaving the classic signals and the
  // real-time signals available to applications.
  for (int s = 1; s <= SIGRTMAX; ++s) {
    if (s == SIGKILL || s == SIGSTOP || (s > 31 && s < SIGRTMIN)) continue;
    out.push_back(s);
  }
  return out;
}

std::set<int> unblocked_signals_of_this_thread() {
  sigset_t now;
  // A null new set makes this a pure read of the calling thread's mask; the mask is not changed.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  std::set<int> out;
  for (const int s : blockable_signals()) {
    if (sigismember(&now, s) == 0) out.insert(s);
  }
  return out;
}

// The eight signals that `enter` is expected to leave as inherited; every other blockable signal
// should end up blocked.
const std::set<int> kept = {SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

}  // namespace

// The worker thread inherits the test thread's mask, so after `enter` its open set should be the
// eight minus the inherited SIGPIPE.
TEST(Enter, BlocksAllButTheEightWhichKeepTheirInheritedState) {
  // The starting thread has SIGPIPE blocked and the other seven open: the thread inherits that.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The old mask is saved in `before` so the test thread can be restored, whatever it had.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  std::set<int> open_in_thread;
  std::thread([&] {
    workers::enter();
    open_in_thread = unblocked_signals_of_this_thread();
  }).join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  std::set<int> expected = kept;
  expected.erase(SIGPIPE);
  EXPECT_EQ(open_in_thread, expected);
  // SIGINT still open here shows that `enter` changed only the thread that called it.
  EXPECT_TRUE(unblocked_signals_of_this_thread().contains(SIGINT));
}

// Runs in a fresh thread so the depth starts at 0. Traced: 0 outside, 1 and 2 in the nested engine
// scopes, 0 inside the host scope, then 2, 1 and 0 as each scope exits.
TEST(Diagnostics, NestedScopesRaiseTheDepthAndHostScopesReturnToZero) {
  std::vector<std::uint64_t> depths;
  std::thread([&] {
    depths.push_back(core::diagnostic_depth());
    core::with_engine_diagnostics([&] {
      depths.push_back(core::diagnostic_depth());
      core::with_engine_diagnostics([&] {
        depths.push_back(core::diagnostic_depth());
        core::with_host_diagnostics([&] { depths.push_back(core::diagnostic_depth()); });
        depths.push_back(core::diagnostic_depth());
      });
      depths.push_back(core::diagnostic_depth());
    });
    depths.push_back(core::diagnostic_depth());
  }).join();
  EXPECT_EQ(depths, (std::vector<std::uint64_t>{0, 1, 2, 0, 2, 1, 0}));
}

// A panic thrown from the inner engine scope and an exception from a host scope must both restore
// the depth before their catch runs: 1 after each, 0 once the outer scope ends.
TEST(Diagnostics, DepthIsRestoredWhenTheBodyUnwinds) {
  std::vector<std::uint64_t> depths;
  std::thread([&] {
    core::with_engine_diagnostics([&] {
      try {
        core::with_engine_diagnostics([] { core::panic("inner"); });
      } catch (const core::Panic&) {
      }
      depths.push_back(core::diagnostic_depth());
      try {
        core::with_host_diagnostics([] { throw std::runtime_error("host side"); });
      } catch (const std::runtime_error&) {
      }
      depths.push_back(core::diagnostic_depth());
    });
    depths.push_back(core::diagnostic_depth());
  }).join();
  EXPECT_EQ(depths, (std::vector<std::uint64_t>{1, 1, 0}));
}

// Inside an engine scope a panic prints nothing and skips the earlier hook. A host scope nested in
// it, or no scope at all, prints the message and forwards it, so exactly those two messages are
// added.
TEST(Diagnostics, EnginePanicsAreSilentAndOthersReachThePreviousHook) {
  const std::size_t before = seen_by_previous().size();
  std::string engine_text, host_text, plain_text;
  std::thread([&] {
    engine_text = capture_stderr([] { core::with_engine_diagnostics([] { raise("engine fault"); }); });
    host_text = capture_stderr([] {
      core::with_engine_diagnostics([] { core::with_host_diagnostics([] { raise("host callback fault"); }); });
    });
    plain_text = capture_stderr([] { raise("plain fault"); });
  }).join();
  EXPECT_EQ(engine_text, "");
  EXPECT_NE(host_text.find("host callback fault"), std::string::npos) << host_text;
  EXPECT_NE(plain_text.find("plain fault"), std::string::npos) << plain_text;
  const std::vector<std::string> seen = seen_by_previous();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + before, seen.end()),
            (std::vector<std::string>{"host callback fault", "plain fault"}));
}

// ---- the pool ----

namespace {

using corvantis::testing::FakeEvent;
using corvantis::testing::FakeJob;
using corvantis::testing::FakeOutcome;
using corvantis::testing::FakeSending;
namespace fork_safe = corvantis::engine::fork_safe;
namespace error = corvantis::engine::error;
using corvantis::engine::Cancel;
using namespace std::chrono_literals;

// Counts the pool's worker threads that have ended: each thread that sends registers once.
std::atomic<int> workers_ended{0};
// Its destructor runs when the thread holding it ends, so the count rises only after a worker that
// sent has exited.
struct EndWitness {
  ~EndWitness() { workers_ended.fetch_add(1); }
};

class Witnessing : public FakeSending {
 public:
  Outcome send(Job job, Cancel& cancel) const {
    // Created on a thread's first send, which makes each sending thread count once no matter how
    // many jobs it sends.
    thread_local EndWitness witness;
    (void)witness;
    return FakeSending::send(std::move(job), cancel);
  }
};

// Takes its arguments in a different order from `FakeJob`'s fields, so most tests give only an id
// and, optionally, a hold time.
FakeJob job(int id, std::chrono::milliseconds hold = 0ms, FakeJob::Fault fault = FakeJob::Fault::None,
            std::size_t company = 0) {
  return FakeJob{id, fault, hold, company};
}

// Queues the jobs, then waits for one done event per job (at most five seconds in all); returns
// the outcomes in arrival order.
std::vector<FakeOutcome> queue_and_collect(const fork_safe::Sender<FakeJob>& jobs,
                                           const fork_safe::Receiver<FakeEvent>& events, std::vector<FakeJob> batch) {
  const std::size_t count = batch.size();
  // Each send must succeed; a failed send would leave the loop below waiting for an event that
  // never comes.
  for (FakeJob& j : batch) EXPECT_TRUE(jobs.send(std::move(j)).has_value());
  std::vector<FakeOutcome> out;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // Polls every 50ms and may stop short at the deadline, returning fewer outcomes than jobs;
  // callers' id comparisons then fail instead of hanging.
  while (out.size() < count && std::chrono::steady_clock::now() < give_up) {
    if (auto event = events.recv_timeout(50ms)) out.push_back(std::move(event->outcome));
  }
  return out;
}

// Sorts because outcomes arrive in completion order, which varies from run to run.
std::vector<int> ids(const std::vector<FakeOutcome>& outcomes) {
  std::vector<int> out;
  for (const auto& o : outcomes) out.push_back(o.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// The counter is global, so it is reset here. `most_at_once` of 4 shows all four workers sent
// together; four senders, none of them the test thread, and four endings on return show `scoped`
// joined every worker.
TEST(Pool, TenJobsAtWidthFourAreSentByAtMostFourThreadsAllEndedOnReturn) {
  workers_ended = 0;
  Witnessing sending;
  const Cancel cancel;
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  std::vector<FakeJob> batch;
  // The first four wait until four are sent at once; the others take a little time each.
  for (int i = 0; i < 10; ++i) batch.push_back(job(i, 5ms, FakeJob::Fault::None, i < 4 ? 4 : 0));
  // `scoped` takes the width, the event sender (moved in), the sending object, the cancel token
  // and a coordinator that gets the job sender; it returns the coordinator's result.
  const std::vector<FakeOutcome> outcomes = corvantis::engine::workers::scoped<FakeEvent>(
      4, std::move(events), sending, cancel,
      [&](const fork_safe::Sender<FakeJob>& jobs) { return queue_and_collect(jobs, receiver, batch); });
  EXPECT_EQ(ids(outcomes), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sorted(sending.sent()), ids(outcomes));
  EXPECT_EQ(sending.most_at_once(), 4u);
  EXPECT_EQ(sending.senders().size(), 4u);
  EXPECT_FALSE(sending.senders().contains(std::this_thread::get_id()));
  EXPECT_EQ(workers_ended.load(), 4);
}

// Workers start lazily: before the first job there are no extra threads, and after it all three
// exist. Once the call returns, the thread count settles back to where it started.
TEST(Pool, WorkersStartWhenTheFirstJobIsHandedOut) {
  FakeSending sending;
  const Cancel cancel;
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  const std::size_t before = corvantis::testing::thread_ids().size();
  corvantis::engine::workers::scoped<FakeEvent>(3, std::move(events), sending, cancel, [&](auto& jobs) {
    EXPECT_FALSE(jobs.started());
    EXPECT_EQ(corvantis::testing::thread_ids().size(), before);
    const std::vector<FakeOutcome> outcomes = queue_and_collect(jobs, receiver, {job(1)});
    EXPECT_TRUE(jobs.started());
    EXPECT_EQ(ids(outcomes), (std::vector<int>{1}));
    EXPECT_EQ(corvantis::testing::thread_ids().size(), before + 3);
  });
  EXPECT_EQ(corvantis::testing::settled_thread_count(before), before);

  // A coordinator that hands out nothing runs with no worker, and its call's event channel
  // closes when it returns.
  auto [idle_events, idle_receiver] = fork_safe::channel<FakeEvent>();
  // With no job sent, no thread is started and the coordinator's own value is passed through,
  // giving 42.
  const int answer =
      corvantis::engine::workers::scoped<FakeEvent>(4, std::move(idle_events), sending, cancel, [&](auto& jobs) {
        EXPECT_EQ(corvantis::testing::thread_ids().size(), before);
        return jobs.started() ? 0 : 42;
      });
  EXPECT_EQ(answer, 42);
  // `scoped` took the only event sender, so once it returns the receiver reports Disconnected,
  // even with a zero timeout.
  EXPECT_EQ(idle_receiver.recv_timeout(std::chrono::nanoseconds(0)).error(), fork_safe::RecvTimeoutError::Disconnected);
}

// A single worker sends in queue order, so jobs 0, 1 and 2 are sent in that order; `scoped` does
// not return until the queue is drained.
TEST(Pool, JobsQueuedWhenTheCoordinatorReturnsAreStillSent) {
  FakeSending sending;
  const Cancel cancel;
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  corvantis::engine::workers::scoped<FakeEvent>(1, std::move(events), sending, cancel,
                                                [&](const fork_safe::Sender<FakeJob>& jobs) {
                                                  // The one worker is busy with the first job for a while, so the other
                                                  // two are still queued when the coordinator returns.
                                                  ASSERT_TRUE(jobs.send(job(0, 100ms)).has_value());
                                                  ASSERT_TRUE(jobs.send(job(1)).has_value());
                                                  ASSERT_TRUE(jobs.send(job(2)).has_value());
                                                });
  EXPECT_EQ(sending.sent(), (std::vector<int>{0, 1, 2}));
  std::vector<int> done;
  while (auto event = receiver.recv_timeout(0ns)) done.push_back(event->outcome.id);
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
}

// A company of 2 on jobs 0 and 1 holds them until both are being sent, which puts them on
// different workers.
TEST(Pool, WorkerFailureSettlesItsJobAndIsRaisedAfterTheLastWorkerEnded) {
  // Width 2: job 0 panics on one worker, job 1 keeps the other busy well past that; jobs queued
  // afterwards are sent by the worker still standing.
  FakeSending sending;
  const Cancel cancel;
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  std::vector<FakeOutcome> outcomes;
  std::string err;
  try {
    err = capture_stderr([&] {
      corvantis::engine::workers::scoped<FakeEvent>(
          2, std::move(events), sending, cancel, [&](const fork_safe::Sender<FakeJob>& jobs) {
            outcomes = queue_and_collect(
                jobs, receiver,
                {job(0, 0ms, FakeJob::Fault::Panic, 2), job(1, 150ms, FakeJob::Fault::None, 2), job(2), job(3)});
          });
    });
    // Reached only if `scoped` returns normally, which means the worker's panic was lost.
    FAIL() << "the worker's panic was not raised";
  } catch (const core::Panic& p) {
    EXPECT_STREQ(p.what(), "fake send panicked on job 0");
  }
  // Raised only after the slow job finished on the other worker.
  EXPECT_EQ(sorted(sending.sent()), (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(ids(outcomes), (std::vector<int>{0, 1, 2, 3}));
  for (const FakeOutcome& o : outcomes) {
    if (o.id == 0) {
      ASSERT_TRUE(o.defect.has_value());
      EXPECT_EQ(error::message(*o.defect), "defect: a worker failed while sending a request");
    } else {
      EXPECT_FALSE(o.defect.has_value());
    }
  }
}

// Each of the three workers fails on the job it takes. The eight jobs and the ninth, queued after
// no worker is left, all still come back with a defect and are recorded as abandoned, not sent.
// The first worker failure is then raised as `std::runtime_error`.
TEST(Pool, EveryWorkerFailingStillSettlesEveryJobQueuedBeforeOrAfter) {
  FakeSending sending;
  const Cancel cancel;
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  std::vector<FakeOutcome> first, later;
  EXPECT_THROW(corvantis::engine::workers::scoped<FakeEvent>(3, std::move(events), sending, cancel,
                                                             [&](const fork_safe::Sender<FakeJob>& jobs) {
                                                               std::vector<FakeJob> batch;
                                                               for (int i = 0; i < 8; ++i)
                                                                 batch.push_back(job(i, 0ms, FakeJob::Fault::Throw));
                                                               first =
                                                                   queue_and_collect(jobs, receiver, std::move(batch));
                                                               // No worker sends any more; a job queued now still comes
                                                               // back.
                                                               later = queue_and_collect(jobs, receiver, {job(8)});
                                                             }),
               std::runtime_error);
  EXPECT_EQ(ids(first), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ids(later), (std::vector<int>{8}));
  for (const auto* list : {&first, &later}) {
    for (const FakeOutcome& o : *list) EXPECT_TRUE(o.defect.has_value()) << o.id;
  }
  EXPECT_TRUE(sending.sent().empty());
  EXPECT_EQ(sorted(sending.abandoned()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// The coordinator's `std::logic_error` wins over the worker's held `std::runtime_error`, and is
// raised only after the 150ms job has been sent to its end.
TEST(Pool, CoordinatorFailureJoinsTheWorkersFirstAndDiscardsTheirFailures) {
  FakeSending sending;
  const Cancel cancel;
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  try {
    corvantis::engine::workers::scoped<FakeEvent>(
        2, std::move(events), sending, cancel, [&](const fork_safe::Sender<FakeJob>& jobs) {
          ASSERT_TRUE(jobs.send(job(1, 150ms)).has_value());
          // Wait for the failing job to come back, so a worker failure is held.
          EXPECT_EQ(queue_and_collect(jobs, receiver, {job(0, 0ms, FakeJob::Fault::Throw)}).size(), 1u);
          throw std::logic_error("coordinator fault");
        });
    FAIL() << "the coordinator's failure was lost";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "coordinator fault");
  }
  // The slow job was sent to its end before the failure went on.
  EXPECT_EQ(sending.sent(), (std::vector<int>{1}));
}

// Every send should run with only the eight signals open and at diagnostic depth 1, the engine
// scope the pool opens. The test thread's mask must be the same before and after the call.
TEST(Pool, WorkersRunWithTheWorkerMaskInsideAnEngineScope) {
  FakeSending sending;
  const Cancel cancel;
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  std::vector<std::uint64_t> depths;
  class Depths : public FakeSending {
   public:
    explicit Depths(std::vector<std::uint64_t>& out) : out_(out) {}
    // Records the depth at the moment of each send; the masks come from `FakeSending` itself.
    Outcome send(Job job, Cancel& cancel) const {
      out_.push_back(core::diagnostic_depth());
      return FakeSending::send(std::move(job), cancel);
    }

   private:
    std::vector<std::uint64_t>& out_;
  } depth_sending(depths);
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  workers::scoped<FakeEvent>(1, std::move(events), depth_sending, cancel, [&](const fork_safe::Sender<FakeJob>& jobs) {
    queue_and_collect(jobs, receiver, {job(0), job(1)});
  });
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // Two jobs give two recorded masks, and each mask is checked on its own.
  ASSERT_EQ(depth_sending.masks().size(), 2u);
  for (const sigset_t& mask : depth_sending.masks()) {
    std::set<int> open;
    for (const int s : blockable_signals()) {
      if (sigismember(&mask, s) == 0) open.insert(s);
    }
    EXPECT_EQ(open, kept);
  }
  EXPECT_EQ(depths, (std::vector<std::uint64_t>{1, 1}));
  for (const int s : blockable_signals()) EXPECT_EQ(sigismember(&before, s), sigismember(&after, s)) << s;
}

// A worker panic runs in an engine scope, so it writes nothing and adds nothing to the earlier
// hook's list, yet `scoped` still raises it as `core::Panic`.
TEST(Pool, AWorkerPanicPrintsNothing) {
  FakeSending sending;
  const Cancel cancel;
  const std::size_t seen_before = seen_by_previous().size();
  auto [events, receiver] = fork_safe::channel<FakeEvent>();
  const std::string text = capture_stderr([&] {
    EXPECT_THROW(workers::scoped<FakeEvent>(1, std::move(events), sending, cancel,
                                            [&](const fork_safe::Sender<FakeJob>& jobs) {
                                              queue_and_collect(jobs, receiver, {job(0, 0ms, FakeJob::Fault::Panic)});
                                            }),
                 core::Panic);
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(seen_by_previous().size(), seen_before);
}

TEST(Pool, AWorkerThatCannotBeStartedIsAPanicAndTheStartedOnesEnd) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit that makes thread starts fail is not usable under the sanitizer";
#else
  // In a child with an address-space limit that leaves room for about two worker stacks: the
  // third start fails. The two started workers must see the job channel end so that the panic
  // goes on instead of the call hanging (the alarm turns a hang into a failure).
  const pid_t pid = fork();
  if (pid == 0) {
    // If the call hangs, SIGALRM ends the child after 10 seconds, and the WIFEXITED check below
    // fails.
    alarm(10);
    pthread_attr_t attr;
    // Falls back to 8 MiB if the default thread attributes cannot be read.
    std::size_t stack = 8u << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    long pages = 0;
    // The first field of statm is the process's total size in pages.
    std::ifstream("/proc/self/statm") >> pages;
    if (pages <= 0) _exit(10);
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // Leaves room for two and a half stacks beyond what is in use: with 8 MiB stacks that is the
    // current size plus 20 MiB, so the third of eight thread starts fails.
    const rlimit limit{used + 2 * stack + stack / 2, used + 2 * stack + stack / 2};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);

    FakeSending sending;
    const Cancel cancel;
    auto [events, receiver] = fork_safe::channel<FakeEvent>();
    bool coordinated = false;
    int code = 1;
    try {
      core::with_engine_diagnostics([&] {
        workers::scoped<FakeEvent>(8, std::move(events), sending, cancel,
                                   [&](const fork_safe::Sender<FakeJob>&) { coordinated = true; });
      });
      code = 2;
    } catch (const core::Panic& p) {
      code = std::string(p.what()) == "failed to spawn thread" ? 0 : 3;
    } catch (...) {
      code = 4;
    }
    // The coordinator must not run when the pool could not start all its workers.
    if (coordinated) code = 5;
    // Every worker that started has ended: the pool's event senders are all gone.
    if (code == 0 &&
        receiver.recv_timeout(std::chrono::nanoseconds(0)).error() != fork_safe::RecvTimeoutError::Disconnected) {
      code = 6;
    }
    // `_exit` ends the child without running the test framework's or the parent's exit-time code.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// `join` waits for every worker, then rethrows the failure from the earliest-spawned worker that
// set one. Worker 2 fails 30ms after worker 3, yet worker 2's error is raised, and only after the
// 80ms worker ended.
TEST(Joined, RaisesTheFirstFailureInSpawnOrderAfterEveryWorkerEnded) {
  std::atomic<bool> last_ended{false};
  std::atomic<int> started{0};
  workers::Joined joined;
  // A spin barrier: no worker goes past it until all four are running, so their sleeps overlap and
  // set the order in which they finish.
  auto wait_for_all = [&] {
    started.fetch_add(1);
    while (started.load() < 4) std::this_thread::yield();
  };
  joined.spawn([&](std::exception_ptr&) { wait_for_all(); });
  // Worker 2 fails after worker 3, so spawn order, not time, decides.
  joined.spawn([&](std::exception_ptr& failure) {
    wait_for_all();
    std::this_thread::sleep_for(30ms);
    failure = std::make_exception_ptr(std::runtime_error("worker 2"));
  });
  joined.spawn([&](std::exception_ptr& failure) {
    wait_for_all();
    failure = std::make_exception_ptr(std::runtime_error("worker 3"));
  });
  joined.spawn([&](std::exception_ptr&) {
    wait_for_all();
    std::this_thread::sleep_for(80ms);
    last_ended = true;
  });
  try {
    joined.join();
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "worker 2");
    EXPECT_TRUE(last_ended.load());
  }
}
