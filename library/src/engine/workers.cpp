/*
 * Blocks most signals for worker threads, and joins a call's workers in spawn order, re-raising
 * the first failure any worker left in its slot.
 */
#include "engine/workers.hpp"

#include <pthread.h>
#include <signal.h>

#include "core/panic.hpp"

namespace corvantis::engine::workers {

namespace {

constexpr int kept_signals[] = {SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

}  // namespace

void enter() noexcept {
  sigset_t blocked;
  sigfillset(&blocked);
  for (const int signal : kept_signals) sigdelset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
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
  // Emptied before the rethrow, so a throwing join leaves nothing for the destructor to join.
  threads_.clear();
  failures_.clear();
  if (first) std::rethrow_exception(first);
}

}  // namespace corvantis::engine::workers
