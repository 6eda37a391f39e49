// Which backend a new engine talks to, with which model and pacing, and which API key it sends.
// Three levels are looked at in order (the explicit settings, the environment, the
// configuration file); the first that names a backend or gives an address decides, a name
// beating an address within a level. Two configurations are refused: one that would carry a
// built-in backend's key to another built-in backend's host, and one whose address holds the
// key itself.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "api/error.hpp"
#include "api/settings.hpp"
#include "api/settings/backend.hpp"
#include "core/backend.hpp"
#include "engine/facade/facade.hpp"

namespace corvantis::api::engine::choice {

struct Chosen {
  core::backend::Backend backend;  // request byte cap still the resolver's default
  std::string key_variable;        // the variable a missing key is reported under
  settings::backend::Secret key;   // null: none of the candidate variables is set

  // The engine's key source: gives a copy of the key at every call, or `NoKey` naming
  // `key_variable`. Shared by every facade engine derived from the engine.
  std::shared_ptr<const corvantis::engine::facade::KeySource> key_source() const;
};

// The backend and key of the builder's fields, or the first refusal (a usage error), checked in
// this order: the backend name's shape, an unknown name, the address and the model, a key
// crossing to another built-in backend's host, the key inside the address.
std::expected<Chosen, error::Error> choose(const settings::Fields& fields);

}  // namespace corvantis::api::engine::choice
