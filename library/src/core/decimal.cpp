#include "core/decimal.hpp"

#include <charconv>
#include <cmath>

namespace corvantis::core::decimal {

void append_plain(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Without a precision, the fixed form is the shortest one that reads back to the same double.
  // The longest such text (the smallest subnormal) has 327 characters.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) {
    out += "nan";  // unreachable: the buffer holds every finite double
    return;
  }
  out.append(buffer, end);
}

std::string plain(double value) {
  std::string out;
  append_plain(out, value);
  return out;
}

}  // namespace corvantis::core::decimal
