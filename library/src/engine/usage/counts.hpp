// The five usage counters kept per month and per process.
#pragma once

#include <cstdint>
#include <optional>

namespace corvantis::engine::usage::counts {

struct Counts {
  std::uint64_t requests_sent = 0;  // POST attempts
  std::uint64_t retries = 0;        // the attempts among them that repeated an earlier one
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_answers = 0;  // answers served from the answer cache

  // The field-by-field sum, or none when any field would pass 2^64 - 1.
  std::optional<Counts> checked_add(const Counts& other) const;

  friend bool operator==(const Counts&, const Counts&) = default;
};

}  // namespace corvantis::engine::usage::counts
