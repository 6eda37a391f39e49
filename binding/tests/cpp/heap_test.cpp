#include "heap.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace heap = corvantis::binding::heap;

// Runs `body` on a thread of its own, so that it starts with nothing kept and what it keeps goes
// back when it ends.
template <class Body>
void on_a_thread(Body body) {
  std::thread(body).join();
}

TEST(Heap, ABlockGivenBackServesTheNextAllocationsOfItsClass) {
  on_a_thread([] {
    // (size taken, size taken again): the same 16-byte class, or not; a block past the largest
    // class is not kept at all.
    struct Case {
      std::size_t first;
      std::size_t again;
      bool same;
    };
    for (const Case c :
         {Case{82, 96, true}, Case{81, 82, true}, Case{1, 16, true}, Case{0, 1, true}, Case{48, 49, false},
          Case{1000, 1008, true}, Case{1008, 1009, false}, Case{2000, 2000, false}}) {
      void* block = heap::take(c.first);
      ASSERT_NE(block, nullptr);
      ASSERT_GE(malloc_usable_size(block), c.first);
      std::memset(block, 0xab, c.first);
      heap::give(block);
      EXPECT_EQ(heap::kept() != 0, c.first <= heap::kLargest) << c.first;
      void* next = c.same ? heap::take(c.again) : nullptr;
      if (c.same) {
        EXPECT_EQ(next, block) << c.first << " then " << c.again;
        EXPECT_GE(malloc_usable_size(next), c.again);
        heap::give(next);
      } else {
        // Another class's block comes from elsewhere while this one stays kept.
        next = heap::take(c.again);
        if (c.first <= heap::kLargest) EXPECT_NE(next, block) << c.first << " then " << c.again;
        heap::give(next);
      }
      heap::release();
      EXPECT_EQ(heap::kept(), 0u);
    }
  });
}

TEST(Heap, KeepsARunOfBlocksAndHandsThemOutAgain) {
  on_a_thread([] {
    constexpr std::size_t kRun = 500;
    std::vector<void*> run;
    for (std::size_t i = 0; i < kRun; ++i) run.push_back(heap::take(80));
    const std::set<void*> first(run.begin(), run.end());
    for (void* block : run) heap::give(block);
    EXPECT_EQ(heap::kept(), kRun * 80);
    run.clear();
    for (std::size_t i = 0; i < kRun; ++i) run.push_back(heap::take(72));
    EXPECT_EQ(std::set<void*>(run.begin(), run.end()), first);
    EXPECT_EQ(heap::kept(), 0u);
    for (void* block : run) heap::give(block);
  });
}

TEST(Heap, EachClassKeepsNoMoreThanItsRoom) {
  on_a_thread([] {
    // Blocks of the C allocator and of `take`, large ones among them, all come back through `give`.
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 3 * heap::kDepth; ++i) blocks.push_back(std::malloc(40));
    for (std::size_t i = 0; i < 400; ++i) blocks.push_back(heap::take(1000));
    blocks.push_back(heap::take(1 << 20));
    blocks.push_back(nullptr);
    for (void* block : blocks) heap::give(block);
    // A block of 40 usable bytes counts as its class, 32 bytes.
    const std::size_t forty = heap::kDepth * 32;
    const std::size_t thousands = heap::kClassBytes / 1008 * 1008;
    EXPECT_EQ(heap::kept(), forty + thousands);
    heap::release();
    EXPECT_EQ(heap::kept(), 0u);
  });
}

TEST(Heap, BlocksGoBackOnWhicheverThreadEndsThem) {
  // Taken on one thread, given back on another: kept there, and freed when that thread ends
  // (a leak check sees any block left behind).
  std::vector<void*> blocks;
  on_a_thread([&] {
    for (std::size_t i = 0; i < 300; ++i) blocks.push_back(heap::take(24 + i % 200));
  });
  std::size_t kept = 0;
  on_a_thread([&] {
    for (void* block : blocks) heap::give(block);
    kept = heap::kept();
    void* again = heap::take(24);
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), again), blocks.end());
    heap::give(again);
  });
  EXPECT_GT(kept, 0u);
}

}  // namespace
