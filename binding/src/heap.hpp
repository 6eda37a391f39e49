// The module's heap: small blocks a thread gives back are kept on that thread, by size class,
// for its next allocations of that class, so that a call that allocates and frees the same kinds
// of objects in runs of hundreds (a run of records, then its rows) reuses its own blocks rather
// than returning each to the C allocator and asking for it again. Every block comes from
// `std::malloc` and goes back through `std::free`, so a block may be given back on any thread,
// whichever thread took it, and to or from code that calls the C allocator itself.
//
// A thread keeps at most `kClassBytes` bytes per class (and `kDepth` blocks); what it keeps goes
// back to the C allocator when the thread ends. A class whose blocks the thread only gives back
// (they were taken on another thread) fills its own room and no other class's; the blocks it gives
// back past that room are gathered in runs of `kRun` and put on the process's shelf of their class
// (a full shelf frees the run). A thread whose class is empty takes a whole run off the shelf before
// it asks the C allocator, so that the blocks of rows made on one thread and dropped on another
// come back to the thread that makes them, a run at a time. The extension module routes its global
// operator new and delete here (heap_new.cpp); nothing else does.
#pragma once

#include <cstddef>

namespace corvantis::binding::heap {

// Blocks of up to this many bytes are kept, in classes 16 bytes apart. The classes are the C
// allocator's own steps: a request of n bytes gets a chunk of at least (n + 8) bytes rounded up to
// 16, and 8 bytes of the chunk are its header, so class k holds blocks of at least 16 k - 8 usable
// bytes. Whoever asked the C allocator for a block of n bytes, `take` or another caller, the block
// belongs to the class of n, so that a block given back with its size needs no look at its header.
inline constexpr std::size_t kGrain = 16;
inline constexpr std::size_t kLargest = 1024;
// Per thread and class: the blocks and the bytes kept at most.
inline constexpr std::size_t kDepth = 1024;
inline constexpr std::size_t kClassBytes = std::size_t{96} << 10;
// The blocks of one run, and the runs one class's shelf holds at most.
inline constexpr std::size_t kRun = 32;
inline constexpr std::size_t kShelves = 4;

// A block of at least `size` bytes (1 for 0), aligned as `std::malloc` aligns; null when the C
// allocator has none.
void* take(std::size_t size) noexcept;

// Gives back a block that `take` or the C allocator gave (null is ignored).
void give(void* block) noexcept;

// The same for a block that was asked for as `size` bytes, from `take` or from `std::malloc`;
// its class comes from `size` alone when the C allocator follows the steps above (checked once,
// when the module is loaded), and from its header otherwise.
void give(void* block, std::size_t size) noexcept;

// For tests: the bytes this thread keeps for its next allocations; the bytes on the shelves; and
// `release`, which gives every block this thread keeps, and every shelved one, back to the C
// allocator.
std::size_t kept() noexcept;
std::size_t shelved() noexcept;
void release() noexcept;

}  // namespace corvantis::binding::heap
