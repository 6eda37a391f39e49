/*
 * Checks the single-question asking layer. `failure` maps each pipeline failure to a public error
 * with a kind, a message and a retry flag. A failed `Decided` row has neither a judgment nor a
 * member. `Decisions` turns a numbered record, a question and an optional context into asks,
 * refusing what cannot be quoted. The later tests pin how the record, the question's sentence and
 * the context are split between an ask's JSON and its shared request state, and how keys and
 * evidence byte counts follow from that split.
 */
#include "api/asking.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/pack.hpp"
#include "core/text.hpp"
#include "engine/error.hpp"
#include "support/facade_engine.hpp"

namespace corvantis::api::asking {
namespace {

namespace engine_error = corvantis::engine::error;
using Failed = pipeline::Failed<Miss>;
using core::pack::packer::PackRefusal;

// Loads a question of any kind and visits the loaded variant to take its common `Question`. A load
// failure throws.
question::Question question_of(std::string_view json) {
  auto loaded = question::Question::from_json(json);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::visit([](const auto& q) { return q.question(); }, *loaded);
}

// Builds a row whose answer failed with a wrong-kind cause. Its receipt names only a model, and it
// is keyed by one key parsed from 64 repeated characters. The parse result is dereferenced without
// a check, so that text must parse.
Decided failed_row() {
  facade::Answered receipt;
  receipt.reply.model = "ozm-1.13.0";
  return Decided{
      receipt, core::reply::FailedValue{core::reply::BackendFailureCause::WrongKind},
      {*core::pack::QuestionKey::parse(std::string(64, 'a'))}};
}

TEST(Asking, FailuresBecomePublicErrors) {
  struct Case {
    const char* name;
    Failed failed;
    error::Kind kind;
    std::string message;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"an engine error", Failed::Miss{Miss(engine_error::Error(engine_error::Cancelled{}))}, error::Kind::Cancelled,
       "the call was cancelled", false},
      {"a public error", Failed::Miss{Miss(error::Error::usage("evidence is text, not white space"))},
       error::Kind::Usage, "evidence is text, not white space", false},
      {"a failed question", Failed::Miss{Miss(Miss::FailedQuestion{failed_row()})}, error::Kind::Backend,
       "a backend question failed in a batch", false},
      {"a profile limit",
       Failed::Refused{PackRefusal::Profile{"small", 5, 6, engine_error::ProfileUnit::RequestBytes}, 0},
       error::Kind::Usage, "profile small allows at most 5 request bytes; this request has 6", false},
      {"a context limit", Failed::Refused{PackRefusal::Limit{100, 120, engine_error::ProfileUnit::RequestBytes}, 0},
       error::Kind::Usage, "the context's request passes its limit of 100 request bytes: 120", false},
      {"a request failure", Failed::Request{engine_error::Error(engine_error::Status{503}), 0, 0}, error::Kind::Backend,
       error::Error(engine_error::Error(engine_error::Status{503})).message(), true},
      {"the call's failure", Failed::Call{engine_error::Error(engine_error::Deadline{engine_error::Budget{2, 0}})},
       error::Kind::Deadline, "the deadline of 2 s passed before the call answered", false},
  };
  // The status-503 request failure is the only retryable case, and no error carries facts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const error::Error made = failure(c.failed);
    EXPECT_EQ(made.kind(), c.kind);
    EXPECT_EQ(made.message(), c.message);
    EXPECT_EQ(made.retryable(), c.retryable);
    EXPECT_EQ(made.facts(), nullptr);
  }
}

TEST(Asking, AFailedQuestionHasNoJudgment) {
  // A failed row yields no judgment, and asking it for a member is a defect rather than a usage
  // error.
  const Decided row = failed_row();
  EXPECT_EQ(row.judgment(std::nullopt), std::nullopt);
  const auto member = row.member(std::nullopt);
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().kind(), error::Kind::Defect);
  EXPECT_EQ(member.error().message(), "defect: a failed question has no member");
}

TEST(Asking, AsksRefuseWhatCannotBeQuoted) {
  const auto engine = testing::facade_engine("http://127.0.0.1:9/v1");
  const question::Question plain = question_of(R"({"decide":"Is this a complaint?"})");
  const question::Question as_json = question_of(R"({"decide":{"ask":"Is this a complaint?"}})");
  auto context = core::text::Evidence::text("The shop's refund policy.");
  ASSERT_TRUE(context);

  struct Case {
    const char* name;
    const question::Question& question;
    std::optional<core::text::Evidence> context;
    std::string text;
    std::optional<std::string> refusal;  // none: asked
  };
  // A blank record is refused for every question. A question written as JSON is refused only when
  // a context is also given.
  const std::vector<Case> cases = {
      {"a blank record", plain, std::nullopt, "  \n", "evidence is text, not white space"},
      {"a record", plain, std::nullopt, "Where is my parcel?", std::nullopt},
      {"a record beside a context", plain, *context, "Where is my parcel?", std::nullopt},
      {"a JSON question", as_json, std::nullopt, "Where is my parcel?", std::nullopt},
      {"a JSON question beside a context", as_json, *context, "Where is my parcel?",
       "a question written as JSON cannot quote a record beside a context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decisions asker(engine, c.question, c.context);
    auto asks = asker.asks(Text{c.text, 7});
    // The record's number passes through whether or not its asks are refused.
    EXPECT_EQ(asker.number(Text{c.text, 7}), 7U);
    if (!c.refusal) {
      ASSERT_TRUE(asks);
      EXPECT_EQ(asks->size(), 1U);
      continue;
    }
    ASSERT_FALSE(asks);
    // Refusals arrive as the public `error::Error` alternative of the failure variant.
    const auto* refused = std::get_if<error::Error>(&asks.error().v);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->kind(), error::Kind::Usage);
    EXPECT_EQ(refused->message(), *c.refusal);
  }

  // Each record is quoted into its question, so two records make two different questions.
  const Decisions asker(engine, plain, std::nullopt);
  auto first = asker.asks(Text{"Where is my parcel?", 0});
  auto second = asker.asks(Text{"Cancel my order.", 1});
  ASSERT_TRUE(first && second);
  // Different records make different keys because each record is quoted into its ask.
  EXPECT_NE(first->front().key, second->front().key);
  EXPECT_NE(first->front().json->find("Where is my parcel?"), std::string::npos);

  // Quoted records go in one request under the sentence or the context, and beside a context they
  // share its one state; a JSON question asked without a context keeps each record as its own
  // state. Every key is that of its state.
  struct Shared {
    const char* name;
    const question::Question& question;
    std::optional<core::text::Evidence> context;
    std::vector<std::string> states;  // of the two records, as sent
  };
  // Without a context, a plain question's state text is the same fixed sentence for both records,
  // so they can share one request. With a context, the state is the context itself. A JSON
  // question puts each record in its own state.
  const std::vector<Shared> shared = {
      {"quoted",
       plain,
       std::nullopt,
       {R"("Each question quotes the text it asks about.")", R"("Each question quotes the text it asks about.")"}},
      {"quoted beside a context",
       plain,
       *context,
       {R"("The shop's refund policy.")", R"("The shop's refund policy.")"}},
      {"a JSON question", as_json, std::nullopt, {R"("Where is my parcel?")", R"("Cancel my order.")"}},
  };
  for (const Shared& c : shared) {
    SCOPED_TRACE(c.name);
    const Decisions asker(engine, c.question, c.context);
    auto one = asker.asks(Text{"Where is my parcel?", 0});
    auto two = asker.asks(Text{"Cancel my order.", 1});
    ASSERT_TRUE(one && two);
    const core::pack::Ask& a = one->front();
    const core::pack::Ask& b = two->front();
    EXPECT_EQ(a.state->text(), c.states[0]);
    EXPECT_EQ(b.state->text(), c.states[1]);
    // Requests are shared exactly when the state texts match.
    EXPECT_EQ(a.state->same_request(*b.state), c.states[0] == c.states[1]);
    // Only a context makes both asks hold the very same state object; otherwise each ask has its
    // own.
    EXPECT_EQ(a.state == b.state, c.context.has_value());
    const std::string model = *core::pack::model_json(asker.model());
    // The key is derived from the address, the model's JSON, the state text and the ask's JSON, so
    // equal inputs give equal keys.
    EXPECT_EQ(a.key, core::pack::QuestionKey::of(asker.url(), model, a.state->text(), *a.json));
    EXPECT_EQ(b.key, core::pack::QuestionKey::of(asker.url(), model, b.state->text(), *b.json));
  }
}

TEST(Asking, TheRequestStateCountsTheQuotedRecordsEvidence) {
  const auto engine = testing::facade_engine("http://127.0.0.1:9/v1");
  const question::Question plain = question_of(R"({"decide":"Is this a complaint?"})");
  auto context = core::text::Evidence::text("The shop's refund policy.");
  ASSERT_TRUE(context);

  struct Case {
    std::optional<core::text::Evidence> context;
    std::string text;
    std::uint64_t evidence_bytes;
  };
  // Without a context, the evidence counts the record's bytes, not the sentence's. `Où est mon
  // colis ?` is 18 characters but 19 bytes, because ù takes two bytes in UTF-8. With a context, it
  // counts the context's 25 bytes, whatever the record.
  const std::vector<Case> cases = {
      // The sentence that stands in a request's evidence counts as the record it stands for.
      {std::nullopt, "abcde", 5},
      {std::nullopt, "Où est mon colis ?", 19},
      // A context is sent as the evidence, and counts as itself.
      {*context, "abcde", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Decisions asker(engine, plain, c.context);
    auto asks = asker.asks(Text{c.text, 0});
    ASSERT_TRUE(asks);
    ASSERT_EQ(asks->size(), 1U);
    EXPECT_EQ(asks->front().state->evidence_bytes(), c.evidence_bytes);
  }
}

}  // namespace
}  // namespace corvantis::api::asking
