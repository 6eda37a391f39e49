#include "core/panic.hpp"

#include <gtest/gtest.h>

TEST(Panic, UnwindsAsPanicWithItsMessage) {
  try {
    corvantis::core::panic("slot filled twice");
    FAIL();
  } catch (const corvantis::core::Panic& p) {
    EXPECT_STREQ(p.what(), "slot filled twice");
  }
}
