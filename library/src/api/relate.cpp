/*
 * Turns a relate request from JSON text, a file or a builder into a checked core relate spec,
 * converts the engine's relation edges into public `Edge` values, and runs the relate call's body.
 * Builder operations consume the builder and hand it back, so a chain stops at its first failure.
 * `build` writes the assembled spec as JSON and parses it with the same core reader `from_json`
 * uses, so a built spec and a read spec meet the same checks. `body` asks the engine through an
 * observer that reports each answered question, then reports the converted edges as one row event
 * via `observe_row`; `nothing_to_relate` reports that same event with an empty list.
 */
#include "api/relate.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "api/panic.hpp"
#include "api/question_file.hpp"
#include "api/results/observation.hpp"
#include "api/results/written.hpp"
#include "core/failure.hpp"
#include "core/panic.hpp"
#include "core/render.hpp"
#include "engine/cancel.hpp"

namespace corvantis::api::relate {

// A reader refusal becomes a refused error carrying the reader's own text.
std::expected<Relate, error::Error> Relate::from_json(std::string_view text) {
  auto spec = core::relate_file::RelateSpec::parse(text);
  if (!spec) return std::unexpected(error::Error::refused(spec.error()));
  // Entities reach this API only as (name, kind) pairs, so a spec whose `fields` differ from the
  // defaults is a usage error rather than a spec the API could not feed.
  if (spec->fields != core::relate_file::RelateFields::defaults()) {
    return std::unexpected(error::Error::usage(std::string(messages::kFields)));
  }
  return Relate{std::move(*spec)};
}

std::expected<Relate, error::Error> Relate::load(std::filesystem::path path) {
  // `load_with` reads the file and passes its text to `from_json`; `kFileWord` names the file in
  // its errors.
  return question_file::load_with(path, messages::kFileWord, &Relate::from_json);
}

void Rules::write_json(core::json::Writer& out) const {
  // Rules are written in span order inside a single "relations" array.
  out.begin_object().key("relations").begin_array();
  for (const recognize::RelationRule& rule : rules) core::relation::write_json(out, rule);
  out.end_array().end_object();
}

std::expected<Entity, error::Error> Entity::make(std::string name, std::string kind) {
  std::optional<core::relation::RelationEntity> entity =
      core::relation::RelationEntity::make(std::move(name), std::move(kind));
  // When the core entity refuses the pair, the result is the usage error `kBlankEntity` and no
  // entity is made.
  if (!entity) return std::unexpected(error::Error::usage(std::string(messages::kBlankEntity)));
  return of(*entity);
}

Entity Entity::of(const core::relation::RelationEntity& entity) { return Entity{entity.name, entity.kind}; }

std::expected<Edge, error::Error> Edge::of(const core::relation::RelationEdge<core::relation::RelationEntity>& edge) {
  // The one-line JSON is rendered before anything is copied, so an edge that cannot be written
  // yields only the defect and never a partial `Edge`.
  std::optional<std::string> json = core::render::json_line(edge);
  if (!json) return std::unexpected(results::written());
  return Edge{.relation = edge.relation,
              .source = Entity::of(edge.source),
              .target = Entity::of(edge.target),
              .json = std::move(*json),
              .probability = edge.probability,
              .either = edge.either};
}

std::expected<RelateBuilder, error::Error> RelateBuilder::relation(recognize::RelationRule rule) && {
  // When `add_rule` refuses the rule, its error is passed on and the builder goes down with the
  // failed result.
  if (auto added = recognize::add_rule(rules, std::move(rule)); !added) {
    return core::failure(std::move(added));
  }
  return std::move(*this);
}

std::expected<RelateBuilder, error::Error> RelateBuilder::threshold(double value) && {
  // `cut` is set only after `question::cut` accepts the value.
  if (auto checked = question::cut(value); !checked) return core::failure(std::move(checked));
  cut = value;
  return std::move(*this);
}

std::expected<Relate, error::Error> RelateBuilder::build() && {
  // The builder is moved into a local first, so the lambda reads a stable object; `Rules` borrows
  // `builder.rules` as a span, which stays valid while `write_json` runs.
  const RelateBuilder builder = std::move(*this);
  auto text = core::json::write_text([&](core::json::Writer& out) {
    // Threshold and model are written only when set, so an unset one is left to the reader's
    // defaults.
    out.begin_object().key("version").unsigned_integer(1).key("relate");
    Rules{builder.rules}.write_json(out);
    if (builder.cut) out.key("threshold").floating(*builder.cut);
    if (builder.model) out.key("model").string(*builder.model);
    out.end_object();
  });
  // Failing to write the document is a defect of this code, not a usage error.
  if (!text) return std::unexpected(error::Error::defect(messages::kUnwritable));
  // Parsing the written text means the builder refuses exactly what the reader refuses, with the
  // reader's text as a refused error.
  auto spec = core::relate_file::RelateSpec::parse(*text);
  if (!spec) return std::unexpected(error::Error::refused(spec.error()));
  return Relate{std::move(*spec)};
}

std::expected<std::vector<Edge>, error::Error> edges_of(
    const std::vector<core::relation::RelationEdge<core::relation::RelationEntity>>& edges) {
  std::vector<Edge> out;
  // On the first edge that fails, the edges already converted are dropped and only that defect is
  // returned.
  out.reserve(edges.size());
  for (const auto& edge : edges) {
    auto converted = Edge::of(edge);
    if (!converted) return core::failure(std::move(converted));
    out.push_back(std::move(*converted));
  }
  return out;
}

std::expected<std::vector<Edge>, error::Error> body(const corvantis::engine::facade::Engine& engine,
                                                    corvantis::engine::facade::relate::PreparedRelations prepared,
                                                    std::span<const core::relation::RelationEntity> entities,
                                                    double threshold, const options::Stop& stop,
                                                    const corvantis::engine::Cancel& cancel) {
  // The counters are shared by reference across every observer call and outlive `relate_observed`.
  results::observation::StageCounters counters{};
  const std::string_view url = engine.backend.url.text();
  const corvantis::engine::facade::recognize::Observer observer = [&](std::string_view stage,
                                                                      const core::question::Question& question,
                                                                      const corvantis::engine::facade::Answered& row) {
    return results::observation::observe_question(stop, url, stage, question, row, counters);
  };
  // The engine calls `observer` once per answered question, passing the stage it belongs to.
  auto folded = engine.relate_observed(std::move(prepared), entities, cancel, threshold, observer);
  if (!folded) return std::unexpected(error::Error(std::move(folded.error())));
  // A single failed question refuses the whole call; for example 2 failures out of 10 give "the
  // backend failed 2 of 10 relation questions".
  if (folded->failed > 0) {
    return std::unexpected(error::Error::of(error::Kind::Backend, fmt::format(fmt::runtime(messages::kFailedQuestions),
                                                                              folded->failed, folded->questions)));
  }
  // Edges are converted only after the failure check, and reported only once all of them have
  // converted, so the single row event carries the full list.
  auto edges = edges_of(folded->edges);
  if (!edges) return core::failure(std::move(edges));
  observation::observe_row(stop, *edges);
  return edges;
}

std::expected<results::call::Call<std::vector<Edge>>, error::Error> nothing_to_relate(const options::Stop& stop) {
  using Outcome = std::expected<std::vector<Edge>, error::Error>;
  // The cancel handle from `stop.checked()` is held through the body and `finish`, and the block
  // after `finish` releases it before the result is built.
  corvantis::engine::Cancel check_carrying = stop.checked();
  // The empty body runs inside the same diagnostics and panic wrappers as any other call body.
  Outcome outcome = core::with_engine_diagnostics([&] {
    return panic::contained([&]() -> Outcome {
      std::vector<Edge> none;
      observation::observe_row(stop, none);
      return none;
    });
  });
  // `finish` may still turn the empty success into an error.
  outcome = stop.finish(std::move(outcome));
  { const corvantis::engine::Cancel dropped = std::move(check_carrying); }
  // The call's facts go onto the error as well as onto a success.
  if (!outcome) return std::unexpected(std::move(outcome).error().with_facts(stop.facts()));
  return results::call::Call<std::vector<Edge>>{std::move(*outcome), stop.facts()};
}

}  // namespace corvantis::api::relate

namespace corvantis::api::relate::observation {

void observe_row(const options::Stop& stop, const std::vector<Edge>& edges) {
  // The event holds a pointer to `edges`, so it is valid only for the duration of the `observe`
  // call.
  stop.observe(results::observation::Observation(results::observation::RowEvent{.payload = &edges, .index = 0}));
}

}  // namespace corvantis::api::relate::observation
