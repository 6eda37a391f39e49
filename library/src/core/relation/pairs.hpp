// Pair questions: one yes/no statement per pair of eligible entities a rule relates, how many a
// rule set would ask (counted without building any), the plan of the pair questions between the
// names recognized in a text, and the edges read from their answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.hpp"
#include "core/question.hpp"
#include "core/recognize.hpp"
#include "core/relation.hpp"
#include "core/text.hpp"

namespace corvantis::core::relation::pairs {

// The fixed texts of pair statements.
namespace texts {
// The first words of a relate statement.
inline constexpr std::string_view kAsk = "Is it true that";
// The first words of a statement about a recognized text.
inline constexpr std::string_view kStated = "Does the text itself state that";
// The statement: the first words, the source's id, the rule's words and the target's id.
inline constexpr std::string_view kStatement = "{} {} {} {}";
// What an `either` rule adds: the target's id, the rule's words and the source's id.
inline constexpr std::string_view kEitherWay = ", or that {} {} {}";
}  // namespace texts

// Which first words a statement has: `Ask` for relate, `Stated` for the relation step of recognize.
enum class Opening : std::uint8_t { Ask, Stated };

// One pair question: the rule's index and the positions of the source and the target names.
struct Pair {
  std::size_t rule = 0;
  std::size_t source = 0;
  std::size_t target = 0;

  friend bool operator==(const Pair&, const Pair&) = default;
};

// The pair questions of a text, the pair each one asks about (in question order) and the state
// they share: the text and the eligible names.
struct PairPlan {
  std::vector<question::Question> questions;
  std::vector<Pair> pairs;
  text::Evidence state;
};

// How many eligible names there are and how many pair questions the rules would ask of them;
// `fits` is false when a count left the 64-bit range (`questions` then means nothing).
struct Count {
  bool fits = true;
  std::uint64_t questions = 0;
  std::uint64_t names = 0;

  friend bool operator==(const Count&, const Count&) = default;
};

// The statement that the rule holds from the entity at eligible position s (from 0) to the one
// at t: "<opening> i<s+1> <reads> i<t+1>?", an `either` rule adding ", or that i<t+1> <reads> i<s+1>"
// before the question mark.
std::string pair_words(const RelationRule& rule, std::size_t s, std::size_t t, Opening opening);

// The decide question of `pair_words`, with no yes or no meanings; none when its text is blank.
std::optional<question::Question> pair_question(const RelationRule& rule, std::size_t s, std::size_t t,
                                                Opening opening);

// The questions `plan_pairs` would ask, by arithmetic on how many eligible names each rule's
// source, target and both sides match; every rule counts as a pair rule.
Count count_pairs(std::span<const recognize::RecognizedName> names, std::span<const RelationRule> rules);

// One decide question per pair every rule (in rule order, each as a pair rule) relates among the
// eligible names, the pairs indexing `names`. None when there is nothing to ask; a blank text
// or a state that cannot be built fails.
std::expected<std::optional<PairPlan>, PlanFailed> plan_pairs(std::string_view text,
                                                              std::span<const recognize::RecognizedName> names,
                                                              std::span<const RelationRule> rules, Opening opening);

// The edges of the answered pairs, paired by position (the shorter list sets the count): a yes/no
// answer whose probability reaches `threshold` (equal is enough) and a rule in range give one
// edge; other answers none.
std::vector<RelationEdge<recognize::RecognizedName>> pair_edges(std::span<const recognize::RecognizedName> names,
                                                                std::span<const RelationRule> rules,
                                                                std::span<const Pair> pairs, double threshold,
                                                                std::span<const answer::Answer> answers);

// The yes-probability of an answer, or none when it is not a yes/no answer.
std::optional<double> yes_probability(const answer::Answer& answer);

}  // namespace corvantis::core::relation::pairs
