/*
 * Plans relate calls and reads their answers back into edges. `plan_relate` takes the eligible
 * entities, then for each rule builds either menu questions (single rules, through `menus`) or
 * yes/no pair questions (through `pair_questions`). Each rule's questions go into a local `Asked`
 * and are appended to the plan in rule order. Every question is pushed together with its ask, so
 * the n-th ask describes the n-th question. `relate_edge` depends on that pairing and on a menu's
 * candidates being in option order with "none" last.
 */
#include "core/relation/menu.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "core/failure.hpp"
#include "core/relation/pairs.hpp"

namespace corvantis::core::relation::menu {
namespace {

// The texts a menu question is made of: its question (the target word, the source's item, the
// rule's words), one entity's item (its eligible position from 1, its kind, its name) and the
// description of "none" (the target word).
constexpr std::string_view kQuestion =
    "Which listed {0} fills the blank: {1} {2} ___? Choose none if no listed {0} does.";
// Items count eligible positions from 1, so the number matches the entity's id: position 0 of kind
// city named Paris reads Item 1 (city "Paris"), the same entity as "i1".
constexpr std::string_view kItem = "Item {} ({} \"{}\")";
constexpr std::string_view kNoneListed = "No listed {}.";

std::string item(std::size_t position, const RelationEntity& entity) {
  return fmt::format(kItem, position + 1, entity.kind, entity.name);
}

// Fails when `Description::make` rejects the text; every caller turns that into `PlanFailed` for
// the whole plan.
std::optional<question::Label> option(std::string name, std::string description) {
  auto described = question::Description::make(json::Json(std::move(description)));
  if (!described) return std::nullopt;
  return question::Label{std::move(name), std::move(*described)};
}

// The questions and asks of one rule.
struct Asked {
  // Kept in step: asks[n] describes questions[n].
  std::vector<question::Question> questions;
  std::vector<RelateAsk> asks;
};

// One menu question per eligible source that has a candidate.
std::expected<void, PlanFailed> menus(std::span<const RelationEntity> entities, std::span<const std::size_t> chosen,
                                      const RelationRule& rule, std::size_t r, Asked& out) {
  // The target kind names the options in the question text; "*" reads as "entity" instead.
  const std::string_view word = rule.target == kAnyKind ? texts::kEntity : std::string_view(rule.target);
  for (std::size_t p = 0; p < chosen.size(); ++p) {
    const RelationEntity& source = entities[chosen[p]];
    if (!matches(rule.source, source.kind)) continue;
    std::vector<question::Label> options;
    std::vector<std::size_t> candidates;
    // Option k and candidates[k] are the same entity: the option is named by eligible position
    // `u`, and the candidate records the input position `chosen[u]`.
    for (std::size_t u = 0; u < chosen.size(); ++u) {
      const RelationEntity& candidate = entities[chosen[u]];
      // An entity is never its own candidate. With two persons A and B and a person-to-person
      // rule, A's menu lists only B.
      if (u == p || !matches(rule.target, candidate.kind)) continue;
      auto listed = option(entity_id(u), item(u, candidate));
      if (!listed) return std::unexpected(PlanFailed{});
      options.push_back(std::move(*listed));
      candidates.push_back(chosen[u]);
    }
    // A source with no candidate gets no question rather than a menu holding only "none".
    if (candidates.empty()) continue;
    // "none" is appended last, at index candidates.size(), which is the index `relate_edge` treats
    // as no edge.
    auto none = option(std::string(texts::kNone), fmt::format(kNoneListed, word));
    if (!none) return std::unexpected(PlanFailed{});
    options.push_back(std::move(*none));

    // Example: "Which listed city fills the blank: Item 1 (person "X") lives in ___? Choose none
    // if no listed city does."
    auto text = question::QuestionText::make(json::Json(fmt::format(kQuestion, word, item(p, source), rule.reads)));
    // The label check can fail (the header names more than 254 candidates), which fails the whole
    // plan.
    auto labels = question::Labels::checked(std::move(options), question::LabelKind::Choose);
    if (!text || !labels) return std::unexpected(PlanFailed{});
    out.questions.emplace_back(question::Question::Choose{std::move(*text), std::move(*labels)});
    out.asks.emplace_back(Menu{std::move(candidates), r, chosen[p]});
  }
  return {};
}

// One pair question per pair the rule relates.
std::expected<void, PlanFailed> pair_questions(std::span<const std::size_t> chosen,
                                               std::span<const std::string_view> kinds, const RelationRule& rule,
                                               std::size_t r, Asked& out) {
  // `s` and `t` are eligible positions, used for the ids in the statement; the ask records the
  // input positions `chosen[s]` and `chosen[t]`.
  for (const auto& [s, t] : rule_pairs(rule, kinds)) {
    auto question = pairs::pair_question(rule, s, t, pairs::Opening::Ask);
    if (!question) return std::unexpected(PlanFailed{});
    out.questions.push_back(std::move(*question));
    out.asks.emplace_back(Pair{r, chosen[s], chosen[t]});
  }
  return {};
}

}  // namespace

// Each ask alternative carries a `rule` field, so one generic lambda reads it.
std::size_t rule_of(const RelateAsk& ask) {
  return std::visit([](const auto& covered) { return covered.rule; }, ask);
}

std::expected<std::optional<RelatePlan>, PlanFailed> plan_relate(std::span<const RelationEntity> entities,
                                                                 std::span<const RelationRule> rules) {
  // chosen[e] is the input position of the entity at eligible position e.
  const std::vector<std::size_t> chosen = eligible(entities, rules);
  std::vector<std::string_view> kinds;
  kinds.reserve(chosen.size());
  // The views borrow from `entities` and must not outlive it.
  for (const std::size_t i : chosen) kinds.push_back(entities[i].kind);

  Asked all;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    // Each rule's questions are made apart and appended whole.
    Asked one;
    auto made =
        rules[r].single ? menus(entities, chosen, rules[r], r, one) : pair_questions(chosen, kinds, rules[r], r, one);
    // The first failing rule fails the whole plan; no partial plan is returned.
    if (!made) return core::failure(made);
    std::move(one.questions.begin(), one.questions.end(), std::back_inserter(all.questions));
    std::move(one.asks.begin(), one.asks.end(), std::back_inserter(all.asks));
  }
  // No question at all gives no plan rather than a failure, and the state is then never built.
  if (all.questions.empty()) return std::nullopt;

  // The state lists the eligible entities in eligible order, so its ids "i1", "i2", ... match
  // those in the questions.
  std::vector<RelationEntity> listed;
  listed.reserve(chosen.size());
  for (const std::size_t i : chosen) listed.push_back(entities[i]);
  auto state = state_evidence(std::nullopt, listed);
  if (!state) return std::unexpected(PlanFailed{});
  return RelatePlan{std::move(all.questions), std::move(all.asks), std::move(*state)};
}

std::optional<RelationEdge<RelationEntity>> relate_edge(std::span<const RelationEntity> entities,
                                                        std::span<const RelationRule> rules, const RelateAsk& ask,
                                                        double threshold, const answer::Answer& answer) {
  // An ask whose rule index is out of range gives no edge.
  if (rule_of(ask) >= rules.size()) return std::nullopt;
  const RelationRule& rule = rules[rule_of(ask)];
  std::vector<RelationEdge<RelationEntity>> edges;

  if (const auto* pair = std::get_if<Pair>(&ask)) {
    const std::optional<double> p = pairs::yes_probability(answer);
    // The negated comparison also rejects a NaN probability.
    if (!p || !(*p >= threshold)) return std::nullopt;
    push_edge(edges, entities, rule, pair->source, pair->target, *p);
  } else {
    const Menu& menu = std::get<Menu>(ask);
    // Any answer shape with a `distribution` member is accepted; shapes without one yield null and
    // no edge.
    const answer::Distribution* distribution = std::visit(
        [](const auto& shape) -> const answer::Distribution* {
          if constexpr (requires { shape.distribution; }) {
            return &shape.distribution;
          } else {
            return nullptr;
          }
        },
        answer.shape.v);
    // One entry per candidate plus "none"; any other size gives no edge.
    if (distribution == nullptr || distribution->size() != menu.candidates.size() + 1) return std::nullopt;
    const auto& entries = distribution->entries();
    std::size_t best = 0;
    bool tied = false;
    // A strictly higher entry clears the tie, and an equal one sets it. For [0.4, 0.4, 0.2] best
    // stays 0 and is tied, giving no edge; for [0.3, 0.5, 0.2] best becomes 1 and is not tied.
    for (std::size_t k = 1; k < entries.size(); ++k) {
      if (entries[k].probability > entries[best].probability) {
        best = k;
        tied = false;
      } else if (entries[k].probability == entries[best].probability) {
        tied = true;
      }
    }
    const double c = entries[best].probability;
    // Here best == candidates.size() means "none" came out on top.
    if (best == menu.candidates.size() || tied || !(c >= threshold)) return std::nullopt;
    push_edge(edges, entities, rule, menu.source, menu.candidates[best], c);
  }
  // `push_edge` may add nothing when the positions are equal or out of range.
  if (edges.empty()) return std::nullopt;
  return std::move(edges.front());
}

}  // namespace corvantis::core::relation::menu
