// Backend entries: the three built-in backends and the entries a configuration file adds,
// their lookup by name, and the host form in which key rules compare addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.hpp"

namespace corvantis::core::backend::named {

// The hosts of the two hosted services.
inline constexpr std::string_view kLiquidHost = "api.liquid.ai";
inline constexpr std::string_view kQuandrelHost = "api.quandrel.com";

inline constexpr std::string_view kLiquidAddress = "https://api.liquid.ai/decisions/v1";
inline constexpr std::string_view kOllamaAddress = "http://localhost:11434/v1";
// Also the address of a backend resolved with no address at all.
inline constexpr std::string_view kQuandrelAddress = "https://api.quandrel.com/v1";

// The built-in names, in table order.
inline constexpr std::array<std::string_view, 3> kBuiltInNames = {"liquid", "ollama", "quandrel"};

// One backend entry, built in or configured.
struct Named {
  std::string name;                       // 1 to 32 of a-z, 0-9 and -
  std::string url;                        // the base address as written
  std::vector<std::string> key_env;       // API-key variables, in order of preference
  std::string model;                      // the default model
  std::uint32_t requests_per_minute = 0;  // 0: none
  bool local = false;                     // set only for the built-in ollama entry

  // A configured entry: one key variable, no rate, not local.
  static Named make(std::string name, std::string url, std::string key_variable, std::string model);
  // The built-in entry of that exact name.
  static std::optional<Named> built_in(std::string_view name);

  friend bool operator==(const Named&, const Named&) = default;
};

// Whether a name has the shape of a backend name.
bool is_name(std::string_view name);

// The text in which two hosts are compared: percent escapes decoded, invalid UTF-8 replaced,
// ASCII letters lowered, trailing dots dropped.
std::string comparable(std::string_view host);

// The configured entry of that name (the first one), else the built-in one.
std::expected<Named, BackendError> find(std::string_view name, std::span<const Named> configured);

// "`liquid`, `ollama` and `quandrel`".
std::string built_in_list();

// The configured entries that give a built-in backend a rate, in their order.
std::vector<Named> rate_overrides(std::span<const Named> configured);

}  // namespace corvantis::core::backend::named
