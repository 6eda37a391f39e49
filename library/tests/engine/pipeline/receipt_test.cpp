/*
 * Checks that receipt folds one record's answers into a single row. The usage pairs are summed
 * only when every answer carries one, and request shares are summed with saturation. The row
 * counts as cached only when every answer was, and its model and question key come from the first
 * answer. Answers are built from Given values by answers_of, and outcomes_of supplies outcomes
 * that must pass through unchanged. A blank or absent first model gives the no-model defect, and
 * an overflowing token sum with every usage present gives the overflow error; RowUsage, the
 * accumulator behind the sum, is tested alone at the end.
 */
#include "engine/pipeline/receipt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/answer.hpp"

namespace corvantis::engine::pipeline::receipt {
namespace {

using core::reply::AnswerOutcome;
using core::reply::BackendFailureCause;
using core::reply::FailedValue;
using core::reply::Usage;

// The largest count, so that adding any positive amount to it overflows.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fields left out take these defaults, so {Usage{4, 1}, 1} is a fresh, uncached answer with one
// request share and the default model.
struct Given {
  std::optional<Usage> usage;
  std::uint64_t sent = 0;
  bool cached = false;
  std::string model = "ozm-1.13.0";
};

// Byte i holds seed + 7i wrapped to a byte, so each seed gives a different key; seed 1 starts with
// 1, 8, 15.
core::pack::QuestionKey key_of(std::uint8_t seed) {
  core::pack::QuestionKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

std::vector<Answered> answers_of(const std::vector<Given>& given) {
  std::vector<Answered> out;
  // Seeds rise from 1 per answer, so the first answer's key differs from the rest and the key
  // check in the table test can tell them apart.
  std::uint8_t seed = 1;
  for (const Given& g : given) {
    Answered a;
    a.usage = g.usage;
    a.answer = std::make_shared<const std::string>(R"({"type":"noul","noul":0.75})");
    a.model = std::make_shared<const std::string>(g.model);
    a.key = key_of(seed++);
    a.sent = g.sent;
    a.cached = g.cached;
    out.push_back(std::move(a));
  }
  return out;
}

// Causes alternate by position, so the equality check in the table test shows the outcomes keep
// their order.
std::vector<AnswerOutcome> outcomes_of(std::size_t n) {
  std::vector<AnswerOutcome> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.emplace_back(FailedValue{BackendFailureCause::MissingAnswer});
    } else {
      out.emplace_back(FailedValue{BackendFailureCause::WrongKind});
    }
  }
  return out;
}

TEST(Receipt, SumsUsageRequestsAndCachedOverTheRow) {
  struct Case {
    const char* name;
    std::vector<Given> given;
    std::optional<Usage> usage;
    std::uint64_t requests;
    bool cached;
  };
  // In "three shares summed", inputs 4+3+3 give 10, outputs 1+1+0 give 2 and request shares 1+0+0
  // give 1; one missing usage anywhere makes the row's usage absent, and one fresh answer makes
  // the row not cached.
  const std::vector<Case> cases = {
      {"one fresh answer", {{Usage{7, 1}, 1, false}}, Usage{7, 1}, 1, false},
      {"three shares summed", {{Usage{4, 1}, 1}, {Usage{3, 1}, 0}, {Usage{3, 0}, 0}}, Usage{10, 2}, 1, false},
      {"one answer without usage", {{Usage{10, 2}, 1}, {Usage{5, 1}, 1}, {std::nullopt, 1}}, std::nullopt, 3, false},
      {"usage starts at the first answer that has it",
       {{std::nullopt, 0, true}, {Usage{5, 1}, 2}},
       std::nullopt,
       2,
       false},
      {"two cached and one fresh",
       {{Usage{1, 1}, 0, true}, {Usage{1, 1}, 0, true}, {Usage{1, 1}, 3, false}},
       Usage{3, 3},
       3,
       false},
      {"all cached", {{Usage{1, 1}, 0, true}, {Usage{2, 2}, 0, true}}, Usage{3, 3}, 0, true},
      {"overflow with a missing usage is no error",
       {{Usage{kMax, 0}, 1}, {Usage{1, 0}, 1}, {std::nullopt, 1}},
       std::nullopt,
       3,
       false},
      {"shares of requests saturate", {{Usage{1, 0}, kMax}, {Usage{1, 0}, 5}}, Usage{2, 0}, kMax, false},
  };
  for (const Case& c : cases) {
    const std::vector<Answered> answers = answers_of(c.given);
    const auto row = receipt(answers, outcomes_of(answers.size()));
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->reply.usage, c.usage) << c.name;
    EXPECT_EQ(row->requests, c.requests) << c.name;
    EXPECT_EQ(row->cached, c.cached) << c.name;
    EXPECT_EQ(row->reply.outcomes, outcomes_of(answers.size())) << c.name;
    EXPECT_EQ(row->reply.model, "ozm-1.13.0") << c.name;
    EXPECT_EQ(row->question_key.hex(), answers.front().key.hex()) << c.name;
  }
}

TEST(Receipt, KeyIsTheFirstAnswersInLowercaseHex) {
  std::vector<Answered> answers = answers_of({{Usage{1, 1}}, {Usage{1, 1}}});
  answers[0].key.bytes.fill(0);
  answers[0].key.bytes[0] = 0xAB;
  answers[0].key.bytes[31] = 0x0F;
  const auto row = receipt(answers, outcomes_of(2));
  ASSERT_TRUE(row);
  // 64 hex digits for 32 bytes: "ab", the thirty zero bytes as 60 zeros, then "0f".
  EXPECT_EQ(row->question_key.hex(), "ab" + std::string(60, '0') + "0f");
}

TEST(Receipt, ModelIsTheFirstAnswersUntrimmed) {
  // Only the first answer's model counts; white space around it is kept.
  const auto spaced =
      receipt(answers_of({{Usage{1, 1}, 1, false, " ozm-1.13.0 "}, {Usage{1, 1}, 1, false, ""}}), outcomes_of(2));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->reply.model, " ozm-1.13.0 ");

  const error::Error no_model(error::Defect{messages::kNoModel});
  // Blank covers tabs, newlines and the ideographic space U+3000; the second answer keeps the
  // default model, which shows only the first one is read.
  for (const char* blank : {"", " ", "\t\n", "\u3000"}) {
    EXPECT_EQ(receipt(answers_of({{Usage{1, 1}, 1, false, blank}, {Usage{1, 1}}}), outcomes_of(2)).error(), no_model)
        << '"' << blank << '"';
  }
  // With no answers there is no first model, so an empty input fails the same way.
  EXPECT_EQ(receipt({}, {}).error(), no_model);
}

TEST(Receipt, OverflowWithEveryUsagePresentFails) {
  const error::Error overflow(error::TokenCountOverflow{});
  // Overflow in the input sum or in the output sum alone is enough to fail.
  for (const auto& given : std::vector<std::vector<Given>>{
           {{Usage{kMax, 0}}, {Usage{1, 0}}},
           {{Usage{0, kMax}}, {Usage{0, 1}}},
           // The overflowing addition is skipped; a later one that fits does not hide it.
           {{Usage{kMax, 0}}, {Usage{1, 0}}, {Usage{0, 1}}},
       }) {
    EXPECT_EQ(receipt(answers_of(given), outcomes_of(given.size())).error(), overflow);
  }
  EXPECT_EQ(error::message(overflow), "the backend reported token counts whose total is too large");
}

TEST(RowUsage, AddsRowsAndFlagsMissingAndOverflow) {
  struct Case {
    const char* name;
    std::vector<std::optional<Usage>> rows;
    RowUsage expected;
  };
  // An overflowing row leaves the pair as it was and sets only the overflow flag; later rows keep
  // adding, so {1,2}, {kMax,0}, {1,1} ends at {2,3}.
  const std::vector<Case> cases = {
      {"nothing added", {}, RowUsage{}},
      {"first row sets the pair", {Usage{1, 2}}, RowUsage{Usage{1, 2}, false, false}},
      {"two rows summed", {Usage{1, 2}, Usage{3, 4}}, RowUsage{Usage{4, 6}, false, false}},
      {"a row without usage", {Usage{1, 2}, std::nullopt}, RowUsage{Usage{1, 2}, true, false}},
      {"missing first, then usage", {std::nullopt, Usage{1, 2}}, RowUsage{Usage{1, 2}, true, false}},
      {"overflow keeps the pair", {Usage{1, 2}, Usage{kMax, 0}}, RowUsage{Usage{1, 2}, false, true}},
      {"output overflow keeps the pair", {Usage{1, 2}, Usage{0, kMax}}, RowUsage{Usage{1, 2}, false, true}},
      {"later rows still add after an overflow",
       {Usage{1, 2}, Usage{kMax, 0}, Usage{1, 1}},
       RowUsage{Usage{2, 3}, false, true}},
  };
  for (const Case& c : cases) {
    // A fresh RowUsage has no pair and no flags, which is what the empty case compares against.
    RowUsage usage;
    for (const auto& row : c.rows) usage.add(row);
    EXPECT_EQ(usage, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvantis::engine::pipeline::receipt
