#include "heap.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace corvantis::binding::heap {

namespace {

// The C allocator's chunk header, the usable bytes a chunk's size does not give, and its
// smallest chunk.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kSmallest = 32;

// The class of a request of `size` bytes: the size of the chunk the C allocator gives for it, in
// grains.
constexpr std::size_t class_of(std::size_t size) noexcept {
  const std::size_t chunk = (size + kHeader + kGrain - 1) & ~(kGrain - 1);
  return (chunk < kSmallest ? kSmallest : chunk) / kGrain;
}

// The usable bytes every block of class `c` has at least.
constexpr std::size_t usable_of(std::size_t c) noexcept { return c * kGrain - kHeader; }

constexpr std::size_t kClasses = class_of(kLargest) + 1;

// Whether the process's C allocator gives every request of up to `kLargest` bytes at least the
// usable bytes of its class, as glibc's does. Another allocator (one preloaded into the
// interpreter, or the sanitizer's) may give fewer: a block it made for another caller is then
// placed by the size its header records. Set when the module is loaded; until then it is false,
// which is always safe.
bool steps_checked() noexcept {
  for (std::size_t size = 1; size <= kLargest; ++size) {
    void* block = std::malloc(size);
    if (block == nullptr) return false;
    const bool holds = malloc_usable_size(block) >= usable_of(class_of(size));
    std::free(block);
    if (!holds) return false;
  }
  return true;
}

const bool steps_hold = steps_checked();

static_assert(kRun <= kDepth && kRun * usable_of(kClasses - 1) <= kClassBytes,
              "a run taken from a shelf fits in a class's room");

// The process's shelves: per class `kShelves` places, each empty or holding one run of `kRun`
// blocks threaded through the blocks themselves. A run moves onto and off a place whole, by one
// atomic exchange, so no lock is taken (and none is left held in a forked child) and no block's
// link is read while another thread may own it.
struct alignas(64) Shelf {
  std::array<std::atomic<void*>, kShelves> runs{};
};

std::array<Shelf, kClasses> shelves{};

// Frees every block of a list.
void free_all(void* block) noexcept {
  while (block != nullptr) {
    void* next = *static_cast<void**>(block);
    std::free(block);
    block = next;
  }
}

// Puts a run of class `c` on an empty place of its shelf, or frees it when there is none.
void shelve(std::size_t c, void* run) noexcept {
  for (std::atomic<void*>& place : shelves[c].runs) {
    void* empty = nullptr;
    if (place.load(std::memory_order_relaxed) == nullptr &&
        place.compare_exchange_strong(empty, run, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
  free_all(run);
}

// A run of class `c` taken off its shelf; null when the shelf is empty.
void* unshelve(std::size_t c) noexcept {
  for (std::atomic<void*>& place : shelves[c].runs) {
    if (place.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* run = place.exchange(nullptr, std::memory_order_acquire)) return run;
  }
  return nullptr;
}

// One thread's kept blocks: per class a list threaded through the blocks themselves, and the
// run being gathered of the blocks given back past the class's room. Trivially destructible, so
// that it is there for every allocation of the thread, its last ones included.
struct Kept {
  std::array<void*, kClasses> head{};
  std::array<std::uint32_t, kClasses> count{};
  std::array<void*, kClasses> outgoing{};
  std::array<std::uint32_t, kClasses> gathered{};
  std::size_t bytes = 0;
  // The thread set up its release at its end; the release ran (blocks go straight back then).
  bool armed = false;
  bool ended = false;
};

thread_local Kept kept_blocks;

void drain(Kept& kept) noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    free_all(kept.head[c]);
    free_all(kept.outgoing[c]);
    kept.head[c] = nullptr;
    kept.count[c] = 0;
    kept.outgoing[c] = nullptr;
    kept.gathered[c] = 0;
  }
  kept.bytes = 0;
}

// Gives the thread's blocks back when the thread ends.
struct Release {
  ~Release() {
    drain(kept_blocks);
    kept_blocks.ended = true;
  }
};

thread_local Release release_at_end;

// Sets up the thread's release at its end, once it keeps a block.
void arm(Kept& kept) noexcept {
  if (!kept.armed) {
    kept.armed = true;
    [[maybe_unused]] const Release* armed = &release_at_end;
  }
}

// Keeps `block`, of class `c`, for the thread's next allocations of that class; when the class
// has no room left, adds it to the class's outgoing run, which goes to the shelf once it is whole.
void keep(void* block, std::size_t c) noexcept {
  Kept& kept = kept_blocks;
  if (kept.ended || c < class_of(0) || c >= kClasses) {
    std::free(block);
    return;
  }
  arm(kept);
  if (kept.count[c] >= kDepth || (kept.count[c] + 1) * usable_of(c) > kClassBytes) {
    *static_cast<void**>(block) = kept.outgoing[c];
    kept.outgoing[c] = block;
    if (++kept.gathered[c] == kRun) {
      shelve(c, kept.outgoing[c]);
      kept.outgoing[c] = nullptr;
      kept.gathered[c] = 0;
    }
    return;
  }
  *static_cast<void**>(block) = kept.head[c];
  kept.head[c] = block;
  ++kept.count[c];
  kept.bytes += usable_of(c);
}

// Refills the empty class `c` with the thread's own outgoing blocks, else with a run off the
// shelf; false when neither has any.
bool refilled(Kept& kept, std::size_t c) noexcept {
  if (kept.ended) return false;
  std::uint32_t count = kRun;
  void* run = kept.outgoing[c];
  if (run != nullptr) {
    count = kept.gathered[c];
    kept.outgoing[c] = nullptr;
    kept.gathered[c] = 0;
  } else {
    run = unshelve(c);
    if (run == nullptr) return false;
  }
  arm(kept);
  kept.head[c] = run;
  kept.count[c] = count;
  kept.bytes += count * usable_of(c);
  return true;
}

}  // namespace

void* take(std::size_t size) noexcept {
  if (size == 0) size = 1;
  if (size > kLargest) return std::malloc(size);
  const std::size_t c = class_of(size);
  Kept& kept = kept_blocks;
  if (kept.head[c] != nullptr || refilled(kept, c)) {
    void* block = kept.head[c];
    kept.head[c] = *static_cast<void**>(block);
    --kept.count[c];
    kept.bytes -= usable_of(c);
    return block;
  }
  return std::malloc(usable_of(c));
}

void give(void* block) noexcept {
  if (block == nullptr) return;
  // The chunk's size from its header: a block the C allocator made larger than asked for (a
  // chunk it did not split) belongs to the class of its whole size.
  keep(block, (malloc_usable_size(block) + kHeader) / kGrain);
}

void give(void* block, std::size_t size) noexcept {
  if (!steps_hold) {
    give(block);
    return;
  }
  if (block == nullptr) return;
  if (size > kLargest) {
    std::free(block);
    return;
  }
  keep(block, class_of(size == 0 ? 1 : size));
}

std::size_t kept() noexcept { return kept_blocks.bytes; }

void release() noexcept {
  drain(kept_blocks);
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (void* run = unshelve(c)) free_all(run);
  }
}

std::size_t shelved() noexcept {
  std::size_t bytes = 0;
  for (std::size_t c = 0; c < kClasses; ++c) {
    for (const std::atomic<void*>& place : shelves[c].runs) {
      if (place.load(std::memory_order_relaxed) != nullptr) bytes += kRun * usable_of(c);
    }
  }
  return bytes;
}

}  // namespace corvantis::binding::heap
