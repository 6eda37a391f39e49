// Shows engine errors in test failures by their message, and the carried detail of a
// malformed entry.
#pragma once

#include <ostream>

#include "engine/error.hpp"

namespace corvantis::engine::error {

inline void PrintTo(const Error& error, std::ostream* out) {
  *out << "kind " << error.index() << " \"" << message(error) << "\"";
  if (const auto* malformed = error.get_if<StoreMalformed>()) {
    *out << " (" << malformed->file << ": " << malformed->detail << ")";
  }
}

}  // namespace corvantis::engine::error
