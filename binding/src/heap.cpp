#include "heap.hpp"

#include <malloc.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace corvantis::binding::heap {

namespace {

constexpr std::size_t kClasses = kLargest / kGrain + 1;

// One thread's kept blocks: per class a list threaded through the blocks themselves. Trivially
// destructible, so that it is there for every allocation of the thread, its last ones included.
struct Kept {
  std::array<void*, kClasses> head{};
  std::array<std::uint32_t, kClasses> count{};
  std::size_t bytes = 0;
  // The thread set up its release at its end; the release ran (blocks go straight back then).
  bool armed = false;
  bool ended = false;
};

thread_local Kept kept_blocks;

void drain(Kept& kept) noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    void* block = kept.head[c];
    while (block != nullptr) {
      void* next = *static_cast<void**>(block);
      std::free(block);
      block = next;
    }
    kept.head[c] = nullptr;
    kept.count[c] = 0;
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

}  // namespace

void* take(std::size_t size) noexcept {
  if (size == 0) size = 1;
  if (size > kLargest) return std::malloc(size);
  const std::size_t c = (size + kGrain - 1) / kGrain;
  Kept& kept = kept_blocks;
  if (void* block = kept.head[c]) {
    kept.head[c] = *static_cast<void**>(block);
    --kept.count[c];
    kept.bytes -= c * kGrain;
    return block;
  }
  // A whole class's size, so that the block comes back to this class.
  return std::malloc(c * kGrain);
}

void give(void* block) noexcept {
  if (block == nullptr) return;
  Kept& kept = kept_blocks;
  const std::size_t usable = malloc_usable_size(block);
  const std::size_t c = usable / kGrain;
  if (kept.ended || c == 0 || c >= kClasses || kept.count[c] >= kDepth ||
      (kept.count[c] + 1) * c * kGrain > kClassBytes) {
    std::free(block);
    return;
  }
  if (!kept.armed) {
    kept.armed = true;
    [[maybe_unused]] const Release* armed = &release_at_end;
  }
  *static_cast<void**>(block) = kept.head[c];
  kept.head[c] = block;
  ++kept.count[c];
  kept.bytes += c * kGrain;
}

std::size_t kept() noexcept { return kept_blocks.bytes; }

void release() noexcept { drain(kept_blocks); }

}  // namespace corvantis::binding::heap
