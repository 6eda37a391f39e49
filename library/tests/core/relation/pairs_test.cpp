// Pair statements, the counting and planning of pair questions between recognized names, and the
// edges of their answers.
#include "core/relation/pairs.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvantis::core::relation::pairs {
namespace {

using recognize::RecognizedName;

// Builds a recognized name that starts at start and ends the text's size later, with that size
// passed again and a fixed score of 0.9.
RecognizedName name(std::string text, std::string kind, std::uint64_t start = 0) {
  const std::uint64_t length = text.size();
  return RecognizedName{std::move(text), start, start + length, length, std::move(kind), 0.9};
}

// single is always false here, so these rules only ever give pair questions.
RelationRule rule(std::string source, std::string target, bool either = false, std::string reads = "works for") {
  return RelationRule{"works_for", std::move(source), std::move(target), std::move(reads), either, false};
}

std::vector<std::string> texts_of(const PairPlan& plan) {
  std::vector<std::string> out;
  for (const auto& question : plan.questions) out.push_back(*question.text().if_string());
  return out;
}

TEST(PairWords, OpeningsAndTheEitherTail) {
  // Indices are zero-based and ids one-based, so 0 and 2 read i1 and i3 and 11 reads i12; Opening
  // chooses between the two question openings.
  EXPECT_EQ(pair_words(rule("*", "*", true), 0, 2, Opening::Ask),
            "Is it true that i1 works for i3, or that i3 works for i1?");
  EXPECT_EQ(pair_words(rule("*", "*"), 11, 0, Opening::Stated), "Does the text itself state that i12 works for i1?");
}

TEST(PlanPairs, RecognizedNames) {
  const std::string text = "Ada works for Acme. Ada met Bob.";
  // The second Ada (same text and kind) takes no id; Acme's ids stay consecutive.
  const std::vector<RecognizedName> names = {name("Ada", "PERSON", 0), name("Acme", "ORG", 14),
                                             name("Ada", "PERSON", 20), name("Bob", "PERSON", 28)};
  const std::vector<RelationRule> rules = {rule("PERSON", "ORG"), rule("PERSON", "PERSON", true, "met")};
  const auto planned = plan_pairs(text, names, rules, Opening::Stated);
  ASSERT_TRUE(planned && *planned);
  const PairPlan& plan = **planned;
  EXPECT_EQ(texts_of(plan), (std::vector<std::string>{
                                "Does the text itself state that i1 works for i2?",
                                "Does the text itself state that i3 works for i2?",
                                "Does the text itself state that i1 met i3, or that i3 met i1?",
                            }));
  // The second rule asks only Ada and Bob, the one unordered pair of distinct persons.
  EXPECT_EQ(plan.pairs, (std::vector<Pair>{{0, 0, 1}, {0, 3, 1}, {1, 0, 3}}));
  ASSERT_NE(plan.state.if_document(), nullptr);
  EXPECT_EQ(plan.state.if_document()->to_text(),
            R"({"evidence":"Ada works for Acme. Ada met Bob.","entities":[{"id":"i1","name":"Ada","kind":"PERSON"},)"
            R"({"id":"i2","name":"Acme","kind":"ORG"},{"id":"i3","name":"Bob","kind":"PERSON"}]})");
  // Three eligible names and three questions, with fits true.
  EXPECT_EQ(count_pairs(names, rules), (Count{true, 3, 3}));

  // Nothing to ask, or a blank text.
  const std::vector<RelationRule> none;
  // A plan with nothing to ask is a success holding an empty optional, as is one whose rules match
  // no name.
  EXPECT_EQ(plan_pairs(text, names, none, Opening::Stated)->has_value(), false);
  EXPECT_EQ(count_pairs(names, none), (Count{true, 0, 0}));
  const std::vector<RelationRule> cities = {rule("CITY", "CITY")};
  EXPECT_EQ(plan_pairs(text, names, cities, Opening::Stated)->has_value(), false);
  EXPECT_EQ(count_pairs(names, cities), (Count{true, 0, 0}));
  // A text of only white space fails the plan even though questions could be asked.
  EXPECT_EQ(plan_pairs(" \n", names, rules, Opening::Stated), std::unexpected(PlanFailed{}));
}

TEST(CountPairs, EqualsThePlannedQuestions) {
  // A fixed seed keeps the 400 rounds the same on every run, so a failing round number can be
  // reproduced.
  std::mt19937 random(20240611);
  // "person" differs from "PERSON", and DATE matches no kind, so the rules cover kinds that never
  // match and names that repeat.
  const char* const kinds[] = {"PERSON", "ORG", "CITY", "person"};
  const char* const texts[] = {"Ada", "Bob", "Acme", "Rome", "Eve"};
  const char* const sides[] = {"*", "PERSON", "ORG", "CITY", "person", "DATE"};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 400; ++round) {
    std::vector<RecognizedName> names;
    // pick(n) gives 0 to n-1, so each round has up to 11 names and up to 3 rules.
    const std::size_t count = pick(12);
    for (std::size_t i = 0; i < count; ++i) names.push_back(name(texts[pick(5)], kinds[pick(4)]));
    std::vector<RelationRule> rules;
    const std::size_t rule_count = pick(4);
    for (std::size_t i = 0; i < rule_count; ++i) rules.push_back(rule(sides[pick(6)], sides[pick(6)], pick(2) == 1));

    const Count counted = count_pairs(names, rules);
    const auto planned = plan_pairs("Some text.", names, rules, Opening::Stated);
    ASSERT_TRUE(planned);
    const std::size_t asked = *planned ? (*planned)->questions.size() : 0;
    ASSERT_TRUE(counted.fits);
    ASSERT_EQ(counted.questions, asked) << "round " << round;
    // count_pairs must agree with the plan on both the question count and the number of eligible
    // names.
    ASSERT_EQ(counted.names, eligible(names, rules).size()) << "round " << round;
    if (*planned) {
      ASSERT_EQ((*planned)->pairs.size(), asked);
      // A present plan never holds zero questions, since an empty one comes back as an empty
      // optional.
      ASSERT_NE(asked, 0u);
    }
  }
}

TEST(PairEdges, PairedByPositionAgainstTheCut) {
  const std::vector<RecognizedName> names = {name("Ada", "PERSON", 0), name("Acme", "ORG", 14),
                                             name("Bob", "PERSON", 28)};
  const std::vector<RelationRule> rules = {rule("PERSON", "ORG"), rule("PERSON", "PERSON", true, "met")};
  // The pairs test the cut (0.5 passes, 0.4999 does not), an either pair turned round, a rule
  // index out of range, and a valid pair answered by a tag answer.
  const std::vector<Pair> pairs = {{0, 0, 1}, {0, 2, 1}, {1, 2, 0}, {7, 0, 1}, {0, 0, 1}};
  const answer::Answer choice{answer::Shape::Tag{*answer::Distribution::with_tolerance({{"a", 0.9}}, 1.0)}};
  const std::vector<answer::Answer> answers = {
      answer::Answer{answer::Shape::YesNo{0.5}}, answer::Answer{answer::Shape::YesNo{0.4999}},
      answer::Answer{answer::Shape::YesNo{0.8}}, answer::Answer{answer::Shape::YesNo{0.9}}, choice};
  using Edge = RelationEdge<RecognizedName>;
  // Only the first and third pairs yield edges; the third comes back as Ada to Bob with either
  // true.
  EXPECT_EQ(
      pair_edges(names, rules, pairs, 0.5, answers),
      (std::vector<Edge>{{"works_for", names[0], names[1], 0.5, false}, {"works_for", names[0], names[2], 0.8, true}}));
  // The shorter list sets the count.
  EXPECT_EQ(pair_edges(names, rules, std::span(pairs).first(1), 0.5, answers).size(), 1u);
  EXPECT_TRUE(pair_edges(names, rules, pairs, 0.5, std::span(answers).first(0)).empty());
}

}  // namespace
}  // namespace corvantis::core::relation::pairs
