/*
 * Adds two sets of the five usage counts field by field, with overflow checks.
 */
#include "engine/usage/counts.hpp"

namespace corvantis::engine::usage::counts {

std::optional<Counts> Counts::checked_add(const Counts& other) const {
  Counts sum;
  // The first overflowing field stops the chain, as with requests_sent at 2^64 - 1 plus 1; the
  // partly filled sum is then dropped.
  if (__builtin_add_overflow(requests_sent, other.requests_sent, &sum.requests_sent) ||
      __builtin_add_overflow(retries, other.retries, &sum.retries) ||
      __builtin_add_overflow(input_tokens, other.input_tokens, &sum.input_tokens) ||
      __builtin_add_overflow(output_tokens, other.output_tokens, &sum.output_tokens) ||
      __builtin_add_overflow(cache_answers, other.cache_answers, &sum.cache_answers)) {
    return std::nullopt;
  }
  return sum;
}

}  // namespace corvantis::engine::usage::counts
