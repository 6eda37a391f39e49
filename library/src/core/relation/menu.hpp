// Relate planning: the questions of a relate call over the entities a caller names. A
// single-answer rule asks one menu question per source (which listed entity fills the blank, or
// none); any other rule asks one yes/no pair question per pair it relates. Each question comes
// with the ask that says what it covers, so its answer can be read back into an edge.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/answer.hpp"
#include "core/question.hpp"
#include "core/relation.hpp"
#include "core/text.hpp"

namespace corvantis::core::relation::menu {

// The fixed texts of menu questions.
namespace texts {
// The option for no candidate, always the last.
inline constexpr std::string_view kNone = "none";
// The word for the target when a rule's target is any kind.
inline constexpr std::string_view kEntity = "entity";
}  // namespace texts

// A menu question: its candidates (entity positions, in option order, "none" after them), the
// rule and the source entity.
struct Menu {
  std::vector<std::size_t> candidates;
  std::size_t rule = 0;
  std::size_t source = 0;

  friend bool operator==(const Menu&, const Menu&) = default;
};

// A pair question: the rule, the source and the target entity.
struct Pair {
  std::size_t rule = 0;
  std::size_t source = 0;
  std::size_t target = 0;

  friend bool operator==(const Pair&, const Pair&) = default;
};

// What one relate question covers; entity positions index the caller's entity list.
using RelateAsk = std::variant<Menu, Pair>;

// The rule index of an ask.
std::size_t rule_of(const RelateAsk& ask);

// The questions of a relate call, rule by rule, with their asks (the n-th ask belongs to the
// n-th question) and the state they share: the eligible entities under their ids.
struct RelatePlan {
  std::vector<question::Question> questions;
  std::vector<RelateAsk> asks;
  text::Evidence state;
};

// Plans a relate call. None when no rule asks anything; a blank question text, a menu whose
// options fail their check (more than 254 candidates) or a state that cannot be built fails.
std::expected<std::optional<RelatePlan>, PlanFailed> plan_relate(std::span<const RelationEntity> entities,
                                                                 std::span<const RelationRule> rules);

// The edge one relate answer gives, if any. A pair's yes/no answer gives an edge when its
// probability reaches `threshold`. A menu's distribution (of a choice, score or tag answer) must
// hold one entry per candidate and "none"; its single highest entry gives the edge when it is a
// candidate and reaches `threshold`; a tie for the highest, or "none" on top, gives none. Equal to
// the threshold is enough. A rule out of range gives none.
std::optional<RelationEdge<RelationEntity>> relate_edge(std::span<const RelationEntity> entities,
                                                        std::span<const RelationRule> rules, const RelateAsk& ask,
                                                        double threshold, const answer::Answer& answer);

}  // namespace corvantis::core::relation::menu
