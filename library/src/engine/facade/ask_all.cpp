/*
 * Builds the `pipeline::send::Setup` of one call from the engine's sending settings, its
 * per-process state, the model JSON, the call's options and the store's probe.
 */
#include "engine/facade/ask_all.hpp"

namespace corvantis::engine::facade {

pipeline::send::Setup sending_setup(const Engine& engine, const State& state, std::string model_json,
                                    const AskOptions& options, const std::optional<store::Store>& store) {
  // An engine without a key source gets a default-constructed one, and without a store the probe
  // is made from `std::nullopt`.
  return pipeline::send::Setup{
      .backend = engine.backend,
      .key_source = engine.key_source ? *engine.key_source : pipeline::send::KeySource(),
      .send_limit = engine.send_limit,
      .initial_backoff = engine.initial_backoff,
      .max_retries = engine.max_retries,
      .client = state.client,
      .counters = state.counters,
      .model_json = std::move(model_json),
      .probe = pipeline::send::probe_of(store ? store->probe() : std::nullopt),
      .collect_attempts = options.collect_attempts,
      .keep_going = options.keep_going,
  };
}

}  // namespace corvantis::engine::facade
