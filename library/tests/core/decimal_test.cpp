/*
 * Checks that plain() and append_plain() write a double as the shortest decimal that reads back to
 * it, never with an exponent, and that append_plain() only adds to the text the string already
 * holds.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace corvantis::core::decimal {
namespace {

TEST(Decimal, PlainTextIsTheShortestThatReadsBackWithoutAnExponent) {
  using limits = std::numeric_limits<double>;
  struct Case {
    double value;
    std::string text;
  };
  // The smallest subnormal needs 323 zeros after the point before its single digit 5. NaN loses
  // its sign, while zero and infinity keep theirs.
  const Case cases[] = {
      {0.98, "0.98"},
      {1.2, "1.2"},
      {2.0, "2"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-0.25, "-0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {limits::denorm_min(), "0." + std::string(323, '0') + "5"},
      {limits::quiet_NaN(), "nan"},
      {-limits::quiet_NaN(), "nan"},
      {limits::infinity(), "inf"},
      {-limits::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(c.value), c.text) << c.text;
    std::string appended = "total ";
    append_plain(appended, c.value);
    EXPECT_EQ(appended, "total " + c.text);
  }
  // The extremes of the range read back to the same double.
  for (double value : {limits::max(), -limits::max(), limits::min(), limits::denorm_min(), 123456.789e-300}) {
    const std::string text = plain(value);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    double back = 0;
    // from_chars must consume every byte of the text and give back the identical double, so no
    // digit may be lost even at the ends of the range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(error, std::errc()) << text;
    EXPECT_EQ(end, text.data() + text.size()) << text;
    EXPECT_EQ(back, value) << text;
  }
}

}  // namespace
}  // namespace corvantis::core::decimal
