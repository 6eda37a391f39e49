// Hexadecimal digits: the one table they are written from and the one reading of a digit.
#pragma once

namespace corvantis::core::hex {

// The sixteen digits in lower case, by value.
inline constexpr char kDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case, or -1 when `c` is none.
constexpr int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The same for a text that allows lower-case digits only: an upper-case letter is none.
constexpr int lower_value(char c) { return c >= 'A' && c <= 'F' ? -1 : value(c); }

}  // namespace corvantis::core::hex
