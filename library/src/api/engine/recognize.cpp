// The recognize call: step one (where names stand), step two (their kinds and boundaries), the
// settling of the recognized names and the relations between them, all asked on the calling
// thread under one call control, with one record of the answered places and one set of stage
// counters for the observer.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/engine.hpp"
#include "api/recognize.hpp"
#include "api/results/observation.hpp"
#include "core/failure.hpp"
#include "core/recognize/bilou.hpp"
#include "core/recognize/names.hpp"
#include "engine/facade/recognize.hpp"

namespace corvantis::api::engine {

namespace {

namespace steps = corvantis::engine::facade::recognize;
using EngineError = corvantis::engine::error::Error;

// What the steps find: the settled names and, when the spec has rules, their relations.
struct Found {
  std::vector<recognize::RecognizedEntity> entities;
  std::optional<std::vector<recognize::Relation>> relations;
};

// Every recognition step in order over one aggregate and one observer; the first engine error
// ends the work.
std::expected<Found, EngineError> steps_of(const facade::Engine& engine, const recognize::Recognize& spec,
                                           std::string_view text, const steps::Observer& observer,
                                           const corvantis::engine::Cancel& cancel) {
  auto one = steps::step_one(engine.backend, engine.profile, spec.kinds, text, steps::kTextLimit);
  if (!one) return core::failure(std::move(one));
  if (one->tokens.empty()) {
    Found nothing;
    if (!spec.relations.empty()) nothing.relations.emplace();
    return nothing;
  }

  steps::Aggregate aggregate;
  auto tagged = steps::tag_rows(engine, one->asks, aggregate, observer, cancel);
  if (!tagged) return core::failure(std::move(tagged));
  // Step one's places are all answered: what they hold goes before step two writes its own.
  one->asks = {};
  const std::vector<core::recognize::bilou::Row> rows = std::move(*tagged);
  const std::vector<steps::Span> spans = core::recognize::bilou::decode(rows);

  auto two = steps::step_two(engine.backend, text, one->tokens, spans, spec.kinds);
  if (!two) return core::failure(std::move(two));
  auto answers = engine.execute(two->asks, {}, two->stages, aggregate, observer, cancel);
  if (!answers) return core::failure(std::move(answers));
  auto odds = steps::pair_odds(two->asked, *answers, spans, one->tokens);
  if (!odds) return core::failure(std::move(odds));

  Found found;
  found.entities =
      core::recognize::settle(text, one->tokens, rows, recognize::cut_of(spec.threshold), spans, two->asked, *odds);
  auto relations = engine.relations(spec.relations, recognize::cut_of(spec.relation_threshold), text, found.entities,
                                    aggregate, observer, cancel);
  if (!relations) return core::failure(std::move(relations));
  if (aggregate.usage.overflow) return std::unexpected(EngineError(corvantis::engine::error::TokenCountOverflow{}));
  found.relations = std::move(*relations);
  return found;
}

}  // namespace

std::expected<results::call::Call<recognize::Recognized>, error::Error> Engine::recognize_with(
    const recognize::Recognize& spec, std::string_view text, const options::CallOptions& options) const {
  if (auto refused = options.without_context(recognize::messages::kVerb); !refused) {
    return core::failure(std::move(refused));
  }
  auto chosen = for_model(spec.model ? std::optional<std::string_view>(spec.model->text()) : std::nullopt);
  if (!chosen) return core::failure(std::move(chosen));
  auto stop = options::Stop::begin(options);
  if (!stop) return core::failure(std::move(stop));
  stop->price(price());

  const std::shared_ptr<const facade::Engine> engine = std::move(*chosen);
  const options::Stop& call = *stop;
  return call.run_call(
      [&](const corvantis::engine::Cancel& cancel) -> std::expected<recognize::Recognized, error::Error> {
        results::observation::StageCounters counters{};
        const std::string_view url = engine->backend.url.text();
        const steps::Observer observer = [&](std::string_view stage, const core::question::Question& question,
                                             const facade::Answered& row) {
          return results::observation::observe_question(call, url, stage, question, row, counters);
        };
        auto found = steps_of(*engine, spec, text, observer, cancel);
        if (!found) return std::unexpected(error::Error(std::move(found.error())));
        auto recognized = recognize::Recognized::of(std::move(found->entities), std::move(found->relations));
        if (!recognized) return core::failure(std::move(recognized));
        call.observe(
            results::observation::Observation(results::observation::RowEvent{.payload = &*recognized, .index = 0}));
        return recognized;
      });
}

}  // namespace corvantis::api::engine
