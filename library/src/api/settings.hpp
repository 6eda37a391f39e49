// The engine settings builder: everything an engine is built from. `from_env` starts it from the
// configuration file and the `CORVANTIS_*` and API-key variables; the setters lay the explicit
// settings on top. Each source is checked as far as it can be alone and each layer's values are
// kept apart; choosing between the layers is the build's work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error.hpp"
#include "api/results/call.hpp"
#include "api/settings/backend.hpp"
#include "core/backend.hpp"
#include "core/batch.hpp"
#include "core/text.hpp"

namespace corvantis::api::engine {
class Engine;
}  // namespace corvantis::api::engine

namespace corvantis::api::settings {

// The refusals of the setters and of the variable reader.
namespace messages {
inline constexpr std::string_view kRequestLimit = "a request limit is a whole number of 1 or more";
inline constexpr std::string_view kMaxRequestBytes = "max_request_bytes is a whole number of at least 1";
inline constexpr std::string_view kTimeoutZero = "a timeout is a time above zero";
inline constexpr std::string_view kTimeoutLong = "a timeout is at most 86400 seconds";
inline constexpr std::string_view kThrottle = "a throttle is a whole number from 1 through 32";
inline constexpr std::string_view kRecordingFolder = "a recording folder is a path, not empty";
inline constexpr std::string_view kProfileFile = "a profile file is a path, not empty";
inline constexpr std::string_view kCacheFolder = "a cache folder is a path, not empty";
// With the variable's name.
inline constexpr std::string_view kNotUtf8 = "{} is not valid UTF-8";
}  // namespace messages

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr Duration kLongestTimeout = std::chrono::seconds(86400);
inline constexpr std::uint32_t kDefaultRetries = 3;
inline constexpr std::uint8_t kMostThrottle = 32;

// Where the answer cache goes.
class CacheChoice {
 public:
  enum class Kind : std::uint8_t {
    Default,  // the seeded cache folder
    Off,      // no answer cache
    At,       // an explicit folder
  };

  static CacheChoice by_default() { return CacheChoice(Kind::Default, {}); }
  static CacheChoice off() { return CacheChoice(Kind::Off, {}); }
  static CacheChoice at(std::filesystem::path folder) { return CacheChoice(Kind::At, std::move(folder)); }

  Kind kind() const { return kind_; }
  // The explicit folder; null unless the kind is At.
  const std::filesystem::path* folder() const { return kind_ == Kind::At ? &folder_ : nullptr; }

  friend bool operator==(const CacheChoice&, const CacheChoice&) = default;

 private:
  CacheChoice(Kind kind, std::filesystem::path folder) : kind_(kind), folder_(std::move(folder)) {}
  Kind kind_;
  std::filesystem::path folder_;
};

// No backend profile, or the file the build reads one from.
class Profile {
 public:
  static Profile none() { return Profile(std::nullopt); }
  static Profile file(std::filesystem::path path) { return Profile(std::move(path)); }

  // The profile file; null for none.
  const std::filesystem::path* if_file() const { return file_ ? &*file_ : nullptr; }

  friend bool operator==(const Profile&, const Profile&) = default;

 private:
  explicit Profile(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  std::optional<std::filesystem::path> file_;
};

// The folder facts the environment and the configuration file fix.
struct Seeded {
  std::optional<std::filesystem::path> cache_folder;  // CORVANTIS_CACHE, else the default folder
  std::optional<std::filesystem::path> usage_folder;
  bool cache_from_default = true;   // CORVANTIS_CACHE is not set
  bool config_allows_cache = true;  // false only when the file sets `cache` to false

  friend bool operator==(const Seeded&, const Seeded&) = default;
};

// The builder's values. The binding writes `max_requests_total` and `max_retries` directly;
// everything else has its setter.
struct Fields {
  std::optional<std::uint64_t> max_requests;  // at least 1
  std::optional<std::uint64_t> max_requests_total;
  std::optional<std::uint64_t> max_estimated_input_tokens_total;
  std::optional<results::call::Price> prices;  // millionths of a US dollar per million tokens
  std::optional<core::batch::Setting> batch;
  std::optional<std::string> batch_text;  // CORVANTIS_BATCH as written; dropped by an explicit batch
  Profile profile = Profile::none();
  backend::Captured captured;
  std::optional<std::string> base_url;  // checked, kept as given
  std::optional<core::text::ModelName> model;
  std::optional<std::filesystem::path> record;
  std::optional<std::filesystem::path> replay;
  std::optional<std::string> ca_bundle;  // CORVANTIS_CA_BUNDLE as written
  Seeded seeded;
  CacheChoice cache = CacheChoice::by_default();
  Duration timeout = kDefaultTimeout;
  std::uint64_t max_request_bytes = core::backend::kDefaultMaxRequestBytes;  // at least 1
  std::uint32_t max_retries = kDefaultRetries;
  std::uint32_t requests_per_minute = 0;  // 0: none
  std::optional<std::uint8_t> throttle;   // 1 to 32
};

class EngineBuilder;
using Built = std::expected<EngineBuilder, error::Error>;

// One value moved through the setters: each consumes the builder and returns it, or the error
// alone (a refused setter ends the builder).
class EngineBuilder {
 public:
  Fields fields;

  // The configuration file, then the environment; the first failure is the result.
  static Built from_env();

  // None clears the limit; a given 0 is refused.
  Built max_requests(std::optional<std::uint64_t> limit) &&;
  Built max_request_bytes(std::uint64_t bytes) &&;
  // Above zero and at most 86400 seconds.
  Built timeout(Duration timeout) &&;
  // 1 through 32.
  Built throttle(std::uint8_t width) &&;
  // Drops the CORVANTIS_BATCH text.
  EngineBuilder batch(core::batch::Setting setting) &&;
  // The model name, trimmed.
  Built model(std::string_view text) &&;
  // Checked as the only address with the default model; kept as given.
  Built base_url(std::string text) &&;
  Built record(std::string_view path) &&;
  Built replay(std::string_view path) &&;
  Built profile(std::string_view path) &&;
  Built cache_at(std::string_view path) &&;
  EngineBuilder no_cache() &&;
  EngineBuilder default_cache() &&;

  // The public engine of these settings, or the first setting that fails; nothing is sent.
  // Defined with the engine ("api/engine.hpp"), which its callers include.
  std::expected<engine::Engine, error::Error> build() &&;
};

// One environment variable: absent when not set or blank (Unicode white space only), else its
// text exactly as set; set but not valid UTF-8 is the usage error "{NAME} is not valid UTF-8".
std::expected<std::optional<std::string>, error::Error> variable(std::string_view name);

// A path as written (not trimmed, not checked on disk); an empty text is the usage error with
// the message.
std::expected<std::filesystem::path, error::Error> folder(std::string_view text, std::string_view message);

}  // namespace corvantis::api::settings
