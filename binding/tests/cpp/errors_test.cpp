/*
 * Checks, inside an embedded Python interpreter, how the binding turns api errors into Python
 * exceptions. `raise` and `raised` build an instance of the module's class for the error's kind,
 * carrying its message, kind string, retryable flag and, when present, a read-only facts mapping.
 * The worker helpers derive a failure triple and facts from the same errors.
 * `diagnostics::host_error` swaps a pending conversion error for the cache usage error. `guard`,
 * `guarded` and `boundary` turn throws and panics into the defect exception and keep the
 * diagnostics depth balanced on every path.
 */
#include "errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "core/panic.hpp"
#include "diagnostics.hpp"
#include "embed/embed.hpp"
#include "engine/error.hpp"
#include "support/stderr_capture.hpp"
#include "worker.hpp"

namespace corvantis::binding {
namespace {

namespace embed = testing::embed;
using api::error::Error;
using api::error::Kind;
using core::diagnostic_depth;
using core::DiagnosticDepth;

// Each test gets its own freshly built module, so the `type(e) is m.X` checks compare against that
// test's classes.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    py::Result<py::Ref> made = embed::fresh_module();
    // A failed build stops the test here, and the printed text is the Python error's description.
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = std::move(*made);
  }

  // Runs the statements with `m` the module and `e` the exception.
  std::string check(const py::Exc& exception, const std::string& source) {
    // The callers compare the result with an empty string, which stands for every statement having
    // run without an assertion failing.
    return embed::run(source, {{"m", module_.get()}, {"e", exception.get()}});
  }

  // Holds the module reference for the life of one test.
  py::Ref module_;
};

// Sets every field, in alphabetical order, which is the order the facts mapping is later expected
// to iterate in.
api::results::call::Facts full_facts() {
  api::results::call::Facts facts;
  facts.cache_answers = 2;
  facts.estimated_cost_usd = "0.001250";
  facts.input_tokens = 1000;
  facts.model = "m-1";
  // This is UINT64_MAX. Python compares it with `2**64 - 1`, so the conversion must keep the full
  // unsigned range and not wrap to a negative or float value.
  facts.output_tokens = 18446744073709551615ULL;
  facts.records = 3;
  facts.requests_sent = 1;
  facts.seconds = 2.0;
  return facts;
}

TEST_F(Binding, RaiseMakesTheClassOfEachKindWithItsAttributes) {
  struct Case {
    Kind kind;
    const char* type;
    const char* name;
    bool retryable;
  };
  // Only Backend and Deadline are raised with the flag set, so every class is seen both with an
  // instance flag and without one.
  const Case cases[] = {
      {Kind::Usage, "UsageError", "usage", false},         {Kind::Backend, "BackendError", "backend", true},
      {Kind::Local, "LocalError", "local", false},         {Kind::Cancelled, "Cancelled", "cancelled", false},
      {Kind::Deadline, "DeadlineError", "deadline", true}, {Kind::Defect, "DefectError", "defect", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const py::Exc exception = raise(c.kind, "r\xc3\xa9sum\xc3\xa9 of the fault", c.retryable);
    // The instance's `retryable` follows the flag, while the class attribute stays False in every
    // case. Without facts, neither `facts` nor `details` exists as an attribute.
    const std::string expect = std::string("assert type(e) is m.") + c.type + ", type(e)\n" +
                               "assert str(e) == 'r\\u00e9sum\\u00e9 of the fault'\n"
                               "assert e.args == ('r\\u00e9sum\\u00e9 of the fault',)\n"
                               "assert e.kind == '" +
                               c.name +
                               "' and type(e.kind) is str\n"
                               "assert e.retryable is " +
                               (c.retryable ? "True" : "False") +
                               "\n"
                               "assert type(e).retryable is False\n"
                               "assert not hasattr(e, 'facts') and not hasattr(e, 'details')\n";
    EXPECT_EQ(check(exception, expect), "");
    // `class_of` must hand back the very type object of the raised instance, not an equal copy.
    py::Result<py::Ref> type = class_of(c.kind);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->get(), reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
  }
}

TEST_F(Binding, RaiseReplacesMalformedBytesOfTheMessage) {
  // 0xFF is not valid UTF-8. The raise still succeeds, and the bad byte becomes U+FFFD.
  const py::Exc exception = raise(Kind::Local, "cannot read /tmp/\xff", false);
  EXPECT_EQ(check(exception, "assert type(e) is m.LocalError and str(e) == 'cannot read /tmp/\\ufffd'"), "");
}

TEST_F(Binding, RaisedCarriesTheRetryableFlagMessageAndFacts) {
  // A retryable status: the instance says so, the class does not.
  const Error busy(engine::error::Error(engine::error::Status{429}));
  // Status 429 is asserted retryable first, so the Python check below tests how the flag is
  // carried over, not how the status is mapped.
  ASSERT_TRUE(busy.retryable());
  // The message is spliced into a single-quoted Python literal, which holds only while it contains
  // no quote or backslash.
  EXPECT_EQ(check(raised(busy),
                  "assert type(e) is m.BackendError\n"
                  "assert e.retryable is True and m.BackendError.retryable is False\n"
                  "assert e.kind == 'backend' and str(e) == " +
                      std::string("'") + busy.message() + "'\n" + "assert not hasattr(e, 'facts')\n"),
            "");

  // With facts: a read-only mapping whose keys iterate in order.
  const Error failed = Error::of(Kind::Local, "the answer cache failed").with_facts(full_facts());
  // The values keep their C++ types. The cost stays a string, the counts stay ints, and `seconds`
  // stays a float even though it is 2.0.
  EXPECT_EQ(check(raised(failed),
                  "import types\n"
                  "assert type(e) is m.LocalError and e.retryable is False\n"
                  "assert type(e.facts) is types.MappingProxyType\n"
                  "assert list(e.facts.items()) == [('cache_answers', 2), ('estimated_cost_usd', '0.001250'),\n"
                  "    ('input_tokens', 1000), ('model', 'm-1'), ('output_tokens', 2**64 - 1), ('records', 3),\n"
                  "    ('requests_sent', 1), ('seconds', 2.0)]\n"
                  "assert type(e.facts['seconds']) is float\n"),
            "");

  // A defect's message already holds the prefix, once.
  EXPECT_EQ(check(raised(Error::defect("the store broke")),
                  "assert type(e) is m.DefectError and str(e) == 'defect: the store broke'"),
            "");
}

// No module is needed: the worker helpers only produce plain C++ values.
TEST(WorkerError, PublicErrorOperations) {
  // The message expects "1500 ms" from the pair {1, 500'000'000}.
  const Error deadline(engine::error::Error(engine::error::Deadline{{1, 500'000'000}}));
  const worker::Failure failure = worker::failure(deadline);
  // The failure triple's flag comes from the error itself. A deadline error reports false here.
  EXPECT_EQ(failure, (worker::Failure{"the deadline of 1500 ms passed before the call answered", "deadline", false}));
  EXPECT_EQ(worker::failure(Error(engine::error::Error(engine::error::Status{503}))).retryable, true);
  // The triple's message keeps the "defect: " prefix that `Error::defect` added.
  EXPECT_EQ(worker::failure(Error::defect("x")), (worker::Failure{"defect: x", "defect", false}));

  EXPECT_EQ(worker::facts(deadline), std::nullopt);
  const Error with_facts = Error::of(Kind::Backend, "refused").with_facts(full_facts());
  EXPECT_EQ(worker::facts(with_facts), full_facts());

  // `unaccounted` hands the error back as it was: the tally's facts are dropped.
  api::results::call::Facts tally;
  tally.records = 9;
  // An error without facts stays without: the tally's records=9 are not attached.
  const Error without = worker::unaccounted(deadline, tally);
  EXPECT_EQ(without.facts(), nullptr);
  EXPECT_EQ(without.message(), deadline.message());
  // An error with facts keeps its own, so `records` is 3, not the tally's 9.
  const Error kept = worker::unaccounted(with_facts, tally);
  ASSERT_NE(kept.facts(), nullptr);
  EXPECT_EQ(*kept.facts(), full_facts());
}

TEST_F(Binding, HostErrorDropsTheConversionErrorForTheCacheMessage) {
  // A successful result passes through with its value untouched.
  py::Result<int> fine = diagnostics::host_error(py::Result<int>(7));
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 7);

  // This pending ValueError stands for the conversion that failed.
  PyErr_SetString(PyExc_ValueError, "not a path");
  py::Result<int> refused = diagnostics::host_error(py::Result<int>(py::fail()));
  ASSERT_FALSE(refused);
  // `host_error` must leave no pending error behind, or the next Python API call would see a stray
  // exception.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  // The original ValueError is neither the cause nor the context of the usage error.
  EXPECT_EQ(check(refused.error(),
                  "assert type(e) is m.UsageError and e.kind == 'usage' and e.retryable is False\n"
                  "assert str(e) == 'cache is a folder path, False for no cache, or True for the default folder'\n"
                  "assert e.__cause__ is None and e.__context__ is None\n"),
            "");
}

// --- The guard ---------------------------------------------------------------------------------

const char* const kPanicked =
    "assert type(e) is m.DefectError, type(e)\n"
    "assert str(e) == 'defect: the Python binding panicked' and e.args == (str(e),)\n"
    "assert e.kind == 'defect' and e.retryable is False\n";

TEST_F(Binding, GuardTurnsAPanicIntoTheDefectAndPrintsNothing) {
  py::Result<py::Ref> outcome;
  const std::string printed = testing::capture_stderr(
      [&] { outcome = guard([]() -> py::Result<py::Ref> { core::panic("the body gave up"); }); });
  // A panic inside `guard` must not write anything to stderr.
  EXPECT_EQ(printed, "");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(check(outcome.error(), kPanicked), "");
}

TEST_F(Binding, GuardContainsEveryKindOfThrow) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so each converts to this plain function pointer.
    void (*thrower)();
  };
  // Two standard exceptions and an `int` show that the exception type does not matter: each
  // becomes the same defect.
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"runtime_error", [] { throw std::runtime_error("x"); }},
      {"int", [] { throw 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    py::Result<bool> outcome = guard([&]() -> py::Result<bool> {
      c.thrower();
      return true;
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(check(outcome.error(), kPanicked), "");
  }
}

TEST_F(Binding, GuardDropsAnErrorThePanickingBodyLeftPending) {
  py::Result<py::Ref> outcome = guard([]() -> py::Result<py::Ref> {
    PyErr_SetString(PyExc_ValueError, "left behind");
    // The body leaves a ValueError pending, then throws before anything takes it.
    throw std::runtime_error("before the error was taken");
  });
  ASSERT_FALSE(outcome);
  // `guard` clears that leftover, so only the defect is reported.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_EQ(check(outcome.error(), kPanicked), "");
}

// Runs `body` with the diagnostics depth raised `levels` times.
template <class Body>
void at_depth(int levels, Body&& body) {
  if (levels == 0) {
    body();
    return;
  }
  const DiagnosticDepth deeper = DiagnosticDepth::deeper();
  at_depth(levels - 1, body);
}

// With outer depths 0 and 3 and each way the body can end, `guard` must run the body exactly one
// level deeper and restore the outer depth afterwards.
TEST_F(Binding, GuardRunsOneLevelDeeperAndRestoresTheDepthOnEveryPath) {
  enum class End { Success, PythonError, Panic };
  for (const int outer : {0, 3}) {
    for (const End end : {End::Success, End::PythonError, End::Panic}) {
      SCOPED_TRACE(::testing::Message() << "outer " << outer << ", end " << static_cast<int>(end));
      at_depth(outer, [&] {
        // An ASSERT inside the lambda returns only from the lambda, and the remaining checks of
        // that case are skipped.
        ASSERT_EQ(diagnostic_depth(), static_cast<std::uint64_t>(outer));
        std::uint64_t inside = 0;
        py::Result<py::Ref> outcome = guard([&]() -> py::Result<py::Ref> {
          inside = diagnostic_depth();
          if (end == End::Panic) core::panic("panicked");
          // A Python error from the body comes back as that same error, not as a defect.
          if (end == End::PythonError) return std::unexpected(py::Exc::make(PyExc_ValueError, "no"));
          return py::Ref::borrow(Py_None);
        });
        EXPECT_EQ(inside, static_cast<std::uint64_t>(outer) + 1);
        EXPECT_EQ(diagnostic_depth(), static_cast<std::uint64_t>(outer));
        EXPECT_EQ(outcome.has_value(), end == End::Success);
        if (end == End::PythonError) {
          EXPECT_TRUE(outcome.error().matches(PyExc_ValueError));
        }
      });
      // Once `at_depth` has unwound, every level it opened is closed again.
      EXPECT_EQ(diagnostic_depth(), 0u);
    }
  }
}

// A module function whose body runs under the guard and reports the depth it ran at.
std::uint64_t probed_depth = 0;
// `guarded` is the entry-point form that returns a PyObject*. The global records the depth its
// body ran at.
PyObject* guarded_probe(PyObject*, PyObject*) noexcept {
  return guarded([]() -> py::Result<py::Ref> {
    probed_depth = diagnostic_depth();
    return py::Ref::borrow(Py_None);
  });
}
// METH_NOARGS: the probe takes no arguments and has no docstring.
PyMethodDef guarded_probe_definition = {"guarded_probe", guarded_probe, METH_NOARGS, nullptr};

TEST_F(Binding, AGuardedEntryReachedFromAHostScopeRunsAtDepthOne) {
  py::Result<py::Ref> probe = py::checked(PyCFunction_New(&guarded_probe_definition, nullptr));
  ASSERT_TRUE(probe);
  // 99 is a sentinel, so an assignment that never happens shows up as a failure.
  std::uint64_t after_call = 99;
  py::Result<py::Ref> outcome = guard([&]() -> py::Result<py::Ref> {
    // Inside `with_host_diagnostics` the depth reads 0 even though the outer `guard` had raised it
    // to 1. The probe's own guard therefore runs at depth 1, not 2.
    return core::with_host_diagnostics([&]() -> py::Result<py::Ref> {
      py::Result<py::Ref> called = py::call(probe->get());
      after_call = diagnostic_depth();
      return called;
    });
  });
  ASSERT_TRUE(outcome) << embed::describe(outcome.error());
  EXPECT_EQ(probed_depth, 1u);
  EXPECT_EQ(after_call, 0u);
  EXPECT_EQ(diagnostic_depth(), 0u);
}

// --- The boundary of unguarded entry points ------------------------------------------------------

PyObject* throwing_entry(PyObject*, PyObject*) noexcept {
  // The throw escapes the lambda. `boundary` raises the defect and returns the C error value.
  return boundary([]() -> py::Result<py::Ref> { throw std::logic_error("a fault"); });
}
PyObject* failing_entry(PyObject*, PyObject*) noexcept {
  // A result error is raised unchanged: here it is a KeyError carrying 'k'.
  return boundary([]() -> py::Result<py::Ref> { return std::unexpected(py::Exc::make(PyExc_KeyError, "k")); });
}
// The test below reaches these two entries by index, 0 and 1.
PyMethodDef boundary_definitions[] = {
    {"throwing", throwing_entry, METH_NOARGS, nullptr},
    {"failing", failing_entry, METH_NOARGS, nullptr},
};

TEST_F(Binding, TheBoundaryRaisesTheResultErrorOrTheDefect) {
  py::Result<py::Ref> throwing = py::checked(PyCFunction_New(&boundary_definitions[0], nullptr));
  py::Result<py::Ref> failing = py::checked(PyCFunction_New(&boundary_definitions[1], nullptr));
  ASSERT_TRUE(throwing && failing);
  // `e` is bound in the except clause, so the shared `kPanicked` assertions run against the caught
  // exception.
  EXPECT_EQ(embed::run("try:\n"
                       "    throwing()\n"
                       "except m.DefectError as caught:\n"
                       "    e = caught\n"
                       "else:\n"
                       "    raise AssertionError('nothing raised')\n" +
                           std::string(kPanicked) +
                           "try:\n"
                           "    failing()\n"
                           "except KeyError as caught:\n"
                           "    assert caught.args == ('k',)\n"
                           "else:\n"
                           "    raise AssertionError('nothing raised')\n",
                       {{"m", module_.get()}, {"throwing", throwing->get()}, {"failing", failing->get()}}),
            "");
}

// Maps each result to its C return: void success gives 0, a bool gives 1 or 0, and any error or
// throw gives -1 with an exception set.
TEST(Boundary, GivesTheCReturnOfEachResult) {
  EXPECT_EQ(boundary([] { return py::Result<void>(); }), 0);
  EXPECT_EQ(boundary([] { return py::Result<bool>(true); }), 1);
  EXPECT_EQ(boundary([] { return py::Result<bool>(false); }), 0);
  EXPECT_EQ(boundary([]() -> py::Result<bool> { return std::unexpected(py::Exc::make(PyExc_ValueError, "v")); }), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  // Each pending exception is cleared so the next call starts with none.
  PyErr_Clear();
  EXPECT_EQ(boundary([]() -> py::Result<void> { throw std::runtime_error("x"); }), -1);
  // No module exists in this test, so only the fact that an exception is pending is checked, not
  // its class.
  ASSERT_NE(PyErr_Occurred(), nullptr);
  PyErr_Clear();
}

}  // namespace
}  // namespace corvantis::binding
