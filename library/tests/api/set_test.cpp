/*
 * Tests QuestionSet, read whole from JSON text or a file, or built member by member through
 * QuestionSetBuilder. The reading tests check that text and file give equal sets. They also check
 * that broken input is a Usage error from text but a Local error from a file, with the same
 * message. The building tests check the order in which a member is refused and which of its
 * settings the set keeps.
 */
#include "api/set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/usage_files.hpp"

namespace set = corvantis::api::set;
namespace json = corvantis::core::json;
using corvantis::api::error::Error;
using corvantis::api::error::Kind;
using corvantis::api::question::LoadedQuestion;
using corvantis::api::question::Question;
using corvantis::core::threshold::Threshold;
using corvantis::testing::TempFolder;
using corvantis::testing::write_file;
using set::QuestionSet;
using set::QuestionSetBuilder;

namespace {

// Two named questions plus a profile and a batch given at set level.
constexpr const char* kSet =
    R"({"version":1,"profile":"small","batch":"max","questions":{"spam":{"decide":"is it spam?"},)"
    R"("tone":{"choose":"which tone?","options":["calm","angry"]}}})";

// Parses one question, takes the question out of whichever loaded alternative came back, and
// clones it; `value()` throws if the text is refused.
Question load(const char* file) {
  LoadedQuestion loaded = Question::from_json(file).value();
  return std::visit([](const auto& q) { return q.question().clone(); }, loaded);
}

TEST(QuestionSetRead, TextAndFileGiveTheSameSet) {
  TempFolder folder;
  write_file(folder.path() / "set.json", kSet);
  auto from_text = QuestionSet::from_json(kSet);
  auto from_file = QuestionSet::load(folder.path() / "set.json");
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
  EXPECT_EQ(*from_text, *from_file);
  // Members keep the order spam then tone, and the set-level batch is kept as the raw JSON value
  // "max".
  const auto& core = from_text->core();
  ASSERT_EQ(core.questions.size(), 2u);
  EXPECT_EQ(core.questions[0].name, "spam");
  EXPECT_EQ(core.questions[1].name, "tone");
  EXPECT_EQ(core.profile, "small");
  EXPECT_EQ(core.batch, json::Json("max"));
}

TEST(QuestionSetRead, ABrokenFileIsLocalAndBrokenTextUsage) {
  TempFolder folder;
  // The first text is 26 characters long and ends at the open brace, so the message points at
  // column 26.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":1,"questions":{)", "the question set is not valid JSON: the JSON at line 1 column 26 is not one"},
      {R"({"version":1,"questions":{}})", "`questions` holds at least one named question"},
      {R"({"version":1,"questions":{"Spam":{"decide":"x"}}})",
       "`questions.Spam` uses lowercase letters, digits, and underscores, and is not empty"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // The same text is then read through a file, where the message stays the same but the kind
    // becomes Local.
    auto direct = QuestionSet::from_json(text);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind(), Kind::Usage);
    EXPECT_EQ(direct.error().message(), message);
    write_file(folder.path() / "set.json", text);
    auto loaded = QuestionSet::load(folder.path() / "set.json");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), Kind::Local);
    EXPECT_EQ(loaded.error().message(), message);
  }
  // A file that cannot be read at all gets its own Local message.
  auto missing = QuestionSet::load(folder.path() / "absent.json");
  EXPECT_EQ(missing.error().kind(), Kind::Local);
  EXPECT_EQ(missing.error().message(), "the question set could not be read");
}

// Adds each (name, question) in turn; the first refusal, or the built set.
std::expected<QuestionSet, Error> built(std::vector<std::pair<std::string, Question>> members) {
  // Each step consumes the builder and hands back a new one, so it is reassigned below; the first
  // refusal returns at once and later members go unchecked.
  QuestionSetBuilder builder;
  for (auto& [name, question] : members) {
    auto next = std::move(builder).question(std::move(name), std::move(question));
    if (!next) return std::unexpected(std::move(next.error()));
    builder = *std::move(next);
  }
  // Only the final build can refuse an empty set.
  return std::move(builder).build();
}

TEST(QuestionSetBuild, RefusesInTheOrderOfItsChecks) {
  const Question decide = load(R"({"decide":"x"})");
  const std::string kinds = "a question set takes decide, choose, tag, and score questions";
  const std::string model = "a question set member takes no model; the engine names it";
  // Names containing a hyphen, upper case or nothing are refused, as is a repeated valid name. The
  // cases named "Bad-Name" would also fail the name check, so their messages show that kind and
  // model are checked first. A question with both model and profile gets the model message.
  const std::vector<std::pair<std::vector<std::pair<std::string, Question>>, std::string>> cases = {
      {{{"a-b", decide}}, "`questions.a-b` uses lowercase letters, digits, and underscores, and is not empty"},
      {{{"Spam", decide}}, "`questions.Spam` uses lowercase letters, digits, and underscores, and is not empty"},
      {{{"", decide}}, "`questions.` uses lowercase letters, digits, and underscores, and is not empty"},
      {{{"spam_2", decide}, {"spam_2", decide}}, "`spam_2` appears more than once in the question set"},
      // The kind is looked at before the name, and the model before the profile.
      {{{"Bad-Name", *Question::rank("r")}}, kinds},
      {{{"Bad-Name", *Question::find("f")}}, kinds},
      {{{"Bad-Name", *(*Question::find("f")).offering_none()}}, kinds},
      {{{"Bad-Name", load(R"({"decide":"x","model":"m","profile":"p"})")}}, model},
      {{{"Bad-Name", load(R"({"decide":"x","model":"m"})")}}, model},
      {{{"Bad-Name", load(R"({"decide":"x","profile":"p"})")}},
       "a question set member takes no profile; name it on the set"},
      {{}, "`questions` holds at least one named question"},
  };
  for (const auto& [members, message] : cases) {
    SCOPED_TRACE(message);
    auto set = built(members);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), Kind::Usage);
    EXPECT_EQ(set.error().message(), message);
  }
}

// Each member's batch is dropped, while thresholds are kept: "0.2:0.6" becomes a Band and 0.3 a
// Cut.
TEST(QuestionSetBuild, KeepsQuestionsAndThresholdsButNoMemberBatch) {
  auto set = built({
      {"spam_1", load(R"({"decide":"spam?","threshold":"0.2:0.6","batch":"max"})")},
      {"tone", load(R"({"choose":"which tone?","options":["calm","angry"],"batch":3})")},
      {"topics", load(R"({"tag":"which topics?","labels":["a","b"],"threshold":0.3})")},
  });
  ASSERT_TRUE(set.has_value()) << set.error().message();
  const auto& core = set->core();
  EXPECT_FALSE(core.batch.has_value());
  EXPECT_FALSE(core.profile.has_value());
  ASSERT_EQ(core.questions.size(), 3u);
  EXPECT_EQ(core.questions[0].name, "spam_1");
  EXPECT_EQ(core.questions[0].threshold, Threshold(Threshold::Band{0.2, 0.6}));
  EXPECT_EQ(core.questions[1].name, "tone");
  EXPECT_FALSE(core.questions[1].threshold.has_value());
  // The stored question equals the same question loaded without its batch, so the batch is not
  // kept inside the question either.
  EXPECT_EQ(core.questions[1].question, load(R"({"choose":"which tone?","options":["calm","angry"]})").core());
  EXPECT_EQ(core.questions[2].threshold, Threshold(Threshold::Cut{0.3}));
  // Every member ends up with exactly one `on` entry, and its text is empty.
  for (const auto& named : core.questions) {
    ASSERT_EQ(named.on.size(), 1u);
    EXPECT_TRUE(named.on[0].text().empty());
  }
}

}  // namespace
