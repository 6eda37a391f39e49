/*
 * Exercises the Python-facing completion receipt from embedded Python. Each test makes a fresh
 * module and a receipt over a shared `ReceiptState`, then runs statements whose empty output means
 * every assertion held. The C++ side finishes the state with a `Terminal`, either before the
 * script or from another thread, while Python calls `result`, reads `done` or is interrupted by
 * SIGINT. `attach_receipt` is checked on its own: with an exception that refuses attributes, with
 * a null state and with a real state.
 */
#include "receipt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "call_script.hpp"
#include "embed/embed.hpp"

namespace corvantis::binding::worker {
namespace {

namespace embed = testing::embed;
using namespace std::chrono_literals;

// SetUp makes the module first and then the receipt over `state_`. A failed ASSERT in SetUp makes
// gtest skip the test body, so no test runs with an empty `module_` or `receipt_`.
class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = std::move(*made);
    py::Result<py::Ref> receipt = py::Class<Receipt>::make(state_);
    ASSERT_TRUE(receipt) << embed::describe(receipt.error());
    receipt_ = std::move(*receipt);
  }

  // Runs the statements with `m` the module and `r` a receipt over `state_`.
  std::string run(const std::string& source) {
    // Binds `m` and `r` as names the script can use and returns what `embed::run` reports; each
    // test compares that with the empty string.
    return embed::run(source, {{"m", module_.get()}, {"r", receipt_.get()}});
  }

  // Initialised before SetUp runs, so `make(state_)` receives a live state; a thread that captures
  // a copy of this pointer keeps the state alive on its own.
  std::shared_ptr<ReceiptState> state_ = std::make_shared<ReceiptState>();
  py::Ref module_;
  py::Ref receipt_;
};

// The failure a finished call carries in EachResultIsANewEqualCompletion; its message, kind
// `usage` and `false` come back as `message`, `kind` and `retryable` on each completion.
const Failure kUsage{"a request limit is a whole number of 1 or more", "usage", false};

// Each rejected timeout, given by position or keyword, must raise UsageError with no chained
// context or cause. Booleans are refused although they are ints, as are strings, bytes, NaN,
// infinities, negatives, huge values and objects whose `__float__` raises. Zero in every form,
// including an object whose `__float__` gives 0.0, must raise a plain TimeoutError within a
// second, and the receipt stays not done.
TEST_F(Receipts, TheTimeoutIsAFiniteNumberOfSecondsOfZeroOrMore) {
  EXPECT_EQ(
      run("import math, time\n"
          "class Seconds:\n"
          "    def __float__(self):\n"
          "        return 0.0\n"
          "class Broken:\n"
          "    def __float__(self):\n"
          "        raise ValueError('no seconds')\n"
          "for bad in (True, False, '1', b'1', math.nan, math.inf, -math.inf, -0.5, 1e300, 9.3e9, Broken(), [0]):\n"
          "    for call in (lambda: r.result(bad), lambda: r.result(timeout=bad)):\n"
          "        try:\n"
          "            call()\n"
          "        except m.UsageError as e:\n"
          "            assert str(e) == 'completion timeout is a finite number of seconds of 0 or more', e\n"
          "            assert e.kind == 'usage' and e.retryable is False\n"
          "            assert e.__context__ is None and e.__cause__ is None\n"
          "        else:\n"
          "            raise AssertionError(f'{bad!r} was taken')\n"
          "for good in (0, 0.0, -0.0, Seconds()):\n"
          "    start = time.monotonic()\n"
          "    try:\n"
          "        r.result(good)\n"
          "    except TimeoutError as e:\n"
          "        assert type(e) is TimeoutError and str(e) == 'the call has not completed'\n"
          "    else:\n"
          "        raise AssertionError('an unfinished call answered')\n"
          "    assert time.monotonic() - start < 1.0\n"
          "assert r.done is False\n"),
      "");
}

// A positive timeout is waited out in full: the TimeoutError comes no sooner than 0.12 seconds
// after the call.
TEST_F(Receipts, AShortTimeoutWaitsItOut) {
  EXPECT_EQ(run("import time\n"
                "start = time.monotonic()\n"
                "try:\n"
                "    r.result(0.12)\n"
                "except TimeoutError:\n"
                "    pass\n"
                "assert time.monotonic() - start >= 0.12\n"),
            "");
}

// The state is finished before the script runs, so a timeout of 0, of None and no timeout all
// answer at once. Each call returns a distinct Completion with equal fields, and a completion
// refuses attribute assignment.
TEST_F(Receipts, EachResultIsANewEqualCompletion) {
  state_->finish(Terminal{"failed", script::facts_of(2), std::vector<core::json::Json>{}, kUsage});
  EXPECT_EQ(run("assert r.done is True\n"
                "first = r.result(0)\n"
                "second = r.result(timeout=None)\n"
                "third = r.result()\n"
                "assert first is not second and type(first) is m.Completion\n"
                "fields = ('outcome', 'facts', 'details', 'kind', 'message', 'retryable')\n"
                "for c in (second, third):\n"
                "    assert [getattr(first, f) for f in fields] == [getattr(c, f) for f in fields]\n"
                "assert (first.outcome, first.kind, first.retryable) == ('failed', 'usage', False)\n"
                "assert first.message == 'a request limit is a whole number of 1 or more'\n"
                "assert first.facts['records'] == 2 and first.details == ()\n"
                "try:\n"
                "    first.outcome = 'succeeded'\n"
                "except AttributeError:\n"
                "    pass\n"
                "else:\n"
                "    raise AssertionError('a completion changed')\n"),
            "");
}

// With no facts, details or failure, all five optional fields of the completion read as None.
TEST_F(Receipts, ASuccessHasNoFailureFields) {
  state_->finish(Terminal{"succeeded", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(run("c = r.result(0)\n"
                "assert (c.outcome, c.facts, c.details, c.kind, c.message, c.retryable) == "
                "('succeeded', None, None, None, None, None)\n"),
            "");
}

// SIGINT is sent to this process about 100 ms into a `r.result()` wait that has no timeout, and
// that wait must end with a plain KeyboardInterrupt. The same receipt must still answer later,
// once another thread finishes the state.
TEST_F(Receipts, CtrlCEndsTheWaitAndALaterResultStillAnswers) {
  std::thread interrupter([] {
    std::this_thread::sleep_for(100ms);
    kill(getpid(), SIGINT);
  });
  const std::string interrupted =
      run("try:\n"
          "    r.result()\n"
          "except KeyboardInterrupt as e:\n"
          "    assert type(e) is KeyboardInterrupt, type(e)\n"
          "else:\n"
          "    raise AssertionError('the wait was not interrupted')\n");
  // Joined before the second phase, so the signal has already been sent and cannot land during the
  // later wait.
  interrupter.join();
  EXPECT_EQ(interrupted, "");
  // Captures a copy of the shared pointer, so the state stays alive inside the thread whatever the
  // fixture does.
  std::thread finisher([state = state_] {
    std::this_thread::sleep_for(100ms);
    state->finish(Terminal{"succeeded", script::facts_of(1), std::nullopt, std::nullopt});
  });
  // Blocks with no timeout until the finisher's `finish`, about 100 ms later, ends the wait.
  const std::string later = run("assert r.result().outcome == 'succeeded'\n");
  finisher.join();
  EXPECT_EQ(later, "");
}

// `attach_receipt` must absorb a failure to set `completion`. An exception whose `__setattr__`
// raises AttributeError, here through a generator's `throw` inside a lambda, is left without the
// attribute and with no pending error. A null state attaches nothing, and a real state attaches a
// CompletionReceipt.
TEST_F(Receipts, AReceiptThatCannotBeSetLeavesTheExceptionAsItWas) {
  py::Result<py::Ref> refusing = embed::evaluate(
      "type('Refusing', (Exception,), {'__setattr__': lambda self, name, value: (_ for _ in ()).throw("
      "AttributeError(name))})('x')");
  ASSERT_TRUE(refusing) << embed::describe(refusing.error());
  const py::Exc exception = py::Exc::of(std::move(*refusing));
  attach_receipt(exception, state_);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_EQ(embed::run("assert not hasattr(e, 'completion')\n", {{"e", exception.get()}}), "");

  const py::Exc plain = py::Exc::make(PyExc_ValueError, "x");
  attach_receipt(plain, nullptr);
  EXPECT_EQ(embed::run("assert not hasattr(e, 'completion')\n", {{"e", plain.get()}}), "");
  attach_receipt(plain, state_);
  EXPECT_EQ(embed::run("assert type(e.completion).__name__ == 'CompletionReceipt'\n", {{"e", plain.get()}}), "");
}

}  // namespace
}  // namespace corvantis::binding::worker
