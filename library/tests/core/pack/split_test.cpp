/*
 * Tests the splitting of one reply body into per-question answers for a request of three
 * questions. split keeps each answer as the exact text written, beside its decoding against its
 * question. A bad single answer is refused with a per-question error; an unusable reply is refused
 * whole, together with whatever usage could still be read. Raw::read is the lower layer: it picks
 * answers out of the top-level answers member by question number and reports the position where an
 * unusable body fails.
 */
#include "core/pack/split.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "../adapters/ostrivel/questions.hpp"
#include "core/pack/ask.hpp"

namespace {

namespace split = corvantis::core::pack::split;
namespace reply = corvantis::core::reply;
using split::DecodeError;
using namespace wire_test;

// Answers are named q1 to q3 by 1-based position, while per-question errors carry 0-based indices.
const std::vector<Question> kQuestions = {decide("A?"), choose("C?", {plain("red"), plain("blue")}), decide("B?")};

// Pointers into kQuestions, in order, which outlives every call.
std::vector<const Question*> pointers(const std::vector<Question>& questions) {
  std::vector<const Question*> out;
  for (const auto& q : questions) out.push_back(&q);
  return out;
}

std::expected<split::Split, split::Refused> run(std::string_view body) {
  const auto list = pointers(kQuestions);
  return split::split(list, body);
}

// Answer texts with spacing, trailing zeros and exponent form that a re-serialisation would
// change, so tests can see that the texts are kept as written.
constexpr std::string_view kA = R"({"type":"noul","noul":0.750})";
constexpr std::string_view kC = R"({ "type" : "choice", "probabilities" : {"red":0.25,"blue":0.75} })";
constexpr std::string_view kB = R"({"noul":1e-1,"type":"noul"})";

// A full reply with the answers object in the middle; `around` adds members before it, and usage
// is always 40 input and 3 output tokens.
std::string answers_body(std::string_view answers, std::string_view around = "") {
  return std::string(R"({"model":"ozm-1.13.0",)") + std::string(around) + R"("answers":{)" + std::string(answers) +
         R"(},"usage":{"input_tokens":40,"output_tokens":3}})";
}

split::Answer text(std::string_view t) { return std::string(t); }
split::Answer refusal(DecodeError e) { return std::unexpected(std::move(e)); }

TEST(Split, KeepsEachAnswerAsWrittenAndRefusesPerQuestion) {
  const std::string all =
      std::string(R"("q1":)") + std::string(kA) + R"(,"q2":)" + std::string(kC) + R"(,"q3":)" + std::string(kB);
  struct Case {
    const char* name;
    std::string body;
    std::vector<split::Answer> answers;
  };
  const std::vector<Case> cases = {
      {"every answer, texts unchanged", answers_body(all), {text(kA), text(kC), text(kB)}},
      {"members in another order, names escaped",
       answers_body(std::string(R"("q3":)") + std::string(kB) + R"(,"\u00712":)" + std::string(kC) + R"(,"q1":)" +
                    std::string(kA)),
       {text(kA), text(kC), text(kB)}},
      {"third answer missing",
       answers_body(std::string(R"("q1":)") + std::string(kA) + R"(,"q2":)" + std::string(kC)),
       {text(kA), text(kC), refusal(DecodeError::NoAnswer{2})}},
      {"second answer of the wrong type",
       answers_body(std::string(R"("q1":)") + std::string(kA) + R"(,"q2":{"type":"noul","noul":0.5},"q3":)" +
                    std::string(kB)),
       {text(kA), refusal(DecodeError::WrongShape{1}), text(kB)}},
      {"an answers object inside another member is not the reply's",
       answers_body(all, R"("meta":{"answers":{"q1":{"type":"noul","noul":0.1}}},)"),
       {text(kA), text(kC), text(kB)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().error.message();
    EXPECT_EQ(got->model, "ozm-1.13.0");
    EXPECT_EQ(got->usage, (reply::Usage{40, 3}));
    EXPECT_EQ(got->answers, c.answers);
    // Beside each kept text, what it decodes to on its own against its question, as a row reads it.
    ASSERT_EQ(got->decoded.size(), kQuestions.size());
    for (std::size_t i = 0; i < kQuestions.size(); ++i) {
      if (!got->answers[i]) {
        EXPECT_FALSE(got->decoded[i].has_value()) << i;
        continue;
      }
      const auto raw = corvantis::core::pack::RawAnswer::text(*got->answers[i]);
      // Decodes the kept text alone with pack::read, so decoded[i] must equal reading that answer
      // by itself.
      auto alone = corvantis::core::pack::read(std::span(&kQuestions[i], 1), std::span(&raw, 1), got->model);
      ASSERT_TRUE(alone.has_value()) << i;
      ASSERT_TRUE(got->decoded[i].has_value()) << i;
      EXPECT_EQ(reply::AnswerOutcome(*got->decoded[i]), alone->front()) << i;
    }
  }
}

TEST(Split, RefusesTheWholeReplyWithTheUsageItCouldRead) {
  struct Case {
    const char* name;
    std::string body;
    split::Refused refused;
  };
  // Bodies that are not a reply report the line and column of the failure and no usage; once the
  // reply is readable, usage is kept even when the whole reply is refused.
  const std::vector<Case> cases = {
      {"not JSON", "upstream timed out", {std::nullopt, DecodeError::NotResponse{1, 1}}},
      {"JSON but not a reply", "[1,2]", {std::nullopt, DecodeError::NotResponse{1, 1}}},
      {"truncated on the second line",
       "{\"model\":\"m\",\n\"answers\":{\"q1\":",
       {std::nullopt, DecodeError::NotResponse{2, 16}}},
      {"an answer name no question has",
       answers_body(std::string(R"("q1":)") + std::string(kA) + R"(,"q4":)" + std::string(kA)),
       {reply::Usage{40, 3}, DecodeError::UnexpectedAnswerName{}}},
      {"no answer at all", answers_body(""), {reply::Usage{40, 3}, DecodeError::NoAnswer{0}}},
      {"blank model",
       R"({"model":" ","answers":{"q1":{"type":"noul","noul":0.5}},"usage":{"input_tokens":1,"output_tokens":2}})",
       {reply::Usage{1, 2}, DecodeError::NoModel{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.refused) << got.error().error.message();
  }
}

TEST(Split, RawReadingKeepsOnlyTheNamedAnswersOfTheRequest) {
  // Asked for two questions, read keeps q1 and q2 in question order as raw text, spaces included,
  // and skips names outside that range.
  auto raw = split::Raw::read(R"({"answers":{"q2":[1, 2],"q9":{},"x":1,"q1":"a"},"model":"m"})", 2);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->answers, (std::vector<std::optional<std::string_view>>{R"("a")", "[1, 2]"}));

  struct Case {
    const char* body;
    std::size_t column;
  } refused[] = {
      {R"({"answers":[]})", 12},
      // The member is required: a body without it is refused where the object closed.
      {R"({"model":"m"})", 13},
      {R"({})", 2},
      {R"({"model":"m","meta":{"answers":{}}})", 35},
  };
  // Each column is where the answers member is wrong, or where the top-level object closed without
  // one; a nested answers object does not count.
  for (const auto& c : refused) {
    auto bad = split::Raw::read(c.body, 1);
    ASSERT_FALSE(bad.has_value()) << c.body;
    EXPECT_EQ(bad.error(), (corvantis::core::json::Position{1, c.column})) << c.body;
    // The same position as the first reading of the body gives.
    EXPECT_EQ(corvantis::core::adapters::ostrivel::response::read(c.body).error(), bad.error()) << c.body;
  }
}

}  // namespace
