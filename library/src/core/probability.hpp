// A probability: one double, written as a JSON number, or null when it is not finite.
#pragma once

#include "core/json.hpp"

namespace corvantis::core::probability {

using Probability = double;

inline void write_json(json::Writer& out, Probability p) { out.floating(p); }

}  // namespace corvantis::core::probability
