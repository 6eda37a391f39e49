/*
 * Checks hex digit reading: value() accepts either case, lower_value() accepts lower case only,
 * and both give -1 for anything else.
 */
#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace corvantis::core::hex {
namespace {

TEST(Hex, DigitsReadInEitherCaseOrLowerCaseOnly) {
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(value(kDigits[v]), v);
    EXPECT_EQ(lower_value(kDigits[v]), v);
  }
  struct Case {
    char c;
    int either;
    int lower;
  };
  // The characters next to each digit range, upper-case letters for lower_value(), NUL and a byte
  // above 0x7f all read as -1.
  const Case cases[] = {
      {'A', 10, -1}, {'F', 15, -1}, {'G', -1, -1}, {'g', -1, -1},  {'/', -1, -1},    {':', -1, -1},
      {'@', -1, -1}, {'`', -1, -1}, {' ', -1, -1}, {'\0', -1, -1}, {'\xc1', -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value(c.c), c.either) << c.c;
    EXPECT_EQ(lower_value(c.c), c.lower) << c.c;
  }
  EXPECT_EQ(std::string_view(kDigits), "0123456789abcdef");
}

}  // namespace
}  // namespace corvantis::core::hex
