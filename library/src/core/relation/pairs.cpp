/*
 * Builds, counts and reads back the yes/no pair questions over names recognized in a text.
 * `plan_pairs` takes the eligible names and walks each rule's pairs from `rule_pairs` over their
 * kinds, treating every rule as a pair rule. For each question it records a `Pair` holding input
 * positions. `pair_edges` later matches those pairs to answers by index. `count_pairs` predicts
 * the same question total by arithmetic, without building any question. `pair_words` and
 * `pair_question` are also used by relate planning with `Opening::Ask`.
 */
#include "core/relation/pairs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "core/unicode.hpp"

namespace corvantis::core::relation::pairs {
namespace {

// The kinds of the eligible names, in eligible order; borrowed from the names.
std::vector<std::string_view> kinds_of(std::span<const recognize::RecognizedName> names,
                                       std::span<const std::size_t> chosen) {
  // The views borrow from `names` and are valid only while it lives.
  std::vector<std::string_view> kinds;
  kinds.reserve(chosen.size());
  for (const std::size_t i : chosen) kinds.push_back(names[i].kind);
  return kinds;
}

}  // namespace

// Example: s=0, t=1, reads "works for", `Ask` gives "Is it true that i1 works for i2?"; with
// `either` it reads "Is it true that i1 works for i2, or that i2 works for i1?".
std::string pair_words(const RelationRule& rule, std::size_t s, std::size_t t, Opening opening) {
  const std::string source = entity_id(s);
  const std::string target = entity_id(t);
  std::string out = fmt::format(texts::kStatement, opening == Opening::Ask ? texts::kAsk : texts::kStated, source,
                                rule.reads, target);
  if (rule.either) fmt::format_to(std::back_inserter(out), texts::kEitherWay, target, rule.reads, source);
  out += '?';
  return out;
}

std::optional<question::Question> pair_question(const RelationRule& rule, std::size_t s, std::size_t t,
                                                Opening opening) {
  auto text = question::QuestionText::make(json::Json(pair_words(rule, s, t, opening)));
  if (!text) return std::nullopt;
  // A decide question with no yes or no meanings.
  return question::Question(question::Question::Decide{std::move(*text), std::nullopt, std::nullopt});
}

Count count_pairs(std::span<const recognize::RecognizedName> names, std::span<const RelationRule> rules) {
  const std::vector<std::size_t> chosen = eligible(names, rules);
  // `names` is the eligible count, which is kept even when a later overflow clears `fits`.
  Count count{true, 0, chosen.size()};
  for (const RelationRule& rule : rules) {
    std::uint64_t sources = 0;
    std::uint64_t targets = 0;
    std::uint64_t both = 0;
    for (const std::size_t i : chosen) {
      const bool source = matches(rule.source, names[i].kind);
      const bool target = matches(rule.target, names[i].kind);
      sources += source;
      targets += target;
      both += source && target;
    }
    // sources×targets counts every ordered pair, including a name paired with itself; subtracting
    // `both` removes those. Example: 3 names matching both sides give 9 − 3 = 6.
    std::uint64_t asked = 0;
    if (__builtin_mul_overflow(sources, targets, &asked) || __builtin_sub_overflow(asked, both, &asked)) {
      count.fits = false;
      return count;
    }
    // For `either`, pairs of two names that match both sides were counted in both orders, so half
    // of both×(both−1) comes off. Example: 6 − 3 = 3 unordered pairs.
    if (rule.either && both > 1) {
      std::uint64_t twice = 0;
      if (__builtin_mul_overflow(both, both - 1, &twice) || __builtin_sub_overflow(asked, twice / 2, &asked)) {
        count.fits = false;
        return count;
      }
    }
    // Totals accumulate across rules; an overflow anywhere returns at once with `fits` false.
    if (__builtin_add_overflow(count.questions, asked, &count.questions)) {
      count.fits = false;
      return count;
    }
  }
  return count;
}

std::expected<std::optional<PairPlan>, PlanFailed> plan_pairs(std::string_view text,
                                                              std::span<const recognize::RecognizedName> names,
                                                              std::span<const RelationRule> rules, Opening opening) {
  // `single` is ignored here: every rule is planned as a pair rule.
  const std::vector<std::size_t> chosen = eligible(names, rules);
  const std::vector<std::string_view> kinds = kinds_of(names, chosen);
  std::vector<question::Question> questions;
  std::vector<Pair> pairs;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (const auto& [s, t] : rule_pairs(rules[r], kinds)) {
      auto question = pair_question(rules[r], s, t, opening);
      if (!question) return std::unexpected(PlanFailed{});
      questions.push_back(std::move(*question));
      pairs.push_back(Pair{r, chosen[s], chosen[t]});
    }
  }
  // With nothing to ask the result is none even for a blank text, because the text is checked only
  // once questions exist.
  if (questions.empty()) return std::nullopt;
  if (unicode::is_blank(text)) return std::unexpected(PlanFailed{});

  // The state lists the eligible names in eligible order, so its ids match the statements.
  std::vector<recognize::RecognizedName> listed;
  listed.reserve(chosen.size());
  for (const std::size_t i : chosen) listed.push_back(names[i]);
  auto state = state_evidence(text, listed);
  if (!state) return std::unexpected(PlanFailed{});
  return PairPlan{std::move(questions), std::move(pairs), std::move(*state)};
}

std::optional<double> yes_probability(const answer::Answer& answer) {
  // Only the YesNo shape counts; every other shape gives none.
  const auto* yes_no = std::get_if<answer::Shape::YesNo>(&answer.shape.v);
  if (yes_no == nullptr) return std::nullopt;
  return yes_no->probability;
}

std::vector<RelationEdge<recognize::RecognizedName>> pair_edges(std::span<const recognize::RecognizedName> names,
                                                                std::span<const RelationRule> rules,
                                                                std::span<const Pair> pairs, double threshold,
                                                                std::span<const answer::Answer> answers) {
  std::vector<RelationEdge<recognize::RecognizedName>> edges;
  // Pairs or answers beyond the shorter list are ignored.
  const std::size_t count = std::min(pairs.size(), answers.size());
  for (std::size_t k = 0; k < count; ++k) {
    const Pair& pair = pairs[k];
    const std::optional<double> p = yes_probability(answers[k]);
    // NaN probabilities and out-of-range rules are skipped without failing.
    if (!p || !(*p >= threshold) || pair.rule >= rules.size()) continue;
    push_edge(edges, names, rules[pair.rule], pair.source, pair.target, *p);
  }
  return edges;
}

}  // namespace corvantis::core::relation::pairs
