/*
 * Checks how Settings reads one JSON settings object and how it later serves a verb.
 * Settings::parse refuses malformed JSON, repeated names, non-objects, unknown keys and bad
 * values, each with its own sentence. It keeps the typed fields, deadline_ms, batch, context and
 * none, and holds other known keys as raw members in document order. check and question_json then
 * test those settings against a verb kind and write the question-file JSON, and the two must
 * accept exactly the same settings. The last test pins the numbering of the verbs.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::core::settings {
namespace {

using json::Json;

TEST(Settings, ParseRefusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // "profile" and "members" are refused like any other unknown key. An unknown key is quoted in
  // its JSON-escaped form, as `a\"b` shows. The key `options2` is refused even next to valid
  // members. Whole numbers must be written as integers, so 1.0 and 1e3 fail. 9223372036854775808
  // gets the whole-number sentence rather than the range one.
  const Case cases[] = {
      {"", "the record is not valid JSON"},
      {R"({"none":true,"none":false})", "a JSON record holds each member name once, and one name arrived twice"},
      {"[1]", "the settings argument is one JSON object"},
      {"null", "the settings argument is one JSON object"},
      {R"({"profile":"x"})", "the settings key `profile` does not exist"},
      {R"({"members":["a"]})", "the settings key `members` does not exist"},
      {R"({"a\"b":1})", R"(the settings key `a\"b` does not exist)"},
      {R"({"labels":["a"],"levels":["x","y"]})", "the settings hold both `labels` and `levels`"},
      {R"({"options":["a","b"],"true":"y","options2":1})", "the settings key `options2` does not exist"},
      {R"({"context":"  "})", "`context` is text that is not blank"},
      {R"({"context":""})", "`context` is text that is not blank"},
      {R"({"context":["a"]})", "`context` is text that is not blank"},
      {R"({"batch":0})", "`batch` is `max` or a whole number of at least 1"},
      {R"({"batch":"8"})", "`batch` is `max` or a whole number of at least 1"},
      {R"({"deadline_ms":4294967295001})", "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds"},
      {R"({"deadline_ms":-2})", "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds"},
      {R"({"deadline_ms":1.0})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"deadline_ms":1e3})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"deadline_ms":"5"})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"deadline_ms":9223372036854775808})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"none":1})", "`none` is true or false"},
      {R"({"none":null})", "`none` is true or false"},
      // The first refusal in document order wins.
      {R"({"none":1,"batch":0})", "`none` is true or false"},
      {R"({"batch":0,"none":1})", "`batch` is `max` or a whole number of at least 1"},
  };
  // Every case must fail, and its message must match word for word.
  for (const Case& c : cases) {
    auto s = Settings::parse(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
}

TEST(Settings, ParsedFields) {
  // batch, context, deadline_ms and none land in typed fields, with context left untrimmed. levels
  // and model stay in `members` as raw JSON, in the order they appear.
  auto s = Settings::parse(
      R"({"deadline_ms":-1,"batch":"max","levels":{"lo":null},"context":" keep me ","none":false,"model":"m"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->deadline_ms, -1);
  EXPECT_TRUE(s->batch && s->batch->is_max());
  EXPECT_EQ(s->context, " keep me ");
  EXPECT_EQ(s->none, false);
  ASSERT_EQ(s->members.size(), 2u);
  EXPECT_EQ(s->members[0].name, "levels");
  EXPECT_EQ(s->members[1].value, Json("m"));

  // The largest accepted deadline is exactly 4294967295000; one more is refused above.
  EXPECT_EQ(Settings::parse(R"({"deadline_ms":4294967295000})")->deadline_ms, 4294967295000);
  EXPECT_EQ(Settings::parse(R"({"deadline_ms":0})")->deadline_ms, 0);
  EXPECT_EQ(Settings::parse(R"({"batch":8})")->batch, batch::Setting::records(8));
  // An empty object parses to a default-constructed Settings.
  EXPECT_EQ(*Settings::parse("{}"), Settings{});
}

TEST(Settings, CheckAndQuestionJson) {
  struct Case {
    std::string_view settings;
    VerbKind kind;
    std::string_view result;  // the question JSON for the text "Q?", or the refusal
  };
  // The verb's key comes first with the text, then the pass-through members in their settings
  // order. batch, context and deadline_ms never reach the question JSON. Refusals come in a fixed
  // order: `none`, then a list member belonging to another verb, then the question file's own
  // checks, whose messages name the question file.
  const Case cases[] = {
      {"{}", VerbKind::Decide, R"({"decide":"Q?"})"},
      {"{}", VerbKind::Choose, R"({"choose":"Q?"})"},
      {"{}", VerbKind::Score, R"({"score":"Q?"})"},
      {"{}", VerbKind::Tag, R"({"tag":"Q?"})"},
      {R"({"batch":2,"context":"c","deadline_ms":5})", VerbKind::Decide, R"({"decide":"Q?"})"},
      {R"({"options":["a","b"]})", VerbKind::Choose, R"({"choose":"Q?","options":["a","b"]})"},
      {R"({"threshold":0.5,"model":"m","false":null,"true":"yes"})", VerbKind::Decide,
       R"({"decide":"Q?","threshold":0.5,"model":"m","false":null,"true":"yes"})"},
      {R"({"levels":{"lo":"low","hi":null}})", VerbKind::Score, R"({"score":"Q?","levels":{"lo":"low","hi":null}})"},
      {R"({"labels":["x"],"threshold":"0.7"})", VerbKind::Tag, R"({"tag":"Q?","labels":["x"],"threshold":"0.7"})"},
      // `none` belongs to no verb, and comes first.
      {R"({"none":true})", VerbKind::Decide, "the settings key `none` does not belong to this verb"},
      {R"({"none":false,"options":["a","b"]})", VerbKind::Choose,
       "the settings key `none` does not belong to this verb"},
      {R"({"none":true})", VerbKind::Tag, "the settings key `none` does not belong to this verb"},
      // A list member of another verb comes next.
      {R"({"options":["a","b"]})", VerbKind::Score, "the settings key `options` does not belong to this verb"},
      {R"({"true":"y","levels":["a","b"]})", VerbKind::Decide,
       "the settings key `levels` does not belong to this verb"},
      {R"({"labels":["a"]})", VerbKind::Choose, "the settings key `labels` does not belong to this verb"},
      // Then the question file's own refusals.
      {R"({"threshold":0.5})", VerbKind::Score, "a `score` question file takes no key `threshold`"},
      {R"({"true":"y"})", VerbKind::Choose, "a `choose` question file takes no key `true`"},
      {R"({"options":"a"})", VerbKind::Choose,
       "`options` in the question file is a list of labels, or a map from each label to its description"},
      {R"({"model":" "})", VerbKind::Tag, "the question file's `model`: a model name is text, not white space"},
      {R"({"threshold":"0.2:0.8"})", VerbKind::Decide, R"({"decide":"Q?","threshold":"0.2:0.8"})"},
      {R"({"threshold":2})", VerbKind::Decide,
       "the question file's `threshold`: a single cut is above zero and at most one"},
  };
  // Every settings text here parses, so each refusal comes from question_json and not from parse.
  for (const Case& c : cases) {
    auto s = Settings::parse(c.settings);
    ASSERT_TRUE(s) << c.settings;
    auto json = s->question_json(c.kind, "Q?");
    EXPECT_EQ(json ? *json : json.error().message(), c.result) << c.settings;
    // `check` refuses exactly what `question_json` refuses.
    EXPECT_EQ(s->check(c.kind).has_value(), json.has_value()) << c.settings;
  }

  // The question text is written as a string, never read as JSON.
  EXPECT_EQ(*Settings::parse("{}")->question_json(VerbKind::Decide, R"({"a":"1"})"), R"({"decide":"{\"a\":\"1\"}"})");
  // A plain question is written unchanged as the string value of the verb's key.
  EXPECT_EQ(*Settings::parse("{}")->question_json(VerbKind::Decide, "Is it spam?"), R"({"decide":"Is it spam?"})");
}

// The callers number the verbs 0 decide, 1 choose, 2 score, 3 tag; each converts to the
// question kind of the same name, whatever the two enums' orders.
TEST(Settings, VerbKindsConvertByName) {
  // Each number is cast to VerbKind, named directly, and also passed through kind_of to the
  // question kind. The two names must agree.
  const std::string_view names[] = {"decide", "choose", "score", "tag"};
  for (std::uint8_t number = 0; number < 4; ++number) {
    const auto kind = static_cast<VerbKind>(number);
    EXPECT_EQ(verb_name(kind), names[number]);
    EXPECT_EQ(question::verb(kind_of(kind)), names[number]);
  }
}

}  // namespace
}  // namespace corvantis::core::settings
