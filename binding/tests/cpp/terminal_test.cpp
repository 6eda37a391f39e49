/*
 * Tests how a call's ending becomes a Terminal record. terminal() builds it from the call's
 * outcome and the recorded observations; finish_stream_receipt builds it from a stream's end.
 * ReceiptState holds the record, lets a later finish replace it and wakes threads waiting on it.
 * Each table row runs under SCOPED_TRACE, so a failure names its case.
 */
#include "terminal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "call_script.hpp"

namespace corvantis::binding::worker {
namespace {

using api::error::Error;
using api::error::Kind;
using core::json::Json;
using script::facts_of;
using namespace std::chrono_literals;

using Ended = std::optional<std::expected<script::Value, Error>>;
using Snapshot = result::Observations::Snapshot;

// Two events that recorded cleanly, used as the snapshot in most cases.
const std::vector<Json> kEvents = {Json(Json::Object{{"index", 0}}), Json(Json::Object{{"index", 1}})};
// A snapshot whose recording failed, with the unwritten-event text as its error.
const Snapshot kBroken = std::unexpected(result::text::kEventUnwritten);

// Builds a success whose facts are facts_of(3) with the given details, so cases can differ only in
// their details.
script::Value value_with(std::vector<Json> details) {
  script::Value value = script::Value::of(1, facts_of(3));
  value.details = std::move(details);
  return value;
}

TEST(Terminal, TheRecordOfEachWayACallEnds) {
  struct Case {
    const char* name;
    Ended ended;
    Snapshot snapshot;
    Terminal expect;
  };
  // The expected Failure records: a backend error keeps its message and reads as kind backend,
  // while a broken recording after a success becomes a defect with its own message.
  const Failure refused{"the backend refused", "backend", false};
  const Failure unwritten{"a question event could not be written", "defect", false};
  const Error with_facts = Error::of(Kind::Backend, "the backend refused").with_facts(facts_of(2));
  const Error without_facts = Error::of(Kind::Backend, "the backend refused");
  // Across the rows: with no ended value the record is a panic and keeps nothing else. A failure
  // keeps events only when it carries facts and the snapshot is intact. A success with a broken
  // snapshot turns into a failure but keeps its facts. A success's own details replace the
  // recorded events.
  const Case cases[] = {
      {"panicked", std::nullopt, kEvents, Terminal{"panicked", std::nullopt, std::nullopt, std::nullopt}},
      {"failed with facts", std::unexpected(with_facts), kEvents, Terminal{"failed", facts_of(2), kEvents, refused}},
      {"failed with facts, no events", std::unexpected(with_facts), std::vector<Json>{},
       Terminal{"failed", facts_of(2), std::vector<Json>{}, refused}},
      {"failed with facts, broken recording", std::unexpected(with_facts), kBroken,
       Terminal{"failed", facts_of(2), std::nullopt, refused}},
      {"failed without facts", std::unexpected(without_facts), kEvents,
       Terminal{"failed", std::nullopt, std::nullopt, refused}},
      {"succeeded, broken recording", value_with({}), kBroken,
       Terminal{"failed", facts_of(3), std::nullopt, unwritten}},
      {"succeeded without details", value_with({}), kEvents, Terminal{"succeeded", facts_of(3), kEvents, std::nullopt}},
      {"succeeded with its own details", value_with({Json("own")}), kEvents,
       Terminal{"succeeded", facts_of(3), std::vector<Json>{Json("own")}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal(c.ended, c.snapshot), c.expect);
  }
}

TEST(Terminal, AStreamsEndRecord) {
  struct Case {
    const char* name;
    std::optional<Facts> facts;
    std::optional<Failure> failure;
    bool panicked;
    Terminal expect;
  };
  const Failure refused{"a deadline of -2 milliseconds is refused", "usage", false};
  // A panic keeps any facts and failure it is given. Without a panic, a failure makes the record
  // failed; otherwise it succeeds with whatever facts came. No stream record here carries events.
  const Case cases[] = {
      {"panicked", std::nullopt, std::nullopt, true, Terminal{"panicked", std::nullopt, std::nullopt, std::nullopt}},
      {"panicked with a failure", facts_of(1), refused, true, Terminal{"panicked", facts_of(1), std::nullopt, refused}},
      {"ended without facts", std::nullopt, std::nullopt, false,
       Terminal{"succeeded", std::nullopt, std::nullopt, std::nullopt}},
      {"ended with facts", facts_of(4), std::nullopt, false,
       Terminal{"succeeded", facts_of(4), std::nullopt, std::nullopt}},
      {"failed", std::nullopt, refused, false, Terminal{"failed", std::nullopt, std::nullopt, refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so every finish writes into an empty record.
    ReceiptState state;
    stream_receipt::finish_stream_receipt(state, c.facts, c.failure, c.panicked);
    EXPECT_EQ(state.copy(), c.expect);
  }
}

TEST(ReceiptState, ASecondRecordReplacesTheFirst) {
  ReceiptState state;
  // A fresh state reports not done and has no record to copy.
  EXPECT_FALSE(state.done());
  EXPECT_EQ(state.copy(), std::nullopt);
  state.finish(Terminal{"panicked", std::nullopt, std::nullopt, std::nullopt});
  const Terminal second{"succeeded", facts_of(1), kEvents, std::nullopt};
  // The second finish overwrites the first rather than being ignored, and the state stays done.
  state.finish(second);
  EXPECT_TRUE(state.done());
  EXPECT_EQ(state.copy(), second);
}

TEST(ReceiptState, StoringTheRecordWakesEveryWaiter) {
  ReceiptState state;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each waiter blocks with a thirty-second limit and counts itself only if it sees the record
    // stored once it wakes.
    waiters.emplace_back([&] {
      state.wait_for(30s);
      if (state.done()) ++woken;
    });
  }
  // The sleep lets the waiters enter wait_for before the record is stored.
  std::this_thread::sleep_for(50ms);
  const auto stored = std::chrono::steady_clock::now();
  state.finish(Terminal{"succeeded", std::nullopt, std::nullopt, std::nullopt});
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
  // Ten seconds is far under the thirty-second limit, so passing shows that finish woke the
  // waiters rather than the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - stored, 10s);
  // A wait on a finished state returns at once.
  const auto again = std::chrono::steady_clock::now();
  state.wait_for(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 10s);
}

}  // namespace
}  // namespace corvantis::binding::worker
