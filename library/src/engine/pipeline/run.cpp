/*
 * Sizes the coordinator's window from the worker width and the records per request, and builds the
 * default options.
 */
#include "engine/pipeline/run.hpp"

#include <limits>

namespace corvantis::engine::pipeline::run {

std::uint64_t window(std::uint64_t width, std::uint64_t records_per_request) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t workers = width == most ? most : width + 1;
  const std::uint64_t records = std::max<std::uint64_t>(records_per_request, 1);
  // Width 3 with 10 records per request gives 4 × 10 = 40, and a product above the largest value
  // saturates.
  if (workers > most / records) return most;
  return workers * records;
}

RunOptions options(std::uint64_t width, std::uint64_t records_per_request) {
  return RunOptions{std::chrono::milliseconds(50), window(width, records_per_request), width, false};
}

}  // namespace corvantis::engine::pipeline::run
