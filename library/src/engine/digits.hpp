// Whole numbers written as ASCII digits only: no sign, no blanks, no other characters.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace corvantis::engine::digits {

// The value of a text of ASCII digits that fits in U; none for anything else.
template <std::unsigned_integral U>
std::optional<U> parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  U value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace corvantis::engine::digits
