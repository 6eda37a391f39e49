/*
 * Absent text gives no rate; any present text must be ASCII digits from 1 to 60000, or the fixed
 * refusal is returned.
 */
#include "engine/backoff.hpp"

#include "engine/digits.hpp"

namespace corvantis::engine::backoff {

std::expected<std::optional<std::uint32_t>, std::string_view> per_minute(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto value = digits::parse<std::uint32_t>(*text);
  if (!value || *value < 1 || *value > 60000) return std::unexpected(kPerMinuteRefused);
  return *value;
}

}  // namespace corvantis::engine::backoff
