// Relation rules and states in their JSON forms, the eligible list and the state of a plan.
#include "core/relation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis::core::relation {
namespace {

std::string written(const auto& value) {
  std::string out;
  json::Writer writer(out);
  write_json(writer, value);
  return out;
}

TEST(RelationRule, JsonForm) {
  const std::pair<RelationRule, const char*> cases[] = {
      {{"employer", "person", "company", "works for", false, true},
       R"({"name":"employer","source":"person","target":"company","reads":"works for","either":false,"single":true})"},
      {{"knows", "*", "*", "knows", true, false},
       R"({"name":"knows","source":"*","target":"*","reads":"knows","either":true})"},
      {{"lives_in", "person", "city", "lives in", false, false},
       R"({"name":"lives_in","source":"person","target":"city","reads":"lives in","either":false})"},
  };
  for (const auto& [rule, json] : cases) EXPECT_EQ(written(rule), json);
}

TEST(Eligible, MatchedByEitherSideOnceEachByteForByte) {
  const std::vector<RelationEntity> entities = {{"Rome", "city"},  {"Ada", "person"},  {"Ada", "Person"},
                                                {"Ada", "person"}, {"Ada ", "person"}, {"Acme", "company"}};
  const std::vector<RelationRule> rules = {{"r", "person", "company", "r", false, false},
                                           {"s", "Person", "nobody", "s", false, false}};
  EXPECT_EQ(eligible(entities, rules), (std::vector<std::size_t>{1, 2, 4, 5}));
  const std::vector<RelationRule> any = {{"r", "city", "*", "r", false, false}};
  EXPECT_EQ(eligible(entities, any), (std::vector<std::size_t>{0, 1, 2, 4, 5}));
  EXPECT_TRUE(eligible(entities, std::vector<RelationRule>{}).empty());
}

TEST(StateEvidence, EntitiesUnderTheirIdsAfterTheText) {
  const std::vector<RelationEntity> entities = {{"Zoë", "person"}, {"\"Acme\"", "company"}};
  const auto plain = state_evidence(std::nullopt, entities);
  ASSERT_TRUE(plain && plain->if_document());
  EXPECT_EQ(
      plain->if_document()->to_text(),
      R"({"entities":[{"id":"i1","name":"Zoë","kind":"person"},{"id":"i2","name":"\"Acme\"","kind":"company"}]})");

  const std::vector<recognize::RecognizedName> names = {{"Ada", 0, 3, 3, "PERSON", 0.9}};
  const auto with_text = state_evidence("Ada\tran.", names);
  ASSERT_TRUE(with_text && with_text->if_document());
  EXPECT_EQ(with_text->if_document()->to_text(),
            R"({"evidence":"Ada\tran.","entities":[{"id":"i1","name":"Ada","kind":"PERSON"}]})");

  const std::vector<RelationEntity> blank = {{"Ada", "person"}, {" ", "person"}};
  EXPECT_FALSE(state_evidence(std::nullopt, blank));
}

TEST(PushEdge, EitherEdgesRunFromTheLowerPosition) {
  const std::vector<RelationEntity> entities = {{"Ada", "person"}, {"Bob", "person"}, {"Eve", "person"}};
  const RelationRule knows{"knows", "*", "*", "knows", true, false};
  const RelationRule likes{"likes", "*", "*", "likes", false, false};
  std::vector<RelationEdge<RelationEntity>> edges;
  push_edge<RelationEntity>(edges, entities, knows, 2, 0, 0.75);
  push_edge<RelationEntity>(edges, entities, likes, 2, 0, 0.6);
  push_edge<RelationEntity>(edges, entities, likes, 1, 1, 0.6);
  push_edge<RelationEntity>(edges, entities, knows, 3, 0, 0.6);
  EXPECT_EQ(edges, (std::vector<RelationEdge<RelationEntity>>{{"knows", entities[0], entities[2], 0.75, true},
                                                              {"likes", entities[2], entities[0], 0.6, false}}));
  EXPECT_EQ(written(edges[0]),
            R"({"relation":"knows","source":{"name":"Ada","kind":"person"},"target":{"name":"Eve","kind":"person"},)"
            R"("probability":0.75,"either":true})");
}

}  // namespace
}  // namespace corvantis::core::relation
