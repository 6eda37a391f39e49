// The environment an engine builder starts from: the names of the variables read, the API-key
// variables, and `EngineBuilder::from_env` (defined here).
#pragma once

#include <expected>
#include <string_view>

#include "api/error.hpp"
#include "api/settings/backend.hpp"
#include "config.hpp"

namespace corvantis::api::settings::environment {

inline constexpr std::string_view kApiKey = "CORVANTIS_API_KEY";
inline constexpr std::string_view kBaseUrl = "CORVANTIS_BASE_URL";
inline constexpr std::string_view kBackend = "CORVANTIS_BACKEND";
inline constexpr std::string_view kCache = "CORVANTIS_CACHE";
inline constexpr std::string_view kCaBundle = "CORVANTIS_CA_BUNDLE";
inline constexpr std::string_view kBatch = "CORVANTIS_BATCH";
inline constexpr std::string_view kRequestsPerMinute = "CORVANTIS_REQUESTS_PER_MINUTE";
inline constexpr std::string_view kMaxRequestBytes = "CORVANTIS_MAX_REQUEST_BYTES";
inline constexpr std::string_view kMaxEstimatedInput = "CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL";

namespace messages {
// With the refused address's sentence.
inline constexpr std::string_view kBaseUrl = "CORVANTIS_BASE_URL: {}";
inline constexpr std::string_view kMaxRequestBytes = "CORVANTIS_MAX_REQUEST_BYTES takes a whole number of at least 1";
}  // namespace messages

// The API keys that are set: CORVANTIS_API_KEY, then the built-in backends' key variables in
// table order, then each configured entry's `key_env` in entry order; each variable is read
// once. CORVANTIS_API_KEY that is not valid UTF-8 is refused; any other such key is skipped.
std::expected<backend::KeyMap, error::Error> keys(const config::Config& config);

}  // namespace corvantis::api::settings::environment
