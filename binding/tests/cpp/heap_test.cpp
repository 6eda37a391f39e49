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
    // (size taken, size taken again): the same class, or not (classes are the C allocator's
    // 16-byte steps, 16 k - 8 usable bytes); a block past the largest class is not kept at all.
    struct Case {
      std::size_t first;
      std::size_t again;
      bool same;
    };
    for (const Case c :
         {Case{82, 88, true}, Case{81, 82, true}, Case{1, 24, true}, Case{0, 1, true}, Case{56, 57, false},
          Case{1001, 1016, true}, Case{1016, 1017, false}, Case{2000, 2000, false}}) {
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
    EXPECT_EQ(heap::kept(), kRun * 88);
    run.clear();
    for (std::size_t i = 0; i < kRun; ++i) run.push_back(heap::take(74));
    EXPECT_EQ(std::set<void*>(run.begin(), run.end()), first);
    EXPECT_EQ(heap::kept(), 0u);
    for (void* block : run) heap::give(block);
  });
}

TEST(Heap, EachClassKeepsNoMoreThanItsRoom) {
  on_a_thread([] {
    // Blocks of the C allocator and of `take`, large ones among them, all come back through `give`.
    // The C allocator may hand out a larger chunk it did not split (a block of another class):
    // only the blocks of exactly 40 usable bytes are counted on.
    std::vector<void*> blocks;
    std::vector<void*> larger;
    for (std::size_t i = 0; i < 3 * heap::kDepth; ++i) {
      void* block = std::malloc(40);
      (malloc_usable_size(block) == 40 ? blocks : larger).push_back(block);
    }
    ASSERT_GT(blocks.size(), 2 * heap::kDepth);
    for (void* block : larger) std::free(block);
    for (std::size_t i = 0; i < 400; ++i) blocks.push_back(heap::take(1000));
    blocks.push_back(heap::take(1 << 20));
    blocks.push_back(nullptr);
    for (void* block : blocks) heap::give(block);
    // Each block counts as its class's usable bytes: 40 for 40, 1000 for 1000.
    const std::size_t forty = heap::kDepth * 40;
    const std::size_t thousands = heap::kClassBytes / 1000 * 1000;
    EXPECT_EQ(heap::kept(), forty + thousands);
    heap::release();
    EXPECT_EQ(heap::kept(), 0u);
  });
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Heap, ABlockGivenBackWithItsSizeServesOnlyWhatItHolds) {
  // Whether the C allocator gave the block to `take` or to another caller, given back with the size
  // it was asked for it goes to a class whose every later size it holds; a block of `take`'s own
  // comes back to the class it left. (The sanitizer's allocator gives blocks of their exact size:
  // a sized block goes back by its header there.)
  on_a_thread([] {
    for (std::size_t size = 1; size <= heap::kLargest; ++size) {
      for (const bool own : {false, true}) {
        void* block = own ? heap::take(size) : std::malloc(size);
        ASSERT_NE(block, nullptr);
        heap::give(block, size);
        void* again = heap::take(size);
        EXPECT_EQ(again, block) << size;
        std::size_t larger = size;
        while (again == block && larger <= heap::kLargest) {
          ASSERT_GE(malloc_usable_size(again), larger) << size << " then " << larger;
          std::memset(again, 0xcd, larger);
          heap::give(again, larger);
          again = heap::take(++larger);
        }
        heap::give(again);
        heap::release();
      }
    }
    EXPECT_EQ(heap::kept(), 0u);
  });
}
#endif

TEST(Heap, BlocksGivenBackPastTheRoomServeAnotherThreadsTakes) {
  // A call's rows are made on one thread and dropped on another. The dropping thread keeps what
  // its room holds; the rest goes onto the shelf in whole runs (a full shelf frees a run), and a
  // thread with none of its own takes those runs before it asks the C allocator.
  heap::release();
  constexpr std::size_t kSize = 200;
  constexpr std::size_t kShelvedBlocks = heap::kShelves * heap::kRun;
  std::vector<void*> made;
  std::size_t usable = 0;
  on_a_thread([&] {
    for (std::size_t i = 0; i < heap::kDepth + kShelvedBlocks + heap::kRun + heap::kRun / 2; ++i) {
      made.push_back(heap::take(kSize));
    }
    usable = malloc_usable_size(made.front());
  });
  on_a_thread([&] {
    for (void* block : made) heap::give(block);
    EXPECT_GT(heap::kept(), 0u);
    EXPECT_LE(heap::kept(), heap::kClassBytes);
  });
  const std::set<void*> given(made.begin(), made.end());
  EXPECT_EQ(heap::shelved(), kShelvedBlocks * usable);
  std::vector<void*> again;
  on_a_thread([&] {
    for (std::size_t i = 0; i < kShelvedBlocks; ++i) again.push_back(heap::take(kSize - 9));
    EXPECT_EQ(heap::shelved(), 0u);
    for (void* block : again) {
      EXPECT_TRUE(given.contains(block));
      ASSERT_GE(malloc_usable_size(block), kSize - 9);
      std::memset(block, 0xef, kSize - 9);
    }
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()).size(), kShelvedBlocks);
    for (void* block : again) heap::give(block);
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
