/*
 * Checks that the library links, by expecting library_anchor to return zero.
 */
#include <gtest/gtest.h>
namespace corvantis::core { int library_anchor(); }
TEST(Anchor, Links) { EXPECT_EQ(corvantis::core::library_anchor(), 0); }
