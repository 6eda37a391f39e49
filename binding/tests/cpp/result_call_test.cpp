// Completed results, the Python `Call` and the conversion of a completed result into one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embed/embed.hpp"
#include "errors.hpp"
#include "result.hpp"

namespace corvantis::binding::result {
namespace {

namespace embed = testing::embed;
using core::json::Json;

// Sets four fields; the Call test expects the Python mapping to also carry `cache_answers` as 0,
// which is not set here.
Facts some_facts() {
  Facts facts;
  facts.records = 2;
  facts.requests_sent = 1;
  facts.model = "ozm-1.13.0";
  facts.seconds = 0.5;
  return facts;
}

// One event object with the keys `index` and `cached`; the tests read its Python mapping back with
// the keys sorted, `cached` first.
std::vector<Json> some_details() {
  std::vector<Json> details;
  details.push_back(Json(Json::Object{{"index", 0}, {"cached", true}}));
  return details;
}

// `make(value)`: a `Call` of the value with `some_facts` and `some_details`, as an engine call
// gives one.
PyObject* make_call(PyObject*, PyObject* value) noexcept {
  // Under METH_O the argument is a borrowed reference, hence `py::Ref::borrow`; `boundary` adapts
  // the C++ result to the CPython return convention for this function.
  return boundary([value] { return call(py::Ref::borrow(value), some_facts(), some_details()); });
}

// Needs static storage because PyCFunction_New keeps a pointer to this definition for as long as
// the function lives; no docstring is given.
PyMethodDef make_call_def = {"make", make_call, METH_O, nullptr};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; on failure it hands back an empty Ref.
py::Ref maker() {
  py::Result<py::Ref> function = py::checked(PyCFunction_New(&make_call_def, nullptr));
  EXPECT_TRUE(function);
  return function ? std::move(*function) : py::Ref();
}

// `of` starts a result with the given facts and no details. `map` on an rvalue moves the value
// into the function and carries the facts and details over unchanged; here a three-element vector
// becomes "3".
TEST(Completed, NewHasNoEventsAndMapKeepsFactsAndEvents) {
  const Facts facts = some_facts();
  Completed<std::vector<int>> made = Completed<std::vector<int>>::of({1, 2, 3}, facts);
  EXPECT_EQ(made.facts, facts);
  EXPECT_TRUE(made.details.empty());
  made.details = some_details();
  Completed<std::string> mapped =
      std::move(made).map([](std::vector<int>&& values) { return std::to_string(values.size()); });
  EXPECT_EQ(mapped.value, "3");
  EXPECT_EQ(mapped.facts, facts);
  EXPECT_EQ(mapped.details, some_details());
}

// Checks the Python shape of a Call: its class name and module, the value kept by identity,
// probability None, facts as a read-only mapping proxy whose keys come out sorted with
// `cache_answers` 0, details as a tuple of mappings, and properties that return the same object on
// each read.
TEST(Call, MadeFromAValueWithFactsAndEvents) {
  const py::Ref make = maker();
  EXPECT_EQ(embed::run("import types\n"
                       "value = object()\n"
                       "c = make(value)\n"
                       "assert type(c).__name__ == 'Call' and type(c).__module__ == 'corvantis._corvantis'\n"
                       "assert c.value is value and c.probability is None\n"
                       "assert type(c.facts) is types.MappingProxyType\n"
                       "assert dict(c.facts) == {'cache_answers': 0, 'model': 'ozm-1.13.0', 'records': 2,\n"
                       "                         'requests_sent': 1, 'seconds': 0.5}\n"
                       "assert type(c.details) is tuple and len(c.details) == 1\n"
                       "assert list(c.details[0].items()) == [('cached', True), ('index', 0)]\n"
                       "# The properties give the stored objects themselves.\n"
                       "assert c.facts is c.facts and c.details is c.details\n"
                       "assert type(c).__doc__ is None\n",
                       {{"make", make.get()}}),
            "");
}

// `_with_probability` and `_with_value` each return a new Call that replaces one member and shares
// the other three by identity. Each takes exactly one argument of any type, by position or by its
// own keyword, and any other argument list raises TypeError.
TEST(Call, DerivedCallsShareTheOtherMembers) {
  const py::Ref make = maker();
  EXPECT_EQ(embed::run("value = ['v']\n"
                       "c = make(value)\n"
                       "p = c._with_probability(0.75)\n"
                       "assert type(p) is type(c) and p is not c\n"
                       "assert p.probability == 0.75 and c.probability is None\n"
                       "assert p.value is c.value and p.facts is c.facts and p.details is c.details\n"
                       "n = p._with_value(None)\n"
                       "assert n.value is None and p.value is value and c.value is value\n"
                       "assert n.probability == 0.75 and n.facts is c.facts and n.details is c.details\n"
                       "# One argument, by position or keyword, of any type.\n"
                       "assert c._with_value(value='x').value == 'x'\n"
                       "assert c._with_probability(probability='high').probability == 'high'\n"
                       "for bad in (lambda: c._with_value(), lambda: c._with_value(1, 2),\n"
                       "            lambda: c._with_probability(p=1)):\n"
                       "    try:\n"
                       "        bad()\n"
                       "    except TypeError:\n"
                       "        pass\n"
                       "    else:\n"
                       "        raise AssertionError('an argument list was taken')\n"
                       "assert type(c)._with_value.__text_signature__ == '($self, value)'\n"
                       "assert type(c)._with_probability.__text_signature__ == '($self, probability)'\n"
                       "assert type(c)._with_value.__doc__ is None\n",
                       {{"make", make.get()}}),
            "");
}

// All four properties refuse setting and deleting, and new attributes are refused too. The type
// cannot be constructed from Python, and every truth test raises TypeError with the batching hint,
// so `if c:` cannot quietly pass.
TEST(Call, ReadOnlyWithoutAConstructorAndWithoutATruthValue) {
  const py::Ref make = maker();
  EXPECT_EQ(embed::run("c = make(1)\n"
                       "def refused(action, error, text=None):\n"
                       "    try:\n"
                       "        action()\n"
                       "    except error as e:\n"
                       "        assert text is None or str(e) == text, str(e)\n"
                       "    else:\n"
                       "        raise AssertionError('no ' + error.__name__)\n"
                       "for name in ('value', 'probability', 'facts', 'details'):\n"
                       "    refused(lambda: setattr(c, name, 2), AttributeError)\n"
                       "    refused(lambda: delattr(c, name), AttributeError)\n"
                       "refused(lambda: setattr(c, 'other', 2), AttributeError)\n"
                       "refused(lambda: type(c)(), TypeError)\n"
                       "refused(lambda: type(c)(1, 2, 3, 4), TypeError)\n"
                       "message = 'a Corvantis Call is not truthy; use cv.filter(q)(xs) to batch the records'\n"
                       "def in_a_condition():\n"
                       "    if c:\n"
                       "        pass\n"
                       "for test in (lambda: bool(c), lambda: not c, in_a_condition):\n"
                       "    refused(test, TypeError, message)\n"
                       "assert c.value == 1\n",
                       {{"make", make.get()}}),
            "");
}

// A Value that holds its own Call and a derived Call forms a reference cycle. `gone` stays empty
// after `del` and is filled only by gc.collect, which needs the Call type to take part in cyclic
// garbage collection.
TEST(Call, ACycleThroughItsValueIsCollected) {
  const py::Ref make = maker();
  EXPECT_EQ(embed::run("import gc\n"
                       "gone = []\n"
                       "class Value:\n"
                       "    def __del__(self):\n"
                       "        gone.append(True)\n"
                       "value = Value()\n"
                       "value.call = make(value)\n"
                       "value.derived = value.call._with_probability(0.5)\n"
                       "del value\n"
                       "assert gone == []\n"
                       "gc.collect()\n"
                       "assert gone == [True]\n",
                       {{"make", make.get()}}),
            "");
}

// --- converted -------------------------------------------------------------------------------

// A member whose value build fails with the exception that `raised` evaluates to.
struct Failing {
  // Bound as `ns` when `raised` is evaluated.
  PyObject* ns;
  // Python expression text that evaluates to the exception object.
  const char* raised;
  // Ignores the value and returns the evaluated exception as the error; if the evaluation itself
  // fails, that failure is returned instead.
  py::Result<py::Ref> operator()(int&) const {
    py::Result<py::Ref> exception = embed::evaluate(raised, {{"ns", ns}});
    if (!exception) return exception;
    return std::unexpected(py::Exc::of(std::move(*exception)));
  }
};

// The builder turns 41 into the Python int 42, and the facts and details come through on the Call.
TEST(Converted, ABuiltValueBecomesACall) {
  Completed<int> completed = Completed<int>::of(41, some_facts());
  completed.details = some_details();
  py::Result<py::Ref> made = converted(
      std::move(completed), [](int& value) -> py::Result<py::Ref> { return py::checked(PyLong_FromLong(value + 1)); });
  ASSERT_TRUE(made) << embed::describe(made.error());
  EXPECT_EQ(embed::run("assert c.value == 42 and c.probability is None\n"
                       "assert c.facts['records'] == 2 and c.details[0]['index'] == 0\n",
                       {{"c", made->get()}}),
            "");
}

TEST(Converted, AFailedBuildIsDecorated) {
  struct Case {
    const char* name;
    const char* raised;    // what the member raises
    bool facts_fail;       // the facts have no Python form
    bool details_fail;     // an event has no Python form
    const char* expected;  // checks on `e` (the raised exception) and `ns`
  };
  // A binding error keeps its class and gains `facts` and `details`. A foreign error is wrapped as
  // LocalError, with the original as cause and the context suppressed. A failed facts or details
  // conversion replaces the exception outright, and in the last case the discarded Tracked
  // exception must be freed.
  const Case cases[] = {
      {"the binding's own error keeps its class and message", "ns.usage", false, false,
       "assert type(e) is UsageError and str(e) == 'the question did not produce labels'\n"
       "assert e.kind == 'usage' and e.retryable is False and e.args == (str(e),)\n"
       "assert e.__cause__ is None\n"
       "assert dict(e.facts)['records'] == 2 and list(e.details[0]) == ['cached', 'index']\n"},
      {"a foreign error becomes LocalError with it as the cause", "ValueError('no value')", false, false,
       "assert type(e) is LocalError and str(e) == 'the completed result could not be rebuilt'\n"
       "assert e.kind == 'local' and e.retryable is False\n"
       "assert type(e.__cause__) is ValueError and str(e.__cause__) == 'no value'\n"
       "assert e.__suppress_context__\n"
       "assert dict(e.facts)['model'] == 'ozm-1.13.0' and len(e.details) == 1\n"},
      {"a failed facts conversion replaces the exception", "ns.usage", true, false,
       "assert type(e) is UnicodeDecodeError, type(e)\n"
       "assert not hasattr(e, 'facts') and not hasattr(e, 'details')\n"
       "assert not hasattr(ns.usage, 'facts') and not hasattr(ns.usage, 'details')\n"},
      {"a failed details conversion replaces the exception", "ns.Tracked()", false, true,
       "assert type(e) is UnicodeDecodeError, type(e)\n"
       "assert not hasattr(e, 'details')\n"
       "# The exception that held the facts but not the events is gone, and with it its cause.\n"
       "assert ns.gone == ['Tracked'], ns.gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    py::Result<py::Ref> usage_class = class_of(api::error::Kind::Usage);
    ASSERT_TRUE(usage_class);
    py::Result<py::Ref> local_class = class_of(api::error::Kind::Local);
    ASSERT_TRUE(local_class);
    // A fresh Usage exception is made for each case and stored on `ns`, so a script can check by
    // identity that it was left untouched when the facts fail.
    py::Exc usage = raise(api::error::Kind::Usage, "the question did not produce labels", false);
    py::Result<py::Ref> ns = embed::evaluate("__import__('types').SimpleNamespace(gone=[])");
    ASSERT_TRUE(ns);
    ASSERT_TRUE(py::setattr(ns->get(), "usage", usage.get()));
    // `ns.Tracked` is an exception class whose instances' ends are counted in `ns.gone`.
    ASSERT_EQ(embed::run("class Tracked(Exception):\n"
                         "    def __del__(self):\n"
                         "        ns.gone.append(type(self).__name__)\n"
                         "ns.Tracked = Tracked\n",
                         {{"ns", ns->get()}}),
              "");
    Facts facts = some_facts();
    // Bytes that, as the expected checks show, make the facts conversion fail with
    // UnicodeDecodeError.
    if (c.facts_fail) facts.model = std::string("\xc3(");
    std::vector<Json> details = some_details();
    // An extra event whose bytes make the details conversion fail the same way.
    if (c.details_fail) details.push_back(Json(std::string("\xff")));
    Completed<int> completed = Completed<int>::of(0, facts);
    completed.details = std::move(details);

    // The builder fails in every case, so `converted` must return an error.
    py::Result<py::Ref> made = converted(std::move(completed), Failing{ns->get(), c.raised});
    ASSERT_FALSE(made);
    // After a failure the exception is held in the result and not left pending in the interpreter.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // Moves ownership of the exception object out of the error so the script can bind it as `e`.
    const py::Ref raised = std::move(made.error()).take();
    EXPECT_EQ(embed::run(c.expected, {{"e", raised.get()},
                                      {"ns", ns->get()},
                                      {"UsageError", usage_class->get()},
                                      {"LocalError", local_class->get()}}),
              "");
  }
}

// The builder succeeds, but the details cannot convert, so the built value must be released.
// `ns.gone` records the Part's destruction, and the error is the UnicodeDecodeError from the
// details.
TEST(Converted, AFailedCallReleasesTheValue) {
  py::Result<py::Ref> ns = embed::evaluate("__import__('types').SimpleNamespace(gone=[])");
  ASSERT_TRUE(ns);
  ASSERT_EQ(embed::run("class Part:\n"
                       "    def __del__(self):\n"
                       "        ns.gone.append('part')\n"
                       "ns.Part = Part\n",
                       {{"ns", ns->get()}}),
            "");
  std::vector<Json> details = some_details();
  details.push_back(Json(std::string("\xff")));
  Completed<int> completed = Completed<int>::of(0, some_facts());
  completed.details = std::move(details);
  py::Result<py::Ref> made = converted(std::move(completed), [&ns](int&) {
    return embed::evaluate("ns.Part()", {{"ns", ns->get()}});
  });
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().matches(PyExc_UnicodeDecodeError));
  EXPECT_EQ(embed::run("assert ns.gone == ['part'], ns.gone\n", {{"ns", ns->get()}}), "");
}

}  // namespace
}  // namespace corvantis::binding::result
