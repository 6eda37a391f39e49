// Allocations that fail on demand, for tests of what happens when memory runs out. Include this
// in exactly one source file of a test program: it replaces the program's global operator new
// and delete. Allocations on a thread larger than `failing_new::fail_above` bytes throw
// std::bad_alloc (0 lets every allocation through); `Failing` sets that for a scope.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace corvantis::testing::failing_new {

thread_local std::size_t fail_above = 0;

void* allocate(std::size_t size) {
  if (fail_above != 0 && size > fail_above) throw std::bad_alloc();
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

}  // namespace corvantis::testing::failing_new

void* operator new(std::size_t size) { return corvantis::testing::failing_new::allocate(size); }
void* operator new[](std::size_t size) { return corvantis::testing::failing_new::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
