/*
 * Tests QuestionSet::parse, which reads a set document: version 1, a questions object of named
 * question files, and a shared threshold, profile and batch. Each question is checked by the
 * question file rules, with messages carrying the question's path. Questions keep their member
 * order, and a question with no on reads the whole record. Within one question, the last tokens of
 * its pointers may not repeat, and this check stays fast on long lists. from_parts builds a set
 * from Part values, and group copies questions by index.
 */
#include "core/question_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::core::question_set {
namespace {

using json::Json;
using question::Question;
using threshold::Threshold;

// A set document holding the given `questions` members and nothing else but `version`.
std::string with_questions(std::string_view members) {
  return std::string(R"({"version":1,"questions":{)") + std::string(members) + "}}";
}

std::string refusal(const std::string& document) {
  auto set = QuestionSet::parse(document);
  if (set) return "";
  return set.error().message();
}

TEST(QuestionSet, DocumentRefusals) {
  struct Case {
    std::string document;
    std::string_view message;
  };
  // The outer object plus 127 arrays makes 128 levels, one more than the reader takes.
  const std::string deep =
      std::string(R"({"version":1,"questions":)") + std::string(127, '[') + std::string(127, ']') + "}";
  // A duplicate question name is reported by the set in its own words. A missing questions member
  // is reported before an unknown key or a wrong version, and an unknown key before a wrong
  // version. version must be the integer 1: 2, 1.0, -1 and "1" are all refused. Key names match
  // case by case. The shared threshold takes the question file's forms and limits.
  const Case cases[] = {
      {R"({"version":1,"questions":{"a":{"decide":"x"}})",
       "the question set is not valid JSON: the JSON at line 1 column 45 is not one"},
      {deep,
       "the question set is not JSON this tool reads: the JSON nests more than 127 levels of arrays and objects, "
       "the most this tool reads"},
      {with_questions(R"("a":{"decide":"x"},"a":{"decide":"y"})"),
       "`questions.a` appears more than once in the question set"},
      {R"({"version":1,"threshold":1e999,"questions":{}})", "`number` is finite"},
      {"[]", "the question set is one JSON object"},
      {R"({"version":1})", "the question set is missing its `questions` object"},
      {R"({"extra":1,"version":2})", "the question set is missing its `questions` object"},
      {R"({"questions":{},"extra":1})", "the question set holds no key `extra`"},
      {R"({"questions":{},"Version":1})", "the question set holds no key `Version`"},
      {R"({"questions":{"a":{"decide":"x"}}})", "`version` is the number 1"},
      {R"({"version":2,"questions":{"a":{"decide":"x"}}})", "`version` is the number 1"},
      {R"({"version":1.0,"questions":{"a":{"decide":"x"}}})", "`version` is the number 1"},
      {R"({"version":-1,"questions":{"a":{"decide":"x"}}})", "`version` is the number 1"},
      {R"({"version":"1","questions":{"a":{"decide":"x"}}})", "`version` is the number 1"},
      {R"({"version":1,"threshold":true,"questions":{"a":{"decide":"x"}}})", "`threshold` is a cut or band"},
      {R"({"version":1,"threshold":0,"questions":{"a":{"decide":"x"}}})",
       "`threshold`: a single cut is above zero and at most one"},
      {R"({"version":1,"threshold":"0.9:0.1","questions":{"a":{"decide":"x"}}})",
       "`threshold`: a band's low side is below its high side"},
      {R"({"version":1,"profile":"Fast","questions":{"a":{"decide":"x"}}})", "`profile` is a safe profile name"},
      {R"({"version":1,"profile":1,"questions":{"a":{"decide":"x"}}})", "`profile` is a safe profile name"},
      {R"({"version":1,"questions":[]})", "`questions` is an object"},
      {with_questions(""), "`questions` holds at least one named question"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.document), c.message) << c.document;
}

TEST(QuestionSet, QuestionRefusals) {
  struct Case {
    std::string_view members;
    std::string_view message;
  };
  // Names use lowercase letters, digits and underscores, and a quote in a name is escaped in the
  // message. model, profile, batch and version belong to the set, so a question holding one is
  // refused with its full path. Pointer last tokens are compared after unescaping: /a~1b and
  // /c/a~1b both end in a/b. The empty pointer has no token and clashes with /b/, whose last token
  // is empty. A fault in b is found once a passes.
  const Case cases[] = {
      {R"("Q1":{"decide":"x"})", "`questions.Q1` uses lowercase letters, digits, and underscores, and is not empty"},
      {R"("":{"decide":"x"})", "`questions.` uses lowercase letters, digits, and underscores, and is not empty"},
      {R"("a\"b":{"decide":"x"})",
       R"(`questions.a\"b` uses lowercase letters, digits, and underscores, and is not empty)"},
      {R"("a":"x")", "`questions.a` is one question object"},
      {R"("a":{"decide":"x","model":"m"})", "the question set holds no key `questions.a.model`"},
      {R"("a":{"profile":"p","decide":"x"})", "the question set holds no key `questions.a.profile`"},
      {R"("a":{"decide":"x","batch":"max"})", "the question set holds no key `questions.a.batch`"},
      {R"("a":{"decide":"x","colour":1})", "the question set holds no key `questions.a.colour`"},
      {R"("a":{"decide":"x","version":1})", "the question set holds no key `questions.a.version`"},
      {R"("a":{"score":"x","levels":["l","h"],"threshold":0.5})",
       "`questions.a.threshold`: a `score` question takes no such key"},
      {R"("a":{"decide":"x","options":["l","h"]})", "`questions.a.options`: a `decide` question takes no such key"},
      {R"("a":{"decide":" "})", "`questions.a.decide`: a question is text, not white space"},
      {R"("a":{"decide":"x","false":" "})", "`questions.a.false`: what yes or no means is text, not white space"},
      {R"("a":{"decide":"x","on":1})", "`questions.a.on` is a pointer, or a list of pointers"},
      {R"("a":{"decide":"x","true":false})", "`questions.a.true` is text, an object, a list, or null"},
      {R"("a":{"decide":"x","threshold":2})", "`questions.a.threshold`: a single cut is above zero and at most one"},
      {R"("a":{"choose":"x"})", "`questions.a.options`: `choose` takes 2 to 255 options"},
      {R"("a":{"tag":"x","labels":["t","t"]})", "`questions.a.labels`: a list holds each label once"},
      {R"("a":{"decide":"x","on":["/a","b"]})",
       "`questions.a.on`: a pointer is RFC 6901, so it is empty or begins with `/`"},
      {R"("a":{"on":"/a"})", "`questions.a`: a question file holds one of `decide`, `choose`, `tag`, or `score`"},
      {R"("a":{"tag":"x","decide":"y"})",
       "`questions.a`: a question file holds one question, and this one holds `decide` and `tag`"},
      {R"("a":{"choose":"x","options":["l","h"],"threshold":"0.2:0.8"})",
       "`questions.a`: the question file's `threshold`: `choose` takes a single cut and never a band"},
      {R"("a":{"tag":"x","labels":["t"],"threshold":"0.2:0.8"})",
       "`questions.a`: the question file's `threshold`: `tag` takes a single cut and never a band"},
      {R"("a":{"decide":"x","on":["/a/name","/b/name"]})",
       "`questions.a.on`: two pointers end in `name`, and one evidence object holds each name once"},
      {R"("a":{"decide":"x","on":["","/b/"]})",
       "`questions.a.on`: two pointers end in ``, and one evidence object holds each name once"},
      {R"("a":{"decide":"x","on":["/x","/a~1b","/c/a~1b"]})",
       "`questions.a.on`: two pointers end in `a/b`, and one evidence object holds each name once"},
      {R"("a":{"decide":"x"},"b":{"decide":""})", "`questions.b.decide`: a question is text, not white space"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(with_questions(c.members)), c.message) << c.members;
}

TEST(QuestionSet, LongPointerListsAreCheckedForClashesQuickly) {
  // 400000 pointers: comparing every pair of them would take many minutes.
  constexpr int kCount = 400000;
  std::string on;
  // Builds "/p0","/p1" and so on; pop_back then drops the trailing comma.
  for (int i = 0; i < kCount; ++i) on += "\"/p" + std::to_string(i) + "\",";
  on.pop_back();
  auto set = QuestionSet::parse(with_questions(R"("a":{"decide":"x","on":[)" + on + "]}"));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->questions[0].on.size(), std::size_t{kCount});
  // A clash with the last pointer is still found.
  on += R"(,"/z/p)" + std::to_string(kCount - 1) + "\"";
  EXPECT_EQ(refusal(with_questions(R"("a":{"decide":"x","on":[)" + on + "]}")),
            "`questions.a.on`: two pointers end in `p399999`, and one evidence object holds each name once");
}

TEST(QuestionSet, ReadsQuestionsInOrderWithTheSharedThreshold) {
  // Top-level members may follow questions. The questions keep the member order z, own, t, c, s,
  // on rather than being sorted.
  auto set = QuestionSet::parse(
      R"({"questions":{"z":{"decide":"x"},"own":{"decide":"x","threshold":0.9},"t":{"tag":"x","labels":["a"]},)"
      R"("c":{"choose":"x","options":["a","b"]},"s":{"score":"x","levels":["l","h"]},)"
      R"("on":{"decide":"x","on":["/a","/b/c"]}},"threshold":0.7,"version":1,"profile":"fast","batch":"max"})");
  ASSERT_TRUE(set) << set.error().message();
  struct Want {
    std::string_view name;
    std::optional<Threshold> threshold;
  };
  // The shared 0.7 reaches only the decide questions that have no threshold of their own. own
  // keeps 0.9, the tag question keeps its default 0.5, and choose and score have none.
  const Want want[] = {
      {"z", Threshold(Threshold::Cut{0.7})},
      {"own", Threshold(Threshold::Cut{0.9})},
      {"t", Threshold(Threshold::Cut{0.5})},
      {"c", std::nullopt},
      {"s", std::nullopt},
      {"on", Threshold(Threshold::Cut{0.7})},
  };
  ASSERT_EQ(set->questions.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(set->questions[i].name, want[i].name);
    EXPECT_EQ(set->questions[i].threshold, want[i].threshold) << want[i].name;
  }
  // A question without `on` reads the whole record.
  ASSERT_EQ(set->questions[0].on.size(), 1u);
  // The default pointer is the empty one, which names the whole record.
  EXPECT_EQ(set->questions[0].on[0].text(), "");
  ASSERT_EQ(set->questions[5].on.size(), 2u);
  EXPECT_EQ(set->questions[5].on[1].text(), "/b/c");
  EXPECT_EQ(set->profile, "fast");
  EXPECT_EQ(set->batch, Json("max"));
  EXPECT_EQ(set->questions[3].question.kind(), question::Kind::Choose);

  // A shared band reaches decide questions; any `batch` is kept unchecked.
  auto banded =
      QuestionSet::parse(R"({"version":1,"threshold":"0.2:0.8","batch":[0,"x"],"questions":{"a":{"decide":"x"}}})");
  ASSERT_TRUE(banded) << banded.error().message();
  EXPECT_EQ(banded->questions[0].threshold, Threshold(Threshold::Band{0.2, 0.8}));
  EXPECT_EQ(banded->batch, *Json::parse(R"([0,"x"])"));
  EXPECT_FALSE(banded->profile);

  // A copy is whole and independent.
  QuestionSet copy = *set;
  copy.questions.pop_back();
  EXPECT_EQ(set->questions.size(), std::size(want));
}

// Builds a decide question with no yes or no meaning.
Question decide(std::string_view text) {
  return Question(Question::Decide{*text::QuestionText::make(text), std::nullopt, std::nullopt});
}

TEST(QuestionSet, FromParts) {
  std::vector<Part> none;
  // An empty list is refused with the same message that parse gives for an empty questions object.
  EXPECT_EQ(QuestionSet::from_parts(std::move(none)).error().message(),
            "`questions` holds at least one named question");

  std::vector<Part> bad;
  bad.push_back(Part{"ok", decide("x"), std::nullopt});
  // Names get the same check as in parse, so Bad is refused even though ok passes.
  bad.push_back(Part{"Bad", decide("y"), std::nullopt});
  EXPECT_EQ(QuestionSet::from_parts(std::move(bad)).error().message(),
            "`questions.Bad` uses lowercase letters, digits, and underscores, and is not empty");

  std::vector<Part> twice;
  twice.push_back(Part{"a", decide("x"), std::nullopt});
  twice.push_back(Part{"a", decide("y"), std::nullopt});
  // Here the duplicate is named bare, without the questions. prefix that parse adds.
  EXPECT_EQ(QuestionSet::from_parts(std::move(twice)).error().message(),
            "`a` appears more than once in the question set");

  std::vector<Part> parts;
  parts.push_back(Part{"first", decide("x"), Threshold(Threshold::Cut{0.3})});
  parts.push_back(Part{"second", decide("y"), std::nullopt});
  // from_parts keeps each threshold as given and leaves none where none was given. It gives each
  // question the empty pointer and sets no profile or batch.
  auto set = QuestionSet::from_parts(std::move(parts));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->questions.size(), 2u);
  EXPECT_EQ(set->questions[0].threshold, Threshold(Threshold::Cut{0.3}));
  EXPECT_FALSE(set->questions[1].threshold);
  EXPECT_EQ(set->questions[1].question, decide("y"));
  EXPECT_EQ(set->questions[1].on.size(), 1u);
  EXPECT_TRUE(set->questions[1].on[0].tokens().empty());
  EXPECT_FALSE(set->profile);
  EXPECT_FALSE(set->batch);

  // Groups copy the questions at their indexes; an index past the set gives nothing.
  const std::size_t order[] = {1, 0, 1};
  // group returns copies in the given order, repeats included.
  auto group = set->group(order);
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, (std::vector<Question>{decide("y"), decide("x"), decide("y")}));
  const std::size_t outside[] = {0, 2};
  // Index 2 is past a set of two, so the whole group fails even though index 0 is valid.
  EXPECT_FALSE(set->group(outside));
}

}  // namespace
}  // namespace corvantis::core::question_set
