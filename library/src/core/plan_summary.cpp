/*
 * Accumulates request bodies into running totals and turns them into token bounds, refusing rather
 * than wrapping when a sum, count or product passes 64 bits.
 */
#include "core/plan_summary.hpp"

#include <limits>

namespace corvantis::core::plan_summary {

bool PlanSummary::request(std::string_view body) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t length = body.size();
  // Checked before anything changes, so an overflow leaves the sample, count and byte sum as they
  // were.
  if (requests == kMax || total_bytes > kMax - length) return true;
  if (!sample) sample.emplace(body);
  ++requests;
  total_bytes += length;
  return false;
}

std::optional<Counts> PlanSummary::counts() const {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t low_product = 0;
  std::uint64_t high_product = 0;
  // The third test keeps the ceiling's added 999 from wrapping; e.g. 1001 bytes gives 516516/1000
  // = 516 low and 909907/1000 = 909 high tokens.
  if (__builtin_mul_overflow(total_bytes, std::uint64_t{516}, &low_product) ||
      __builtin_mul_overflow(total_bytes, std::uint64_t{908}, &high_product) || high_product > kMax - 999) {
    return std::nullopt;
  }
  return Counts{records, requests, total_bytes, low_product / 1000, (high_product + 999) / 1000, upper_bound};
}

}  // namespace corvantis::core::plan_summary
