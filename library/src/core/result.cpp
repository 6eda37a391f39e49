/*
 * Splits a token total evenly over parts, and writes an annotated value through the writer of the
 * alternative it holds.
 */
#include "core/result.hpp"

namespace corvantis::core::result {

std::uint64_t share(std::uint64_t total, std::uint64_t parts, std::uint64_t index) {
  if (parts == 0) parts = 1;
  // Example: total 10 over 3 parts gives index 0 a share of 4 and indexes 1 and 2 a share of 3
  // each, which adds up to 10.
  return total / parts + (index < total % parts ? 1 : 0);
}

void write_json(json::Writer& out, const AnnotatedValue& value) {
  std::visit([&](const auto& v) { write_json(out, v); }, value);
}

}  // namespace corvantis::core::result
