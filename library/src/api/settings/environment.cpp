/*
 * Starts an engine builder from the configuration file and the environment, and gathers the API
 * keys that are set. `from_env` reads the file first, then each variable in a fixed order; the
 * first failure is returned at once, so later variables are not read. Each value is checked alone:
 * the base address is resolved, the rate and token totals are parsed, and the model name is made.
 * The results go into the builder's fields, except the request byte limit, which goes through its
 * setter.
 */
#include "api/settings/environment.hpp"

#include <set>
#include <string>
#include <utility>

#include "api/settings.hpp"
#include "core/backend.hpp"
#include "core/backend/named.hpp"
#include "core/failure.hpp"
#include "engine/backoff.hpp"
#include "engine/digits.hpp"
#include "engine/send_budget.hpp"

namespace corvantis::api::settings::environment {

namespace {

// Every refusal raised here is a usage error with the given sentence.
std::unexpected<error::Error> refuse(std::string message) {
  return std::unexpected(error::Error::usage(std::move(message)));
}

}  // namespace

std::expected<backend::KeyMap, error::Error> keys(const config::Config& config) {
  backend::KeyMap map;
  // Only this variable's UTF-8 failure stops the whole read; the others go through `read_key`,
  // which drops errors.
  auto api_key = variable(kApiKey);
  if (!api_key) return core::failure(std::move(api_key));
  if (*api_key) map.emplace(kApiKey, std::make_shared<const std::string>(std::move(**api_key)));

  // Seeded with CORVANTIS_API_KEY, so a backend that names it as its key variable does not read it
  // a second time; a failed `insert` marks a repeat.
  std::set<std::string, std::less<>> read{std::string(kApiKey)};
  auto read_key = [&](const std::string& name) {
    if (!read.insert(name).second) return;
    auto value = variable(name);
    // An unset, blank or non-UTF-8 value is skipped without an error.
    if (value && *value) map.emplace(name, std::make_shared<const std::string>(std::move(**value)));
  };
  for (std::string_view name : core::backend::named::kBuiltInNames) {
    const auto built_in = core::backend::named::Named::built_in(name);
    for (const std::string& key : built_in->key_env) read_key(key);
  }
  // Configured entries come after the built-in ones; a variable that both name is read once and
  // kept under its name.
  for (const auto& entry : config.entries) {
    for (const std::string& key : entry.key_env) read_key(key);
  }
  return map;
}

}  // namespace corvantis::api::settings::environment

namespace corvantis::api::settings {

Built EngineBuilder::from_env() {
  using namespace environment;

  auto config = config::Config::read(config::path());
  if (!config) {
    // An unreadable file is a local error; a file that is read but broken is a usage error.
    const auto kind = config.error().unreadable ? error::Kind::Local : error::Kind::Usage;
    return std::unexpected(error::Error::of(kind, std::string(config.error().message)));
  }

  EngineBuilder builder;
  Fields& fields = builder.fields;

  auto cache = variable(kCache);
  if (!cache) return core::failure(std::move(cache));
  // CORVANTIS_CACHE replaces the default cache folder, and `cache_from_default` is true only when
  // the variable is unset or blank.
  fields.seeded.cache_folder = *cache ? std::optional(std::filesystem::path(**cache)) : config::cache_path();
  fields.seeded.usage_folder = config::usage_path();
  fields.seeded.cache_from_default = !cache->has_value();
  // `cache` is optional, so this is true when the file leaves it out or sets it true, and false
  // only for an explicit false.
  fields.seeded.config_allows_cache = config->cache != false;

  auto base_url = variable(kBaseUrl);
  if (!base_url) return core::failure(std::move(base_url));
  if (*base_url) {
    // Resolved only to refuse a bad address early, with the resolver's sentence after
    // "CORVANTIS_BASE_URL: "; the resolved backend is discarded.
    auto resolved = core::backend::Backend::resolve(**base_url, std::nullopt, config::kCheckModel);
    if (!resolved)
      return refuse(fmt::format(fmt::runtime(environment::messages::kBaseUrl), resolved.error().message()));
  }
  fields.captured.env_base_url = std::move(*base_url);

  auto backend_name = variable(kBackend);
  if (!backend_name) return core::failure(std::move(backend_name));
  // Stored unchecked; the build matches the name against the backends.
  fields.captured.env_backend = std::move(*backend_name);

  fields.captured.config_url = config->url;
  fields.captured.config_backend = config->backend;
  fields.captured.entries = config->entries;
  fields.prices = config->prices;

  auto key_map = keys(*config);
  if (!key_map) return core::failure(std::move(key_map));
  fields.captured.key_map = std::move(*key_map);

  auto ca_bundle = variable(kCaBundle);
  if (!ca_bundle) return core::failure(std::move(ca_bundle));
  fields.ca_bundle = std::move(*ca_bundle);

  auto batch = variable(kBatch);
  if (!batch) return core::failure(std::move(batch));
  fields.batch_text = std::move(*batch);

  auto rate_text = variable(kRequestsPerMinute);
  if (!rate_text) return core::failure(std::move(rate_text));
  const auto rate = corvantis::engine::backoff::per_minute(*rate_text);
  if (!rate) return refuse(std::string(rate.error()));
  // An unset rate becomes 0, which the fields read as no limit.
  fields.requests_per_minute = rate->value_or(0);

  auto estimated_text = variable(kMaxEstimatedInput);
  if (!estimated_text) return core::failure(std::move(estimated_text));
  const auto estimated = corvantis::engine::send_budget::estimated_total(*estimated_text);
  if (!estimated) return refuse(std::string(estimated.error()));
  fields.max_estimated_input_tokens_total = *estimated;

  // The file's model text is turned into a model name here; a bad one is a refused error, not a
  // usage error.
  if (config->model) {
    auto model = core::text::ModelName::make(*config->model);
    if (!model) return std::unexpected(error::Error::refused(model.error()));
    fields.captured.config_model = std::move(*model);
  }

  auto bytes_text = variable(kMaxRequestBytes);
  if (!bytes_text) return core::failure(std::move(bytes_text));
  if (*bytes_text) {
    const auto bytes = corvantis::engine::digits::parse<std::uint64_t>(**bytes_text);
    // A text that does not parse and "0" both get the variable's own message, so the setter's zero
    // refusal is never reached from here.
    if (!bytes || *bytes == 0) return refuse(std::string(environment::messages::kMaxRequestBytes));
    // Goes through the setter, so this layer and an explicit `max_request_bytes` keep one rule.
    auto applied = std::move(builder).max_request_bytes(*bytes);
    if (!applied) return applied;
    builder = std::move(*applied);
  }

  return builder;
}

}  // namespace corvantis::api::settings
