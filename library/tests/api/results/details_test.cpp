/*
 * Checks Details, the result record built from a decided engine judgment together with its
 * question, the backend URL, an optional running profile and the request keys. The record carries
 * the judgment, probabilities, confidence, level, usage and a JSON document whose meta repeats
 * them. Further tests cover the profile mismatch warning, the batch setting and warning written
 * for batch members, and the record input and scalar document of members. Shared helpers read a
 * question from JSON and make a decided row with fixed usage, model and one request, read against
 * that question's threshold.
 */
#include "api/results/details.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/backend_profile.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"

namespace corvantis::api::results {
namespace {

namespace facade = corvantis::engine::facade;
using core::answer::Distribution;
using core::answer::Entry;
using core::answer::Shape;
using core::json::Json;

// Written into each document's meta as given, then compared back.
constexpr std::string_view kUrl = "http://127.0.0.1:9/v1";
// A 64-digit hex request key. Paired with a key of 64 b digits, it gives two requests kept in
// order.
const std::string kKey(64, 'a');

// The request key written as `hex`.
core::pack::QuestionKey key(std::string_view hex) { return core::pack::QuestionKey::parse(hex).value(); }

// Reads a question of any kind and takes its common question view. A bad text throws, so a
// malformed case stops the test at once.
question::Question question_of(std::string_view json) {
  auto loaded = question::Question::from_json(json);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::visit([](const auto& q) { return q.question(); }, *loaded);
}

// value() makes any set of entries the distribution refuses fail the test.
Distribution distribution(std::vector<Entry> entries) {
  return Distribution::with_tolerance(std::move(entries), 0.01).value();
}

// A decided row of the question with this answer shape, read against the question's threshold.
facade::Judgment row_of(const question::Question& question, Shape shape) {
  // The row starts from a Decision value with fixed reply facts: usage of 120 input and 3 output
  // tokens, a model name, one request and key(kKey).
  facade::Judgment row{{}, core::answer::Answer{std::move(shape)}, core::answer::Value::Decision{}};
  row.answered.reply.usage = core::reply::Usage{120, 3};
  row.answered.reply.model = "ozm-1.13.0";
  row.answered.question_key = key(kKey);
  row.answered.requests = 1;
  // The value is then replaced by reading the answer against the question's threshold, so each
  // case's judgment comes from its own cut or band.
  row.value = row.answer.read(question.threshold()).first;
  return row;
}

Json parsed(const std::string& text) { return Json::parse(text).value(); }

// Parses a minimal profile holding only the given name and a question limit; the tests compare
// names only.
std::optional<core::backend_profile::BackendProfile> profile_named(std::string_view name) {
  return core::backend_profile::BackendProfile::parse(R"({"schema":"corvantis.backend-profile/1","name":")" +
                                                      std::string(name) + R"(","max_questions":8})")
      .value();
}

TEST(Details, OfADecidedRow) {
  struct Case {
    const char* name;
    std::string question;
    Shape shape;
    Judgment judgment;
    Probabilities probabilities;
    std::optional<double> confidence;
    std::optional<std::string> level;
    const char* value;  // the document's `value`
  };
  // A 0.3:0.7 band holding 0.5 stays undecided and writes null, while a 0.8 cut with 0.9 says yes.
  // The choice with confidence 0.9 over an even split gives no choice and null. The score's mid is
  // position 1 among low, mid and high, written as 1.0. Only the score gets a level.
  const std::vector<Case> cases = {
      {"a band holding the probability", R"({"decide":"spam?","threshold":"0.3:0.7"})", Shape::YesNo{0.5},
       Judgment::Decide{Judgment::Verdict::Undecided}, Probabilities{0.5}, std::nullopt, std::nullopt, "null"},
      {"a cut", R"({"decide":"spam?","threshold":0.8})", Shape::YesNo{0.9}, Judgment::Decide{Judgment::Verdict::Yes},
       Probabilities{0.9}, std::nullopt, std::nullopt, "true"},
      {"a choice without confidence", R"({"choose":"which?","options":["a","b"]})",
       Shape::Choice{"b", distribution({{"a", 0.25}, {"b", 0.75}}), std::nullopt}, Judgment::Choice{"b"},
       Probabilities{Probabilities::Pairs{{"a", 0.25}, {"b", 0.75}}}, std::nullopt, std::nullopt, R"("b")"},
      {"a choice with confidence", R"({"choose":"which?","options":["a","b"]})",
       Shape::Choice{"a", distribution({{"a", 0.5}, {"b", 0.5}}), 0.9}, Judgment::Choice{std::nullopt},
       Probabilities{Probabilities::Pairs{{"a", 0.5}, {"b", 0.5}}}, 0.9, std::nullopt, "null"},
      {"tags", R"({"tag":"topics?","labels":["x","y"]})", Shape::Tag{distribution({{"x", 0.75}, {"y", 0.25}})},
       Judgment::Tag{{"x"}}, Probabilities{Probabilities::Pairs{{"x", 0.75}, {"y", 0.25}}}, std::nullopt, std::nullopt,
       R"(["x"])"},
      {"a score", R"({"score":"how good?","levels":["low","mid","high"]})",
       Shape::Score{"mid", distribution({{"low", 0.25}, {"mid", 0.5}, {"high", 0.25}}), 0.8}, Judgment::Score{1.0},
       Probabilities{Probabilities::Pairs{{"low", 0.25}, {"mid", 0.5}, {"high", 0.25}}}, 0.8, "mid", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const question::Question question = question_of(c.question);
    const facade::Judgment row = row_of(question, c.shape);
    // No running profile and two request keys are passed. The details keep both keys as hex text
    // in order, take requests_sent from the row's one request, and report cached as false.
    auto details = Details::of(row, question, kUrl, std::nullopt,
                               std::vector<core::pack::QuestionKey>{key(kKey), key(std::string(64, 'b'))});
    ASSERT_TRUE(details) << details.error().message();
    EXPECT_EQ(details->judgment, c.judgment);
    EXPECT_EQ(details->probabilities, c.probabilities);
    EXPECT_EQ(details->confidence, c.confidence);
    EXPECT_EQ(details->level, c.level);
    EXPECT_EQ(details->usage, (core::reply::Usage{120, 3}));
    EXPECT_EQ(details->model, "ozm-1.13.0");
    EXPECT_EQ(details->url, kUrl);
    EXPECT_EQ(details->requests, (std::vector<std::string>{kKey, std::string(64, 'b')}));
    EXPECT_EQ(details->requests_sent, 1U);
    EXPECT_FALSE(details->cached);
    EXPECT_EQ(details->profile_warning, std::nullopt);
    EXPECT_EQ(details->scalar_document, std::nullopt);
    EXPECT_EQ(details->question_sha256,
              core::digest::question_sha256_with_profile(question.core(), question.threshold(), std::nullopt));
    // to_json gives back the exact text stored as document.
    EXPECT_EQ(details->to_json(), details->document);

    const Json document = parsed(details->document);
    EXPECT_EQ(document.member("schema")->to_text(), R"("corvantis.result/1")");
    EXPECT_EQ(document.member("value")->to_text(), c.value);
    // Details::of writes neither an input member nor a batch_setting.
    EXPECT_EQ(document.member("input"), nullptr);
    const Json& meta = *document.member("meta");
    EXPECT_EQ(*meta.member("question_sha256")->if_string(), details->question_sha256);
    EXPECT_EQ(meta.member("url")->to_text(), R"("http://127.0.0.1:9/v1")");
    EXPECT_EQ(meta.member("requests")->to_text(), "[\"" + kKey + "\",\"" + std::string(64, 'b') + "\"]");
    EXPECT_EQ(meta.member("usage")->to_text(), R"({"input_tokens":120,"output_tokens":3})");
    EXPECT_EQ(meta.member("batch_setting"), nullptr);
  }
}

TEST(Details, WarnsOfAnotherProfile) {
  struct Case {
    const char* question;
    std::optional<std::string> running;
    bool warned;
  };
  // A warning needs both a profile named by the question and a running profile with another name.
  // If either is missing, there is no warning.
  const std::vector<Case> cases = {
      {R"({"decide":"spam?","profile":"small-1"})", "big-1", true},
      {R"({"decide":"spam?","profile":"small-1"})", "small-1", false},
      {R"({"decide":"spam?","profile":"small-1"})", std::nullopt, false},
      {R"({"decide":"spam?"})", "big-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.question) + " on " + c.running.value_or("(none)"));
    const question::Question question = question_of(c.question);
    auto details = Details::of(row_of(question, Shape::YesNo{0.9}), question, kUrl,
                               c.running ? profile_named(*c.running) : std::nullopt,
                               std::vector<core::pack::QuestionKey>{key(kKey)});
    ASSERT_TRUE(details);
    const Json document = parsed(details->document);
    const Json* written = document.member("meta")->member("profile_warning");
    if (c.warned) {
      ASSERT_TRUE(details->profile_warning);
      EXPECT_EQ(details->profile_warning->tuned_for, "small-1");
      EXPECT_EQ(details->profile_warning->running, *c.running);
      ASSERT_NE(written, nullptr);
      EXPECT_EQ(written->to_text(), R"({"tuned_for":"small-1","running":")" + *c.running + "\"}");
    } else {
      EXPECT_EQ(details->profile_warning, std::nullopt);
      EXPECT_EQ(written, nullptr);
    }
    // The question's own profile enters its digest.
    EXPECT_EQ(details->question_sha256,
              core::digest::question_sha256_with_profile(question.core(), question.threshold(), question.profile()));
  }
}

TEST(Details, BatchMembersCarryTheBatchAndItsWarning) {
  struct Case {
    const char* name;
    std::string question;
    std::uint64_t batch;
    const char* setting;                 // the document's `batch_setting`
    std::optional<std::string> warning;  // its `batch_warning`
  };
  // Batch 0 stands for max on the running side. A number, or exactly max, in the question is its
  // setting; any other text counts as none. With no setting, a question with a cut counts as tuned
  // for 1, and one with neither is not compared. A warning is written when the tuned batch differs
  // from the running one.
  const std::vector<Case> cases = {
      {"no setting and no threshold", R"({"choose":"which?","options":["a","b"]})", 4, "4", std::nullopt},
      {"a cut and no setting", R"({"decide":"spam?","threshold":0.8})", 4, "4", R"({"tuned_for":1,"running":4})"},
      {"a cut and no setting, at batch 1", R"({"decide":"spam?","threshold":0.8})", 1, "1", std::nullopt},
      {"max and max", R"({"decide":"spam?","batch":"max"})", 0, R"("max")", std::nullopt},
      {"max and a number", R"({"decide":"spam?","batch":"max"})", 4, "4", R"({"tuned_for":"max","running":4})"},
      {"a number and max", R"({"decide":"spam?","batch":16})", 0, R"("max")", R"({"tuned_for":16,"running":"max"})"},
      {"equal numbers", R"({"choose":"which?","options":["a","b"],"batch":16})", 16, "16", std::nullopt},
      {"another text is no setting", R"({"choose":"which?","options":["a","b"],"batch":"all"})", 4, "4", std::nullopt},
      {"another text is no setting, beside a cut", R"({"decide":"spam?","threshold":0.8,"batch":"MAX"})", 0, R"("max")",
       R"({"tuned_for":1,"running":"max"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const question::Question question = question_of(c.question);
    asking::Member member{row_of(question, Shape::YesNo{0.9}), {key(kKey)}};
    // A choose question gets a choice answer in place of the yes/no one.
    if (question.kind() == question::Kind::Choose) {
      member.judgment = row_of(question, Shape::Choice{"a", distribution({{"a", 0.75}, {"b", 0.25}}), std::nullopt});
    }
    auto details =
        Details::of_batch_member(std::move(member), std::nullopt, question, kUrl, std::nullopt, c.batch, std::nullopt);
    ASSERT_TRUE(details) << details.error().message();
    const Json document = parsed(details->document);
    const Json& meta = *document.member("meta");
    EXPECT_EQ(meta.member("batch_setting")->to_text(), c.setting);
    const Json* warning = meta.member("batch_warning");
    EXPECT_EQ(warning ? std::optional(warning->to_text()) : std::nullopt, c.warning);
    EXPECT_EQ(meta.member("context_sha256"), nullptr);
    EXPECT_EQ(details->scalar_document, std::nullopt);
    EXPECT_EQ(document.member("input"), nullptr);
  }
}

TEST(Details, AMemberRecordIsTheDocumentsInput) {
  const question::Question question = question_of(R"({"decide":"spam?","threshold":0.8})");
  const std::string context(64, 'c');
  // The record text is read back as a JSON string, even when it reads as JSON itself.
  for (const std::string_view record : {std::string_view("Win a prize now"), std::string_view(R"({"a":1})")}) {
    SCOPED_TRACE(record);
    // of_member takes the record, batch 4 and a 64-character context, which is written to meta as
    // context_sha256.
    auto details = Details::of_member(asking::Member{row_of(question, Shape::YesNo{0.9}), {key(kKey)}}, record, question,
                                      kUrl, std::nullopt, 4, context);
    ASSERT_TRUE(details) << details.error().message();
    const Json document = parsed(details->document);
    EXPECT_EQ(*document.member("input"), Json(std::string(record)));
    EXPECT_EQ(*document.member("meta")->member("context_sha256"), Json(context));

    // The scalar document is the same document without its input.
    ASSERT_TRUE(details->scalar_document);
    Json scalar = parsed(*details->scalar_document);
    EXPECT_EQ(scalar.member("input"), nullptr);
    Json::Object without_input;
    for (const Json::Member& m : *document.if_object()) {
      if (m.name != "input") without_input.push_back(m);
    }
    // The scalar document equals the full one with only input removed, keeping the other members
    // in their order.
    EXPECT_EQ(scalar, Json(std::move(without_input)));
  }

  // A record that is not UTF-8 is refused as the record reader refuses it.
  auto refused = Details::of_member(asking::Member{row_of(question, Shape::YesNo{0.9}), {key(kKey)}}, "caf\xc3", question,
                                    kUrl, std::nullopt, 4, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::Usage);
  EXPECT_EQ(refused.error().message(), core::records::messages::kUtf8);
}

}  // namespace
}  // namespace corvantis::api::results
