/*
 * Drives the call-thread runner: a script's operation runs on its own named thread while the
 * Python-side caller waits, and each way the wait can end is checked by Python assertions on the
 * raised exception. A waiter stopped early by a token or SIGINT raises with a `completion` receipt
 * that reports the operation's real end later. A call that ends on its own carries facts and
 * details built from the events it recorded instead. Every test gets a fresh module, and TearDown
 * requires all call threads to have ended. Several tests also check GIL release, two concurrent
 * calls from Python threads, wake-up latency and thread naming.
 */
#include "call_thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "call_script.hpp"
#include "embed/embed.hpp"
#include "support/stderr_capture.hpp"

namespace corvantis::binding::worker {
namespace {

namespace embed = testing::embed;
using api::options::CallOptions;
using api::options::CancelToken;
using script::Clock;
using script::End;
using script::Latch;
using script::Script;
using namespace std::chrono_literals;

// A thread starter whose threads never start.
struct NoThreads {
  // Shaped like a thread starter, but it throws the error that failed thread creation reports.
  // This lets a call be driven down the "no thread" path.
  template <class Body>
  static void start(Body) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

// How a call is stopped from outside.
enum class Stop {
  // No outside stop: the call ends however its script does.
  None,
  PresetToken,      // the caller's token is set before the call
  NoThread,         // the call thread cannot start
  TokenDuringWait,  // another thread sets the caller's token once the operation runs
  Interrupt,        // another thread sends SIGINT to the process once the operation runs
};

class CallThreads : public ::testing::Test {
 protected:
  // A fresh module per test, so module state from one test cannot leak into the next.
  void SetUp() override {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = std::move(*made);
  }
  void TearDown() override {
    // Every call thread a test started has ended before the next test begins.
    EXPECT_TRUE(script::eventually([] { return script::call_threads() == 0; }));
  }

  // Runs the statements with `m` the module and `e` the exception.
  std::string check(const py::Exc& exception, const std::string& source) {
    // Returns "" when the Python statements run cleanly, otherwise the text of what failed.
    return embed::run(source, {{"m", module_.get()}, {"e", exception.get()}});
  }

  // Runs the script as a method body does: under the guard, inside an engine scope.
  template <class Spawn = DetachedThread>
  py::Result<script::Value> run_script(Script given, Controls controls = {}) {
    // The call's event list lives here. Only End::Broken needs it copied into the script so the
    // operation can record a broken event into it.
    result::Observations observations;
    if (given.end == End::Broken) given.observations = observations;
    // The spawn type is a template parameter, so a test can swap DetachedThread for NoThreads
    // without touching the rest of the path.
    return guard([&] {
      return run_inner<Spawn>(std::move(controls), std::nullopt, script::scripted(std::move(given)), observations);
    });
  }

  // Runs the script with a caller token, stopped as told.
  py::Result<script::Value> run_stopped(Script given, Stop stop, const CancelToken& token = CancelToken()) {
    // A preset token is cancelled before the call begins, so the runner sees it already set.
    if (stop == Stop::PresetToken) token.cancel();
    std::thread stopper;
    if (stop == Stop::TokenDuringWait || stop == Stop::Interrupt) {
      // The stopper first waits for the operation to report it has started, so the stop always
      // lands during the wait. If the latch never opens within its bound, the stopper stops
      // nothing.
      stopper = std::thread([started = given.started, token, stop] {
        if (!started->wait()) return;
        if (stop == Stop::TokenDuringWait) {
          token.cancel();
        } else {
          // SIGINT goes to the whole process, which is how Ctrl-C reaches the waiting Python
          // thread.
          kill(getpid(), SIGINT);
        }
      });
    }
    // The token is passed as the caller's token; the first control is left unset.
    const Controls controls{std::nullopt, token};
    py::Result<script::Value> waited = stop == Stop::NoThread ? run_script<NoThreads>(std::move(given), controls)
                                                              : run_script(std::move(given), controls);
    // The stopper is joined before returning, so it never outlives the call it was stopping.
    if (stopper.joinable()) stopper.join();
    return waited;
  }

  py::Ref module_;
};

// The message Cancelled carries when SIGINT ended the wait.
const char* const kInterrupted = "the call was interrupted; no new request starts, and sent requests end on their own";

// --- Every way a call ends -----------------------------------------------------------------

TEST_F(CallThreads, EveryWayOutRaisesItsExceptionAndTheReceiptTellsTheEnd) {
  // Each row is one way a call ends, checked first by the exception and then, where there is one,
  // by the receipt.
  struct Row {
    const char* name;
    End end;
    Stop stop;
    bool handler_raises;  // a SIGINT handler that raises ValueError is installed
    const char* raised;   // the exception's class, `m` the module
    const char* message;
    bool completion;
    // What the receipt reports once the call thread ended: its outcome, "" when it stays
    // unfinished, none when the call has no receipt at all. A row without `completion` is run
    // again, stopped by its token, to read it.
    const char* receipt;
  };
  // The token, interrupt and handler rows hold the operation open with a proceed latch. The waiter
  // gives up while it runs, so their exceptions carry a receipt.
  const Row rows[] = {
      {"token already set", End::Succeed, Stop::PresetToken, false, "m.Cancelled", "the call was cancelled", false,
       nullptr},
      {"no thread", End::Succeed, Stop::NoThread, false, "m.DefectError", "defect: a call thread could not start",
       false, nullptr},
      {"token set during the wait", End::Succeed, Stop::TokenDuringWait, false, "m.Cancelled", "the call was cancelled",
       true, "succeeded"},
      {"Ctrl-C", End::Succeed, Stop::Interrupt, false, "m.Cancelled", kInterrupted, true, "succeeded"},
      {"a handler's own exception", End::Succeed, Stop::Interrupt, true, "ValueError", "raised by the handler", true,
       "succeeded"},
      {"abandoned without a value", End::Unrecordable, Stop::None, false, "m.DefectError",
       "defect: the call ended with no result", false, ""},
      {"panicked", End::Panic, Stop::None, false, "m.DefectError", "defect: the call panicked", false, "panicked"},
      {"failed", End::FailWithFacts, Stop::None, false, "m.BackendError", "the backend refused", false, "failed"},
      {"broken recording", End::Broken, Stop::None, false, "m.DefectError",
       "defect: a question event could not be written", false, "failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The raising handler is installed only for its row and restored to the default handler right
    // after the call, so later rows and tests see the usual KeyboardInterrupt.
    if (row.handler_raises) {
      ASSERT_EQ(embed::run("import signal\n"
                           "def handler(number, frame):\n"
                           "    raise ValueError('raised by the handler')\n"
                           "signal.signal(signal.SIGINT, handler)\n"),
                "");
    }
    Script given;
    given.end = row.end;
    given.events = 1;
    // Holding the operation until `proceed` opens means the stop ends the wait first and the
    // operation finishes afterwards.
    if (row.completion) given.proceed = std::make_shared<Latch>();
    const std::shared_ptr<Latch> proceed = given.proceed;
    py::Result<script::Value> waited;
    // Stderr is captured so that a call which prints anything, such as a traceback, fails the row.
    const std::string printed = testing::capture_stderr([&] { waited = run_stopped(given, row.stop); });
    if (row.handler_raises) {
      ASSERT_EQ(embed::run("import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"), "");
    }
    EXPECT_EQ(printed, "");
    ASSERT_FALSE(waited);
    const py::Exc& raised = waited.error();
    // One Python snippet checks the exception's class and message, that it is not retryable, and
    // whether it carries a receipt.
    EXPECT_EQ(check(raised, std::string("assert type(e) is ") + row.raised + ", type(e)\n" + "assert str(e) == '" +
                                row.message + "', str(e)\n" + "assert getattr(e, 'retryable', False) is False\n" +
                                "assert hasattr(e, 'completion') is " + (row.completion ? "True" : "False") + "\n"),
              "");
    // A null receipt means the call has no receipt at all, so the row is done.
    if (row.receipt == nullptr) continue;
    std::optional<py::Result<script::Value>> again;
    const py::Exc* stopped = &raised;
    // A row that ended without a receipt is run again, this time stopped by its token during the
    // wait, so the same end can be read from a receipt.
    if (!row.completion) {
      // The same end once more, with the caller giving up while it runs.
      Script rerun = given;
      // Fresh latches are needed because the copied script still shares the first run's started
      // latch, which is already open, and that would let the stopper fire too early.
      rerun.started = std::make_shared<Latch>();
      rerun.proceed = std::make_shared<Latch>();
      const std::shared_ptr<Latch> held = rerun.proceed;
      again.emplace(run_stopped(std::move(rerun), Stop::TokenDuringWait));
      ASSERT_FALSE(*again);
      stopped = &again->error();
      // The held operation is let go only after the waiter has returned, so the receipt reports an
      // end that came later.
      held->open();
    } else {
      proceed->open();
    }
    // An empty receipt outcome marks a call whose end record could not be built, so its receipt is
    // expected to stay unfinished.
    if (*row.receipt == '\0') {
      // The receipt is checked only after the call thread has gone, showing that it stays
      // unfinished rather than merely being slow.
      ASSERT_TRUE(script::eventually([] { return script::call_threads() == 0; }));
      EXPECT_EQ(check(*stopped,
                      "assert e.completion.done is False\n"
                      "try:\n"
                      "    e.completion.result(0)\n"
                      "except TimeoutError as timeout:\n"
                      "    assert str(timeout) == 'the call has not completed'\n"
                      "else:\n"
                      "    raise AssertionError('an unfinished receipt answered')\n"),
                "");
    } else {
      // result(10) waits up to ten seconds for the operation, which the earlier latch opening has
      // just let end.
      EXPECT_EQ(check(*stopped, std::string("c = e.completion.result(10)\n") + "assert c.outcome == '" + row.receipt +
                                    "', c.outcome\n" + "assert e.completion.done is True\n"),
                "");
    }
  }
}

TEST_F(CallThreads, AReceiptReportsTheFailuresAndTheBrokenRecording) {
  struct Row {
    const char* name;
    End end;
    const char* expect;
  };
  // Each row lets the operation end in one way after the waiter has been stopped by its token.
  // Each check reads the receipt's outcome, kind, message, facts and details.
  const Row rows[] = {
      {"failure with facts", End::FailWithFacts,
       "assert (c.outcome, c.kind, c.message, c.retryable) == ('failed', 'backend', 'the backend refused', False)\n"
       "assert c.facts['records'] == 2\n"
       "assert len(c.details) == 1 and c.details[0]['index'] == 0\n"},
      {"failure without facts", End::FailWithoutFacts,
       "assert (c.outcome, c.kind, c.message, c.retryable) == ('failed', 'usage', 'a usage fault', False)\n"
       "assert c.facts is None and c.details is None\n"},
      {"failure given the call's span", End::FailBare,
       "assert (c.outcome, c.kind, c.message, c.retryable) == ('failed', 'local', 'a bare message', False)\n"
       "assert (c.facts['records'], c.facts['requests_sent'], c.facts['cache_answers']) == (0, 0, 0)\n"
       "assert 'model' not in c.facts and len(c.details) == 1\n"},
      {"broken recording", End::Broken,
       "assert (c.outcome, c.kind, c.message, c.retryable) == "
       "('failed', 'defect', 'a question event could not be written', False)\n"
       "assert c.facts['records'] == 3 and c.details is None\n"},
      {"panicked", End::Panic,
       "assert (c.outcome, c.facts, c.details, c.kind, c.message, c.retryable) == "
       "('panicked', None, None, None, None, None)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script given;
    given.end = row.end;
    given.events = 1;
    // The operation is held, so the token ends the wait before the operation's end reaches the
    // receipt.
    given.proceed = std::make_shared<Latch>();
    const std::shared_ptr<Latch> proceed = given.proceed;
    py::Result<script::Value> waited = run_stopped(std::move(given), Stop::TokenDuringWait);
    ASSERT_FALSE(waited);
    proceed->open();
    EXPECT_EQ(check(waited.error(), std::string("c = e.completion.result(10)\n") + row.expect), "");
  }
}

TEST_F(CallThreads, ATokenAlreadySetStartsNoThread) {
  // Counts every thread in the process, not only call threads, so any thread started by a
  // preset-token call would show.
  const std::size_t before = script::thread_names().size();
  Script given;
  const std::shared_ptr<Latch> started = given.started;
  py::Result<script::Value> waited = run_stopped(std::move(given), Stop::PresetToken);
  EXPECT_EQ(script::thread_names().size(), before);
  // The operation never ran, since its started latch stayed closed.
  EXPECT_FALSE(started->is_open());
  ASSERT_FALSE(waited);
  EXPECT_EQ(check(waited.error(), "assert type(e) is m.Cancelled and not hasattr(e, 'completion')\n"), "");
}

TEST_F(CallThreads, ATokenSetDuringTheCallEndsTheWaitAtOnceAndTheReceiptReportsTheEndLater) {
  Script given;
  given.events = 1;
  given.proceed = std::make_shared<Latch>();
  const std::shared_ptr<Latch> started = given.started;
  const std::shared_ptr<Latch> proceed = given.proceed;
  const CancelToken token;
  Clock::time_point set_at;
  // The setter cancels 20 ms after the operation starts and records the moment, so the wait's
  // return can be timed against it.
  std::thread setter([&] {
    if (!started->wait()) return;
    std::this_thread::sleep_for(20ms);
    set_at = Clock::now();
    token.cancel();
  });
  py::Result<script::Value> waited = run_script(std::move(given), Controls{std::nullopt, token});
  const Clock::time_point returned_at = Clock::now();
  setter.join();
  ASSERT_FALSE(waited);
  // The wait returns after the token is set and within 450 ms of it, so it ends promptly rather
  // than when the held operation ends.
  EXPECT_GE(returned_at, set_at);
  EXPECT_LT(returned_at - set_at, 50ms + 400ms);
  EXPECT_EQ(check(waited.error(),
                  "assert type(e) is m.Cancelled and str(e) == 'the call was cancelled'\n"
                  "assert e.completion.done is False\n"),
            "");
  // Even 100 ms later the receipt is not done, because `proceed` is still closed. result(0) must
  // then time out at once instead of blocking.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(check(waited.error(),
                  "import time\n"
                  "assert e.completion.done is False\n"
                  "start = time.monotonic()\n"
                  "try:\n"
                  "    e.completion.result(0)\n"
                  "except TimeoutError as timeout:\n"
                  "    assert str(timeout) == 'the call has not completed'\n"
                  "else:\n"
                  "    raise AssertionError('a running call answered')\n"
                  "assert time.monotonic() - start < 1.0\n"),
            "");
  // Releasing the operation lets the receipt report the success with the script's facts and the
  // one recorded event.
  proceed->open();
  EXPECT_EQ(check(waited.error(),
                  "c = e.completion.result(10)\n"
                  "assert e.completion.done is True\n"
                  "assert (c.outcome, c.kind, c.message, c.retryable) == ('succeeded', None, None, None)\n"
                  "assert c.facts['records'] == 3\n"
                  "assert len(c.details) == 1 and c.details[0]['index'] == 0\n"),
            "");
}

TEST_F(CallThreads, ATokenSetAsTheValueArrivesStillDiscardsTheValue) {
  const CancelToken token;
  Script given;
  // The token is cancelled inside the operation, just before it returns its value. The caller
  // still gets Cancelled, while the receipt shows the success.
  given.before_end = [token](const CallOptions&) { token.cancel(); };
  py::Result<script::Value> waited = run_script(std::move(given), Controls{std::nullopt, token});
  ASSERT_FALSE(waited);
  EXPECT_EQ(check(waited.error(),
                  "assert type(e) is m.Cancelled and str(e) == 'the call was cancelled'\n"
                  "assert e.completion.result(10).outcome == 'succeeded'\n"),
            "");
}

TEST_F(CallThreads, CtrlCSetsTheInternalTokenButNeverTheCallersToken) {
  // The flag is shared because the before_end function is copied into the script and run on the
  // call thread.
  auto saw_internal = std::make_shared<std::atomic<bool>>(false);
  Script given;
  // The operation goes on until it sees the call's own token set, as the engine would.
  given.before_end = [saw_internal](const CallOptions& options) {
    *saw_internal = script::eventually([&] { return options.token->is_cancelled(); });
  };
  const CancelToken token;
  py::Result<script::Value> waited = run_stopped(std::move(given), Stop::Interrupt, token);
  ASSERT_FALSE(waited);
  EXPECT_EQ(check(waited.error(), std::string("assert type(e) is m.Cancelled and isinstance(e, KeyboardInterrupt)\n") +
                                      "assert str(e) == '" + kInterrupted + "'\n" +
                                      "assert e.completion.result(10).outcome == 'succeeded'\n"),
            "");
  EXPECT_TRUE(saw_internal->load());
  // SIGINT cancelled only the call's internal token; the caller's token stays clear.
  EXPECT_FALSE(token.is_cancelled());
}

TEST_F(CallThreads, ASignalHandlerRunsAtDepthZeroAndItsOwnExceptionEndsTheWait) {
  // Exposes to Python a function reporting the binding's depth, which the handler records when it
  // runs.
  py::Result<py::Ref> probe = embed::depth_probe();
  ASSERT_TRUE(probe);
  const py::Ref seen = py::Ref::steal(PyList_New(0));
  // The handler records the depth and the exact error it raises, so the test can check that this
  // same object reaches the caller.
  ASSERT_EQ(embed::run("import signal\n"
                       "def handler(number, frame):\n"
                       "    error = ValueError('raised by the handler')\n"
                       "    seen.append((depth(), error))\n"
                       "    raise error\n"
                       "signal.signal(signal.SIGINT, handler)\n",
                       {{"depth", probe->get()}, {"seen", seen.get()}}),
            "");
  Script given;
  given.proceed = std::make_shared<Latch>();
  const std::shared_ptr<Latch> proceed = given.proceed;
  py::Result<script::Value> waited = run_stopped(std::move(given), Stop::Interrupt);
  // The default handler is restored before the operation is released, so no later signal reaches
  // the recording handler.
  ASSERT_EQ(embed::run("import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"), "");
  proceed->open();
  ASSERT_FALSE(waited);
  // The handler ran once at depth zero, and the exception the call raised is the handler's own
  // object.
  EXPECT_EQ(embed::run("assert len(seen) == 1 and seen[0][0] == 0, seen\n"
                       "assert seen[0][1] is e\n"
                       "assert e.completion.result(10).outcome == 'succeeded'\n",
                       {{"seen", seen.get()}, {"e", waited.error().get()}}),
            "");
}

// --- Events and details ----------------------------------------------------------------------

TEST_F(CallThreads, AnErrorWithFactsArrivesWithTheEventsRecordedSoFar) {
  // With 0 and with 2 events, the error's details match the events recorded so far, indexed 0, 1
  // and so on.
  for (const int events : {0, 2}) {
    SCOPED_TRACE(events);
    Script given;
    given.end = End::FailWithFacts;
    given.events = events;
    py::Result<script::Value> waited = run_script(std::move(given));
    ASSERT_FALSE(waited);
    EXPECT_EQ(check(waited.error(),
                    "assert type(e) is m.BackendError and e.facts['records'] == 2\n"
                    "assert type(e.details) is tuple and len(e.details) == " +
                        std::to_string(events) + "\n" +
                        "assert [d['index'] for d in e.details] == list(range(len(e.details)))\n"),
              "");
  }
  // An error with no facts, which takes none offered, gains neither facts nor details.
  Script without;
  without.end = End::FailWithoutFacts;
  without.events = 2;
  py::Result<script::Value> waited = run_script(std::move(without));
  ASSERT_FALSE(waited);
  EXPECT_EQ(check(waited.error(),
                  "assert type(e) is m.UsageError\n"
                  "assert not hasattr(e, 'facts') and not hasattr(e, 'details')\n"),
            "");
  // An error that takes the call's span as its facts gains the events too.
  Script bare;
  bare.end = End::FailBare;
  bare.events = 2;
  waited = run_script(std::move(bare));
  ASSERT_FALSE(waited);
  EXPECT_EQ(check(waited.error(),
                  "assert type(e) is m.LocalError and e.facts['records'] == 0\n"
                  "assert len(e.details) == 2\n"),
            "");
}

TEST_F(CallThreads, ThePublicErrorIsRaisedWithItsFactsAndTheEvents) {
  using Outcome = std::expected<script::Value, api::error::Error>;
  // The public error type goes through run_observed directly. Its own facts stay, it gains the one
  // event, and it has no receipt because nothing stopped the wait.
  py::Result<script::Value> waited = guard([] {
    return run_observed(Controls{}, [](CallOptions options) -> Outcome {
      script::report(options, 0);
      return std::unexpected(
          api::error::Error::of(api::error::Kind::Deadline, "too late").with_facts(script::facts_of(1)));
    });
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(check(waited.error(),
                  "assert type(e) is m.DeadlineError and str(e) == 'too late'\n"
                  "assert e.facts['records'] == 1 and len(e.details) == 1\n"
                  "assert not hasattr(e, 'completion')\n"),
            "");
}

TEST_F(CallThreads, ASuccessWithoutDetailsTakesTheRecordedEvents) {
  Script recorded;
  recorded.events = 2;
  py::Result<script::Value> waited = run_script(std::move(recorded));
  ASSERT_TRUE(waited) << embed::describe(waited.error());
  EXPECT_EQ(waited->value, script::kValue);
  // The facts are those the operation gave, from its Value::of call.
  EXPECT_EQ(waited->facts, script::facts_of(3));
  // The script gave no details of its own, so the two recorded events become the details.
  ASSERT_EQ(waited->details.size(), 2u);

  Script own;
  own.events = 2;
  // Details the value brings itself are kept, and the recorded events do not replace them.
  own.details = {core::json::Json("own")};
  waited = run_script(std::move(own));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->details, std::vector<core::json::Json>{core::json::Json("own")});
}

TEST_F(CallThreads, ABrokenRecordingFailsTheCallWithItsFacts) {
  Script given;
  given.end = End::Broken;
  given.events = 1;
  py::Result<script::Value> waited = run_script(std::move(given));
  ASSERT_FALSE(waited);
  // The broken recording fails the call as a defect that keeps the value's facts: records 3,
  // requests_sent 3 and no cache answers.
  EXPECT_EQ(check(waited.error(),
                  "assert type(e) is m.DefectError and e.kind == 'defect'\n"
                  "assert str(e) == 'defect: a question event could not be written'\n"
                  "assert dict(e.facts) == {'cache_answers': 0, 'model': 'm-1', 'records': 3, 'requests_sent': 3,"
                  " 'seconds': 0.5}\n"
                  "assert not hasattr(e, 'details') and not hasattr(e, 'completion')\n"),
            "");
}

// --- Threads and timing ------------------------------------------------------------------------

TEST_F(CallThreads, TheGilIsFreeWhileTheCallRuns) {
  const py::Ref state = py::Ref::steal(PyDict_New());
  // The Python thread advances the counter only while it holds the GIL, so progress during the
  // call shows the call thread let it go.
  ASSERT_EQ(embed::run("import threading\n"
                       "ns['count'] = 0\n"
                       "ns['stop'] = False\n"
                       "def spin():\n"
                       "    while not ns['stop']:\n"
                       "        ns['count'] += 1\n"
                       "ns['thread'] = threading.Thread(target=spin)\n"
                       "ns['thread'].start()\n",
                       {{"ns", state.get()}}),
            "");
  // -1 signals that the count could not be read.
  const auto count = [&] {
    py::Result<py::Ref> value = embed::evaluate("ns['count']", {{"ns", state.get()}});
    return value ? PyLong_AsLongLong(value->get()) : -1;
  };
  const long long before = count();
  Script given;
  // The operation sleeps 300 ms, long enough for the Python thread to run many times.
  given.before_end = [](const CallOptions&) { std::this_thread::sleep_for(300ms); };
  const Clock::time_point start = Clock::now();
  py::Result<script::Value> waited = run_script(std::move(given));
  const Clock::duration took = Clock::now() - start;
  const long long after = count();
  ASSERT_EQ(embed::run("ns['stop'] = True\nns['thread'].join()\n", {{"ns", state.get()}}), "");
  ASSERT_TRUE(waited);
  EXPECT_GE(took, 300ms);
  // More than 100 increments during the call means the spinning thread really ran.
  EXPECT_GT(after - before, 100) << "the Python thread did not run during the call";
}

// Operations of the calls run from Python threads: how many run at once, and the most that did.
std::atomic<int> running{0};
// Raised by a compare-exchange loop to the highest number of operations seen running together.
std::atomic<int> most_running{0};

// `call(milliseconds, value)`: a call whose operation sleeps, then gives the value.
PyObject* python_call(PyObject*, PyObject* args) noexcept {
  // guarded turns a failed result into a raised Python exception and a null return.
  return guarded([&]() -> py::Result<py::Ref> {
    int milliseconds = 0;
    int value = 0;
    // Both arguments must be ints. On a parse failure the Python error already set is passed on.
    if (!PyArg_ParseTuple(args, "ii", &milliseconds, &value)) return py::fail();
    using Outcome = std::expected<script::Value, api::error::Error>;
    py::Result<script::Value> waited = run_observed(Controls{}, [milliseconds, value](CallOptions) -> Outcome {
      // `running` counts operations in progress. The compare-exchange loop only ever raises
      // `most_running` to the new count and retries when another thread changed it first.
      const int now = ++running;
      int most = most_running.load();
      while (now > most && !most_running.compare_exchange_weak(most, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      --running;
      return script::Value::of(value, script::facts_of(1));
    });
    if (!waited) return std::unexpected(std::move(waited.error()));
    return py::checked(PyLong_FromLong(waited->value));
  });
}

// A method table entry, so the call can be wrapped as a Python function taking positional
// arguments.
PyMethodDef python_call_definition = {"call", python_call, METH_VARARGS, nullptr};

TEST_F(CallThreads, TwoPythonThreadsRunTwoCallsAtOnce) {
  const py::Ref call = py::Ref::steal(PyCFunction_New(&python_call_definition, nullptr));
  ASSERT_TRUE(call);
  // The counter is static, so it is reset before this test reads it.
  most_running = 0;
  EXPECT_EQ(embed::run("import threading\n"
                       "results = {}\n"
                       "def one(value):\n"
                       "    results[value] = call(300, value)\n"
                       "threads = [threading.Thread(target=one, args=(v,)) for v in (1, 2)]\n"
                       "for t in threads:\n"
                       "    t.start()\n"
                       "for t in threads:\n"
                       "    t.join()\n"
                       "assert results == {1: 1, 2: 2}, results\n",
                       {{"call", call.get()}}),
            "");
  // Both 300 ms operations were running at once, so neither call held the GIL through its wait.
  EXPECT_EQ(most_running.load(), 2);
}

TEST_F(CallThreads, ANoOpCallReturnsAtOnce) {
  std::vector<Clock::duration> times;
  // Timing 200 runs lets the median, rather than a single slow run, decide.
  for (int i = 0; i < 200; ++i) {
    const Clock::time_point start = Clock::now();
    py::Result<script::Value> waited = run_script(Script{});
    times.push_back(Clock::now() - start);
    ASSERT_TRUE(waited);
  }
  // nth_element places the median, element 100 of 200, at index 100 without sorting the rest.
  std::nth_element(times.begin(), times.begin() + 100, times.end());
  // The slot wakes the waiter: a polled slot would take a whole 50 ms slice.
  EXPECT_LT(times[100], 5ms);
}

TEST_F(CallThreads, TheCallThreadIsNamedWhileItRunsAndGoneAfter) {
  Script given;
  given.proceed = std::make_shared<Latch>();
  const std::shared_ptr<Latch> started = given.started;
  const std::shared_ptr<Latch> proceed = given.proceed;
  std::size_t during = 0;
  // The looker counts call threads once the operation has started and then lets it finish. It
  // opens `proceed` even if the wait timed out, so the call never hangs.
  std::thread looker([&] {
    if (started->wait()) during = script::call_threads();
    proceed->open();
  });
  py::Result<script::Value> waited = run_script(std::move(given));
  looker.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(during, 1u);
  // Once the call has returned, the named call thread goes away.
  EXPECT_TRUE(script::eventually([] { return script::call_threads() == 0; }));
}

}  // namespace
}  // namespace corvantis::binding::worker
