// One stored answer as a lookup returns it, from the answer database or from a replay file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace corvantis::engine::store {

struct Found {
  std::string answer;
  std::string answered_by;
  // (input, output) token counts, present only when both are known.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;

  bool operator==(const Found&) const = default;
};

}  // namespace corvantis::engine::store
