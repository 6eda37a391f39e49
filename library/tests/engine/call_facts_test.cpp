/*
 * Tests CallFacts, a per-call record read through snapshot(): counts of sends, cache answers and
 * finished records, summed token usage with a completeness flag, the first answering model and the
 * elapsed time. The cases feed sent() and live_reply() in several orders, check the first-wins
 * fields and the timing, write through copies on several threads and push a count past its limit.
 */
#include "engine/call_facts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "core/panic.hpp"

namespace {

using corvantis::engine::call_facts::CallFacts;
using corvantis::engine::call_facts::Tokens;
using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CallFacts, TokenSumsFollowTheReplies) {
  struct Case {
    const char* name;
    std::uint64_t sent;
    std::vector<std::optional<Tokens>> replies;
    std::optional<Tokens> tokens;
    bool complete;
  };
  // Usage is summed only while every reply carries it and neither sum overflows. One reply without
  // usage, or one overflow, leaves tokens absent for good, even after later usage, and complete
  // false. Complete also needs a reply for each send: {2,3} then {5,7} gives {7,10}, while kMax-1
  // plus 1 still fits as kMax.
  const Case cases[] = {
      {"nothing sent", 0, {}, std::nullopt, true},
      {"sums", 2, {Tokens{2, 3}, Tokens{5, 7}}, Tokens{7, 10}, true},
      {"one reply still out", 2, {Tokens{2, 3}}, Tokens{2, 3}, false},
      {"a reply without usage hides the sums", 3, {Tokens{2, 3}, Tokens{5, 7}, std::nullopt}, std::nullopt, false},
      {"a first reply without usage keeps them absent",
       3,
       {std::nullopt, Tokens{1, 1}, Tokens{2, 2}},
       std::nullopt,
       false},
      {"input overflow", 2, {Tokens{kMax, 0}, Tokens{1, 0}}, std::nullopt, false},
      {"output overflow, then more usage", 3, {Tokens{0, kMax}, Tokens{0, 1}, Tokens{1, 1}}, std::nullopt, false},
      {"the largest sums still fit", 2, {Tokens{kMax - 1, 0}, Tokens{1, kMax}}, Tokens{kMax, kMax}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallFacts facts;
    for (std::uint64_t i = 0; i < c.sent; ++i) facts.sent();
    for (const auto& reply : c.replies) facts.live_reply(reply);
    const auto snap = facts.snapshot();
    EXPECT_EQ(snap.tokens, c.tokens);
    EXPECT_EQ(snap.tokens_complete, c.complete);
    EXPECT_EQ(snap.sent, c.sent);
  }
}

TEST(CallFacts, FirstModelAndFirstFinishAreKept) {
  CallFacts facts;
  EXPECT_FALSE(facts.snapshot().answered_by.has_value());
  facts.answered_by("model-a");
  facts.answered_by("model-b");
  // Only the first answered_by name is kept.
  EXPECT_EQ(facts.snapshot().answered_by, "model-a");

  std::this_thread::sleep_for(5ms);
  facts.finish();
  const auto first = facts.snapshot().elapsed;
  EXPECT_GE(first, 5ms);
  std::this_thread::sleep_for(20ms);
  // The first finish() fixes elapsed; a later one, 20 ms on, leaves it unchanged.
  facts.finish();
  EXPECT_EQ(facts.snapshot().elapsed, first);
}

TEST(CallFacts, RunningSnapshotMeasuresFromTheStart) {
  CallFacts facts;
  std::this_thread::sleep_for(10ms);
  const auto a = facts.snapshot().elapsed;
  std::this_thread::sleep_for(10ms);
  EXPECT_GE(a, 10ms);
  // Before finish(), each snapshot measures from construction, so elapsed keeps growing.
  EXPECT_GT(facts.snapshot().elapsed, a);
}

TEST(CallFacts, CopiesShareOneRecordAcrossThreads) {
  CallFacts facts;
  {
    // The jthreads join as this block ends, so the snapshot below sees all 4 × 1000 rounds that
    // the copies wrote into one shared record.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = facts] {
        for (int i = 0; i < 1000; ++i) {
          copy.cache_answer();
          copy.finished_records(2);
          copy.sent();
          copy.live_reply(Tokens{1, 2});
        }
      });
    }
  }
  const auto snap = facts.snapshot();
  EXPECT_EQ(snap.cache_answers, 4000u);
  EXPECT_EQ(snap.finished_records, 8000u);
  EXPECT_EQ(snap.sent, 4000u);
  EXPECT_EQ(snap.tokens, (Tokens{4000, 8000}));
  EXPECT_TRUE(snap.tokens_complete);
}

TEST(CallFacts, CountOverflowIsAPanicThatChangesNothing) {
  CallFacts facts;
  facts.finished_records(kMax);
  // Going past kMax throws Panic and leaves the count at kMax; adding zero at the limit is
  // allowed.
  EXPECT_THROW(facts.finished_records(1), corvantis::core::Panic);
  EXPECT_EQ(facts.snapshot().finished_records, kMax);
  facts.finished_records(0);
  EXPECT_EQ(facts.snapshot().finished_records, kMax);
}

}  // namespace
