/*
 * Tests Tally, an accumulator of per-call Facts that copies share. Each call takes a TallyStart
 * from start() and adds its Facts through finish, and facts() reads the current sums. The cases
 * check summed counts, tokens and dollar costs in millionths, and an unreadable cost or missing
 * token count that stays unknown. They also check the model, named only while every counted call
 * agrees. Further cases check elapsed seconds from the first start to the last finish, overflow
 * refused without any change, and exact sums from eight threads.
 */
#include "api/results/tally.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::api::results::tally {
namespace {

using namespace std::chrono_literals;

// One finished call: one record, one request, both token counts, a cost and a model.
Facts call(std::optional<std::string> cost = "0.000001", std::optional<std::string> model = "ozm-1.13.0") {
  // The defaults of 10 input and 2 output tokens make the sums below easy to predict; for example,
  // two calls give 20 and 4.
  Facts facts;
  facts.records = 1;
  facts.requests_sent = 1;
  facts.input_tokens = 10;
  facts.output_tokens = 2;
  facts.estimated_cost_usd = std::move(cost);
  facts.model = std::move(model);
  return facts;
}

// The start is finished at once, so each such call lasts almost no time; a refused finish fails
// the test.
void finish(const Tally& tally, const Facts& facts) { ASSERT_TRUE(tally.start().finish(facts)); }

// The time between two instants in seconds; `slack` allows for the rounding of the two ways of
// writing it as a double.
double seconds_between(Clock::time_point from, Clock::time_point to, double slack = 0.0) {
  // `slack` is added, not subtracted; callers pass a negative slack for lower bounds.
  return std::chrono::duration<double>(to - from).count() + slack;
}

// One nanosecond, allowing for the rounding when converting durations to double seconds.
constexpr double kRounding = 1e-9;
// Any addition to this value overflows, which the overflow test uses for each counter.
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// With nothing started, seconds are 0.0 and every optional total is absent rather than zero.
TEST(Tally, AnEmptyTallyCountsNothing) {
  const Tally tally;
  const Facts facts = tally.facts();
  EXPECT_EQ(facts, Facts{});
  EXPECT_EQ(facts.records, 0U);
  EXPECT_EQ(facts.estimated_cost_usd, std::nullopt);
  EXPECT_EQ(facts.input_tokens, std::nullopt);
  EXPECT_EQ(facts.model, std::nullopt);
  EXPECT_EQ(facts.seconds, 0.0);
}

TEST(Tally, SumsCountsTokensAndCosts) {
  const Tally tally;
  const Tally copy = tally;  // copies share the totals
  // Costs are summed exactly: 0.000100 + 1.500000 gives 1.500100; records 1 + 2 = 3, requests 1 +
  // 0 = 1.
  finish(tally, call("0.000100"));
  Facts cached = call("1.500000");
  cached.requests_sent = 0;
  cached.cache_answers = 3;
  cached.records = 2;
  finish(copy, cached);

  const Facts facts = tally.facts();
  EXPECT_EQ(facts.records, 3U);
  EXPECT_EQ(facts.requests_sent, 1U);
  EXPECT_EQ(facts.cache_answers, 3U);
  EXPECT_EQ(facts.input_tokens, 20U);
  EXPECT_EQ(facts.output_tokens, 4U);
  EXPECT_EQ(facts.estimated_cost_usd, "1.500100");
  EXPECT_EQ(facts.model, "ozm-1.13.0");

  // Whole dollars and millionths with leading zeros.
  const Tally large;
  // Read back as written, with the fraction's leading zeros kept, so the sum is held as whole
  // millionths and printed with six digits.
  finish(large, call("1234.000005"));
  EXPECT_EQ(large.facts().estimated_cost_usd, "1234.000005");
}

TEST(Tally, AnUnreadableCostMakesTheCostUnknownForGood) {
  // Each is refused: a fraction without exactly six digits, no whole part, absence, a comma, a
  // sign, a letter, the empty text, and 18446744073710.000000, just above the largest 64-bit count
  // of millionths (18446744073709.551615).
  const std::vector<std::optional<std::string>> unreadable = {
      "12.5",
      "12.5000000",
      ".500000",
      std::nullopt,
      "12",
      "1,500000",
      "+1.500000",
      "1.5000a0",
      "",
      // Past 64 bits of millionths.
      "18446744073710.000000",
  };
  for (const auto& cost : unreadable) {
    SCOPED_TRACE(cost.value_or("(absent)"));
    const Tally tally;
    finish(tally, call("0.250000"));
    // Once a cost is unreadable the total stays unknown, even after the readable cost below; the
    // record count still reaches 3.
    finish(tally, call(cost));
    EXPECT_EQ(tally.facts().estimated_cost_usd, std::nullopt);
    finish(tally, call("1.000000"));
    EXPECT_EQ(tally.facts().estimated_cost_usd, std::nullopt);
    EXPECT_EQ(tally.facts().records, 3U);
  }

  // A sum past 64 bits is unknown as well.
  const Tally tally;
  // Exactly the largest 64-bit count of millionths is still readable; one more millionth makes the
  // cost sum unknown instead of failing the call.
  finish(tally, call("18446744073709.551615"));
  EXPECT_EQ(tally.facts().estimated_cost_usd, "18446744073709.551615");
  finish(tally, call("0.000001"));
  EXPECT_EQ(tally.facts().estimated_cost_usd, std::nullopt);
}

// Dropping either token count makes both totals unknown, and a later complete call does not bring
// them back.
TEST(Tally, AMissingTokenCountDropsTokenCountsForGood) {
  for (const bool input_missing : {false, true}) {
    SCOPED_TRACE(input_missing ? "input" : "output");
    const Tally tally;
    finish(tally, call());
    Facts partial = call();
    (input_missing ? partial.input_tokens : partial.output_tokens).reset();
    finish(tally, partial);
    finish(tally, call());
    const Facts facts = tally.facts();
    EXPECT_EQ(facts.input_tokens, std::nullopt);
    EXPECT_EQ(facts.output_tokens, std::nullopt);
    EXPECT_EQ(facts.records, 3U);
  }
}

TEST(Tally, NamesOneModelOrNone) {
  struct Case {
    const char* name;
    std::vector<Facts> calls;
    std::optional<std::string> model;
  };
  // No request sent and no cache answer, so its model is ignored.
  Facts nothing_sent = call("0.000000", "other");
  nothing_sent.requests_sent = 0;
  // No request sent but one cache answer, so its model takes part in the comparison.
  Facts from_cache = call("0.000000", "ozm-1.13.0");
  from_cache.requests_sent = 0;
  from_cache.cache_answers = 1;
  // The model stays named only while every counted call names the same one; a second model, or a
  // counted call with none, makes it unknown for good.
  const std::vector<Case> cases = {
      {"one model", {call(), call()}, "ozm-1.13.0"},
      {"two models", {call(), call("0.000001", "ozm-2")}, std::nullopt},
      {"two models, then the first again", {call(), call("0.000001", "ozm-2"), call()}, std::nullopt},
      {"a call that sent nothing leaves the model", {call(), nothing_sent}, "ozm-1.13.0"},
      {"a call that sent nothing names no model", {nothing_sent}, std::nullopt},
      {"a cache answer counts", {from_cache, call()}, "ozm-1.13.0"},
      {"a call without a model", {call(), call("0.000001", std::nullopt)}, std::nullopt},
      {"a first call without a model", {call("0.000001", std::nullopt), call()}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tally tally;
    for (const Facts& facts : c.calls) finish(tally, facts);
    EXPECT_EQ(tally.facts().model, c.model);
  }
}

TEST(Tally, SecondsRunFromTheFirstStartToTheLastEnd) {
  // A starts, then B; both finish in either order. The tally spans A's start to the last end,
  // not the sum of the two calls' lengths.
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A finishes first" : "B finishes first");
    const Tally tally;
    const TallyStart a = tally.start();
    // B starts at least 30 ms after A, and both end at least 30 ms after that, so A's start lies
    // at least 60 ms before either finish.
    std::this_thread::sleep_for(30ms);
    const TallyStart b = tally.start();
    std::this_thread::sleep_for(30ms);
    const Clock::time_point before_end = Clock::now();
    ASSERT_TRUE((a_first ? a : b).finish(call()));
    ASSERT_TRUE((a_first ? b : a).finish(call()));
    const Clock::time_point after_end = Clock::now();

    const double seconds = tally.facts().seconds;
    // The lower bound ends just before the first finish and the upper just after the last, so the
    // span always starts at A's start, whichever call ends first.
    EXPECT_GE(seconds, seconds_between(a.started(), before_end, -kRounding));
    EXPECT_LE(seconds, seconds_between(a.started(), after_end, kRounding));
    EXPECT_GE(seconds, 0.060);
  }
}

// Each case sets one counter to the largest 64-bit value so that adding it to the earlier call
// overflows.
TEST(Tally, AnOverflowChangesNothing) {
  struct Case {
    const char* name;
    void (*fault)(Facts&);
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"records", [](Facts& f) { f.records = kMost; }, messages::kRecordOverflow},
      {"requests", [](Facts& f) { f.requests_sent = kMost; }, messages::kRequestOverflow},
      {"cache answers", [](Facts& f) { f.cache_answers = kMost; }, messages::kCacheOverflow},
      {"input tokens", [](Facts& f) { f.input_tokens = kMost; }, messages::kTokenOverflow},
      {"output tokens", [](Facts& f) { f.output_tokens = kMost; }, messages::kTokenOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tally tally;
    Facts first = call("0.000100");
    // Gives the cache-answer counter a nonzero base so that adding kMost overflows, like records,
    // requests and tokens.
    first.cache_answers = 1;
    finish(tally, first);
    const Facts before = tally.facts();

    Facts faulty = call("5.000000", "ozm-2");
    c.fault(faulty);
    // The refused call's cost of five dollars and its other model must not be applied either, as
    // the comparison with `before` shows.
    const auto added = tally.start().finish(faulty);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), error::Kind::Defect);
    EXPECT_EQ(added.error().message(), "defect: " + std::string(c.message));
    EXPECT_EQ(tally.facts(), before);
  }
}

TEST(Tally, EightThreadsSumExactly) {
  // 8 × 1000 = 8000 calls; the cost sum is 8000 × 0.000003 = 0.024000 and the tokens 80000 and
  // 16000.
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  const Tally tally;
  // One slot per thread, so threads never write the same element; the max and min starting values
  // make the first std::min and std::max take the real time.
  std::vector<Clock::time_point> first_starts(kThreads, Clock::time_point::max());
  std::vector<Clock::time_point> last_finishes(kThreads, Clock::time_point::min());
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const TallyStart start = tally.start();
        first_starts[t] = std::min(first_starts[t], start.started());
        // Taken before finish, so the latest of these is a lower bound on the tally's end, and
        // `after` is an upper bound.
        last_finishes[t] = Clock::now();
        if (!start.finish(call("0.000003"))) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Clock::time_point after = Clock::now();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);
  const Facts facts = tally.facts();
  constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kCalls;
  EXPECT_EQ(facts.records, kTotal);
  EXPECT_EQ(facts.requests_sent, kTotal);
  EXPECT_EQ(facts.input_tokens, 10 * kTotal);
  EXPECT_EQ(facts.output_tokens, 2 * kTotal);
  EXPECT_EQ(facts.estimated_cost_usd, "0.024000");
  EXPECT_EQ(facts.model, "ozm-1.13.0");
  const Clock::time_point earliest = *std::min_element(first_starts.begin(), first_starts.end());
  const Clock::time_point latest = *std::max_element(last_finishes.begin(), last_finishes.end());
  EXPECT_GE(facts.seconds, seconds_between(earliest, latest, -kRounding));
  EXPECT_LE(facts.seconds, seconds_between(earliest, after, kRounding));
}

}  // namespace
}  // namespace corvantis::api::results::tally
