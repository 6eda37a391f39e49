/*
 * Forks children that run one function and leave through _exit, and reaps them with a polling wait
 * that has a deadline. A child still running at the deadline is killed and reported as hung.
 * `describe` turns the result into text for failure messages. `env_number` reads an optional
 * numeric environment variable for tests.
 */
#include "support/fork_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace corvantis::testing {

std::string ChildEnd::describe() const {
  if (hung) return "hung (killed at the time limit)";
  if (code >= 128) return "ended by signal " + std::to_string(code - 128);
  return "exit status " + std::to_string(code);
}

pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The parent gets the child's pid, and a failed fork gets -1; in both cases the caller receives
  // it unchanged. Only the child, with 0, goes on to run `body`.
  if (pid != 0) return pid;
  // 99 stays the exit status when `body` throws. _exit then ends the child without running the
  // parent's destructors or atexit handlers.
  int code = 99;
  try {
    code = body();
  } catch (...) {
  }
  ::_exit(code);
}

ChildEnd wait_child(pid_t child, std::chrono::milliseconds limit) {
  ChildEnd end;
  // A pid from a failed fork reports code -1 and not hung, so `ok()` is false.
  if (child <= 0) return end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    // When waitpid fails, for example because `child` is not a child of this process, the result
    // keeps code -1.
    if (done < 0) return end;
    if (std::chrono::steady_clock::now() >= deadline) {
      end.hung = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A normal exit gives its status, and a signal gives 128 plus its number: SIGKILL (9) gives 137.
  // An exit status of 128 or more therefore also reads as a signal in `describe`.
  end.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return end;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  // Only a decimal number that fills the whole string counts. "12x", a leading sign or a value
  // above 2^64-1 gives `fallback`.
  return error == std::errc() && stop == end ? value : fallback;
}

}  // namespace corvantis::testing
