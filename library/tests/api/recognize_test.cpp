/*
 * Tests recognize's pieces. one_way and both_ways make RelationRules, and RecognizeBuilder gathers
 * kinds, rules and cuts, checking its own limits as each is added. build then hands them to the
 * core constructor, which applies further rules. Recognize::from_json reads a version-one question
 * file, and Recognize::load reads one from disk through question_file, giving local errors with
 * the same texts. Recognized::of writes entities and optional relations as JSON.
 */
#include "api/recognize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "api/question_file.hpp"
#include "core/json.hpp"
#include "support/usage_files.hpp"

namespace corvantis::api::recognize {
namespace {

TEST(RecognizeRule, ChecksNameSourceTargetInOrder) {
  struct Case {
    std::string name, source, target;
    std::string error;  // empty: accepted
  };
  // The first case is blank in all three fields yet its error names only the name, so the name is
  // checked first. A tab in the name and the trailing 0x7f byte in the target count as control
  // characters, and a lone no-break space counts as white space.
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
  // Each underscore becomes one space in reads, so the double underscore gives two spaces; the
  // target's outer spaces are kept as given.
  const RelationRule one = one_way("works__for", "person", " org ").value();
  EXPECT_EQ(one.reads, "works  for");
  EXPECT_EQ(one.target, " org ");
  EXPECT_FALSE(one.either);
  EXPECT_FALSE(one.single);
  // both_ways differs from one_way only in setting either; clearing it makes the two rules equal.
  RelationRule both = both_ways("works__for", "person", " org ").value();
  EXPECT_TRUE(both.either);
  both.either = false;
  EXPECT_EQ(both, one);
}

TEST(RecognizeBuilderTest, KindsRulesAndThresholds) {
  RecognizeBuilder builder;
  // Twenty kinds fill the builder, and the twenty-first is refused.
  for (int i = 0; i < 20; ++i) {
    builder = std::move(builder).kind(Kind::make("kind" + std::to_string(i), std::nullopt).value()).value();
  }
  auto full = RecognizeBuilder(builder).kind(Kind::make("extra", std::nullopt).value());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "recognize takes 0 to 20 distinct, nonblank kinds");

  RecognizeBuilder small;
  // Kind names differing only in case are both accepted, but an exact repeat is refused with the
  // same message as a full builder.
  small = std::move(small).kind(Kind::make("Person", std::nullopt).value()).value();
  small = std::move(small).kind(Kind::make("person", std::nullopt).value()).value();
  auto repeated = RecognizeBuilder(small).kind(Kind::make("person", std::nullopt).value());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "recognize takes 0 to 20 distinct, nonblank kinds");
  EXPECT_EQ(Kind::make(" ", std::nullopt).error().message(),
            "a kind is text with no control characters, not white space");

  // Relations are told apart by name alone: a second "knows" is refused though its source and
  // target are spelled differently.
  small = std::move(small).relation(one_way("knows", "person", "person").value()).value();
  auto twice = RecognizeBuilder(small).relation(both_ways("knows", "Person", "Person").value());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "each relation has its own name");

  // 1.0 is the inclusive top of the range and 0.00001 a small positive cut; 0, NaN and 1.5 are
  // refused by both setters.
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
  // The first five fields are written in this order as text, start, end, length and kind.
  const RecognizedEntity ada{"Ada", 0, 3, 3, "person", 0.9};
  const RecognizedEntity acme{"Acme", 13, 17, 4, "org", 0.75};
  // With no relations given, the key is left out entirely.
  const auto plain = Recognized::of({ada, acme}, std::nullopt).value();
  EXPECT_EQ(plain.json.find("relations"), std::string::npos);
  EXPECT_EQ(plain.json.rfind(R"({"entities":[{"text":"Ada","start":0,"end":3,"length":3,"kind":"person")", 0), 0u)
      << plain.json;
  // An empty relation list is still present, so it is written as an empty array.
  const auto empty = Recognized::of({ada}, std::vector<Relation>{}).value();
  EXPECT_NE(empty.json.find(R"("relations":[])"), std::string::npos) << empty.json;
  ASSERT_TRUE(empty.relations);
}

// Reads a single cut; std::get throws std::bad_variant_access if the threshold holds a band.
double cut(const core::threshold::Threshold& threshold) {
  return std::get<core::threshold::Threshold::Cut>(threshold.v).c;
}

TEST(RecognizeBuild, EndsInTheCoreConstructor) {
  RecognizeBuilder builder;
  builder = std::move(builder)
                .kind(Kind::make("person", question::Description::text("a human being").value()).value())
                .value();
  builder = std::move(builder).kind(Kind::make("org", std::nullopt).value()).value();
  builder = std::move(builder).relation(one_way("works_for", "person", "org").value()).value();

  // Without thresholds both cuts are 0.5; 1 and 0.00001 read back as the same numbers.
  const Recognize plain = RecognizeBuilder(builder).build().value();
  EXPECT_EQ(cut(plain.threshold), 0.5);
  EXPECT_EQ(cut(plain.relation_threshold), 0.5);
  ASSERT_EQ(plain.kinds.size(), 2u);
  EXPECT_EQ(plain.kinds[0].name, "person");
  ASSERT_TRUE(plain.kinds[0].description);
  EXPECT_EQ(plain.kinds[0].description->json(), core::json::Json(std::string("a human being")));
  EXPECT_FALSE(plain.kinds[1].description);
  // Rules pass through build unchanged, and no evidence pointer, model or profile is set.
  EXPECT_EQ(plain.relations, builder.rules);
  EXPECT_TRUE(plain.on.empty());
  EXPECT_FALSE(plain.model);
  EXPECT_FALSE(plain.profile);

  builder = std::move(builder).threshold(1.0).value();
  builder = std::move(builder).relation_threshold(0.00001).value();
  const Recognize cuts = RecognizeBuilder(builder).build().value();
  EXPECT_EQ(cut(cuts.threshold), 1.0);
  EXPECT_EQ(cut(cuts.relation_threshold), 0.00001);

  // A model the caller set is kept, and a blank one is refused rather than dropped.
  RecognizeBuilder named(builder);
  named.model = "m-1";
  const Recognize with_model = std::move(named).build().value();
  ASSERT_TRUE(with_model.model);
  EXPECT_EQ(with_model.model->text(), "m-1");
  RecognizeBuilder blank(builder);
  blank.model = "  ";
  const auto refused_model = std::move(blank).build();
  ASSERT_FALSE(refused_model);
  EXPECT_EQ(refused_model.error().kind(), error::Kind::Usage);

  // The core constructor's own rules: a rule's kind must be listed, and some names are reserved.
  struct Refused {
    RecognizeBuilder builder;
    std::string error;
  };
  std::vector<Refused> refused;
  // "place" is not a listed kind, so the core constructor refuses the rule.
  refused.push_back({RecognizeBuilder(builder).relation(one_way("lives_in", "person", "place").value()).value(),
                     "a relation source and target name a kind or explicit `*`"});
  // "Entity" differs from a reserved name only in ASCII case, which is enough to refuse it.
  refused.push_back({RecognizeBuilder().kind(Kind::make("Entity", std::nullopt).value()).value(),
                     "recognize reserves the kind names none of these, ENTITY and ANY in any ASCII case"});
  // With no kinds listed, a rule naming person has no kind to match.
  refused.push_back({RecognizeBuilder().relation(one_way("knows", "person", "person").value()).value(),
                     "a relation source and target name a kind or explicit `*`"});
  for (Refused& c : refused) {
    auto built = std::move(c.builder).build();
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error().message(), c.error);
    EXPECT_EQ(built.error().kind(), error::Kind::Usage);
  }
  // A builder without kinds reads only rules between any kinds.
  EXPECT_TRUE(RecognizeBuilder().relation(both_ways("near", "*", "*").value()).value().build());
}

TEST(RecognizeReader, TakesNoOnPointerButTheWholeDocument) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // An empty `on`, as a string or a list of empty strings, is accepted, and any non-empty pointer
  // is refused. A threshold may be the string "1e-05", read as 0.00001, as the last check
  // confirms.
  const std::vector<Case> cases = {
      {R"({"version":1,"recognize":{"kinds":{"person":"a human"}},"on":""})", ""},
      {R"({"version":1,"recognize":{"kinds":{"person":"a human"}},"on":["",""]})", ""},
      {R"({"version":1,"recognize":{"kinds":{"person":"a human"}},"threshold":"1e-05"})", ""},
      {R"({"version":1,"recognize":{"kinds":{"person":"a human"}},"on":"/text"})",
       "a library recognize reads its evidence whole, so it takes no `on`"},
      {R"({"version":1,"recognize":{"kinds":{"person":"a human"}},"on":["","/text"]})",
       "a library recognize reads its evidence whole, so it takes no `on`"},
      {R"({"version":1,"recognize":{},"threshold":0})",
       "recognize thresholds are single cuts above zero and at most one"},
      {R"({"version":2,"recognize":{}})", "a recognize question file is one closed version-one object"},
  };
  for (const Case& c : cases) {
    auto spec = Recognize::from_json(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(spec) << c.json << ": " << spec.error().message();
    } else {
      ASSERT_FALSE(spec) << c.json;
      EXPECT_EQ(spec.error().message(), c.error);
      EXPECT_EQ(spec.error().kind(), error::Kind::Usage);
    }
  }
  EXPECT_EQ(cut(Recognize::from_json(cases[2].json).value().threshold), 0.00001);
}

TEST(RecognizeReader, LoadGivesLocalErrorsWithTheReadersTexts) {
  const testing::TempFolder folder;
  const auto root = folder.path();
  testing::write_file(root / "good.json", R"({"version":1,"recognize":{"kinds":{"person":"a human"}}})");
  testing::write_file(root / "on.json", R"({"version":1,"recognize":{},"on":"/text"})");
  testing::write_file(root / "bad.json", R"({"version":1,"recognize":[]})");
  testing::write_file(root / "large.json", std::string(question_file::kMostBytes + 1, ' '));
  // The 28 bytes of the object plus kMostBytes - 28 spaces make a file of exactly kMostBytes,
  // which still loads.
  testing::write_file(root / "limit.json",
                      R"({"version":1,"recognize":{}})" + std::string(question_file::kMostBytes - 28, ' '));

  const auto good = Recognize::load(root / "good.json");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, Recognize::from_json(R"({"version":1,"recognize":{"kinds":{"person":"a human"}}})").value());
  EXPECT_TRUE(Recognize::load(root / "limit.json"));
  // For files that read but do not parse, load keeps from_json's message and changes only the kind
  // from Usage to Local.
  for (const char* name : {"on.json", "bad.json"}) {
    const auto text = testing::slurp(root / name);
    const auto loaded = Recognize::load(root / name);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().kind(), error::Kind::Local);
    EXPECT_EQ(loaded.error().message(), Recognize::from_json(text).error().message());
  }
  // Size and read refusals come from question_file with the word "recognize file".
  const auto large = Recognize::load(root / "large.json");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "the recognize file is too large");
  EXPECT_EQ(large.error().kind(), error::Kind::Local);
  EXPECT_EQ(Recognize::load(root / "absent.json").error().message(), "the recognize file could not be read");
}

}  // namespace
}  // namespace corvantis::api::recognize
