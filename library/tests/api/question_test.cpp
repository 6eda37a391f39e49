/*
 * Tests the ways question makes a question. from_json reads a question file into a LoadedQuestion
 * variant: a plain Question, or a BandedQuestion when the threshold is a band. find and rank build
 * questions from bare text. The tests check each kind's default threshold and kept settings, and
 * that refusals are usage errors with fixed texts. They also check that offering_none applies only
 * to find questions and the rules of cut and Description. Each loaded question is also checked to
 * yield a core digest.
 */
#include "api/question.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.hpp"

namespace question = corvantis::api::question;
namespace json = corvantis::core::json;
using corvantis::api::error::Kind;
using corvantis::core::threshold::Threshold;
using question::BandedQuestion;
using question::Question;

namespace {

// Reaches the Question inside either variant alternative, since both expose question().
const Question& asked(const question::LoadedQuestion& loaded) {
  return std::visit([](const auto& q) -> const Question& { return q.question(); }, loaded);
}

// One accepted file and the settings it should load to; model, profile and batch default to
// absent.
struct Loaded {
  const char* file;
  question::Kind kind;
  std::optional<Threshold> threshold;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> profile = std::nullopt;
  std::optional<json::Json> batch = std::nullopt;
};

TEST(QuestionFromJson, ReadsEachKindWithItsSettings) {
  // The default cut for decide and tag when no threshold is given; choose and score then carry
  // none.
  const Threshold half = Threshold::Cut{0.5};
  // A string threshold "lo:hi" loads as a band and gives the Banded kind, while a number loads as
  // a single cut. An empty `on`, as a string or as a one-element list, is accepted and changes
  // nothing.
  const std::vector<Loaded> cases = {
      {R"({"decide":"spam?","threshold":"0.3:0.7"})", question::Kind::Banded, Threshold::Band{0.3, 0.7}},
      {R"({"decide":"spam?","threshold":0.8})", question::Kind::Decide, Threshold::Cut{0.8}},
      {R"({"decide":"spam?"})", question::Kind::Decide, half},
      {R"({"choose":"which?","options":["a","b"],"threshold":0.6})", question::Kind::Choose, Threshold::Cut{0.6}},
      {R"({"choose":"which?","options":["a","b"]})", question::Kind::Choose, std::nullopt},
      {R"({"tag":"topics?","labels":["x"],"threshold":0.4})", question::Kind::Tag, Threshold::Cut{0.4}},
      {R"({"tag":"topics?","labels":["x"]})", question::Kind::Tag, half},
      {R"({"score":"how good?","levels":["low","high"]})", question::Kind::Score, std::nullopt},
      {R"({"decide":"spam?","model":"ozm-2"})", question::Kind::Decide, half, "ozm-2"},
      // The reader's default model is not copied: only a model the file names is kept.
      {R"({"decide":"spam?","model":"ozm-1.13.0"})", question::Kind::Decide, half, "ozm-1.13.0"},
      {R"({"decide":"spam?","profile":"small-1"})", question::Kind::Decide, half, std::nullopt, "small-1"},
      {R"({"decide":"spam?","batch":"max"})", question::Kind::Decide, half, std::nullopt, std::nullopt,
       json::Json("max")},
      {R"({"batch":12,"score":"how good?","levels":["low","high"]})", question::Kind::Score, std::nullopt, std::nullopt,
       std::nullopt, json::Json(12)},
      {R"({"decide":"spam?","on":""})", question::Kind::Decide, half},
      {R"({"decide":"spam?","on":[""]})", question::Kind::Decide, half},
  };
  for (const Loaded& c : cases) {
    SCOPED_TRACE(c.file);
    auto loaded = Question::from_json(c.file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // Banded questions sit at variant index 1 and every other kind at index 0.
    EXPECT_EQ(loaded->index(), c.kind == question::Kind::Banded ? 1u : 0u);
    const Question& q = asked(*loaded);
    EXPECT_EQ(q.kind(), c.kind);
    EXPECT_EQ(q.threshold(), c.threshold);
    EXPECT_EQ(q.model(), c.model);
    EXPECT_EQ(q.profile(), c.profile);
    EXPECT_EQ(q.batch(), c.batch);
    // A loaded question's core question has a digest.
    EXPECT_TRUE(corvantis::core::digest::question_sha256_with_profile(q.core(), q.threshold(), q.profile()));
  }
}

// The same file with and without batch must load to equal core questions and thresholds, so batch
// plays no part in reading the rest.
TEST(QuestionFromJson, BatchIsTakenOutBeforeTheFileIsRead) {
  auto with = Question::from_json(R"({"batch":"max","choose":"which?","options":{"a":"first","b":"second"}})");
  auto without = Question::from_json(R"({"choose":"which?","options":{"a":"first","b":"second"}})");
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(without.has_value());
  const Question& a = asked(*with);
  const Question& b = asked(*without);
  EXPECT_EQ(a.core(), b.core());
  EXPECT_EQ(a.threshold(), b.threshold());
  EXPECT_EQ(*a.batch(), json::Json("max"));
  EXPECT_FALSE(b.batch().has_value());
  // The choose text stays a JSON string even when options is an object.
  EXPECT_EQ(a.core().text().json(), json::Json("which?"));
}

// Each refused file gives a usage error with this exact text and no facts. The cases are a
// non-empty `on` pointer, a threshold on score, broken JSON, an unknown key, a band on choose,
// blank text, a file holding only batch, and a non-object.
TEST(QuestionFromJson, RefusalsAreUsageErrorsWithTheirOwnText) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"decide":"spam?","on":"/text"})", std::string(question::messages::kOn)},
      {R"({"decide":"spam?","on":["","/body"]})", std::string(question::messages::kOn)},
      {R"({"score":"x","levels":["a","b"],"threshold":0.5})", "a `score` question file takes no key `threshold`"},
      {R"({"decide":"x")", "the question file is not valid JSON: the JSON at line 1 column 13 is not one"},
      {R"({"decide":"x","colour":"red"})", "a question file takes no key `colour`"},
      {R"({"choose":"x","options":["a","b"],"threshold":"0.2:0.4"})",
       "the question file's `threshold`: `choose` takes a single cut and never a band"},
      {R"({"decide":"   "})", "the question file's `decide`: a question is text, not white space"},
      {R"({"batch":"max"})", "a question file holds one of `decide`, `choose`, `tag`, or `score`"},
      {R"(["decide"])", "a question file is one JSON object"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    auto loaded = Question::from_json(file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), Kind::Usage);
    EXPECT_EQ(loaded.error().message(), message);
    EXPECT_FALSE(loaded.error().retryable());
    EXPECT_EQ(loaded.error().facts(), nullptr);
  }
}

TEST(QuestionFromJson, CloneIsADeepEqualCopy) {
  std::optional<BandedQuestion> copy;
  {
    // The clone is taken inside a block so that it must outlive the loaded question it copies; the
    // nested batch array tests that the copy is deep.
    auto loaded = Question::from_json(R"({"decide":"spam?","threshold":"0.1:0.9","model":"m","batch":[1,{"a":2}]})");
    ASSERT_TRUE(loaded.has_value());
    const BandedQuestion& banded = std::get<1>(*loaded);
    copy = banded.clone();
    EXPECT_EQ(*copy, banded);
  }
  // These reads run after the original has gone out of scope.
  EXPECT_EQ(copy->question().kind(), question::Kind::Banded);
  EXPECT_EQ(copy->question().model(), "m");
  EXPECT_EQ(*copy->question().batch(), json::Json::parse(R"([1,{"a":2}])").value());
}

TEST(FindAndRank, TextIsKeptWholeAndBlankTextRefused) {
  // Blank text includes Unicode white space such as the ideographic and no-break spaces, not only
  // ASCII, and find, rank and text_of all refuse it.
  for (const char* blank : {"", "   ", " \t\r\n", "\u3000\u00a0"}) {
    for (auto made : {Question::find(blank), Question::rank(blank)}) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().kind(), Kind::Usage);
      EXPECT_EQ(made.error().message(), "a question is text, not white space");
    }
    EXPECT_FALSE(question::text_of(blank).has_value());
  }
  // Surrounding spaces are kept: the find question's core is a Decide whose text is exactly the
  // input string.
  auto find = Question::find("  which is the invoice? ");
  ASSERT_TRUE(find.has_value());
  EXPECT_EQ(find->kind(), question::Kind::Find);
  EXPECT_EQ(find->core(), corvantis::core::question::Question(corvantis::core::question::Question::Decide{
                              question::text_of("  which is the invoice? ").value(), std::nullopt, std::nullopt}));
  EXPECT_EQ(*find->core().text().if_string(), "  which is the invoice? ");
  // find sets no threshold, model, profile or batch.
  EXPECT_FALSE(find->threshold() || find->model() || find->profile() || find->batch());
  auto rank = Question::rank("most urgent first");
  ASSERT_TRUE(rank.has_value());
  EXPECT_EQ(rank->kind(), question::Kind::Rank);
  EXPECT_FALSE(rank->threshold().has_value());
}

TEST(FindAndRank, OnlyAFindQuestionOffersNone) {
  // Offering none turns a find question into the FindNone kind.
  auto once = (*Question::find("which?")).offering_none();
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->kind(), question::Kind::FindNone);
  // Offering none a second time keeps FindNone and leaves the core as find made it, so the step
  // can be repeated harmlessly.
  auto twice = Question(*once).offering_none();
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->kind(), question::Kind::FindNone);
  EXPECT_EQ(twice->core(), Question::find("which?")->core());

  // A rank question and a loaded decide question are both refused.
  std::vector<Question> others = {*Question::rank("which?"), asked(*Question::from_json(R"({"decide":"x"})"))};
  for (Question& other : others) {
    auto refused = std::move(other).offering_none();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::Usage);
    EXPECT_EQ(refused.error().message(), "only a find question offers none");
  }
}

// cut accepts values in (0, 1], so 1.0 itself and even the smallest subnormal pass.
TEST(Cut, TakesAFiniteValueAboveZeroAndAtMostOne) {
  ASSERT_TRUE(question::cut(1.0).has_value());
  EXPECT_EQ(*question::cut(1.0), Threshold(Threshold::Cut{1.0}));
  EXPECT_EQ(*question::cut(0.25), Threshold(Threshold::Cut{0.25}));
  EXPECT_EQ(*question::cut(std::numeric_limits<double>::denorm_min()),
            Threshold(Threshold::Cut{std::numeric_limits<double>::denorm_min()}));
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative zero, values below zero and the next double above one fail the range check. NaN
  // and either infinity get the finiteness message instead.
  const std::vector<std::pair<double, std::string>> refused = {
      {0.0, "a single cut is above zero and at most one"},
      {-0.0, "a single cut is above zero and at most one"},
      {-0.1, "a single cut is above zero and at most one"},
      {std::nextafter(1.0, 2.0), "a single cut is above zero and at most one"},
      {std::numeric_limits<double>::quiet_NaN(), "a threshold is a finite number"},
      {inf, "a threshold is a finite number"},
      {-inf, "a threshold is a finite number"},
  };
  for (const auto& [value, message] : refused) {
    SCOPED_TRACE(value);
    auto c = question::cut(value);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), Kind::Usage);
    EXPECT_EQ(c.error().message(), message);
  }
}

TEST(DescriptionTest, TextIsKeptAndRenderedAsOneLine) {
  // Description::text refuses blank text, with an em space alone counted as blank.
  for (const char* blank : {"", " \t\n", "\u2003"}) {
    auto d = question::Description::text(blank);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), Kind::Usage);
    EXPECT_EQ(d.error().message(), "a description is text, not white space");
  }
  auto d = question::Description::text(" a \"person\"\n");
  ASSERT_TRUE(d.has_value());
  // line() renders the value as one line of JSON: the newline and quotes are escaped and the
  // spaces kept.
  EXPECT_EQ(d->line(), R"(" a \"person\"\n")");
  EXPECT_EQ(d->value(), json::Json(" a \"person\"\n"));
  EXPECT_EQ(d->core().value(), d->value());
}

TEST(DescriptionTest, CoreTakesTextOrAnObject) {
  // An object is rendered compactly, with the spacing of the parsed text dropped.
  auto object = question::Description::of(json::Json::parse(R"({"role": "a person",  "n":[1]})").value());
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->line(), R"({"role":"a person","n":[1]})");
  EXPECT_EQ(object->core().value(), object->value());
  // Description::of takes numbers and booleans, but core() refuses them, so that check happens
  // only when the core description is made.
  for (const json::Json& value : {json::Json(3), json::Json(0.5), json::Json(true), json::Json(false)}) {
    auto d = question::Description::of(value);
    ASSERT_TRUE(d.has_value());
    auto core = d->core();
    ASSERT_FALSE(core.has_value());
    EXPECT_EQ(core.error().kind(), Kind::Usage);
    EXPECT_EQ(core.error().message(), "a description is text or an object");
  }
}

}  // namespace
