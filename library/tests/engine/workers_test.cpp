#include "engine/workers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.hpp"
#include "support/stderr_capture.hpp"

namespace core = corvantis::core;
namespace workers = corvantis::engine::workers;
using corvantis::testing::capture_stderr;

namespace {

// The hook in place before the diagnostic hook: it records every panic it is handed and writes
// it to standard error like the default hook. Installed under the diagnostic hook at start-up.
struct Previous {
  std::mutex lock;
  std::vector<std::string> seen;
};

Previous& previous() {
  static Previous* const p = new Previous();
  return *p;
}

std::vector<std::string> seen_by_previous() {
  std::lock_guard guard(previous().lock);
  return previous().seen;
}

class DiagnosticHookEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    core::set_panic_hook([](const core::PanicInfo& info) {
      {
        std::lock_guard guard(previous().lock);
        previous().seen.emplace_back(info.message);
      }
      core::default_panic_hook(info);
    });
    workers::install_diagnostic_hook();
  }
};

[[maybe_unused]] ::testing::Environment* const hook_environment =
    ::testing::AddGlobalTestEnvironment(new DiagnosticHookEnvironment);

void raise(const std::string& message) {
  try {
    core::panic(message);
  } catch (const core::Panic&) {
  }
}

// The signals a thread can block: not SIGKILL and SIGSTOP, nor the real-time signals glibc keeps.
std::vector<int> blockable_signals() {
  std::vector<int> out;
  for (int s = 1; s <= SIGRTMAX; ++s) {
    if (s == SIGKILL || s == SIGSTOP || (s > 31 && s < SIGRTMIN)) continue;
    out.push_back(s);
  }
  return out;
}

std::set<int> unblocked_signals_of_this_thread() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  std::set<int> out;
  for (const int s : blockable_signals()) {
    if (sigismember(&now, s) == 0) out.insert(s);
  }
  return out;
}

const std::set<int> kept = {SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

}  // namespace

TEST(Enter, BlocksAllButTheEightWhichKeepTheirInheritedState) {
  // The starting thread has SIGPIPE blocked and the other seven open: the thread inherits that.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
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
  EXPECT_TRUE(unblocked_signals_of_this_thread().contains(SIGINT));
}

TEST(Diagnostics, NestedScopesRaiseTheDepthAndHostScopesReturnToZero) {
  std::vector<std::uint64_t> depths;
  std::thread([&] {
    depths.push_back(workers::diagnostic_depth());
    workers::with_engine_diagnostics([&] {
      depths.push_back(workers::diagnostic_depth());
      workers::with_engine_diagnostics([&] {
        depths.push_back(workers::diagnostic_depth());
        workers::with_host_diagnostics([&] { depths.push_back(workers::diagnostic_depth()); });
        depths.push_back(workers::diagnostic_depth());
      });
      depths.push_back(workers::diagnostic_depth());
    });
    depths.push_back(workers::diagnostic_depth());
  }).join();
  EXPECT_EQ(depths, (std::vector<std::uint64_t>{0, 1, 2, 0, 2, 1, 0}));
}

TEST(Diagnostics, DepthIsRestoredWhenTheBodyUnwinds) {
  std::vector<std::uint64_t> depths;
  std::thread([&] {
    workers::with_engine_diagnostics([&] {
      try {
        workers::with_engine_diagnostics([] { core::panic("inner"); });
      } catch (const core::Panic&) {
      }
      depths.push_back(workers::diagnostic_depth());
      try {
        workers::with_host_diagnostics([] { throw std::runtime_error("host side"); });
      } catch (const std::runtime_error&) {
      }
      depths.push_back(workers::diagnostic_depth());
    });
    depths.push_back(workers::diagnostic_depth());
  }).join();
  EXPECT_EQ(depths, (std::vector<std::uint64_t>{1, 1, 0}));
}

TEST(Diagnostics, EnginePanicsAreSilentAndOthersReachThePreviousHook) {
  const std::size_t before = seen_by_previous().size();
  std::string engine_text, host_text, plain_text;
  std::thread([&] {
    engine_text = capture_stderr([] { workers::with_engine_diagnostics([] { raise("engine fault"); }); });
    host_text = capture_stderr([] {
      workers::with_engine_diagnostics(
          [] { workers::with_host_diagnostics([] { raise("host callback fault"); }); });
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
