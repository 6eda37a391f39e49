/*
 * Tests work(), which turns Controls into CallOptions, runs a Package's operation on the calling
 * thread and settles the caller's tally from the outcome. run_work wraps that call with defaults,
 * so each test supplies only the operation and what it checks. The cases cover deadline parsing
 * and refusal, and the token, stop probe and observer placed in the options. They also cover how
 * successes and failures reach the tally, and a tally overflow turning either outcome into a
 * defect.
 */
#include "work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <variant>

#include "call_script.hpp"

namespace corvantis::binding::worker {
namespace {

using api::options::CallOptions;
using api::options::CancelToken;
using api::results::tally::Tally;
using script::Clock;
using script::Outcome;
using namespace std::chrono_literals;

// Runs the work body on this thread with `operation`, the controls and the tally.
template <class Operation>
Outcome run_work(Operation operation, Controls controls = {}, std::optional<Tally> tally = std::nullopt,
                 const result::Observations& observations = result::Observations(),
                 const CancelToken& internal = CancelToken()) {
  return work(internal, std::move(controls), Package<Operation>{std::move(operation), observations, std::move(tally)});
}

// The facts of a tally that nothing has been added to, compared against any tally a test expects
// to stay untouched.
const Facts kUntouched = Tally().facts();

TEST(Work, TheDeadlineIsSetFromItsMillisecondsOrRefusedBeforeAnythingStarts) {
  struct Case {
    std::optional<std::int64_t> deadline_ms;
    bool refused;
    bool budget;
  };
  // None and -1 both run without a Budget, 1500 ms runs with one, and -2 is refused as a usage
  // error before the operation is entered.
  const Case cases[] = {{std::nullopt, false, false}, {-1, false, false}, {1500, false, true}, {-2, true, false}};
  for (const Case& c : cases) {
    // The trace label shows the deadline, with 0 standing for none.
    SCOPED_TRACE(c.deadline_ms.value_or(0));
    const Tally tally;
    bool ran = false;
    bool budget = false;
    const Outcome outcome = run_work(
        [&](CallOptions options) -> Outcome {
          ran = true;
          budget = std::holds_alternative<api::options::Budget>(options.deadline);
          return script::Value::of(1, script::facts_of(1));
        },
        Controls{c.deadline_ms, std::nullopt}, tally);
    EXPECT_EQ(ran, !c.refused);
    EXPECT_EQ(outcome.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(outcome.error().kind, api::error::Kind::Usage);
      EXPECT_EQ(outcome.error().message, api::options::messages::bad_deadline(-2));
      // A refusal is not a call: the caller's tally stays as it was, and the error has no facts.
      EXPECT_EQ(tally.facts(), kUntouched);
      EXPECT_FALSE(outcome.error().facts);
    } else {
      EXPECT_EQ(budget, c.budget);
      // Every accepted run adds its single record to its own fresh tally.
      EXPECT_EQ(tally.facts().records, 1u);
    }
  }
}

TEST(Work, TheOptionsCarryTheInternalTokenTheProbeAndTheObserver) {
  const CancelToken internal;
  const result::Observations observations;
  bool checked = false;
  const Outcome outcome = run_work(
      [&](CallOptions options) -> Outcome {
        // The options' token must share its flag with the internal token handed to work.
        EXPECT_TRUE(options.token && options.token->flag() == internal.flag());
        // Without a caller token the probe never answers true.
        checked = options.check && !(*options.check)();
        // Reporting through the options records one observation into the observations given to
        // work, with JSON index 4, read back from the snapshot below.
        script::report(options, 4);
        return script::Value::of(1, script::facts_of(1));
      },
      Controls{}, std::nullopt, observations, internal);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(checked);
  const result::Observations::Snapshot recorded = observations.snapshot();
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  const core::json::Json form = (*recorded)[0].to_json();
  const core::json::Json* index = form.member("index");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(*index, core::json::Json(4));
}

TEST(Work, ACallerTokenSetFromAnotherThreadIsSeenAtTheNextPoll) {
  const CancelToken caller;
  // The setter thread cancels its copy of the caller's token after 50 ms; the probe seeing it
  // shows the copy shares its flag.
  std::thread setter([caller] {
    std::this_thread::sleep_for(50ms);
    caller.cancel();
  });
  bool seen = false;
  const CancelToken internal;
  const Outcome outcome = run_work(
      [&](CallOptions options) -> Outcome {
        // eventually polls the probe until it answers true; the probe is the check built from the
        // caller's token.
        seen = script::eventually([&] { return (*options.check)(); });
        return script::Value::of(1, script::facts_of(1));
      },
      Controls{std::nullopt, caller}, std::nullopt, result::Observations(), internal);
  setter.join();
  EXPECT_TRUE(seen);
  // The probe reads the caller's token; the call's own token is the waiting thread's alone.
  EXPECT_FALSE(internal.is_cancelled());
  EXPECT_TRUE(outcome);
}

TEST(Work, ASuccessIsAddedToTheCallersTallyFromBeforeTheOperation) {
  // The operation sleeps 100 ms before returning, so a tally span opened before it must measure at
  // least that long.
  const Tally tally;
  const Outcome outcome = run_work(
      [](CallOptions) -> Outcome {
        std::this_thread::sleep_for(100ms);
        return script::Value::of(1, script::facts_of(3, 0.0));
      },
      Controls{}, tally);
  ASSERT_TRUE(outcome);
  // The outcome carries the operation's facts unchanged, while the tally's seconds come from its
  // own span, as the last check shows.
  EXPECT_EQ(outcome->facts, script::facts_of(3, 0.0));
  const Facts totals = tally.facts();
  EXPECT_EQ(totals.records, 3u);
  EXPECT_EQ(totals.model, "m-1");
  // The tally's span began before the operation slept.
  EXPECT_GE(totals.seconds, 0.1);
}

// A failure that carries facts is added to the tally and keeps its facts. A bare failure marked
// takes_offered leaves the tally alone. It is given facts from the call's span instead: zero
// counts, no optional fields, and seconds covering its 50 ms sleep. A failure of the public error
// type gets no facts.
TEST(Work, AFailureIsCountedOnlyWithFactsAndOtherwiseOfferedTheCallsSpan) {
  const Tally counted;
  Outcome outcome = run_work(
      [](CallOptions) -> Outcome {
        return std::unexpected(ScriptError(api::error::Kind::Backend, "refused", script::facts_of(2)));
      },
      Controls{}, counted);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(counted.facts().records, 2u);
  // The error keeps its own facts.
  EXPECT_EQ(outcome.error().facts, script::facts_of(2));

  const Tally untouched;
  outcome = run_work(
      [](CallOptions) -> Outcome {
        std::this_thread::sleep_for(50ms);
        ScriptError bare(api::error::Kind::Local, "a bare message");
        // With this flag set, work attaches the call's span facts to the error, as the checks
        // below show.
        bare.takes_offered = true;
        return std::unexpected(std::move(bare));
      },
      Controls{}, untouched);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(untouched.facts(), kUntouched);
  ASSERT_TRUE(outcome.error().facts);
  const Facts& offered = *outcome.error().facts;
  EXPECT_EQ(offered.records, 0u);
  EXPECT_EQ(offered.requests_sent, 0u);
  EXPECT_EQ(offered.cache_answers, 0u);
  EXPECT_FALSE(offered.input_tokens || offered.output_tokens || offered.estimated_cost_usd || offered.model);
  EXPECT_GE(offered.seconds, 0.05);

  // The public error drops the offered facts.
  using PublicOutcome = std::expected<script::Value, api::error::Error>;
  auto public_failure = [](CallOptions) -> PublicOutcome {
    return std::unexpected(api::error::Error::usage("no facts"));
  };
  const PublicOutcome bare =
      work(CancelToken(), Controls{}, Package<decltype(public_failure)>{public_failure, result::Observations(), {}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().facts(), nullptr);
}

TEST(Work, ATallyOverflowReplacesTheResult) {
  const Tally tally;
  // Setting the record count to the largest uint64 makes any later record overflow it.
  Facts full = script::facts_of(0);
  full.records = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(tally.start().finish(full));
  const Facts before = tally.facts();
  // Both a success and a failure with facts overflow the count. Either way the outcome becomes a
  // Defect error, and the tally's count stays at its maximum.
  for (const bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    const Outcome outcome = run_work(
        [succeed](CallOptions) -> Outcome {
          if (succeed) return script::Value::of(1, script::facts_of(1));
          return std::unexpected(ScriptError(api::error::Kind::Backend, "refused", script::facts_of(1)));
        },
        Controls{}, tally);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, api::error::Kind::Defect);
    EXPECT_EQ(outcome.error().message, "defect: tally record count overflowed");
    EXPECT_EQ(tally.facts().records, before.records);
  }
}

}  // namespace
}  // namespace corvantis::binding::worker
