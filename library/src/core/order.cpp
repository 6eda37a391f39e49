/*
 * Ranks item indexes by score, highest first. Each score becomes an integer key that sorts like
 * the double's total order, the (key, index) pairs are stably sorted in descending order, and an
 * optional top limit cuts the list.
 */
#include "core/order.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace corvantis::core::order {
namespace {

// A signed integer that orders as the IEEE 754 totalOrder of the double.
std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative double the mask flips every bit but the sign, so larger magnitudes get smaller
  // keys; -0.0 (only its sign bit set) becomes -1, below 0.0's key 0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::vector<std::size_t> ranking(std::span<const double> scores, std::optional<std::size_t> top) {
  std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) keyed.emplace_back(total_order_key(scores[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t keep = keyed.size();
  // A top of 0 gives an empty list, and one beyond the size keeps every index.
  if (top) keep = std::min(keep, *top);
  std::vector<std::size_t> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(keyed[i].second);
  return out;
}

}  // namespace corvantis::core::order
