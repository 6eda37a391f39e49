// Forked children for tests that fork while other threads of the test work. A child runs one
// function and ends with its result as its exit status, without returning into the test (no
// destructor or exit handler of the parent's objects runs in it). The parent waits for it with
// a time limit and kills a child still running then, so a hung child fails its test instead of
// hanging the suite.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvantis::testing {

// Whether a child forked while another thread is inside the memory allocator may hang there: the
// AddressSanitizer runtime of this compiler takes no lock of its allocator at fork(), so a child
// can inherit one of its locks held. No code under test can prevent that; tests that fork while
// their threads work let those threads finish their work first in such a build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkMayHangInAllocator = true;
#else
inline constexpr bool kForkMayHangInAllocator = false;
#endif

// How a child ended.
struct ChildEnd {
  bool hung = false;  // still running at the limit, then killed
  int code = -1;      // its exit status, or 128 + the signal that ended it
  bool ok() const { return !hung && code == 0; }
  std::string describe() const;
};

// Forks; the child runs `body` and exits with its result (99 when an exception escapes it).
pid_t fork_child(const std::function<int()>& body);

// Waits at most `limit` for `child` to end; kills it (SIGKILL) when it has not.
ChildEnd wait_child(pid_t child, std::chrono::milliseconds limit);

// The unsigned number in the environment variable `name`, or `fallback` when it is unset or not
// a number.
std::uint64_t env_number(const char* name, std::uint64_t fallback);

}  // namespace corvantis::testing
