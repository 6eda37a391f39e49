/*
 * Tests reading a question file in two steps. QuestionFile::parse checks the JSON, the single verb
 * among decide, choose, tag and score, the allowed keys and the form of each value. resolve then
 * checks labels, levels and thresholds against the verb, fills in defaults and gives a Resolved.
 * The helpers refusal and resolved chain the two steps. The refusal table pins each exact message
 * and, through documents with several faults, which fault is reported first; parse_top, the typed
 * threshold and safe_key follow.
 */
#include "core/question_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::core::question_file {
namespace {

using json::Json;
using question::Question;
using threshold::Threshold;

// The message of the first refusal of reading and then resolving the document; empty when
// both pass.
std::string refusal(std::string_view document) {
  auto file = QuestionFile::parse(document);
  // A parse failure returns before resolve runs, so resolve only sees a parsed file.
  if (!file) return file.error().message();
  auto resolved = resolve(*std::move(file));
  if (!resolved) return resolved.error().message();
  return "";
}

// Typed defaults to empty, so unless a test gives one, the file's own threshold or the verb's
// default applies.
Resolved resolved(std::string_view document, Typed typed = {}) {
  auto file = QuestionFile::parse(document);
  if (!file) ADD_FAILURE() << document << ": " << file.error().message();
  auto r = resolve(*std::move(file), std::move(typed));
  if (!r) ADD_FAILURE() << document << ": " << r.error().message();
  return *std::move(r);
}

TEST(QuestionFile, RefusalMessages) {
  struct Case {
    std::string_view document;
    std::string_view message;
  };
  // JSON reading faults come before any question rule, including a repeated member name and 1e400,
  // which overflows. With two or more verbs, the message names two of them in the fixed order
  // decide, choose, tag, score, whatever their order in the file: choose then decide reports
  // decide and choose. An unknown key is reported even beside a blank decide. Keys match case by
  // case, so Version gets no hint while version does. Values follow a set order: true before
  // false, and threshold before model, whatever the member order.
  const Case cases[] = {
      // The document and the verb.
      {R"({"decide":"x")", "the question file is not valid JSON: the JSON at line 1 column 13 is not one"},
      {"{\n\"decide\":\"x\",,}", "the question file is not valid JSON: the JSON at line 2 column 14 is not one"},
      {R"({"decide":"x","decide":"y"})",
       "the question file is not JSON this tool reads: a JSON record holds each member name once, and one name "
       "arrived twice"},
      {R"({"decide":"x","threshold":1e400})",
       "the question file is not JSON this tool reads: a JSON number is finite, so `NaN` and `Infinity` are refused"},
      {"[]", "a question file is one JSON object"},
      {R"("decide")", "a question file is one JSON object"},
      {"{}", "a question file holds one of `decide`, `choose`, `tag`, or `score`"},
      {R"({"model":"m"})", "a question file holds one of `decide`, `choose`, `tag`, or `score`"},
      {R"({"choose":"x","decide":"y"})",
       "a question file holds one question, and this one holds `decide` and `choose`"},
      {R"({"score":"a","tag":"b","choose":"c"})",
       "a question file holds one question, and this one holds `choose` and `tag`"},
      // Keys, in member order, before any value.
      {R"({"score":"x","levels":["a","b"],"threshold":0.5})", "a `score` question file takes no key `threshold`"},
      {R"({"tag":"x","true":"yes"})", "a `tag` question file takes no key `true`"},
      {R"({"decide":"x","options":["a","b"]})", "a `decide` question file takes no key `options`"},
      {R"({"choose":"x","levels":["a","b"]})", "a `choose` question file takes no key `levels`"},
      {R"({"tag":"x","labels":["a"],"version":1})",
       "a question file takes no key `version`; `version` belongs in a question set, a recognize file, or a relate "
       "file"},
      {R"({"decide":"x","Version":1})", "a question file takes no key `Version`"},
      {R"({"decide":"x","a\"b":1})", R"(a question file takes no key `a\"b`)"},
      {R"({"decide":"x","a\\b\nc":1})", R"(a question file takes no key `a\\b\nc`)"},
      {R"({"decide":"x","batch":"max"})", "a question file takes no key `batch`"},
      {R"({"decide":"  ","colour":1})", "a question file takes no key `colour`"},
      // Values, in a fixed member order.
      {R"({"decide":"  "})", "the question file's `decide`: a question is text, not white space"},
      {R"({"decide":5})", "`decide` in the question file is text, an object, or a list"},
      {R"({"decide":null})", "`decide` in the question file is text, an object, or a list"},
      {R"({"decide":"x","true":" "})", "the question file's `true`: what yes or no means is text, not white space"},
      {R"({"decide":"x","false":1})", "`false` in the question file is text, an object, a list, or null"},
      {R"({"false":true,"true":"\t","decide":"x"})",
       "the question file's `true`: what yes or no means is text, not white space"},
      {R"({"tag":"x","labels":{"a":1}})",
       "`labels` in the question file is a list of labels, or a map from each label to its description"},
      {R"({"choose":"x","options":["a",2]})",
       "`options` in the question file is a list of labels, or a map from each label to its description"},
      {R"({"score":"x","levels":"a"})",
       "`levels` in the question file is a list of levels, lowest first, or a map from each level to its "
       "description"},
      {R"({"score":"x","levels":{"low":" ","high":null}})",
       "the question file's `levels`: a description is text, not white space"},
      {R"({"decide":"x","threshold":true})",
       "`threshold` in the question file is a cut as a number, or a cut or a band as text"},
      {R"({"decide":"x","threshold":0})",
       "the question file's `threshold`: a single cut is above zero and at most one"},
      {R"({"decide":"x","threshold":1.5})",
       "the question file's `threshold`: a single cut is above zero and at most one"},
      {R"({"decide":"x","threshold":"half"})",
       "the question file's `threshold`: a threshold is a decimal fraction, or two of them as LOW:HIGH"},
      {R"({"decide":"x","threshold":"0.8:0.2"})",
       "the question file's `threshold`: a band's low side is below its high side"},
      {R"({"decide":"x","model":" ","threshold":2})",
       "the question file's `threshold`: a single cut is above zero and at most one"},
      {R"({"decide":"x","on":[1]})", "`on` in the question file is a pointer, or a list of pointers"},
      {R"({"decide":"x","on":{"a":"/a"}})", "`on` in the question file is a pointer, or a list of pointers"},
      {R"({"decide":"x","on":"a/b"})",
       "the question file's `on` `a/b`: a pointer is RFC 6901, so it is empty or begins with `/`"},
      {R"({"decide":"x","on":["/a","/b\"~2"]})",
       R"(the question file's `on` `/b\"~2`: a pointer is RFC 6901, so `~` is followed by `0` or by `1`)"},
      {R"({"decide":"x","model":3})", "`model` in the question file is text"},
      {R"({"decide":"x","model":"  "})", "the question file's `model`: a model name is text, not white space"},
      {R"({"decide":"x","model":"a\tb"})",
       "the question file's `model`: a model name holds no control character or white space but a plain space"},
      {R"({"decide":"x","profile":"Fast"})", "`profile` in the question file is a safe profile name"},
      {R"({"decide":"x","profile":""})", "`profile` in the question file is a safe profile name"},
      {R"({"decide":"x","profile":7})", "`profile` in the question file is a safe profile name"},
      // Resolution: labels and bands.
      {R"({"choose":"x"})", "`choose` takes 2 to 255 options"},
      {R"({"score":"x"})", "`score` takes 2 to 10 levels, lowest first"},
      {R"({"tag":"x"})", "`tag` takes 1 to 20 labels"},
      {R"({"choose":"x","options":["a"]})", "the question file's `options`: `choose` takes 2 to 255 options"},
      {R"({"tag":"x","labels":[]})", "the question file's `labels`: `tag` takes 1 to 20 labels"},
      {R"({"choose":"x","options":["a","a"]})", "the question file's `options`: a list holds each option once"},
      {R"({"tag":"x","labels":[" "]})", "the question file's `labels`: a label is text, not white space"},
      {R"({"score":"x","levels":["lo","h\u0085"]})",
       "the question file's `levels`: a level is one line of printable text"},
      {R"({"tag":"x","labels":["a"],"threshold":"0.2:0.8"})",
       "the question file's `threshold`: `tag` takes a single cut and never a band"},
      {R"({"choose":"x","options":["a","b"],"threshold":"0.2:0.8"})",
       "the question file's `threshold`: `choose` takes a single cut and never a band"},
  };
  // An absent options, levels or labels is refused by resolve without the file's prefix, and a
  // given one with it. tag and choose refuse a band, while decide takes one.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.document), c.message) << c.document;
}

TEST(QuestionFile, ResolvesDefaultsByVerb) {
  struct Case {
    std::string_view document;
    std::optional<Threshold> threshold;
  };
  const Threshold half(Threshold::Cut{0.5});
  // decide and tag default to a cut of 0.5, and choose and score to none. 1 is allowed as the top
  // of the cut range, and a text threshold on choose is read as a cut.
  const Case cases[] = {
      {R"({"decide":"Is it spam?"})", half},
      {R"({"tag":"x","labels":["a"]})", half},
      {R"({"choose":"x","options":["a","b"]})", std::nullopt},
      {R"({"score":"x","levels":["lo","hi"]})", std::nullopt},
      {R"({"decide":"x","threshold":0.25})", Threshold(Threshold::Cut{0.25})},
      {R"({"decide":"x","threshold":1})", Threshold(Threshold::Cut{1.0})},
      {R"({"decide":"x","threshold":"0.2:0.8"})", Threshold(Threshold::Band{0.2, 0.8})},
      {R"({"choose":"x","options":["a","b"],"threshold":"0.6"})", Threshold(Threshold::Cut{0.6})},
  };
  for (const Case& c : cases) {
    Resolved r = resolved(c.document);
    EXPECT_EQ(r.threshold, c.threshold) << c.document;
    // Without a model key, the model is ozm-1.13.0 and model_given is false.
    EXPECT_EQ(r.model.text(), "ozm-1.13.0");
    EXPECT_FALSE(r.model_given);
    EXPECT_TRUE(r.on.empty());
    EXPECT_FALSE(r.profile);
  }

  Resolved decide = resolved(R"({"decide":"Is it spam?"})");
  // Absent true and false leave both meanings empty.
  EXPECT_EQ(decide.question,
            Question(Question::Decide{*text::QuestionText::make(std::string_view("Is it spam?")), {}, {}}));
}

TEST(QuestionFile, ResolvesMembers) {
  // The verb's value may be an object, which is kept as JSON. The model is trimmed of its outer
  // spaces, and the profile a_b-9 passes.
  Resolved r = resolved(R"({"on":["/a","/b/c"],"decide":{"ask":"x"},"true":null,"false":["no"],)"
                        R"("model":" m-1 ","profile":"a_b-9"})");
  EXPECT_EQ(r.text.json(), *Json::parse(R"({"ask":"x"})"));
  const auto& d = std::get<Question::Decide>(r.question.v);
  ASSERT_TRUE(d.yes);  // a null meaning is kept, unlike an absent one
  EXPECT_TRUE(d.yes->json().is_null());
  EXPECT_EQ(d.no->json(), *Json::parse(R"(["no"])"));
  EXPECT_EQ(r.model.text(), "m-1");
  EXPECT_TRUE(r.model_given);
  EXPECT_EQ(r.profile, "a_b-9");
  ASSERT_EQ(r.on.size(), 2u);
  EXPECT_EQ(r.on[1].tokens(), (std::vector<std::string>{"b", "c"}));

  // A single pointer text, and an empty list.
  EXPECT_EQ(resolved(R"({"decide":"x","on":"/a"})").on.size(), 1u);
  // Only parse is called here. An empty list stays given but empty, unlike an absent on, which
  // leaves the optional empty.
  auto file = QuestionFile::parse(R"({"decide":"x","on":[]})");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->on);
  EXPECT_TRUE(file->on->empty());

  // Blank and null descriptions of options leave the options without one; a level keeps null.
  Resolved choose = resolved(R"({"choose":"x","options":{"a":" ","b":null,"c":"the third"}})");
  const auto& options = std::get<Question::Choose>(choose.question.v).options;
  ASSERT_EQ(options.size(), 3u);
  EXPECT_FALSE(options[0].description);
  EXPECT_FALSE(options[1].description);
  EXPECT_EQ(options[2].description->json(), Json("the third"));
  // A level keeps an object description as it is.
  Resolved score = resolved(R"({"score":"x","levels":{"lo":null,"hi":{"what":"high"}}})");
  const auto& levels = std::get<Question::Score>(score.question.v).levels;
  ASSERT_TRUE(levels[0].description);
  EXPECT_TRUE(levels[0].description->json().is_null());
}

TEST(QuestionFile, TypedThresholdStandsInForTheFile) {
  // The typed text supplies the threshold in the same text forms as the file: a cut or a LOW:HIGH
  // band.
  EXPECT_EQ(resolved(R"({"decide":"x"})", Typed{"0.7"}).threshold, Threshold(Threshold::Cut{0.7}));
  EXPECT_EQ(resolved(R"({"decide":"x"})", Typed{"0.1:0.9"}).threshold, Threshold(Threshold::Band{0.1, 0.9}));
}

TEST(QuestionFile, ParseTopTakesBatchOut) {
  // parse_top lifts batch out as JSON and parses the rest as a question file, so the model is
  // still read.
  auto top = QuestionFile::parse_top(R"({"decide":"x","batch":"max","model":"m"})");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->batch, Json("max"));
  EXPECT_EQ(top->file.model->text(), "m");

  // The batch value's form is not checked, so an object passes.
  auto unchecked = QuestionFile::parse_top(R"({"batch":{"any":[1]},"score":"x","levels":["a","b"]})");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->batch, *Json::parse(R"({"any":[1]})"));

  auto none = QuestionFile::parse_top(R"({"tag":"x","labels":["a"]})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->batch);

  // Without exactly one verb the member stays, and the verb is what is reported.
  EXPECT_EQ(QuestionFile::parse_top(R"({"batch":1})").error().message(),
            "a question file holds one of `decide`, `choose`, `tag`, or `score`");
  EXPECT_EQ(QuestionFile::parse_top(R"({"batch":1,"tag":"a","decide":"b"})").error().message(),
            "a question file holds one question, and this one holds `decide` and `tag`");
  // Other refusals are those of `parse`.
  EXPECT_EQ(QuestionFile::parse_top(R"({"decide":"x","batch":1,"version":1})").error().message(),
            "a question file takes no key `version`; `version` belongs in a question set, a recognize file, or a "
            "relate file");
}

TEST(QuestionFile, SafeKey) {
  // Quotes, backslashes and tabs are escaped as in JSON, and valid UTF-8 such as é passes. Invalid
  // UTF-8, such as a stray byte or an encoded surrogate, turns the whole key into <unprintable>.
  EXPECT_EQ(safe_key("plain"), "plain");
  EXPECT_EQ(safe_key("a\"b\\c"), R"(a\"b\\c)");
  EXPECT_EQ(safe_key("tab\there"), R"(tab\there)");
  EXPECT_EQ(safe_key("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(safe_key("bad\xff"), "<unprintable>");
  EXPECT_EQ(safe_key("\xed\xa0\x80"), "<unprintable>");  // an encoded surrogate
}

}  // namespace
}  // namespace corvantis::core::question_file
