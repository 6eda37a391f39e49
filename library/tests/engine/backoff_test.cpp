/*
 * Checks per_minute, which reads an optional rate text. An absent text succeeds with no rate, and
 * plain decimal digits from 1 to 60000 succeed even with leading zeros. Zero, larger values,
 * signs, spaces, stray characters or an empty text all fail with one fixed message naming
 * CORVANTIS_REQUESTS_PER_MINUTE.
 */
#include "engine/backoff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using corvantis::engine::backoff::per_minute;

TEST(PerMinute, AcceptsWholeNumbersFromOneTo60000) {
  const std::string refused = "CORVANTIS_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000";
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> rate;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"1", 1, true},
      {"60000", 60000, true},
      {"0060", 60, true},
      {"0", std::nullopt, false},
      {"60001", std::nullopt, false},
      {"4294967296", std::nullopt, false},
      {"+5", std::nullopt, false},
      {" 5", std::nullopt, false},
      {"5x", std::nullopt, false},
      {"-5", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(absent)")));
    auto got = per_minute(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // For the absent text the success value is itself an empty optional, so rate compares as
      // nullopt.
      EXPECT_EQ(*got, c.rate);
    } else {
      EXPECT_EQ(got.error(), refused);
    }
  }
}

}  // namespace
