/*
 * Prepares and runs relate calls. `relations` copies the rules, plans the menu questions, adds
 * them as places for the backend and packs them once, so that a profile limit or an out-of-range
 * index fails before any send. `Engine::relate_observed` sends those places through `ask_each`
 * with a `Callback`. For each answered place, the callback observes it, checks or records its
 * model, adds its usage and requests, then folds each outcome into the shared `Accumulator`
 * through `add_logical`. The callback borrows the prepared rules, asks and places by pointer and
 * span, so they must outlive the run.
 */
#include "engine/facade/relate.hpp"

#include <utility>

#include "core/failure.hpp"
#include "core/plan.hpp"
#include "core/recognize/names.hpp"
#include "engine/facade/annotate.hpp"

namespace corvantis::engine::facade::relate {
namespace {

error::Error defect(std::string_view text) { return error::Error(error::Defect{text}); }

}  // namespace

std::expected<PreparedRelations, error::Error> relations(
    std::span<const RelationEntity> entities, std::span<const RelationRule> rules,
    const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile) {
  PreparedRelations prepared{std::vector<RelationRule>(rules.begin(), rules.end()), {}, {}};
  auto planned = core::relation::menu::plan_relate(entities, prepared.rules);
  if (!planned) return std::unexpected(defect(messages::kPlanningFailed));
  // An empty plan is not an error: the call comes back with no asks and no places, and
  // `relate_observed` then returns at once.
  if (!*planned) return prepared;
  core::relation::menu::RelatePlan& plan = **planned;

  auto made =
      core::plan::Plan::make(std::move(plan.state), backend.model.text(), backend.local, std::move(plan.questions));
  if (!made) return std::unexpected(defect(messages::kNoQuestions));
  prepared.asks = std::move(plan.asks);
  if (auto added = prepared.places.add(backend, *made); !added) return core::failure(std::move(added));

  // Packed once so that a limit fails here, before anything is sent; the requests are dropped.
  auto requests = prepared.places.requests(backend, profile, each::Bound::pairs(profile));
  if (!requests) return core::failure(std::move(requests));
  // The callback indexes `rules` by each ask's rule, so every ask must name one of the copied
  // rules.
  for (const RelateAsk& ask : prepared.asks) {
    if (core::relation::menu::rule_of(ask) >= prepared.rules.size()) return std::unexpected(defect(messages::kNoRule));
  }
  // Each request lists its places by index; the callback reads `asks[place]`, so no listed place
  // may reach past the asks.
  for (const each::Request& request : *requests) {
    for (const std::uint64_t place : request.entries) {
      if (place >= prepared.asks.size()) return std::unexpected(defect(messages::kRequestExceeds));
    }
  }
  return prepared;
}

void add_logical(Accumulator& accumulator, std::span<const RelationEntity> entities,
                 std::span<const RelationRule> rules, const Logical& logical, double threshold) {
  ++accumulator.questions;
  // A null answer means the outcome failed: it counts both as a question and as failed, and gives
  // no edge.
  const core::answer::Answer* answer = logical.answer.if_answer();
  if (answer == nullptr) {
    ++accumulator.failed;
    return;
  }
  // An answer that yields no edge still counts as a question but not as failed.
  if (auto edge = core::relation::menu::relate_edge(entities, rules, logical.ask, threshold, *answer)) {
    accumulator.edges.push_back(std::move(*edge));
  }
}

std::expected<void, error::Error> add_meta(Accumulator& accumulator, const Answered& row) {
  std::uint64_t sum = 0;
  // With `requests` at UINT64_MAX and a row of 1, the sum wraps, so this returns the error and
  // `requests` is left unchanged.
  if (__builtin_add_overflow(accumulator.requests, row.requests, &sum)) {
    return std::unexpected(error::Error(error::TokenCountOverflow{}));
  }
  accumulator.requests = sum;
  return {};
}

std::expected<void, error::Error> Callback::operator()(std::uint64_t place, Answered row) {
  const auto& questions = borrowed_.places->questions();
  // The place is checked against `questions` before the observer reads it, and later against
  // `asks`, because the two lists are checked apart.
  if (place >= questions.size()) return std::unexpected(defect(messages::kReplyExceeds));
  if (*borrowed_.observer) {
    if (auto observed = (*borrowed_.observer)(core::recognize::stages::kRelation, *questions[place], row); !observed) {
      return observed;
    }
  }
  // A cached row only records the first cached model; a live row's model goes through
  // `check_model` against `models_->live` and the requested model.
  if (row.cached) {
    if (!models_->cached) models_->cached = row.reply.model;
  } else if (auto checked = annotate::check_model(models_->live, row.reply.model, borrowed_.model); !checked) {
    return checked;
  }
  usage_->add(row.reply.usage);
  if (auto added = add_meta(*accumulator_, row); !added) return added;

  if (place >= borrowed_.asks.size()) return std::unexpected(defect(messages::kReplyExceeds));
  const RelateAsk& ask = borrowed_.asks[place];
  const std::size_t rule = core::relation::menu::rule_of(ask);
  if (rule >= borrowed_.rules.size()) return std::unexpected(defect(messages::kNoRule));
  // One row may carry several outcomes, each folded with the same ask and rule, so `questions`
  // counts outcomes, not places.
  for (const core::reply::AnswerOutcome& outcome : row.reply.outcomes) {
    add_logical(*accumulator_, borrowed_.entities, borrowed_.rules,
                Logical{outcome, borrowed_.rules[rule], ask, row.question_key}, borrowed_.threshold);
  }
  return {};
}

}  // namespace corvantis::engine::facade::relate

namespace corvantis::engine::facade {

std::expected<relate::Accumulator, error::Error> Engine::relate_observed(
    relate::PreparedRelations prepared, std::span<const relate::RelationEntity> entities, const Cancel& cancel,
    double threshold, const recognize::Observer& observer) const {
  relate::Accumulator accumulator;
  each::Models models;
  pipeline::receipt::RowUsage usage;
  const each::RequestCaps caps = each::Bound::pairs(profile);
  // Nothing to ask: no state, store, channel or thread is touched.
  if (prepared.places.places() == 0) return accumulator;

  relate::Callback callback(
      {&prepared.places, prepared.asks, prepared.rules, entities, &observer, backend.model.text(), threshold},
      accumulator, models, usage);
  if (auto ran = ask_each(prepared.places, caps, cancel, callback); !ran) return core::failure(std::move(ran));
  // A usage sum that overflowed is an error only when no row's usage was missing.
  if (usage.overflow && !usage.missing) return std::unexpected(error::Error(error::TokenCountOverflow{}));
  return accumulator;
}

}  // namespace corvantis::engine::facade
