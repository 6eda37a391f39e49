/*
 * Checks that Facts::of turns an engine CallSnapshot and an optional price into call facts. Token
 * sums are reported whenever present, and cost only when the sums are complete and a price is
 * given. Cost is a six-decimal dollar string rounded half up, left out when the 128-bit total
 * cannot hold the rounding. Further tests cover the carried-over counts, the JSON form, and how
 * Call::try_map keeps the facts on both success and failure.
 */
#include "api/results/call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/error.hpp"

namespace call = corvantis::api::results::call;
using corvantis::engine::call_facts::CallSnapshot;
using corvantis::engine::call_facts::Tokens;
using namespace std::chrono_literals;

namespace {

// The largest 64-bit value, used to push token sums and prices to the edge of a 128-bit total.
constexpr std::uint64_t kMax = UINT64_MAX;

// Builds a snapshot with only the token sums, their completeness flag and the count of requests
// sent; other fields keep their defaults.
CallSnapshot snapshot(std::optional<Tokens> tokens, bool complete, std::uint64_t sent = 1) {
  CallSnapshot s;
  s.tokens = tokens;
  s.tokens_complete = complete;
  s.sent = sent;
  return s;
}

// A cost of nullopt means no cost is reported; the token expectations show which sums come
// through.
struct CostCase {
  const char* name;
  CallSnapshot snapshot;
  std::optional<call::Price> price;
  std::optional<std::string> cost;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

}  // namespace

TEST(Facts, TokensAndCost) {
  // Prices are millionths of a dollar per million tokens, so cost is (input × input price + output
  // × output price) / 10^12 dollars. For example, 1000 × 3,000,000 + 500 × 15,000,000 = 10.5 ×
  // 10^9, which gives 0.010500. A complete snapshot with no sums, as when no request was sent,
  // costs zero.
  const CostCase cases[] = {
      {"answered wholly from the cache", snapshot(std::nullopt, true, 0), call::Price{2'500'000, 10'000'000},
       "0.000000", std::nullopt, std::nullopt},
      {"no price: tokens still given", snapshot(Tokens{10, 20}, true), std::nullopt, std::nullopt, 10, 20},
      {"a live reply without usage", snapshot(std::nullopt, false), call::Price{1, 1}, std::nullopt, std::nullopt,
       std::nullopt},
      {"one request sent and no live reply", snapshot(std::nullopt, false), call::Price{1, 1}, std::nullopt,
       std::nullopt, std::nullopt},
      {"incomplete tokens though sums are present", snapshot(Tokens{5, 5}, false), call::Price{1, 1}, std::nullopt, 5,
       5},
      {"a million input tokens at 2.5 dollars", snapshot(Tokens{1'000'000, 0}, true),
       call::Price{2'500'000, 99'000'000}, "2.500000", 1'000'000, 0},
      {"input and output each at their own price", snapshot(Tokens{1000, 500}, true),
       call::Price{3'000'000, 15'000'000}, "0.010500", 1000, 500},
      {"half a millionth rounds up", snapshot(Tokens{1, 0}, true), call::Price{500'000, 0}, "0.000001", 1, 0},
      {"just below half a millionth rounds down", snapshot(Tokens{1, 0}, true), call::Price{499'999, 0}, "0.000000", 1,
       0},
      {"rounding carries into the dollars", snapshot(Tokens{0, 1}, true), call::Price{0, 1'999'999'500'000}, "2.000000",
       0, 1},
      {"largest sums at the largest configured prices", snapshot(Tokens{kMax, kMax}, true),
       call::Price{1'000'000'000'000, 1'000'000'000'000}, "36893488147419103230.000000", kMax, kMax},
      {"the largest total that still rounds", snapshot(Tokens{kMax, 2}, true), call::Price{kMax, kMax - 250'000},
       "340282366920938463463374607.431768", kMax, 2},
      {"a total too near the 128-bit end to round", snapshot(Tokens{kMax, 2}, true), call::Price{kMax, kMax - 249'999},
       std::nullopt, kMax, 2},
      {"a total past 128 bits", snapshot(Tokens{kMax, kMax}, true), call::Price{kMax, kMax}, std::nullopt, kMax, kMax},
  };
  // Rounding adds 500,000 before dividing by 10^6. The totals near the end are 2^128 − 1 −
  // 500,000, which still fits after the addition, and 2^128 − 1 − 499,998, which overflows, so
  // only the first gets a cost.
  for (const CostCase& c : cases) {
    const call::Facts facts = call::Facts::of(c.snapshot, c.price);
    EXPECT_EQ(facts.estimated_cost_usd, c.cost) << c.name;
    EXPECT_EQ(facts.input_tokens, c.input_tokens) << c.name;
    EXPECT_EQ(facts.output_tokens, c.output_tokens) << c.name;
  }
}

// An elapsed time of 2 s plus 250,000,000 ns becomes 2.25 seconds. answered_by, finished_records,
// sent and cache_answers carry over as model, records, requests_sent and cache_answers.
TEST(Facts, CountsModelAndSecondsAreCarriedOver) {
  CallSnapshot s;
  s.answered_by = "ozm-1.13.0";
  s.elapsed = 2s + 250'000'000ns;
  s.finished_records = 7;
  s.sent = 3;
  s.cache_answers = 4;
  const call::Facts facts = call::Facts::of(s, std::nullopt);
  EXPECT_EQ(facts.model, "ozm-1.13.0");
  EXPECT_EQ(facts.seconds, 2.25);
  EXPECT_EQ(facts.records, 7u);
  EXPECT_EQ(facts.requests_sent, 3u);
  EXPECT_EQ(facts.cache_answers, 4u);
}

TEST(Facts, JsonFormKeepsMemberOrderAndLeavesAbsentMembersOut) {
  CallSnapshot full;
  full.tokens = Tokens{1000, 500};
  full.answered_by = "ozm-1.13.0";
  full.elapsed = 2s + 250'000'000ns;
  full.finished_records = 2;
  full.sent = 1;
  full.cache_answers = 3;
  // Members are written in name order. The cost, token and model members are left out when absent,
  // while the counts and seconds are written even at zero, with seconds as 0.0.
  EXPECT_EQ(call::Facts::of(full, call::Price{3'000'000, 15'000'000}).to_json().to_text(),
            R"({"cache_answers":3,"estimated_cost_usd":"0.010500","input_tokens":1000,)"
            R"("model":"ozm-1.13.0","output_tokens":500,"records":2,"requests_sent":1,"seconds":2.25})");
  EXPECT_EQ(call::Facts::of(CallSnapshot{}, std::nullopt).to_json().to_text(),
            R"({"cache_answers":0,"records":0,"requests_sent":0,"seconds":0.0})");
}

// try_map moves the value into the step and copies the call's facts onto the new call.
TEST(Call, TryMapKeepsTheFactsOnBothRoads) {
  using corvantis::api::error::Error;
  call::Facts facts;
  facts.records = 1;
  facts.requests_sent = 2;
  facts.model = "ozm-1.13.0";
  facts.seconds = 0.25;

  // The value is moved into the step, so a value that cannot be copied maps too.
  auto mapped = call::Call<std::unique_ptr<int>>{std::make_unique<int>(20), facts}.try_map(
      [](std::unique_ptr<int> v) -> std::expected<std::string, Error> { return std::to_string(*v + 1); });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->value, "21");
  EXPECT_EQ(mapped->facts, facts);

  // A failed step's error takes the call's facts in place of the ones it held.
  call::Facts stale;
  stale.records = 9;
  auto failed = call::Call<std::string>{"x", facts}.try_map([&](std::string v) -> std::expected<int, Error> {
    return std::unexpected(Error::usage("cannot read " + v).with_facts(stale));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot read x");
  ASSERT_NE(failed.error().facts(), nullptr);
  // The stale facts with 9 records are replaced by the call's own facts.
  EXPECT_EQ(*failed.error().facts(), facts);
}
