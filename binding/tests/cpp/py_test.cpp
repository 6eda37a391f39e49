/*
 * Tests the `py` wrapper layer of the binding inside the embedded interpreter. It covers taking,
 * restoring and chaining Python errors through `Exc`, and the call helpers (attribute checks,
 * iteration, number and text reads, calls, imports). It also covers how Python code and reference
 * drops run at diagnostic depth 0, releasing and regaining the GIL, the `once` cell, and the
 * `Class<T>` template through a small GC-tracked `Holder` type. Tests that must finalize the
 * interpreter run in a forked child via `embed::fork_interpreter` and wait for it with the GIL
 * released, since a finalized interpreter is not started again.
 */
#include "py.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.hpp"
#include "embed/embed.hpp"
#include "embed/fork.hpp"
#include "errors.hpp"
#include "support/fork_child.hpp"

namespace corvantis::binding::py {
namespace {

namespace embed = testing::embed;

// Evaluates an expression and fails the test on error, returning an empty `Ref` so that later
// assertions can still run.
Ref evaluated(std::string_view expression, embed::Names names = {}) {
  Result<Ref> value = embed::evaluate(expression, names);
  if (!value) {
    ADD_FAILURE() << embed::describe(value.error());
    return Ref();
  }
  return std::move(*value);
}

TEST(Embedded, TheInterpreterIsTheOneCMakeFoundWithItsSitePackages) {
  // The test packages (pandas, Polars, pytest) come from that interpreter's site-packages.
  EXPECT_EQ(embed::run("import site, sys\n"
                       "assert any(p in sys.path for p in site.getsitepackages()), sys.path\n"
                       "import pytest\n"),
            "");
}

// `Exc::fetch` takes the pending error and clears it. It yields a real exception instance that
// already carries its traceback.
TEST(Exc, FetchTakesThePendingErrorNormalisedWithItsTraceback) {
  Result<Ref> failed = embed::evaluate("1 / 0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(failed.error().matches(PyExc_ZeroDivisionError));
  EXPECT_TRUE(PyExceptionInstance_Check(failed.error().get()));
  EXPECT_EQ(embed::run("assert e.__traceback__ is not None", {{"e", failed.error().get()}}), "");

  // Restoring puts the same instance back as the pending error.
  PyObject* instance = failed.error().get();
  // Restoring consumes the `Exc` and makes its instance the pending error again, so fetching once
  // more returns the very same object.
  std::move(failed.error()).restore();
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ZeroDivisionError));
  const Exc again = Exc::fetch();
  EXPECT_EQ(again.get(), instance);
}

// Fetching with nothing pending does not give an empty `Exc`; it gives a `SystemError` and still
// leaves nothing pending.
TEST(Exc, AStateWithoutAnErrorIsASystemError) {
  const Exc exception = Exc::fetch();
  EXPECT_TRUE(exception.matches(PyExc_SystemError));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// `set_cause` sets `__cause__` and also sets `__suppress_context__`, as `raise ... from` does.
TEST(Exc, CauseIsChained) {
  Exc outer = Exc::make(PyExc_ValueError, "outer");
  outer.set_cause(Exc::make(PyExc_KeyError, "inner"));
  EXPECT_EQ(embed::run("assert type(e.__cause__) is KeyError and e.__suppress_context__", {{"e", outer.get()}}), "");
}

// `has_attr` answers false only when the lookup raises `AttributeError`, even one raised from
// inside a property. Any other exception, such as the `ZeroDivisionError` from `broken`, is
// returned as the error.
TEST(Calls, HasAttrCountsOnlyAttributeErrorAsAbsent) {
  const Ref object = evaluated(
      "type('T', (), {'present': 1, 'broken': property(lambda self: 1 / 0),"
      " 'absent_by_property': property(lambda self: getattr(self, 'nothing'))})()");
  ASSERT_TRUE(object);
  struct Case {
    const char* name;
    // `nullopt` means the lookup's exception must come back as the error instead of an answer.
    std::optional<bool> found;  // none: the exception is passed on
  };
  for (const Case& c : {Case{"present", true}, Case{"missing", false}, Case{"absent_by_property", false},
                        Case{"broken", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const Result<bool> found = has_attr(object.get(), c.name);
    if (c.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().matches(PyExc_ZeroDivisionError));
    }
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

// `next` yields a `Ref` per item and `nullopt` once the iterator is exhausted. An exception raised
// while producing an item is returned as the error.
TEST(Calls, IterationEndsWithNoneAndPassesErrorsOn) {
  const Ref items = evaluated("[1, 2]");
  Result<Ref> iterator = iter(items.get());
  ASSERT_TRUE(iterator);
  std::vector<std::int64_t> seen;
  while (true) {
    Result<std::optional<Ref>> item = next(iterator->get());
    ASSERT_TRUE(item);
    if (!*item) break;
    Result<std::int64_t> number = as_i64((*item)->get());
    ASSERT_TRUE(number);
    seen.push_back(*number);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

  // The first item computes 1 // 1; the second computes 1 // 0 and must surface as
  // `ZeroDivisionError`.
  const Ref failing = evaluated("(1 // x for x in [1, 0])");
  ASSERT_TRUE(next(failing.get()));
  const Result<std::optional<Ref>> broken = next(failing.get());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().matches(PyExc_ZeroDivisionError));
  EXPECT_FALSE(iter(Py_None));
}

// Integer reads are exact and range-checked. 2**64 - 1 fits `as_u64`, while 2**64 and -1 overflow
// it. 2**63 overflows `as_i64`, while -2**63 fits. True reads as 1 because bool is an int. A float
// is refused by `as_i64` but read by `as_f64`, which also takes ints. A str is refused by both.
TEST(Calls, NumberReads) {
  const Ref values = evaluated("(2**64 - 1, 2**64, -1, 2**63, -2**63, True, 2.5, '1')");
  auto at = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(values.get(), i); };
  EXPECT_EQ(as_u64(at(0)).value(), UINT64_MAX);
  EXPECT_TRUE(as_u64(at(1)).error().matches(PyExc_OverflowError));
  EXPECT_TRUE(as_u64(at(2)).error().matches(PyExc_OverflowError));
  EXPECT_TRUE(as_i64(at(3)).error().matches(PyExc_OverflowError));
  EXPECT_EQ(as_i64(at(4)).value(), INT64_MIN);
  EXPECT_EQ(as_i64(at(2)).value(), -1);
  EXPECT_EQ(as_u64(at(5)).value(), 1u);
  EXPECT_TRUE(as_i64(at(6)).error().matches(PyExc_TypeError));
  EXPECT_EQ(as_f64(at(6)).value(), 2.5);
  // -2**63 is a power of two, so the double holds it exactly.
  EXPECT_EQ(as_f64(at(4)).value(), -9223372036854775808.0);
  EXPECT_TRUE(as_f64(at(7)).error().matches(PyExc_TypeError));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// `fspath` follows the `os.fspath` protocol, so a path object yields its text and None is refused.
// `text` refuses bytes that are not UTF-8, and `utf8` refuses a lone surrogate. `call` passes any
// number of arguments, including none.
TEST(Calls, TextsCallsAndPaths) {
  const Ref path = evaluated("__import__('pathlib').PurePosixPath('/tmp/x')");
  Result<Ref> fs = fspath(path.get());
  ASSERT_TRUE(fs);
  EXPECT_EQ(utf8(fs->get()).value(), "/tmp/x");
  EXPECT_TRUE(fspath(Py_None).error().matches(PyExc_TypeError));

  Result<Ref> shown = str(evaluated("(1, 'a')").get());
  ASSERT_TRUE(shown);
  EXPECT_EQ(utf8(shown->get()).value(), "(1, 'a')");
  EXPECT_TRUE(text("\xff").error().matches(PyExc_UnicodeDecodeError));
  EXPECT_TRUE(utf8(evaluated("'\\ud800'").get()).error().matches(PyExc_UnicodeEncodeError));

  const Ref join = evaluated("lambda *parts: '-'.join(parts)");
  Result<Ref> joined = call(join.get(), text("a")->get(), text("b")->get());
  ASSERT_TRUE(joined);
  EXPECT_EQ(utf8(joined->get()).value(), "a-b");
  EXPECT_EQ(utf8(call(join.get())->get()).value(), "");
  EXPECT_TRUE(call(join.get(), Py_None).error().matches(PyExc_TypeError));
  EXPECT_TRUE(import("no_such_module_anywhere").error().matches(PyExc_ModuleNotFoundError));
  EXPECT_TRUE(getattr(Py_None, "nothing").error().matches(PyExc_AttributeError));
}

// A probe called from C++ at depth 1 reports 0. A `__del__` run when the last reference is dropped
// inside the same scope also reports 0. The scope's depth is still 1 after both.
TEST(Calls, RunAtDepthZeroAndDropReferencesThere) {
  Result<Ref> probe = embed::depth_probe();
  ASSERT_TRUE(probe);
  // `__del__` reports the depth its reference was dropped at.
  const Ref seen = evaluated("[]");
  Ref dropped = evaluated("type('D', (), {'__del__': lambda self: seen.append(probe())})()",
                          {{"seen", seen.get()}, {"probe", probe->get()}});
  const core::DiagnosticDepth deeper = core::DiagnosticDepth::deeper();
  ASSERT_EQ(core::diagnostic_depth(), 1u);
  Result<Ref> called = call(probe->get());
  ASSERT_TRUE(called);
  EXPECT_EQ(as_u64(called->get()).value(), 0u);
  // Dropping the only reference runs `__del__` at once, which appends the depth it saw to `seen`.
  dropped = Ref();
  ASSERT_EQ(PyList_GET_SIZE(seen.get()), 1);
  EXPECT_EQ(as_u64(PyList_GET_ITEM(seen.get(), 0)).value(), 0u);
  EXPECT_EQ(core::diagnostic_depth(), 1u);
}

// `wrong_type` builds the `TypeError` text from the function, parameter and expected type, plus
// the actual type's name.
TEST(Arguments, WrongTypeNamesTheParameter) {
  const Exc exception = wrong_type("ask", "question", "Question", evaluated("7").get());
  EXPECT_TRUE(exception.matches(PyExc_TypeError));
  EXPECT_EQ(embed::run("assert str(e) == \"ask() argument 'question' must be Question, not int\", str(e)",
                       {{"e", exception.get()}}),
            "");
}

// While a `ReleaseGil` is in scope another thread can take the GIL and run Python code. The GIL is
// taken back when the scope ends, whether normally or by an exception.
TEST(Gil, ReleasedForTheScopeAndTakenBackOnEveryExit) {
  std::int64_t computed = 0;
  {
    const ReleaseGil released;
    std::thread other([&] {
      const PyGILState_STATE state = PyGILState_Ensure();
      Result<Ref> value = embed::evaluate("6 * 7");
      if (value) computed = as_i64(value->get()).value_or(0);
      // The result is dropped while this thread still holds the GIL, before `PyGILState_Release`.
      value = Result<Ref>();
      PyGILState_Release(state);
    });
    other.join();
  }
  EXPECT_EQ(computed, 42);
  EXPECT_TRUE(PyGILState_Check());
  EXPECT_THROW(
      {
        const ReleaseGil released;
        throw std::runtime_error("unwinding");
      },
      std::runtime_error);
  EXPECT_TRUE(PyGILState_Check());
}

// A child runs two detached threads that keep releasing and retaking the GIL, then finalizes the
// interpreter. It exits with 0 only when `laps` stops advancing for 50 ms afterwards. 2 means
// finalizing failed and 3 means a thread kept running after it.
TEST(Gil, ThreadsThatTakeItBackWhileTheInterpreterFinalizesStayOutOfIt) {
  // Runs in a child: the interpreter does not start again once finalized.
  const pid_t child = embed::fork_interpreter([] {
    // Static, so the capture-free lambdas of the detached threads can reach them.
    static std::atomic<int> laps{0};
    static std::atomic<bool> calling{false};
    // Lets the GIL go and takes it back, as a call's wait does.
    std::thread([] {
      (void)PyGILState_Ensure();
      for (;;) {
        {
          const ReleaseGil released;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++laps;
      }
    }).detach();
    // Runs Python code that keeps letting the GIL go, as a caller's iterator may.
    std::thread([] {
      (void)PyGILState_Ensure();
      Result<Ref> sleeper = embed::evaluate("lambda: [__import__('time').sleep(0.001) for _ in iter(int, 1)]");
      if (!sleeper) return;
      calling = true;
      (void)call(sleeper->get());
    }).detach();
    {
      // The main thread lets the GIL go while it waits for three laps and the start of the Python
      // call, so that both threads can run.
      const ReleaseGil released;
      while (laps < 3 || !calling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!embed::finish()) return 2;
    const int parked_at = laps;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return laps == parked_at ? 0 : 3;
  });
  testing::ChildEnd end;
  {
    // The parent lets the GIL go while it waits up to 30 seconds for the child to end.
    const ReleaseGil released;
    end = testing::wait_child(child, std::chrono::seconds(30));
  }
  EXPECT_TRUE(end.ok()) << end.describe();
}

// `holds_gil` answers per thread: false on the thread inside a `ReleaseGil` scope, and false on a
// thread that never took the GIL.
TEST(Gil, EachThreadKnowsWhetherItHoldsIt) {
  EXPECT_TRUE(holds_gil());
  {
    const ReleaseGil released;
    EXPECT_FALSE(holds_gil());
    bool other = true;
    std::thread([&] { other = holds_gil(); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_TRUE(holds_gil());
}

TEST(Gil, ADropOnAThreadWithoutItTakesNoOtherThreadsStateForItsOwn) {
  // Before the interpreter's end every drop is made with the GIL held. Should one be made without
  // it all the same, the thread must not note the interpreter's current state, the holder's (up to
  // CPython 3.11 there is one for the whole process), as its own: it would answer from then on that
  // it holds the GIL whenever the holder does, during the interpreter's end too.
  const Ref kept = evaluated("[object()]");
  // The reference the drop takes.
  Py_INCREF(kept.get());
  bool before = true;
  bool after = true;
  std::thread([&] {
    before = holds_gil();
    detail::drop(kept.get());
    after = holds_gil();
  }).join();
  EXPECT_FALSE(before);
  EXPECT_FALSE(after);
  // Back to the one reference `kept` holds: the drop removed its reference even though the thread
  // never held the GIL, and the thread still does not claim it afterwards.
  EXPECT_EQ(Py_REFCNT(kept.get()), 1);
}

// The child exits with 0 when the late drop saw no GIL and left the count at 2. It exits with 2 or
// 3 when making the object or finalizing failed, and with 10 plus `seen` otherwise: 9 when the
// thread claimed the GIL, 11 when the drop took the reference.
TEST(Gil, ADropWithoutItAfterTheInterpreterEndedLeavesTheObject) {
  // Runs in a child: the interpreter does not start again once finalized. A thread that drops a
  // reference after `Py_FinalizeEx` has torn down the thread-state bookkeeping (whose
  // `PyGILState_Check` then answers yes on every thread) must leave the object alone.
  const pid_t child = embed::fork_interpreter([] {
    Result<Ref> made = embed::evaluate("[object()]");
    if (!made) return 2;
    // The raw pointer is taken out of the `Ref`, so no destructor drops it after finalization.
    PyObject* const kept = made->release();
    // One reference more than the drop takes, so that a wrong drop shows without a crash.
    Py_INCREF(kept);
    std::atomic<bool> ended{false};
    std::atomic<int> seen{0};
    std::thread late([&] {
      while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const bool held = holds_gil();
      detail::drop(kept);
      seen = held ? -1 : static_cast<int>(Py_REFCNT(kept));
    });
    // `ended` is set only after `finish` returns, so the late thread's drop always happens after
    // finalization.
    const bool finished = embed::finish();
    ended = true;
    late.join();
    if (!finished) return 3;
    return seen == 2 ? 0 : 10 + seen;
  });
  testing::ChildEnd end;
  {
    const ReleaseGil released;
    end = testing::wait_child(child, std::chrono::seconds(30));
  }
  EXPECT_TRUE(end.ok()) << end.describe();
}

// `once` leaves the cell null when making fails, so a later call tries again. If the cell was
// filled while the object was being made, the stored object is returned and the made one
// discarded. Once the cell is filled, the maker is never called again.
TEST(Once, KeepsTheFirstStoredObjectAndRetriesAfterAFailure) {
  PyObject* cell = nullptr;
  const Result<Ref> failed = once(cell, [] { return Result<Ref>(std::unexpected(Exc::make(PyExc_OSError, "x"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(cell, nullptr);

  const Ref first = evaluated("object()");
  const Ref second = evaluated("object()");
  // Making the object let another thread fill the cell: the stored object wins.
  const Result<Ref> made = once(cell, [&] {
    // Fills the cell from inside the maker, as another thread might while this one makes its
    // object.
    cell = first.new_reference();
    return Result<Ref>(second);
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(made->get(), first.get());
  EXPECT_EQ(cell, first.get());
  const Result<Ref> again = once(cell, [&]() -> Result<Ref> {
    ADD_FAILURE() << "made twice";
    return second;
  });
  EXPECT_EQ(again->get(), first.get());
  // The cell owns the reference stored in it, so it is released by hand at the end.
  Py_DECREF(cell);
}

// A class whose instances hold a Python object: `Holder(value)`, with `value` read-only.
struct Holder {
  // The constructor `holder_new` reaches through `make_in` with one borrowed value.
  explicit Holder(Ref held) : value(std::move(held)) {}
  // Throws when `refuse` is true, so that construction failure inside `make_in` can be tested.
  Holder(Ref, bool refuse) {
    if (refuse) throw std::runtime_error("refused");
  }
  // Counts destroyed instances, so tests can see when the collector or a failed construction runs
  // the destructor.
  ~Holder() { ++destroyed; }
  // Reports the held object to the cyclic collector; `clear` breaks the cycle by dropping it.
  int traverse(visitproc visit, void* arg) {
    Py_VISIT(value.get());
    return 0;
  }
  void clear() { value = Ref(); }

  Ref value;
  inline static int destroyed = 0;
  static PyType_Spec spec;
};

// `parse` with "O:Holder" takes exactly one object, given by position or as the keyword `value`.
// Too few, too many or unknown arguments make it return the `TypeError` that is handed back here.
PyObject* holder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> Result<Ref> {
    static const char* const names[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (auto parsed = parse(args, kwargs, "O:Holder", names, &value); !parsed) {
      return std::unexpected(std::move(parsed.error()));
    }
    return Class<Holder>::make_in(type, Ref::borrow(value));
  });
}

// Returns the held object. The getset entry below has no setter, so assigning `value` raises
// `AttributeError`.
PyObject* holder_value(PyObject* self, void*) noexcept {
  return boundary([&]() -> Result<Ref> { return Class<Holder>::from(self)->value; });
}

PyGetSetDef holder_getset[] = {
    {"value", holder_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "Holder(value)\n--\n\n" lead of the doc string is the signature form CPython turns into
// `__text_signature__`, leaving "Holds one value." as `__doc__`.
PyType_Slot holder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Holder(value)\n--\n\nHolds one value.")},
    {Py_tp_new, reinterpret_cast<void*>(holder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Class<Holder>::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Class<Holder>::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Class<Holder>::clear)},
    {Py_tp_getset, holder_getset},
    {0, nullptr},
};

// The instance size is that of `Instance<Holder>`. `Py_TPFLAGS_HAVE_GC` is set because the type
// gives the traverse and clear slots.
PyType_Spec Holder::spec = {"corvantis._corvantis.Holder", sizeof(Instance<Holder>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, holder_slots};

// `Class<Holder>::type()` returns the same type object on every call. The type takes its module
// and name from the spec, and its doc and signature from the doc slot. `check` and `from` reject
// an object that is not a `Holder`, with `from` giving null.
TEST(Classes, MadeOnceWithTheirNamesDocsAndReadOnlyValues) {
  Result<Ref> type = Class<Holder>::type();
  ASSERT_TRUE(type) << embed::describe(type.error());
  EXPECT_EQ(Class<Holder>::type()->get(), type->get());
  EXPECT_EQ(
      embed::run("assert (H.__module__, H.__name__, H.__qualname__) == ('corvantis._corvantis', 'Holder', 'Holder')\n"
                 "assert H.__doc__ == 'Holds one value.' and H.__text_signature__ == '(value)'\n"
                 "h = H(value=[5])\n"
                 "assert h.value == [5] and H([6]).value == [6]\n"
                 "for bad in (lambda: H(), lambda: H(1, 2), lambda: H(other=1)):\n"
                 "    try:\n"
                 "        bad()\n"
                 "    except TypeError:\n"
                 "        pass\n"
                 "    else:\n"
                 "        raise AssertionError('arguments were not refused')\n"
                 "try:\n"
                 "    h.value = 1\n"
                 "except AttributeError:\n"
                 "    pass\n"
                 "else:\n"
                 "    raise AssertionError('value was set')\n",
                 {{"H", type->get()}}),
      "");
  const Ref number = evaluated("1");
  EXPECT_FALSE(Class<Holder>::check(number.get()));
  EXPECT_EQ(Class<Holder>::from(number.get()), nullptr);
  Result<Ref> made = Class<Holder>::make(number);
  ASSERT_TRUE(made);
  ASSERT_NE(Class<Holder>::from(made->get()), nullptr);
  EXPECT_EQ(Class<Holder>::from(made->get())->value.get(), number.get());
}

// A `Holder` held in a list it holds forms a cycle. One `gc.collect()` must destroy exactly that
// one instance.
TEST(Classes, ACycleThroughAnInstanceIsCollected) {
  Result<Ref> type = Class<Holder>::type();
  ASSERT_TRUE(type);
  // Earlier garbage goes first, so that only the cycle below is counted.
  ASSERT_EQ(embed::run("import gc\ngc.collect()\n"), "");
  const int before = Holder::destroyed;
  EXPECT_EQ(embed::run("import gc\n"
                       "items = []\n"
                       "items.append(H(items))\n"
                       "del items\n"
                       "gc.collect()\n",
                       {{"H", type->get()}}),
            "");
  EXPECT_EQ(Holder::destroyed, before + 1);
}

// When the `Holder` constructor throws inside `make_in`, the exception propagates, the type's
// reference count is unchanged, and no destructor runs.
TEST(Classes, AConstructorThatThrowsLeavesNothingBehind) {
  Result<Ref> type = Class<Holder>::type();
  ASSERT_TRUE(type);
  auto* as_type = reinterpret_cast<PyTypeObject*>(type->get());
  const Py_ssize_t references = Py_REFCNT(type->get());
  const int before = Holder::destroyed;
  EXPECT_THROW((void)Class<Holder>::make_in(as_type, Ref::borrow(Py_None), true), std::runtime_error);
  EXPECT_EQ(Py_REFCNT(type->get()), references);
  EXPECT_EQ(Holder::destroyed, before);
}

}  // namespace
}  // namespace corvantis::binding::py
