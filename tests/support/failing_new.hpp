// Allocations that fail on demand, for tests of what happens when memory runs out. Include this
// in exactly one source file of a test program: it replaces the program's global operator new
// and delete. Allocations on a thread larger than `failing_new::fail_above` bytes throw
// std::bad_alloc (0 lets every allocation through); `Failing` sets that for a scope. One
// allocation at a chosen point of a thread's run fails as well: `FailingAt` counts them.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace corvantis::testing::failing_new {

thread_local std::size_t fail_above = 0;
// The allocations of this thread to come up to and including the one that fails; 0: none fails.
thread_local std::size_t fail_countdown = 0;

void* allocate(std::size_t size) {
  if (fail_above != 0 && size > fail_above) throw std::bad_alloc();
  if (fail_countdown != 0 && --fail_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Makes this thread's allocations above `above` bytes fail while it lives.
class Failing {
 public:
  explicit Failing(std::size_t above) { fail_above = above; }
  ~Failing() { fail_above = 0; }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

// Makes the `n`th allocation of this thread from now on (counting from 1) fail, once, while it
// lives; `fired` tells whether it has come.
class FailingAt {
 public:
  explicit FailingAt(std::size_t n) { fail_countdown = n; }
  ~FailingAt() { fail_countdown = 0; }
  FailingAt(const FailingAt&) = delete;
  FailingAt& operator=(const FailingAt&) = delete;
  bool fired() const { return fail_countdown == 0; }
};

}  // namespace corvantis::testing::failing_new

void* operator new(std::size_t size) { return corvantis::testing::failing_new::allocate(size); }
void* operator new[](std::size_t size) { return corvantis::testing::failing_new::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
