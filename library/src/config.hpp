// The per-user folders of the system and the user's configuration file: defaults below the
// environment and the explicit settings (a base address, a model, whether the answer cache is
// on, token prices, the default backend and extra backend entries).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend/named.hpp"
#include "core/json.hpp"

namespace corvantis::config {

// The sentences of a refused configuration file.
namespace messages {
inline constexpr std::string_view kUnreadable = "the configuration file could not be read";
inline constexpr std::string_view kNotClosedJson = "the configuration file is not valid closed JSON";
inline constexpr std::string_view kOtherField =
    "the configuration file holds a field other than `schema`, `url`, `model`, `cache`, `cache_bytes`, "
    "`usd_per_million_input`, `usd_per_million_output`, `backend`, and `backends`";
inline constexpr std::string_view kSchema = "configuration field `schema` must be `corvantis.config/1`";
inline constexpr std::string_view kUrlType = "configuration field `url` must be a string";
inline constexpr std::string_view kModelType = "configuration field `model` must be a string";
inline constexpr std::string_view kCacheType = "configuration field `cache` must be true or false";
inline constexpr std::string_view kCacheBytes =
    "configuration field `cache_bytes` must be a whole number greater than zero";
inline constexpr std::string_view kBackendType = "configuration field `backend` must be a string";
inline constexpr std::string_view kBackendsType = "configuration field `backends` must be an object";
inline constexpr std::string_view kModelBlank = "configuration field `model` must not be blank";
inline constexpr std::string_view kUrl = "configuration field `url` must be a safe backend base";
inline constexpr std::string_view kPricesBoth = "configuration prices require both input and output fields";
inline constexpr std::string_view kPrices =
    "configuration prices are two decimal strings from 0 through 1000000 with at most six fractional digits";
inline constexpr std::string_view kBuiltInEntry =
    "a configuration entry for a built-in backend holds `requests_per_minute` and nothing else";
inline constexpr std::string_view kEntryName =
    "configuration field `backends` holds a name that is not 1 to 32 lowercase letters, digits, and hyphens";
inline constexpr std::string_view kEntryStrings =
    "configuration backend entries are objects whose `url`, `key_env`, and `model` are strings";
inline constexpr std::string_view kEntryOnly =
    "configuration backend entries hold only `url`, `key_env`, `model`, and `requests_per_minute`";
inline constexpr std::string_view kEntryNeeds = "configuration backend entries need `url`, `key_env`, and `model`";
inline constexpr std::string_view kEntryUrl = "configuration backend field `url` must be a safe backend base";
inline constexpr std::string_view kEntryKeyEnv =
    "configuration backend field `key_env` names an environment variable: a capital letter or underscore, "
    "then capital letters, digits, and underscores";
inline constexpr std::string_view kEntryModel = "configuration backend field `model` must be a model name, not blank";
inline constexpr std::string_view kEntryRate =
    "configuration backend field `requests_per_minute` must be a whole number from 1 to 60000";
inline constexpr std::string_view kBackendName =
    "configuration field `backend` must name a built-in backend or an entry of `backends`";
inline constexpr std::string_view kNotPrivate =
    "the configuration file is writable by another user, so its `backends` are refused; keep it writable by its "
    "owner alone";
}  // namespace messages

inline constexpr std::string_view kSchemaName = "corvantis.config/1";
// The model a configured address is checked with.
inline constexpr std::string_view kCheckModel = "ozm-1.13.0";

// Where the configuration file is looked for: $XDG_CONFIG_HOME/corvantis/config.json, else
// $HOME/.config/corvantis/config.json. A variable counts only when it is valid UTF-8, not
// blank and an absolute path as set; with neither there is no file.
std::optional<std::filesystem::path> path();
// The default answer cache folder: $XDG_CACHE_HOME/corvantis, else $HOME/.cache/corvantis.
std::optional<std::filesystem::path> cache_path();
// The usage folder: $XDG_STATE_HOME/corvantis, else $HOME/.local/state/corvantis.
std::optional<std::filesystem::path> usage_path();

// A refused configuration file: one of `messages`; `unreadable` only for kUnreadable.
struct ConfigError {
  std::string_view message;
  bool unreadable = false;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The configuration record. Without a file every optional field is absent, `schema` is
// empty and `entries` is empty.
struct Config {
  std::string schema;
  std::optional<std::string> url;    // kept as written
  std::optional<std::string> model;  // kept as written
  std::optional<bool> cache;
  std::optional<std::uint64_t> cache_bytes;
  std::optional<std::string> usd_per_million_input;
  std::optional<std::string> usd_per_million_output;
  std::optional<std::string> backend;
  std::optional<core::json::Json> backends;  // the raw entries
  // Input and output price of one million tokens, in millionths of a US dollar.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prices;
  // One entry per member of `backends`, in ascending byte order of the names.
  std::vector<core::backend::named::Named> entries;

  // Reads and checks the file at the path; no path, or no file there, is the record
  // without a file.
  static std::expected<Config, ConfigError> read(const std::optional<std::filesystem::path>& path);
  // The checks alone, over the file's text; `private_file` is whether the file as opened
  // belongs to this user and others may not write it.
  static std::expected<Config, ConfigError> parse(std::string_view text, bool private_file);
};

}  // namespace corvantis::config
