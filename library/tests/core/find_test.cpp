/*
 * Exercises Find, which turns evidence items and a question into a plan with one Choose question
 * and maps a Choice answer back to an item. A Find is built from a question text, the items, a
 * model name and a flag that adds a none option. The other tests cover the ranking order, token
 * estimates near overflow, request accounting, and the rule that a plan needs at least one
 * question.
 */
#include "core/find.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/order.hpp"
#include "core/plan_summary.hpp"

namespace corvantis::core::find {
namespace {

using json::Json;
using text::Evidence;
using text::QuestionText;

// sha256sum of {"verb":"find","text":"Which one?","none":true} written by hand with printf.
constexpr std::string_view kFindDigest = "bf703dac6d72bd75499d8b159f9bf9f7cbf71a3d2b0d83d9d2c26868b0ba44e9";

// Builds n text items named "item 0" onward; the dereference assumes each text is accepted.
std::vector<Evidence> texts(std::size_t n) {
  std::vector<Evidence> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(*Evidence::text("item " + std::to_string(i)));
  return out;
}

// Records a failure in the running test when the Find cannot be built.
Find make(std::size_t n, bool none) {
  auto f = Find::make(*QuestionText::make(Json("Which one?")), texts(n), "ozm-1.13.0", none);
  EXPECT_TRUE(f);
  return *f;
}

TEST(Find, ItemCounts) {
  struct Case {
    std::size_t items;
    bool none;
    bool ok;
  };
  // Between 2 and 255 items are accepted without the none option, and between 2 and 254 with it,
  // so the items plus none never exceed 255. A single item is refused either way.
  const Case cases[] = {{1, false, false}, {2, false, true}, {255, false, true}, {256, false, false},
                        {1, true, false},  {2, true, true},  {254, true, true},  {255, true, false}};
  for (const Case& c : cases) {
    auto f = Find::make(*QuestionText::make(Json("Which?")), texts(c.items), "m", c.none);
    EXPECT_EQ(f.has_value(), c.ok) << c.items << " " << c.none;
    if (!c.ok) {
      EXPECT_EQ(f.error(), FindError::Count);
    }
  }
}

TEST(Find, PlanOfUnitsAndOptions) {
  std::vector<Evidence> items;
  items.push_back(*Evidence::text("Invoice \"42\""));
  items.push_back(Evidence::document(Json(Json::Object{{"a", Json(1)}, {"b", Json(Json::Array{Json(true)})}})));
  auto f = Find::make(*QuestionText::make(Json("Which one?")), items, "ozm-1.13.0", true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->items, 2u);
  EXPECT_TRUE(f->none);
  EXPECT_EQ(f->plan.model, "ozm-1.13.0");
  EXPECT_FALSE(f->plan.plain_descriptions);
  ASSERT_TRUE(f->plan.evidence.if_text());
  // Items get ids from "1" in their given order, and a document item is written as its compact
  // JSON text inside the evidence string.
  EXPECT_EQ(*f->plan.evidence.if_text(),
            R"([{"id":"1","evidence":"Invoice \"42\""},{"id":"2","evidence":"{\"a\":1,\"b\":[true]}"}])");
  ASSERT_EQ(f->plan.questions.size(), 1u);
  const auto& choose = std::get<question::Question::Choose>(f->plan.questions[0].v);
  EXPECT_EQ(*choose.text.if_string(), "Which one?");
  std::vector<std::string> names;
  for (const auto& option : choose.options) {
    names.push_back(option.name);
    EXPECT_FALSE(option.description);
  }
  // The option names are the item ids followed by "none", and none of them has a description.
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "none"}));
  // Three items plus none give four labels.
  EXPECT_EQ(make(3, true).plan.questions[0].labels()->size(), 4u);
}

TEST(Find, QuestionSha256) {
  // The none flag changes the hashed text, so the same two items without it give a different
  // digest.
  EXPECT_EQ(make(2, true).question_sha256(), kFindDigest);
  EXPECT_NE(make(2, false).question_sha256(), kFindDigest);
}

// Wraps the entries in a Distribution built with a tolerance of 1.0 and in a Choice with an empty
// first field. The cases below need this to succeed even for NaN probabilities.
answer::Answer choice(std::vector<answer::Entry> entries, std::optional<double> confidence = std::nullopt) {
  auto d = answer::Distribution::with_tolerance(std::move(entries), 1.0);
  EXPECT_TRUE(d);
  return answer::Answer{answer::Shape::Choice{"", *d, confidence}};
}

TEST(Find, Select) {
  const double nan = std::nan("");
  struct Case {
    bool none;
    std::vector<answer::Entry> entries;
    bool valid;
    bool found;
    std::size_t index;
    std::string option;
  };
  // The highest probability wins, and ties go to the earlier entry. An item that ties with none is
  // still named as the option, but found stays false. The number of entries must equal the items
  // plus none, or select() refuses the answer.
  const Case cases[] = {
      {true, {{"1", 0.4}, {"2", 0.4}, {"none", 0.2}}, true, true, 0, "1"},  // ties go to the lower item
      {true, {{"1", 0.3}, {"2", 0.3}, {"none", 0.4}}, true, false, 0, "none"},
      {true, {{"1", 0.4}, {"2", 0.2}, {"none", 0.4}}, true, false, 0, "1"},  // a tie with none
      {false, {{"1", 0.2}, {"2", 0.8}}, true, true, 1, "2"},
      {false, {{"1", nan}, {"2", 0.1}}, true, true, 1, "2"},  // NaN never wins
      {false, {{"1", 0.1}, {"2", nan}}, true, true, 0, "1"},
      {true, {{"1", nan}, {"2", nan}, {"none", nan}}, false, false, 0, ""},  // all NaN
      {true, {{"1", 0.5}, {"2", 0.5}}, false, false, 0, ""},                 // one entry short
      {false, {{"1", 0.5}, {"2", 0.25}, {"3", 0.25}}, false, false, 0, ""},  // one entry over
  };
  for (const Case& c : cases) {
    // Every answer carries a confidence of 0.6, which select() must pass through unchanged.
    auto selection = make(2, c.none).select(choice(c.entries, 0.6));
    ASSERT_EQ(selection.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(selection->found, c.found);
    if (c.found) {
      EXPECT_EQ(selection->index, c.index);
    }
    EXPECT_EQ(selection->option, c.option);
    EXPECT_EQ(selection->probabilities.size(), c.entries.size());
    EXPECT_EQ(selection->confidence, 0.6);
  }
  // A yes/no answer has no options, so select() refuses it.
  EXPECT_EQ(make(2, false).select(answer::Answer{answer::Shape::YesNo{0.9}}), std::nullopt);
}

TEST(Ranking, TotalOrderStableAndTop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> scores;
    std::optional<std::size_t> top;
    std::vector<std::size_t> order;
  };
  // Scores are ranked from high to low, with equal scores kept in index order. Signs count: -0.0
  // ranks below 0.0, a positive NaN above infinity and a negative NaN below negative infinity, so
  // {1.0, nan, inf, -nan, -inf} gives {1, 2, 0, 4, 3}. A top limit truncates the list, and a limit
  // past the end returns every index.
  const Case cases[] = {
      {{0.2, 0.9, 0.2, 0.5}, std::nullopt, {1, 3, 0, 2}},
      {{0.0, -0.0, 0.0}, std::nullopt, {0, 2, 1}},  // -0.0 below 0.0
      {{1.0, nan, inf, -nan, -inf}, std::nullopt, {1, 2, 0, 4, 3}},
      {{0.5, 0.5, 0.5}, std::nullopt, {0, 1, 2}},
      {{0.2, 0.9, 0.2, 0.5}, 2, {1, 3}},
      {{0.2, 0.9}, 0, {}},
      {{0.2, 0.9}, 5, {1, 0}},
      {{}, std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(order::ranking(c.scores, c.top), c.order);
}

TEST(PlanSummary, CountsAndBounds) {
  using plan_summary::Counts;
  using plan_summary::PlanSummary;
  struct Case {
    std::uint64_t bytes;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
  };
  const std::uint64_t max = UINT64_MAX;
  // One byte more and edge * 908 + 999, the sum behind the rounded-up high estimate, would exceed
  // UINT64_MAX.
  const std::uint64_t edge = (max - 999) / 908;  // the largest byte count whose estimate fits
  // The low estimate is 516 tokens per 1000 bytes rounded down, and the high one is 908 per 1000
  // rounded up. For example, 1001 bytes give floor(516.516) = 516 and ceil(908.908) = 909. The
  // edge case splits its low product into thousands and a remainder, so the expected value itself
  // does not overflow.
  const Case cases[] = {
      {0, std::pair{0, 0}},
      {1, std::pair{0, 1}},
      {1000, std::pair{516, 908}},
      {1001, std::pair{516, 909}},
      {edge, std::pair{edge / 1000 * 516 + (edge % 1000) * 516 / 1000, (edge * 908 + 999) / 1000}},
      {edge + 1, std::nullopt},
      {max, std::nullopt},
  };
  for (const Case& c : cases) {
    PlanSummary s;
    s.records = 3;
    s.total_bytes = c.bytes;
    auto counts = s.counts();
    ASSERT_EQ(counts.has_value(), c.tokens.has_value()) << c.bytes;
    if (!counts) continue;
    EXPECT_EQ(counts->low_tokens, c.tokens->first) << c.bytes;
    EXPECT_EQ(counts->high_tokens, c.tokens->second) << c.bytes;
    EXPECT_EQ(counts->records, 3u);
    EXPECT_FALSE(counts->upper_bound);
  }
}

TEST(PlanSummary, RequestsKeepTheFirstBodyAndRefuseOverflow) {
  plan_summary::PlanSummary s;
  // request() returns false when it counts the body. The first body becomes the sample and later
  // ones only add their bytes: 5 + 7 = 12.
  EXPECT_FALSE(s.request("first"));
  EXPECT_FALSE(s.request("second!"));
  EXPECT_EQ(s.sample, "first");
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.total_bytes, 12u);

  s.total_bytes = UINT64_MAX - 3;
  EXPECT_TRUE(s.request("four"));  // the byte sum would overflow: nothing changes
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.total_bytes, UINT64_MAX - 3);
  // Three bytes reach UINT64_MAX exactly, which is still accepted.
  EXPECT_FALSE(s.request("abc"));
  EXPECT_EQ(s.total_bytes, UINT64_MAX);

  plan_summary::PlanSummary full;
  full.requests = UINT64_MAX;
  // When the request count is already at its maximum, the body is refused and no sample is taken.
  EXPECT_TRUE(full.request(""));
  EXPECT_EQ(full.sample, std::nullopt);
}

TEST(Plan, NeedsAQuestion) {
  // An empty question list is refused; the third argument sets plain_descriptions.
  EXPECT_EQ(plan::Plan::make(*Evidence::text("x"), "m", false, {}).has_value(), false);
  std::vector<question::Question> one;
  one.emplace_back(question::Question::Decide{*QuestionText::make(Json("q")), std::nullopt, std::nullopt});
  auto p = plan::Plan::make(*Evidence::text("x"), "m", true, std::move(one));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->plain_descriptions);
}

}  // namespace
}  // namespace corvantis::core::find
