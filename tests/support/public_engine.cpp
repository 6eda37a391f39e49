/*
 * Thin helpers that turn settings and question JSON into public API objects. Each failed expected
 * result is turned into a std::runtime_error carrying its message.
 */
#include "support/public_engine.hpp"

#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

namespace corvantis::testing {

api::settings::Fields public_fields(std::string base) {
  api::settings::Fields fields;
  fields.base_url = std::move(base);
  // The test key is stored under CORVANTIS_API_KEY in the captured key map, and the cache is off.
  fields.captured.key_map.emplace("CORVANTIS_API_KEY", std::make_shared<const std::string>("test-key"));
  fields.cache = api::settings::CacheChoice::off();
  return fields;
}

api::engine::Engine public_engine(api::settings::Fields fields) {
  api::settings::EngineBuilder builder;
  builder.fields = std::move(fields);
  auto engine = std::move(builder).build();
  if (!engine) throw std::runtime_error(engine.error().message());
  return std::move(*engine);
}

api::question::Question public_question(std::string_view json) {
  auto loaded = api::question::Question::from_json(json);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  // The loaded value is a variant, and each alternative yields its plain question through
  // question().
  return std::visit([](const auto& q) { return q.question(); }, *loaded);
}

}  // namespace corvantis::testing
