/*
 * Formats the refusal text that names the engine's per-call record limit.
 */
#include "api/pull.hpp"

#include <fmt/format.h>

namespace corvantis::api::pull::messages {

std::string too_many_records(std::uint64_t limit) {
  return fmt::format("this engine answers at most {} records in one call", limit);
}

}  // namespace corvantis::api::pull::messages
