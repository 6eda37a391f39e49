#include "core/scratch.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace corvantis::core::scratch {
namespace {

constexpr std::size_t kCap = 8;

// One use that leaves `size` elements in exactly `size` of room, then what the next use finds.
template <Leaves L>
void check_cap(std::size_t size, bool kept) {
  Scratch<std::vector<int>, kCap, L> scratch;
  const int* data = nullptr;
  {
    const auto use = scratch.use();
    EXPECT_TRUE(use->empty());
    use->reserve(size);
    use->assign(size, 7);
    data = use->data();
  }
  const auto next = scratch.use();
  if (kept) {
    EXPECT_GE(next->capacity(), size) << size;
    if (size > 0) {
      EXPECT_EQ(next->data(), data) << size;
    }
    EXPECT_EQ(next->size(), L == Leaves::Contents ? size : 0) << size;
  } else {
    EXPECT_EQ(next->capacity(), 0U) << size;
    EXPECT_TRUE(next->empty()) << size;
  }
}

TEST(Scratch, KeepsRoomUpToItsCapAndLetsMoreGo) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {{0, true}, {1, true}, {kCap, true}, {kCap + 1, false}, {100 * kCap, false}};
  for (const Case& c : cases) {
    check_cap<Leaves::Empty>(c.size, c.kept);
    check_cap<Leaves::Contents>(c.size, c.kept);
  }
}

TEST(Scratch, UseOpenedInsideAnOpenUseGetsFreshStorageOfItsOwn) {
  Scratch<std::string, 64, Leaves::Contents> scratch;
  {
    const auto outer = scratch.use();
    outer->assign("outer");
    const char* outer_data = outer->data();
    {
      const auto nested = scratch.use();
      EXPECT_TRUE(nested->empty());
      EXPECT_NE(&*nested, &*outer);
      nested->assign("nested");
      {
        const auto deeper = scratch.use();
        EXPECT_TRUE(deeper->empty());
        EXPECT_NE(&*deeper, &*nested);
        EXPECT_NE(&*deeper, &*outer);
        deeper->assign(32, 'd');
      }
      EXPECT_EQ(*nested, "nested");
    }
    EXPECT_EQ(*outer, "outer");
    EXPECT_EQ(outer->data(), outer_data);
  }
  // What the nested uses wrote went with them; the next use finds the outer one's storage.
  const auto next = scratch.use();
  EXPECT_EQ(*next, "outer");
  // A use opened while `next` is open sees none of what `next` holds.
  const auto nested = scratch.use();
  EXPECT_TRUE(nested->empty());
  EXPECT_NE(&*nested, &*next);
}

}  // namespace
}  // namespace corvantis::core::scratch
