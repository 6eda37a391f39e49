#include "engine/workers.hpp"

#include <pthread.h>
#include <signal.h>

#include <limits>
#include <mutex>

#include "core/panic.hpp"

namespace corvantis::engine::workers {

namespace {

thread_local std::uint64_t diagnostic_depth_value = 0;

constexpr int kept_signals[] = {SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

}  // namespace

void enter() noexcept {
  sigset_t blocked;
  sigfillset(&blocked);
  for (const int signal : kept_signals) sigdelset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

std::uint64_t diagnostic_depth() noexcept { return diagnostic_depth_value; }

DiagnosticDepth::DiagnosticDepth(std::uint64_t depth) noexcept : saved_(diagnostic_depth_value) {
  diagnostic_depth_value = depth;
}

DiagnosticDepth DiagnosticDepth::deeper() noexcept {
  const std::uint64_t now = diagnostic_depth_value;
  return DiagnosticDepth(now == std::numeric_limits<std::uint64_t>::max() ? now : now + 1);
}

DiagnosticDepth DiagnosticDepth::zero() noexcept { return DiagnosticDepth(0); }

DiagnosticDepth::~DiagnosticDepth() { diagnostic_depth_value = saved_; }

void install_diagnostic_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    core::set_panic_hook([previous = core::take_panic_hook()](const core::PanicInfo& info) {
      if (diagnostic_depth_value != 0) return;
      previous(info);
    });
  });
}

Joined::~Joined() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Joined::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::exception_ptr first;
  for (std::exception_ptr& failure : failures_) {
    if (failure && !first) first = failure;
    failure = nullptr;
  }
  threads_.clear();
  failures_.clear();
  if (first) std::rethrow_exception(first);
}

}  // namespace corvantis::engine::workers
