// What an engine builder knows about the backend before the build chooses one: the configured
// entries, the addresses and names given by the environment and the configuration file, and the
// API keys that were set. Also the key source a built engine asks for its key.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backend/named.hpp"
#include "core/text.hpp"
#include "engine/error.hpp"

namespace corvantis::api::settings::backend {

// The value of one API-key variable: immutable text shared by reference count between the
// builder's key map and the engine's key source.
using Secret = std::shared_ptr<const std::string>;

// API-key variable name to its value, ordered by name; holds only the variables that were set.
using KeyMap = std::map<std::string, Secret, std::less<>>;

struct Captured {
  std::vector<core::backend::named::Named> entries;  // the configuration file's, in its order
  std::optional<std::string> env_base_url;           // CORVANTIS_BASE_URL as written, checked
  std::optional<std::string> env_backend;            // CORVANTIS_BACKEND as written, unchecked
  std::optional<std::string> config_url;
  std::optional<std::string> config_backend;
  std::optional<core::text::ModelName> config_model;
  KeyMap key_map;
};

// The key an engine sends, or the variable a missing key is reported under. Copies share the key.
class KeySource {
 public:
  // `key` null: no key was found.
  KeySource(std::string variable, Secret key) : variable_(std::move(variable)), key_(std::move(key)) {}

  // A copy of the key text, or the engine error `NoKey` naming the variable. The same outcome
  // every time.
  std::expected<std::string, corvantis::engine::error::Error> operator()() const;

  const std::string& variable() const { return variable_; }

 private:
  std::string variable_;
  Secret key_;
};

}  // namespace corvantis::api::settings::backend
