// The relate call: the caller's entities admitted against the spec, the relation questions
// planned and packed before the call begins, then asked on the calling thread under the call
// control. An empty entity list begins and ends a call that asks nothing.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/engine.hpp"
#include "api/relate.hpp"
#include "core/failure.hpp"
#include "engine/facade/relate.hpp"

namespace corvantis::api::engine {

std::expected<results::call::Call<std::vector<relate::Edge>>, error::Error> Engine::relate_with(
    const relate::Relate& spec, std::vector<relate::Entity> entities, const options::CallOptions& options) const {
  if (auto refused = options.without_context(relate::messages::kVerb); !refused) {
    return core::failure(std::move(refused));
  }
  // One entity past the most a call takes is enough for the spec to refuse the list.
  if (entities.size() > relate::kEntitiesSeen) entities.resize(relate::kEntitiesSeen);
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(entities.size());
  for (relate::Entity& entity : entities) pairs.emplace_back(std::move(entity.name), std::move(entity.kind));
  entities.clear();
  auto admitted = spec.admit(pairs);
  if (!admitted) return std::unexpected(error::Error::refused(admitted.error()));

  if (admitted->empty()) {
    auto stop = options::Stop::begin(options);
    if (!stop) return core::failure(std::move(stop));
    stop->price(price());
    return relate::nothing_to_relate(*stop);
  }

  auto chosen = for_model(spec.model ? std::optional<std::string_view>(spec.model->text()) : std::nullopt);
  if (!chosen) return core::failure(std::move(chosen));
  const std::shared_ptr<const facade::Engine> engine = std::move(*chosen);
  auto prepared = facade::relate::relations(*admitted, spec.relations, engine->backend, profile());
  if (!prepared) return std::unexpected(error::Error(std::move(prepared.error())));
  const double threshold = recognize::cut_of(spec.threshold);

  auto stop = options::Stop::begin(options);
  if (!stop) return core::failure(std::move(stop));
  stop->price(price());
  const options::Stop& call = *stop;
  return call.run_call([&](const corvantis::engine::Cancel& cancel) {
    return relate::body(*engine, std::move(*prepared), *admitted, threshold, call, cancel);
  });
}

}  // namespace corvantis::api::engine
