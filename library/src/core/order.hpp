// The order of items by score.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace corvantis::core::order {

// The item indexes (from 0) by score, highest first, under the total order of doubles
// (positive NaN above infinity, negative NaN below minus infinity, -0.0 below 0.0); equal
// scores keep their input order. With a top limit only the first `top` indexes are kept.
std::vector<std::size_t> ranking(std::span<const double> scores, std::optional<std::size_t> top = std::nullopt);

}  // namespace corvantis::core::order
