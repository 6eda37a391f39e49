// The totals of a dry-run plan (records, requests, bytes) and the token estimate drawn from
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::core::plan_summary {

// The usage error of a plan whose totals do not fit.
inline constexpr std::string_view kTooLarge = "the planned input is too large to count";

struct Counts {
  std::uint64_t records;
  std::uint64_t requests;
  std::uint64_t total_bytes;
  std::uint64_t low_tokens;   // floor(516 * bytes / 1000)
  std::uint64_t high_tokens;  // ceil(908 * bytes / 1000)
  bool upper_bound;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct PlanSummary {
  std::optional<std::string> sample;  // the first request body
  std::uint64_t records = 0;          // advanced by the planner, one per record
  std::uint64_t requests = 0;
  std::uint64_t total_bytes = 0;
  bool upper_bound = false;  // whether the counts are an upper bound

  // Adds one request body. True (an overflow, nothing changed) when the request count or the
  // byte sum would pass the largest unsigned 64-bit value.
  [[nodiscard]] bool request(std::string_view body);

  // The totals with the token bounds; none (too large) when an estimate does not fit.
  std::optional<Counts> counts() const;
};

}  // namespace corvantis::core::plan_summary
