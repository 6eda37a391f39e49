// Relate planning over named entities, and the edges read back from relate answers.
#include "core/relation/menu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/relation/pairs.hpp"

namespace corvantis::core::relation::menu {
namespace {

using answer::Answer;

// Entities built here go through RelationEntity::make and are dereferenced, so each is one that
// make accepts; the blank-kind case in Failures builds the struct directly instead.
RelationEntity entity(std::string name, std::string kind) {
  return *RelationEntity::make(std::move(name), std::move(kind));
}

// Every rule shares the name "works_for" and reads "works for", so the question texts below differ
// only in their ids and their either tail.
RelationRule rule(std::string source, std::string target, bool either = false, bool single = false) {
  return RelationRule{"works_for", std::move(source), std::move(target), "works for", either, single};
}

// Assumes the question's text is a JSON string; if_string is dereferenced without a check.
std::string text_of(const question::Question& question) { return *question.text().if_string(); }

std::vector<std::string> texts_of(const RelatePlan& plan) {
  std::vector<std::string> out;
  for (const auto& question : plan.questions) out.push_back(text_of(question));
  return out;
}

// (name, description text) of each option of a choose question.
std::vector<std::pair<std::string, std::string>> options_of(const question::Question& question) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& label : *question.labels()) out.emplace_back(label.name, *label.description->json().if_string());
  return out;
}

// kStaff takes ids in list order, so i1 is Ada, i2 is Acme and i3 is Bob in the expected texts.
const std::vector<RelationEntity> kStaff = {entity("Ada", "person"), entity("Acme", "company"),
                                            entity("Bob", "person")};

TEST(PlanRelate, NothingToAsk) {
  const std::vector<RelationRule> directed = {rule("person", "company")};
  const std::vector<RelationRule> single = {rule("person", "person", false, true)};
  struct Case {
    const char* name;
    std::vector<RelationEntity> entities;
    std::vector<RelationRule> rules;
  };
  // The lone person under the single rule has no other person to choose, and the repeated Ada
  // counts as one entity, which leaves no pair.
  const Case cases[] = {
      {"no rules", kStaff, {}},
      {"no entity the rules match", {entity("Paris", "city"), entity("Rome", "city")}, directed},
      {"one eligible entity under a pair rule",
       {entity("Ada", "person"), entity("Rome", "city")},
       {rule("person", "person", true)}},
      {"a lone source has no candidate", {entity("Ada", "person"), entity("Rome", "city")}, single},
      {"the same entity twice is one", {entity("Ada", "person"), entity("Ada", "person")}, {rule("*", "*")}},
      {"no entities", {}, directed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_relate(c.entities, c.rules);
    // plan_relate returns an expected holding an optional plan; success with an empty optional
    // means there was nothing to ask, which differs from PlanFailed.
    ASSERT_TRUE(plan);
    EXPECT_FALSE(*plan);
  }
}

TEST(PlanRelate, PairQuestionsRuleByRuleWithTheirAsks) {
  // Questions come rule by rule: the person-to-company rule gives Ada and Bob to Acme (2), the
  // either rule gives each unordered pair once (3 choose 2 is 3), and the directed any rule gives
  // each ordered pair (3 times 2 is 6), for 11 in all.
  const std::vector<RelationRule> rules = {rule("person", "company"), rule("*", "*", true), rule("*", "*")};
  const auto planned = plan_relate(kStaff, rules);
  ASSERT_TRUE(planned && *planned);
  const RelatePlan& plan = **planned;
  EXPECT_EQ(texts_of(plan), (std::vector<std::string>{
                                "Is it true that i1 works for i2?",
                                "Is it true that i3 works for i2?",
                                "Is it true that i1 works for i2, or that i2 works for i1?",
                                "Is it true that i1 works for i3, or that i3 works for i1?",
                                "Is it true that i2 works for i3, or that i3 works for i2?",
                                "Is it true that i1 works for i2?",
                                "Is it true that i1 works for i3?",
                                "Is it true that i2 works for i1?",
                                "Is it true that i2 works for i3?",
                                "Is it true that i3 works for i1?",
                                "Is it true that i3 works for i2?",
                            }));
  for (const auto& question : plan.questions) {
    ASSERT_EQ(question.kind(), question::Kind::Decide);
    const auto& decide = std::get<question::Question::Decide>(question.v);
    // Pair questions are plain decide questions with no yes or no label set.
    EXPECT_FALSE(decide.yes || decide.no);
  }
  // Each Pair is (rule, source, target) with indices into the entity list; either pairs are listed
  // with the lower index as source.
  EXPECT_EQ(plan.asks, (std::vector<RelateAsk>{Pair{0, 0, 1}, Pair{0, 2, 1}, Pair{1, 0, 1}, Pair{1, 0, 2},
                                               Pair{1, 1, 2}, Pair{2, 0, 1}, Pair{2, 0, 2}, Pair{2, 1, 0},
                                               Pair{2, 1, 2}, Pair{2, 2, 0}, Pair{2, 2, 1}}));
  ASSERT_NE(plan.state.if_document(), nullptr);
  // The state lists each eligible entity once with its id, name and kind, in the order the ids
  // were given.
  EXPECT_EQ(plan.state.if_document()->to_text(),
            R"({"entities":[{"id":"i1","name":"Ada","kind":"person"},{"id":"i2","name":"Acme","kind":"company"},)"
            R"({"id":"i3","name":"Bob","kind":"person"}]})");
}

TEST(PlanRelate, IdsFollowTheEligibleListAndAsksTheCallersList) {
  // A city no rule matches and a repeated Ada take no id; the asks index the caller's list.
  const std::vector<RelationEntity> entities = {entity("Rome", "city"), entity("Ada", "person"),
                                                entity("Ada", "person"), entity("Acme", "company")};
  // Rome (index 0) matches no side, Ada takes i1 at index 1 while her repeat at index 2 is
  // dropped, and Acme takes i2 at index 3, so the one ask is Pair{0, 1, 3} while the text reads i1
  // and i2.
  const std::vector<RelationRule> rules = {rule("person", "company")};
  const auto planned = plan_relate(entities, rules);
  ASSERT_TRUE(planned && *planned);
  EXPECT_EQ(texts_of(**planned), std::vector<std::string>{"Is it true that i1 works for i2?"});
  EXPECT_EQ((*planned)->asks, (std::vector<RelateAsk>{Pair{0, 1, 3}}));
}

TEST(PlanRelate, MenuQuestions) {
  // Acme stands first, so Ada is item 2.
  const std::vector<RelationEntity> entities = {entity("Acme", "company"), entity("Ada", "person"),
                                                entity("Initech", "company"), entity("Bob", "person")};
  // A single rule asks one choose question per source entity instead of one decide question per
  // pair; Ada and Bob are the two persons.
  const std::vector<RelationRule> rules = {rule("person", "company", false, true)};
  const auto planned = plan_relate(entities, rules);
  ASSERT_TRUE(planned && *planned);
  const RelatePlan& plan = **planned;
  ASSERT_EQ(plan.questions.size(), 2u);
  EXPECT_EQ(text_of(plan.questions[0]),
            "Which listed company fills the blank: Item 2 (person \"Ada\") works for ___? Choose none if no listed "
            "company does.");
  EXPECT_EQ(options_of(plan.questions[0]), (std::vector<std::pair<std::string, std::string>>{
                                               {"i1", "Item 1 (company \"Acme\")"},
                                               {"i3", "Item 3 (company \"Initech\")"},
                                               {"none", "No listed company."},
                                           }));
  // Menu{{0, 2}, 0, 1} holds the candidate indices (Acme and Initech), the rule index, and the
  // source index (Ada), all into the caller's list.
  EXPECT_EQ(plan.asks, (std::vector<RelateAsk>{Menu{{0, 2}, 0, 1}, Menu{{0, 2}, 0, 3}}));

  // Any target: every other eligible entity is a candidate, and the word is "entity".
  const std::vector<RelationRule> any = {rule("person", "*", false, true)};
  const auto anything = plan_relate(entities, any);
  ASSERT_TRUE(anything && *anything);
  const RelatePlan& menus = **anything;
  ASSERT_EQ(menus.questions.size(), 2u);
  EXPECT_EQ(text_of(menus.questions[1]),
            "Which listed entity fills the blank: Item 4 (person \"Bob\") works for ___? Choose none if no listed "
            "entity does.");
  EXPECT_EQ(options_of(menus.questions[1]), (std::vector<std::pair<std::string, std::string>>{
                                                {"i1", "Item 1 (company \"Acme\")"},
                                                {"i2", "Item 2 (person \"Ada\")"},
                                                {"i3", "Item 3 (company \"Initech\")"},
                                                {"none", "No listed entity."},
                                            }));
  // Bob's menu under the any-target rule holds every other entity, indices 0, 1 and 2, but never
  // Bob himself.
  EXPECT_EQ(menus.asks[1], RelateAsk(Menu{{0, 1, 2}, 0, 3}));
}

TEST(PlanRelate, Failures) {
  // 256 entities give a menu of 256 options, one more than a choose question holds.
  std::vector<RelationEntity> many;
  for (int i = 0; i < 256; ++i) many.push_back(entity("e" + std::to_string(i), "thing"));
  const std::vector<RelationRule> single = {rule("*", "*", false, true)};
  // With 256 entities each menu would hold 255 candidates plus none, 256 options, so the whole
  // plan fails rather than dropping a question.
  EXPECT_EQ(plan_relate(many, single), std::unexpected(PlanFailed{}));
  many.pop_back();
  // With 255 entities each of the 255 questions has 254 candidates plus none, exactly 255 options.
  const auto fits = plan_relate(many, single);
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ((*fits)->questions.size(), 255u);
  EXPECT_EQ((*fits)->questions[0].labels()->size(), 255u);

  // An entity whose kind is blank cannot be listed in the state.
  const std::vector<RelationEntity> blank = {entity("Ada", "person"), RelationEntity{"Bob", " "}};
  const std::vector<RelationRule> any = {rule("*", "*")};
  EXPECT_EQ(plan_relate(blank, any), std::unexpected(PlanFailed{}));
}

Answer yes(double p) { return Answer{answer::Shape::YesNo{p}}; }

Answer choice(std::vector<std::pair<std::string, double>> entries) {
  std::vector<answer::Entry> list;
  for (auto& [label, p] : entries) list.push_back({label, p});
  // with_tolerance and new_choice are dereferenced unchecked, so every list passed here must be
  // one they accept.
  return *Answer::new_choice(*answer::Distribution::with_tolerance(std::move(list), 1.0), std::nullopt);
}

Answer tags(std::vector<std::pair<std::string, double>> entries) {
  std::vector<answer::Entry> list;
  for (auto& [label, p] : entries) list.push_back({label, p});
  // The wider tolerance lets the tag row below, whose entries sum to 1.2, still build.
  return Answer{answer::Shape::Tag{*answer::Distribution::with_tolerance(std::move(list), 10.0)}};
}

TEST(RelateEdge, Table) {
  const std::vector<RelationEntity> entities = {entity("Ada", "person"), entity("Acme", "company"),
                                                entity("Initech", "company"), entity("Bob", "person")};
  const std::vector<RelationRule> rules = {rule("person", "company"), rule("*", "*", true),
                                           rule("person", "company", false, true)};
  // All four entities are eligible, so entity k has id i(k+1): this menu offers Acme as i2 and
  // Initech as i3 to Ada under rule 2.
  const RelateAsk menu = Menu{{1, 2}, 2, 0};
  using Edge = RelationEdge<RelationEntity>;
  // The expected edge copies the rule's either flag, so a pair answered under an either rule is
  // marked as undirected.
  const auto edge = [&](std::size_t r, std::size_t s, std::size_t t, double p) {
    return Edge{rules[r].name, entities[s], entities[t], p, rules[r].either};
  };
  struct Case {
    const char* name;
    RelateAsk ask;
    Answer answer;
    std::optional<Edge> edge;
  };
  // The cut counts as passing (0.5 gives an edge, 0.4999 none). An either pair asked as (3, 1)
  // comes back with the lower index first. For a menu the top entry wins only if it is a candidate
  // at or above the cut: none on top, a tie at the top, a missing candidate, a yes answer or a bad
  // rule index give no edge, and a later higher entry clears an earlier tie.
  const Case cases[] = {
      {"yes at the cut", Pair{0, 0, 1}, yes(0.5), edge(0, 0, 1, 0.5)},
      {"yes below the cut", Pair{0, 0, 1}, yes(0.4999), std::nullopt},
      {"a choice answering a pair", Pair{0, 0, 1}, choice({{"a", 0.9}, {"b", 0.1}}), std::nullopt},
      {"an either pair turned round", Pair{1, 3, 1}, yes(0.8), edge(1, 1, 3, 0.8)},
      {"the same entity twice", Pair{0, 1, 1}, yes(0.9), std::nullopt},
      {"an entity out of range", Pair{0, 0, 4}, yes(0.9), std::nullopt},
      {"a rule out of range", Pair{3, 0, 1}, yes(0.9), std::nullopt},
      {"a menu's best candidate", menu, choice({{"i2", 0.2}, {"i3", 0.7}, {"none", 0.1}}), edge(2, 0, 2, 0.7)},
      {"a menu's best at the cut", menu, choice({{"i2", 0.5}, {"i3", 0.25}, {"none", 0.25}}), edge(2, 0, 1, 0.5)},
      {"a menu's best below the cut", menu, choice({{"i2", 0.45}, {"i3", 0.3}, {"none", 0.25}}), std::nullopt},
      {"none on top", menu, choice({{"i2", 0.2}, {"i3", 0.2}, {"none", 0.6}}), std::nullopt},
      {"two candidates tied", menu, choice({{"i2", 0.5}, {"i3", 0.5}, {"none", 0.0}}), std::nullopt},
      {"a tie cleared by a later higher entry", Menu{{1, 2, 3}, 2, 0},
       tags({{"i2", 0.2}, {"i3", 0.2}, {"i4", 0.55}, {"none", 0.05}}), edge(2, 0, 3, 0.55)},
      {"a tag answer to a menu", menu, tags({{"i2", 0.1}, {"i3", 0.9}, {"none", 0.2}}), edge(2, 0, 2, 0.9)},
      {"a distribution one short", menu, choice({{"i2", 0.9}, {"none", 0.1}}), std::nullopt},
      {"a yes to a menu", menu, yes(0.9), std::nullopt},
      {"a menu of another rule's index", Menu{{1, 2}, 5, 0}, choice({{"i2", 0.9}, {"i3", 0.05}, {"none", 0.05}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut of 0.5 is passed here, not read from a spec, so every row is measured against the
    // same value.
    EXPECT_EQ(relate_edge(entities, rules, c.ask, 0.5, c.answer), c.edge);
  }
}

}  // namespace
}  // namespace corvantis::core::relation::menu
