#include "api/recognize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvantis::api::recognize {
namespace {

TEST(RecognizeRule, ChecksNameSourceTargetInOrder) {
  struct Case {
    std::string name, source, target;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"   ", "", "", "a relation name is text with no control characters, not white space"},
      {"works\tfor", "person", "org", "a relation name is text with no control characters, not white space"},
      {"works_for", "\u00a0", "org", "a relation source is text with no control characters, not white space"},
      {"works_for", "person", "org\x7f", "a relation target is text with no control characters, not white space"},
      {"works_for", "person", "org", ""},
  };
  for (const Case& c : cases) {
    auto rule = one_way(c.name, c.source, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(rule) << rule.error().message();
    } else {
      ASSERT_FALSE(rule) << c.name;
      EXPECT_EQ(rule.error().message(), c.error);
    }
  }
}

TEST(RecognizeRule, ReadsUnderscoresAsSpacesAndBothWaysOnlySetsEither) {
  const RelationRule one = one_way("works__for", "person", " org ").value();
  EXPECT_EQ(one.reads, "works  for");
  EXPECT_EQ(one.target, " org ");
  EXPECT_FALSE(one.either);
  EXPECT_FALSE(one.single);
  RelationRule both = both_ways("works__for", "person", " org ").value();
  EXPECT_TRUE(both.either);
  both.either = false;
  EXPECT_EQ(both, one);
}

TEST(RecognizeBuilderTest, KindsRulesAndThresholds) {
  RecognizeBuilder builder;
  for (int i = 0; i < 20; ++i) {
    builder = std::move(builder).kind(Kind::make("kind" + std::to_string(i), std::nullopt).value()).value();
  }
  auto full = RecognizeBuilder(builder).kind(Kind::make("extra", std::nullopt).value());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "recognize takes 0 to 20 distinct, nonblank kinds");

  RecognizeBuilder small;
  small = std::move(small).kind(Kind::make("Person", std::nullopt).value()).value();
  small = std::move(small).kind(Kind::make("person", std::nullopt).value()).value();
  auto repeated = RecognizeBuilder(small).kind(Kind::make("person", std::nullopt).value());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "recognize takes 0 to 20 distinct, nonblank kinds");
  EXPECT_EQ(Kind::make(" ", std::nullopt).error().message(),
            "a kind is text with no control characters, not white space");

  small = std::move(small).relation(one_way("knows", "person", "person").value()).value();
  auto twice = RecognizeBuilder(small).relation(both_ways("knows", "Person", "Person").value());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "each relation has its own name");

  small = std::move(small).threshold(1.0).value();
  small = std::move(small).relation_threshold(0.00001).value();
  EXPECT_EQ(small.entity_cut, 1.0);
  EXPECT_EQ(small.relation_cut, 0.00001);
  for (double refused : {0.0, std::numeric_limits<double>::quiet_NaN(), 1.5}) {
    EXPECT_FALSE(RecognizeBuilder(small).threshold(refused)) << refused;
    EXPECT_FALSE(RecognizeBuilder(small).relation_threshold(refused)) << refused;
  }
}

TEST(RecognizedValue, WritesRelationsOnlyWhenPresent) {
  const RecognizedEntity ada{"Ada", 0, 3, 3, "person", 0.9};
  const RecognizedEntity acme{"Acme", 13, 17, 4, "org", 0.75};
  const auto plain = Recognized::of({ada, acme}, std::nullopt).value();
  EXPECT_EQ(plain.json.find("relations"), std::string::npos);
  EXPECT_EQ(plain.json.rfind(R"({"entities":[{"text":"Ada","start":0,"end":3,"length":3,"kind":"person")", 0), 0u)
      << plain.json;
  const auto empty = Recognized::of({ada}, std::vector<Relation>{}).value();
  EXPECT_NE(empty.json.find(R"("relations":[])"), std::string::npos) << empty.json;
  ASSERT_TRUE(empty.relations);
}

}  // namespace
}  // namespace corvantis::api::recognize
