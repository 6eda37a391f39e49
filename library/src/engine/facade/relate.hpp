// Relate over the facade: `relations` plans the menu and pair questions of a relate call, adds
// them as places and packs them once in advance, so that a profile limit or a fault of the plan
// fails before anything is sent; `Engine::relate_observed` runs the prepared places through the
// pipeline and folds every answered question into edges, counting failed answers apart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.hpp"
#include "core/backend_profile.hpp"
#include "core/pack.hpp"
#include "core/relation.hpp"
#include "core/relation/menu.hpp"
#include "core/reply.hpp"
#include "engine/error.hpp"
#include "engine/facade/answered.hpp"
#include "engine/facade/each.hpp"
#include "engine/facade/facade.hpp"
#include "engine/pipeline/receipt.hpp"

namespace corvantis::engine::facade::relate {

// The fixed texts of relation calls (each a defect's text), those of recognize relations too.
namespace messages {
inline constexpr std::string_view kPlanningFailed = "relation planning failed";
inline constexpr std::string_view kNoQuestions = "relation planned no questions";
inline constexpr std::string_view kNoRuleOrName = "a pair names no rule or name";
inline constexpr std::string_view kNoRule = "a pair names no rule";
inline constexpr std::string_view kRequestExceeds = "a request exceeds its pairs";
inline constexpr std::string_view kReplyExceeds = "a relation reply exceeds its pairs";
}  // namespace messages

using core::relation::RelationEdge;
using core::relation::RelationEntity;
using core::relation::RelationRule;
using core::relation::menu::RelateAsk;

// A relate call ready to run: its rules, one ask per place (in place order) and its places, one
// per planned question (none when nothing is asked).
struct PreparedRelations {
  std::vector<RelationRule> rules;
  std::vector<RelateAsk> asks;
  each::Asks places;
};

// What a relate run folds its answered questions into.
struct Accumulator {
  std::vector<RelationEdge<RelationEntity>> edges;  // in question order
  std::uint64_t failed = 0;                         // questions whose answer failed
  std::uint64_t questions = 0;                      // questions folded, failed or not
  std::uint64_t requests = 0;                       // the rows' requests, summed

  friend bool operator==(const Accumulator&, const Accumulator&) = default;
};

// One answered relate question as it is folded: its outcome, its rule, its ask and the row's
// question key, all copies.
struct Logical {
  core::reply::AnswerOutcome answer;
  RelationRule rule;
  RelateAsk ask;
  core::pack::QuestionKey question_key;
};

// Plans the relate questions over `entities` (the call's admitted entities; every ask indexes
// them), adds them as places for `backend` and packs them under the profile and the pair caps.
// A failed plan, a plan without questions, an ask naming no rule and a packed place without an
// ask are defects; packing errors (`ProfileLimit`) are returned before anything is sent.
std::expected<PreparedRelations, error::Error> relations(
    std::span<const RelationEntity> entities, std::span<const RelationRule> rules,
    const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile);

// Folds one answered question: it counts; a failed answer counts as failed; any other answer
// appends the edge it gives, if any.
void add_logical(Accumulator& accumulator, std::span<const RelationEntity> entities,
                 std::span<const RelationRule> rules, const Logical& logical, double threshold);

// Adds the row's requests; a sum beyond 64 bits is `TokenCountOverflow` and changes nothing.
std::expected<void, error::Error> add_meta(Accumulator& accumulator, const Answered& row);

// The row callback of a relate run: observes each answered place under the stage "relation",
// checks its model, adds its usage and requests, and folds each of its outcomes.
class Callback {
 public:
  struct Borrowed {
    const each::Asks* places;
    std::span<const RelateAsk> asks;
    std::span<const RelationRule> rules;
    std::span<const RelationEntity> entities;
    const recognize::Observer* observer;
    std::string_view model;  // the model the call asked for
    double threshold = 0.5;
  };

  Callback(Borrowed borrowed, Accumulator& accumulator, each::Models& models, pipeline::receipt::RowUsage& usage)
      : borrowed_(borrowed), accumulator_(&accumulator), models_(&models), usage_(&usage) {}

  std::expected<void, error::Error> operator()(std::uint64_t place, Answered row);

 private:
  Borrowed borrowed_;
  Accumulator* accumulator_;
  each::Models* models_;
  pipeline::receipt::RowUsage* usage_;
};

}  // namespace corvantis::engine::facade::relate
