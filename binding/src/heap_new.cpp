// The extension module's global operator new and delete, over the module's heap (heap.hpp).
// Linked into the module alone: its symbols stay private to it, so the interpreter and the other
// libraries of the process keep their own. A build with the address sanitizer keeps the
// sanitizer's, which checks every allocation.
#include <cstddef>
#include <new>

#include "heap.hpp"

#if !defined(__SANITIZE_ADDRESS__)

namespace {

void* taken(std::size_t size) {
  if (void* block = corvantis::binding::heap::take(size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return taken(size); }
void* operator new[](std::size_t size) { return taken(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return corvantis::binding::heap::take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return corvantis::binding::heap::take(size); }
void operator delete(void* block) noexcept { corvantis::binding::heap::give(block); }
void operator delete[](void* block) noexcept { corvantis::binding::heap::give(block); }
void operator delete(void* block, std::size_t size) noexcept { corvantis::binding::heap::give(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { corvantis::binding::heap::give(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { corvantis::binding::heap::give(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { corvantis::binding::heap::give(block); }

#endif
