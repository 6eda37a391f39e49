// Prices written as decimal text, read into whole millionths.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvantis::core::price {

// The largest price: one million, in millionths.
inline constexpr std::uint64_t kMostMicro = 1'000'000'000'000;

// Reads a plain decimal from 0 through 1000000 with at most six fraction digits ("1.5",
// "007", "0.000001") as a count of millionths; no sign, exponent or white space. Anything
// else gives nothing: the caller words the refusal.
std::optional<std::uint64_t> decimal_micro(std::string_view text);

}  // namespace corvantis::core::price
