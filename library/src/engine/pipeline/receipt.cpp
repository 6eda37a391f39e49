/*
 * Builds one row's receipt from its answers and keeps a running token usage over several rows.
 * Both fold usages with the same checked sum; a usage that overflows is never applied. `receipt`
 * fails on overflow only when every answer reported usage, while `RowUsage` records a missing
 * usage and an overflow as flags.
 */
#include "engine/pipeline/receipt.hpp"

#include <limits>
#include <utility>

#include "core/unicode.hpp"

namespace corvantis::engine::pipeline::receipt {
namespace {

using core::reply::Usage;

// Both sums, or none when either would overflow.
std::optional<Usage> summed(const Usage& a, const Usage& b) {
  Usage sum;
  // Either part overflowing drops the whole sum, so input and output counts never come from
  // different stages.
  if (__builtin_add_overflow(a.input_tokens, b.input_tokens, &sum.input_tokens) ||
      __builtin_add_overflow(a.output_tokens, b.output_tokens, &sum.output_tokens)) {
    return std::nullopt;
  }
  return sum;
}

}  // namespace

std::expected<facade::Answered, error::Error> receipt(std::span<const Answered> answers,
                                                      std::vector<core::reply::AnswerOutcome> outcomes) {
  if (answers.empty() || answers.front().model == nullptr || core::unicode::is_blank(*answers.front().model)) {
    return std::unexpected(error::Error(error::Defect{messages::kNoModel}));
  }
  std::optional<Usage> usage;
  bool missing = false;
  bool overflow = false;
  std::uint64_t requests = 0;
  bool cached = true;
  for (const Answered& answered : answers) {
    if (!answered.usage) {
      missing = true;
    } else if (!usage) {
      usage = answered.usage;
    } else if (std::optional<Usage> sum = summed(*usage, *answered.usage)) {
      usage = sum;
    } else {
      overflow = true;
    }
    // A count that cannot grow further stays at the largest value rather than wrapping.
    if (__builtin_add_overflow(requests, answered.sent, &requests))
      requests = std::numeric_limits<std::uint64_t>::max();
    // One live answer makes the whole row live: every answer must be cached.
    cached = cached && answered.cached;
  }
  // A missing usage already makes the row's usage none, so an overflow then is no error; with
  // usages 2^64−1 and 1 on every answer, it fails.
  if (overflow && !missing) return std::unexpected(error::Error(error::TokenCountOverflow{}));
  facade::Answered row;
  row.reply.usage = missing ? std::nullopt : usage;
  row.reply.model = *answers.front().model;
  row.reply.outcomes = std::move(outcomes);
  row.question_key = answers.front().key;
  row.requests = requests;
  row.cached = cached;
  return row;
}

void RowUsage::add(const std::optional<Usage>& row) {
  if (!row) {
    missing = true;
    return;
  }
  if (!usage) {
    usage = row;
    return;
  }
  // On overflow the earlier sum stays and later rows are still added to it.
  if (std::optional<Usage> sum = summed(*usage, *row)) {
    usage = sum;
  } else {
    overflow = true;
  }
}

}  // namespace corvantis::engine::pipeline::receipt
