/*
 * Checks decimal_micro, which reads plain ASCII decimal text into an integer count of millionths,
 * or gives nothing when the text is not in that form.
 */
#include "core/price.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using corvantis::core::price::decimal_micro;

TEST(DecimalMicro, ReadsPlainDecimalsIntoMillionths) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> micro;
  };
  // The accepted form is digits, optionally followed by a point and one to six digits. Leading
  // zeros are allowed, and the value may not pass 1000000. So 1.5 is 1 × 1,000,000 plus 5 ×
  // 100,000, and 1000000.000001 is one millionth too many.
  const Case cases[] = {
      {"0", 0},
      {"0.000001", 1},
      {"1.5", 1'500'000},
      {"0.25", 250'000},
      {"2", 2'000'000},
      {"007", 7'000'000},
      {"000000000000000000000000001", 1'000'000},
      {"999999.999999", 999'999'999'999},
      {"1000000", 1'000'000'000'000},
      {"1000000.0", 1'000'000'000'000},
      {"1000000.000000", 1'000'000'000'000},
      {"01000000.000000", 1'000'000'000'000},
      {"1000000.000001", std::nullopt},
      {"1000001", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {".5", std::nullopt},
      {"1.", std::nullopt},
      {"1.1234567", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5e", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic one is no ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_micro(c.text), c.micro) << '"' << c.text << '"';
  }
}
