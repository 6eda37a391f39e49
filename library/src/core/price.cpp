/*
 * Converts plain decimal text into an integer count of millionths, checking digits, fraction
 * length and the one-million ceiling without floating point.
 */
#include "core/price.hpp"

#include <algorithm>

namespace corvantis::core::price {

namespace {

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::uint64_t> decimal_micro(std::string_view text) {
  std::string_view whole = text;
  std::string_view fraction;
  if (auto point = text.find('.'); point != std::string_view::npos) {
    whole = text.substr(0, point);
    fraction = text.substr(point + 1);
    // A trailing point such as "5." and a seventh fraction digit are both refused.
    if (fraction.empty() || fraction.size() > 6) return std::nullopt;
  }
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  // Leading zeros are stripped so "0000001" fits the seven-digit limit; "000" becomes empty and
  // reads as 0.
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  // More than seven digits is past one million whatever they are.
  if (whole.size() > 7) return std::nullopt;
  std::uint64_t units = 0;
  for (char c : whole) units = units * 10 + static_cast<std::uint64_t>(c - '0');
  if (units > 1'000'000) return std::nullopt;
  std::uint64_t micro = 0;
  // Pads the fraction to six digits: "1.5" gives 500000 millionths, and the total below is
  // 1500000.
  for (std::size_t i = 0; i < 6; ++i) {
    micro = micro * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }
  std::uint64_t total = units * 1'000'000 + micro;
  // "1000000.5" passes the unit check but exceeds kMostMicro here.
  if (total > kMostMicro) return std::nullopt;
  return total;
}

}  // namespace corvantis::core::price
