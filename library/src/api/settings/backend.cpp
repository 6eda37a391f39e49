/*
 * Answers the key source's call: with no shared key it gives the engine's `NoKey` error naming the
 * variable, otherwise a new copy of the key text.
 */
#include "api/settings/backend.hpp"

namespace corvantis::api::settings::backend {

std::expected<std::string, corvantis::engine::error::Error> KeySource::operator()() const {
  if (!key_) return std::unexpected(corvantis::engine::error::Error(corvantis::engine::error::NoKey{variable_}));
  return std::string(*key_);
}

}  // namespace corvantis::api::settings::backend
