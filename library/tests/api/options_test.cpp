/*
 * Checks CallOptions and Stop, the per-call object that turns options into an engine Cancel,
 * gathers facts, runs the call body and settles its outcome. Stop::begin fixes the deadline and
 * reports a bad deadline before a cancelled token. During a call, interrupted, observe and
 * hold_panic feed a shared stop flag and keep only the first exception thrown by a check or an
 * observer. end and run_call then attach priced facts, let a cancelled token replace any outcome,
 * and rethrow a held exception once. Body drives the real pipeline over the loopback backend, so
 * these rules are checked against requests the backend actually counted.
 */
#include "api/options.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api/results/observation.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/pipeline/host.hpp"
#include "support/decide_asker.hpp"
#include "support/facade_engine.hpp"
#include "support/loopback.hpp"

namespace corvantis::api::options {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using results::Judgment;
using results::observation::Observation;
using results::observation::RowEvent;
using testing::DecideAsker;
using testing::Loopback;

using Row = engine::pipeline::Row<DecideAsker>;

constexpr std::string_view kQuestion = "Is the customer asking for a refund?";

// The deadline error the engine reports at its first check of the call's `Cancel`.
std::string first_check(const Stop& stop) {
  // stop_or_remaining fails once the call is stopped or out of time, and that engine error,
  // converted to the public form, gives the text.
  auto checked = stop.cancel().stop_or_remaining();
  if (checked) return "no error";
  return error::Error(checked.error()).message();
}

// Throws so a test can build a Stop in one expression; a refused begin then fails the test through
// the exception.
Stop begun(const CallOptions& options) {
  auto stop = Stop::begin(options);
  if (!stop) throw std::runtime_error(stop.error().message());
  return std::move(*stop);
}

TEST(CallOptions, DeadlineMillis) {
  struct Case {
    std::int64_t millis;
    Deadline deadline;  // when accepted
    bool accepted;
  };
  // -1 means no deadline and 0 a zero budget; other counts split into whole seconds and
  // nanoseconds, so 1500 becomes 1 s and 500'000'000 ns. The largest accepted count is exactly
  // 4'294'967'295 s, and one millisecond more is refused, as are negatives other than -1 and both
  // int64 extremes.
  const Case cases[] = {
      {-1, std::monostate{}, true},
      {0, Budget{0, 0}, true},
      {1500, Budget{1, 500'000'000}, true},
      {999, Budget{0, 999'000'000}, true},
      {4'294'967'295'000, Budget{4'294'967'295, 0}, true},
      {4'294'967'295'001, {}, false},
      {-2, {}, false},
      {std::numeric_limits<std::int64_t>::min(), {}, false},
      {std::numeric_limits<std::int64_t>::max(), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    // A deadline set before is replaced, or kept when the count is refused.
    CallOptions options;
    // A prior deadline, to show that success replaces it.
    options.deadline = Budget{7, 0};
    auto set = std::move(options).deadline_millis(c.millis);
    if (c.accepted) {
      ASSERT_TRUE(set);
      EXPECT_EQ(set->deadline, c.deadline);
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), Kind::Usage);
    EXPECT_EQ(set.error().message(),
              "a deadline of " + std::to_string(c.millis) +
                  " milliseconds is not -1, 0, or a positive budget of at most 4294967295 seconds");
  }
}

TEST(CallOptions, WithoutContextNamesTheVerb) {
  for (const std::string_view verb : {"find", "annotate", "recognize", "relate", "a single-document call"}) {
    SCOPED_TRACE(verb);
    CallOptions options;
    // Without a context every verb passes; once one is set, the same verb refuses it by name.
    EXPECT_TRUE(options.without_context(verb));
    options.context = "the shared document";
    const auto refused = options.without_context(verb);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Usage);
    EXPECT_EQ(refused.error().message(), std::string(verb) + " does not take a shared context");
  }
}

TEST(Stop, BeginFixesTheDeadline) {
  // No deadline: the engine finds time without end.
  const Stop unbounded = begun(CallOptions{});
  // With no deadline there is no instant, and stop_or_remaining succeeds with an empty remaining
  // time.
  EXPECT_FALSE(unbounded.cancel().deadline);
  const auto remaining = unbounded.cancel().stop_or_remaining();
  ASSERT_TRUE(remaining);
  EXPECT_FALSE(*remaining);

  const Stop zero = begun(CallOptions{}.deadline_millis(0).value());
  EXPECT_EQ(first_check(zero), "the deadline of 0 s passed before the call answered");

  // Reading the clock before and after begin bounds the fixed instant: it is 1500 ms after some
  // moment between the two readings.
  const auto before = Clock::now();
  const Stop later = begun(CallOptions{}.deadline_millis(1500).value());
  const auto after = Clock::now();
  ASSERT_TRUE(later.cancel().deadline);
  EXPECT_GE(*later.cancel().deadline, before + 1500ms);
  EXPECT_LE(*later.cancel().deadline, after + 1500ms);
  // The budget reads "1500 ms" in this message and "0 s" for the zero budget above.
  EXPECT_EQ(error::Error(engine::error::Deadline{later.cancel().budget}).message(),
            "the deadline of 1500 ms passed before the call answered");

  // The longest budget milliseconds can name still fits the clock.
  EXPECT_TRUE(Stop::begin(CallOptions{}.deadline_millis(4'294'967'295'000).value()));

  // An instant already past is a deadline of zero length; a future one is kept as it is.
  CallOptions past;
  // Five seconds in the past.
  past.deadline = Clock::now() - 5s;
  const Stop passed = begun(past);
  // A past instant becomes a zero budget rather than a refusal.
  EXPECT_EQ(passed.cancel().budget, (Budget{0, 0}));
  EXPECT_EQ(first_check(passed), "the deadline of 0 s passed before the call answered");
  CallOptions future;
  const auto at = Clock::now() + 3s;
  future.deadline = at;
  const Stop ahead = begun(future);
  EXPECT_EQ(ahead.cancel().deadline, at);
  // The budget is what remained of the 3 s when begin ran, so its whole seconds are 2 once any
  // time has passed.
  EXPECT_LT(ahead.cancel().budget.seconds, 3u);
  EXPECT_GE(ahead.cancel().budget.seconds, 2u);

  // A budget set directly may lie beyond what the clock can name.
  for (const Budget far :
       {Budget{std::numeric_limits<std::uint64_t>::max(), 0},
        Budget{std::numeric_limits<std::uint64_t>::max(), 999'999'999},
        Budget{static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000, 0}}) {
    // All three budgets are refused with the same Usage message and no facts, because begin fails
    // before any call exists.
    CallOptions options;
    options.deadline = far;
    const auto refused = Stop::begin(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Usage);
    EXPECT_EQ(refused.error().message(), "the clock cannot name a deadline this far away");
    EXPECT_EQ(refused.error().facts(), nullptr);
  }
}

TEST(Stop, TokenCancelledBeforeTheCallFailsItsStart) {
  CancelToken token;
  // Copies of a token share one cancellation state: cancelling the original, even twice, shows in
  // the copy.
  const CancelToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());

  CallOptions options;
  options.token = copy;
  const auto refused = Stop::begin(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Cancelled);
  EXPECT_EQ(refused.error().message(), "the call was cancelled");
  EXPECT_EQ(refused.error().facts(), nullptr);

  // A bad deadline is reported before the token.
  options.deadline = Budget{std::numeric_limits<std::uint64_t>::max(), 0};
  EXPECT_EQ(Stop::begin(options).error().kind(), Kind::Usage);
}

TEST(Stop, InterruptionCheckTokenAndHeldExceptions) {
  CancelToken token;
  bool stop_now = false;
  int calls = 0;
  CallOptions options;
  options.token = token;
  // The check counts its calls, throws on the third, and otherwise returns stop_now.
  options.check = std::make_shared<const Check>([&] {
    ++calls;
    if (calls == 3) throw std::runtime_error("check failed");
    return stop_now;
  });
  Stop stop = begun(options);
  // Call 1 returns false.
  EXPECT_FALSE(stop.interrupted());
  stop_now = true;
  // Call 2 returns true.
  EXPECT_TRUE(stop.interrupted());
  EXPECT_FALSE(stop.observer_panicked());
  EXPECT_TRUE(stop.interrupted());  // the third call throws: held, and counted as a stop
  EXPECT_TRUE(stop.observer_panicked());
  token.cancel();
  EXPECT_TRUE(stop.interrupted());
  EXPECT_EQ(calls, 3);  // a cancelled token answers first

  // The first held exception wins.
  stop.hold_panic(std::make_exception_ptr(std::logic_error("second")));
  // finish rethrows the held check exception in place of the success value, and the logic_error
  // held later is not the one that comes out.
  try {
    (void)stop.finish(std::expected<int, error::Error>(1));
    FAIL() << "the held exception was not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "check failed");
  }
  // It is rethrown once only; the token then decides.
  const auto ended = stop.finish(std::expected<int, error::Error>(1));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the call was cancelled");
}

TEST(Stop, CheckCarryingCancelSurvivesMovingTheStop) {
  std::atomic<bool> stop_now = false;
  // The options are gone once the call has begun; the call keeps its check alive.
  Stop first = [&] {
    CallOptions options;
    options.check = std::make_shared<const Check>([&] { return stop_now.load(); });
    return begun(options);
  }();
  // checked carries the check and shared does not, as the next line shows; both are taken before
  // the Stop is moved.
  const engine::Cancel checked = first.checked();
  const engine::Cancel shared = first.shared();
  EXPECT_EQ(shared.check, nullptr);
  Stop moved = std::move(first);
  // The copy taken before the move still runs the check after the Stop has moved.
  EXPECT_TRUE(checked.stop_or_remaining());
  stop_now = true;
  // Another thread never runs the check.
  std::thread([&] { EXPECT_TRUE(checked.stop_or_remaining()); }).join();
  // On the calling thread the check now reports the stop.
  EXPECT_FALSE(checked.stop_or_remaining());
  // The check's stop is final and shared with every clone.
  stop_now = false;
  EXPECT_FALSE(shared.stop_or_remaining());
  // The stopped flag set by that first stop stays set, although the check now returns false.
  EXPECT_TRUE(moved.cancel().stopped->load());
}

TEST(Stop, EndingStepsAttachPricedFacts) {
  CallOptions options;
  CancelToken token;
  options.token = token;
  {
    Stop stop = begun(options);
    // With 1000 input tokens and a second count of 10, the expected 0.001020 is (1000 × 1'000'000
    // + 10 × 2'000'000) / 10^12.
    stop.price(results::call::Price{1'000'000, 2'000'000});
    // The facts are filled by hand: one live reply, one send and one answering model.
    stop.cancel().facts->live_reply(engine::call_facts::Tokens{1000, 10});
    stop.cancel().facts->sent();
    stop.cancel().facts->answered_by("ozm-1.13.0");
    // end wraps the value together with the facts gathered so far.
    const auto call = stop.end(std::expected<std::string, error::Error>("done"), stop.checked());
    ASSERT_TRUE(call);
    EXPECT_EQ(call->value, "done");
    EXPECT_EQ(call->facts.records, 1u);
    EXPECT_EQ(call->facts.requests_sent, 1u);
    EXPECT_EQ(call->facts.input_tokens, 1000u);
    EXPECT_EQ(call->facts.estimated_cost_usd, "0.001020");
    EXPECT_EQ(call->facts.model, "ozm-1.13.0");
    // The elapsed time was fixed by the ending steps.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stop.facts().seconds, call->facts.seconds);
  }
  {
    const Stop stop = begun(options);
    // A failed outcome keeps its message but gains the facts.
    const auto failed =
        stop.end(std::expected<int, error::Error>(std::unexpected(error::Error::usage("no"))), stop.checked());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no");
    ASSERT_NE(failed.error().facts(), nullptr);
    EXPECT_EQ(failed.error().facts()->records, 0u);
    EXPECT_EQ(failed.error().facts()->estimated_cost_usd, std::nullopt);  // no price given
  }
  {
    // A token cancelled during the call replaces the value and the error alike.
    const Stop stop = begun(options);
    // Cancelled after begin, so begin succeeds and only end sees the token.
    token.cancel();
    for (auto outcome : {std::expected<int, error::Error>(3),
                         std::expected<int, error::Error>(std::unexpected(error::Error::defect("x")))}) {
      const auto ended = stop.end(std::move(outcome), stop.checked());
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().kind(), Kind::Cancelled);
      EXPECT_EQ(ended.error().message(), "the call was cancelled");
      ASSERT_NE(ended.error().facts(), nullptr);
      EXPECT_EQ(ended.error().facts()->records, 0u);
    }
  }
}

TEST(Stop, ResumeAfterJoinWaitsWhileUnwinding) {
  const Stop stop = begun(CallOptions{});
  stop.resume_panic_after_join();  // nothing held
  const auto held = std::make_exception_ptr(std::runtime_error("observer"));
  stop.hold_panic(held);
  // Calls resume in its destructor, which runs while the logic_error is unwinding.
  struct Resumer {
    const Stop& stop;
    ~Resumer() { stop.resume_panic_after_join(); }
  };
  try {
    const Resumer resumer{stop};
    throw std::logic_error("already unwinding");
  } catch (const std::logic_error&) {
  }
  // While unwinding, resume keeps the exception instead of throwing out of a destructor.
  EXPECT_TRUE(stop.observer_panicked());
  try {
    stop.resume_panic_after_join();
    FAIL() << "the held exception was not rethrown";
  } catch (...) {
    // Outside unwinding, resume rethrows the very exception held, after which none is held.
    EXPECT_EQ(std::current_exception(), held);
  }
  EXPECT_FALSE(stop.observer_panicked());
}

// The body of a call over the loopback backend: every text asked through the pipeline, each
// answered row reported to the call's observer as a row event, the first failed row ending the
// call.
struct Body {
  const engine::facade::Engine& engine;
  const Stop& stop;
  std::vector<std::string> texts;
  std::uint64_t batch = 1;
  // Every row the pipeline handed back, failed ones included, kept for the tests to inspect after
  // the call.
  std::vector<Row> rows;

  // Returns the number of rows when all succeed; an engine error or any failed row fails the call.
  std::expected<std::uint64_t, error::Error> operator()(const engine::Cancel& cancel) {
    EXPECT_GT(core::diagnostic_depth(), 0u);  // the body runs as engine code
    DecideAsker asker = testing::decide_asker(engine, kQuestion);
    // Only answered rows are reported, each as a yes/no judgment with its record number; the
    // returned bool is the row's failure.
    auto step = [this](std::uint64_t number, Row row) {
      const bool failed = !row.has_value();
      if (!failed) {
        const Judgment judgment = Judgment::of(core::answer::Value::Decision{row->yes});
        stop.observe(RowEvent{&judgment, number});
      }
      rows.push_back(std::move(row));
      return failed;
    };
    auto ran = engine.ask_all(asker, engine::facade::AskOptions{.batch = batch},
                              engine::pipeline::eager<DecideAsker>(testing::text_records(texts), step), cancel);
    if (!ran) return std::unexpected(error::Error(std::move(ran).error()));
    for (const Row& row : rows) {
      if (!row) return std::unexpected(error::Error::usage("a row failed"));
    }
    return rows.size();
  }
};

TEST(Stop, RunCallOverTheLoopbackBackend) {
  Loopback backend;
  const engine::facade::Engine engine = testing::facade_engine(backend.base());
  CancelToken token;
  CallOptions options;
  options.token = token;

  {
    Stop stop = begun(options);
    stop.price(results::call::Price{1'000'000, 1'000'000});
    // One text, so one request.
    const auto call = stop.run_call(Body{engine, stop, {"I was charged twice."}});
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->value, 1u);
    EXPECT_EQ(call->facts.records, 1u);
    EXPECT_EQ(call->facts.requests_sent, 1u);
    EXPECT_TRUE(call->facts.input_tokens);
    EXPECT_TRUE(call->facts.estimated_cost_usd);
    EXPECT_EQ(call->facts.model, testing::kFacadeModel);
  }
  // The first call made exactly one request to the backend.
  EXPECT_EQ(backend.count(), 1u);
  {
    // The token set once the body has succeeded still cancels the call, with its facts.
    const Stop stop = begun(options);
    // The token is set after the body has succeeded.
    const auto cancelled = stop.run_call([&](const engine::Cancel& cancel) {
      auto done = Body{engine, stop, {"Please refund the second charge."}}(cancel);
      token.cancel();
      return done;
    });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), Kind::Cancelled);
    EXPECT_EQ(cancelled.error().message(), "the call was cancelled");
    ASSERT_NE(cancelled.error().facts(), nullptr);
    EXPECT_EQ(cancelled.error().facts()->requests_sent, 1u);
    EXPECT_TRUE(cancelled.error().facts()->input_tokens);
  }
  EXPECT_EQ(backend.count(), 2u);
  // Now the token stops the next call at its start: nothing is sent.
  const auto refused = Stop::begin(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the call was cancelled");
  EXPECT_EQ(refused.error().facts(), nullptr);
  EXPECT_EQ(backend.count(), 2u);
  {
    // An exception escaping the body is the defect, with the facts so far.
    const Stop stop = begun(CallOptions{});
    const auto panicked = stop.run_call([&](const engine::Cancel& cancel) -> std::expected<int, error::Error> {
      (void)Body{engine, stop, {"Where is my parcel?"}}(cancel);
      throw std::runtime_error("a fault below the door");
    });
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().kind(), Kind::Defect);
    // The defect text is fixed; the exception's own message does not appear in it.
    EXPECT_EQ(panicked.error().message(), "defect: the engine panicked below the public door");
    ASSERT_NE(panicked.error().facts(), nullptr);
    EXPECT_EQ(panicked.error().facts()->requests_sent, 1u);
  }
}

std::vector<std::string> texts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("Record " + std::to_string(i) + ": please refund me.");
  return out;
}

TEST(Stop, ThrowingObserverStopsTheCallAndIsRethrown) {
  Loopback backend;
  const engine::facade::Engine engine = testing::facade_engine(backend.base());
  // The bound checked at the end: the state's width plus one.
  const std::uint64_t window = engine.state(engine::Cancel{}).value()->width + 1;
  int events = 0;
  std::exception_ptr thrown;
  CallOptions options;
  // The observer runs outside engine code at depth 0, throws on its first event, and keeps what it
  // threw so it can be compared with what run_call rethrows.
  options.observer = std::make_shared<const Observer>([&](const Observation& event) {
    ++events;
    EXPECT_EQ(event.index(), 0u);
    EXPECT_EQ(core::diagnostic_depth(), 0u);
    thrown = std::make_exception_ptr(std::runtime_error("observer failed"));
    std::rethrow_exception(thrown);
  });
  const Stop stop = begun(options);
  Body body{engine, stop, texts(50)};
  try {
    (void)stop.run_call(std::ref(body));
    FAIL() << "the observer's exception was not rethrown";
  } catch (...) {
    EXPECT_EQ(std::current_exception(), thrown);
  }
  // The observer ran once: after its first throw, no further event reached it.
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(stop.cancel().stopped->load());
  // The call ended with its cancel, and only what the first window had started went out.
  ASSERT_FALSE(body.rows.empty());
  // The last row is a failure, the stop that ended the pipeline.
  EXPECT_FALSE(body.rows.back().has_value());
  EXPECT_LE(backend.count(), window);
  EXPECT_LT(backend.count(), 50u);
}

TEST(Stop, ThrowingCheckCountsAsInterruptedAndOnlyTheFirstExceptionIsRethrown) {
  Loopback backend;
  const engine::facade::Engine engine = testing::facade_engine(backend.base());
  std::exception_ptr thrown;
  int observed = 0;
  CallOptions options;
  // The check throws on its first run; that throw counts as a stop and is the exception held.
  options.check = std::make_shared<const Check>([&]() -> bool {
    EXPECT_EQ(core::diagnostic_depth(), 0u);
    thrown = std::make_exception_ptr(std::runtime_error("check failed"));
    std::rethrow_exception(thrown);
  });
  options.observer = std::make_shared<const Observer>([&](const Observation&) {
    ++observed;
    throw std::logic_error("observer failed");
  });
  const Stop stop = begun(options);
  Body body{engine, stop, texts(50)};
  try {
    (void)stop.run_call([&](const engine::Cancel& cancel) {
      auto outcome = body(cancel);
      // Reported after the check threw: neither this event nor a second exception is kept.
      const Judgment judgment = Judgment::of(core::answer::Value::Decision{true});
      stop.observe(RowEvent{&judgment, 0});
      stop.hold_panic(std::make_exception_ptr(std::logic_error("second")));
      return outcome;
    });
    FAIL() << "the check's exception was not rethrown";
  } catch (...) {
    EXPECT_EQ(std::current_exception(), thrown);
  }
  // No event reached the observer during the call.
  EXPECT_EQ(observed, 0);
  EXPECT_TRUE(stop.cancel().stopped->load());
  ASSERT_FALSE(body.rows.empty());
  EXPECT_FALSE(body.rows.back().has_value());
  // The stop cut the fifty records short.
  EXPECT_LT(backend.count(), 50u);
}

}  // namespace
}  // namespace corvantis::api::options
