#include "engine/process.hpp"

#include <pthread.h>
#include <unistd.h>

namespace corvantis::engine::process {

namespace {

std::atomic<std::uint32_t> generation{0};

// The whole of this system's work at fork: the child counts one more generation.
void count_fork() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any value can be built; a failed registration
// leaves the slots keyed by process id alone.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, &count_fork);

}  // namespace

std::uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

Id current() {
  return Id{static_cast<std::uint32_t>(getpid()), fork_generation()};
}

}  // namespace corvantis::engine::process
