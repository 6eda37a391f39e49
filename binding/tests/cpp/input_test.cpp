/*
 * Tests the input readers of the binding against real Python values, run in the embedded
 * interpreter. Once per suite, `SetUpTestSuite` makes a fresh binding module (`m`) and a fixtures
 * module (`fx`) by running `kFixtures` inside it. Both are kept in static pointers that every test
 * shares. Each case is a Python expression: `value` evaluates it with `fx` and `m` bound, the
 * reader under test runs on the result, and `outcome` turns either the read value or the error
 * into one string. That string is compared with the expected text. `failure` renders an error as
 * "Type: message" and, for a `UsageError`, first checks that it is built as a plain refusal.
 */
#include "input.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "embed/embed.hpp"
#include "entities.hpp"
#include "errors.hpp"
#include "receipt.hpp"
#include "shared/settings.hpp"

namespace corvantis::binding::input {
namespace {

namespace embed = testing::embed;

// Real pandas, Polars and pyarrow values, and small classes that stand for user code.
constexpr std::string_view kFixtures = R"(
import sys, types
import numpy, pandas, polars, pyarrow

def user_module(name, source):
    module = types.ModuleType(name)
    exec(source, module.__dict__)
    return module

# Classes defined in a user package: one built on pandas, one on nothing.
sub = user_module("userpkg.series", "import pandas\nclass MySeries(pandas.Series): pass\nclass Plain: pass\n")

class Offers:
    def __arrow_c_array__(self, requested_schema=None):
        raise NotImplementedError

class Raising:
    # Every attribute lookup that misses raises something other than AttributeError.
    def __getattr__(self, name):
        raise RuntimeError("looked up " + name)
    def __iter__(self):
        return iter(["a", "b"])

class PolarsLike(Raising):
    pass
PolarsLike.__module__ = "polars.fake"

class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")

class BadModule:
    pass
BadModule.__module__ = Unprintable()

def failing():
    yield "a"
    raise ValueError("the second item")

def gen():
    yield "x"
    yield "y"

class Text(str):
    pass

class Index:
    def __index__(self):
        return 7

boolish = type("bool", (int,), {})

class Pair(tuple):
    pass

class Named(dict):
    pass

def raise_second():
    yield ("a", "k")
    raise ValueError("the second entity")
)";

// Fixture whose static `module_` and `fixtures_` are filled once for the whole suite and read by
// every test through `value`.
class Input : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Any failed assertion returns early and leaves
  // both pointers null.
  static void SetUpTestSuite() {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    // Kept behind a heap pointer that is never deleted, so no `Ref` destructor runs for it at
    // program exit.
    module_ = new py::Ref(std::move(*made));
    py::Result<py::Ref> types = py::import("types");
    ASSERT_TRUE(types);
    py::Result<py::Ref> maker = py::getattr(types->get(), "ModuleType");
    ASSERT_TRUE(maker);
    py::Result<py::Ref> name = py::text("input_fixtures");
    ASSERT_TRUE(name);
    // Builds an empty module through `types.ModuleType("input_fixtures")`, the same call Python
    // code would make.
    py::Result<py::Ref> fixtures = py::call(maker->get(), name->get());
    ASSERT_TRUE(fixtures);
    const std::string source(kFixtures);
    // The module's dict serves as both globals and locals, so every name the fixture source
    // defines becomes an attribute of the module, reachable as `fx.name`. `steal` takes the new
    // reference, which is null when the source raised.
    py::Ref ran = py::Ref::steal(PyRun_String(source.c_str(), Py_file_input, PyModule_GetDict(fixtures->get()),
                                              PyModule_GetDict(fixtures->get())));
    // On failure the pending Python error is fetched, which clears it, and its description is
    // shown.
    ASSERT_TRUE(ran) << embed::describe(py::Exc::fetch());
    fixtures_ = new py::Ref(std::move(*fixtures));
  }

  // The value of an expression over the fixtures (`fx`) and the module (`m`).
  static py::Ref value(std::string_view expression) {
    // Evaluates the expression with `fx` bound to the fixtures and `m` to the binding module.
    py::Result<py::Ref> made = embed::evaluate(expression, {{"fx", fixtures_->get()}, {"m", module_->get()}});
    // A bad expression fails the current test but returns an empty `Ref`, so the remaining cases
    // still run.
    if (!made) {
      ADD_FAILURE() << expression << ": " << embed::describe(made.error());
      return py::Ref();
    }
    return std::move(*made);
  }

  // A failure as "Type: message". A refusal must be a `UsageError` of kind usage, not retryable,
  // with nothing chained to it.
  static std::string failure(const py::Exc& error) {
    // `embed::run` gives an empty string when the script passes. Otherwise it gives the failure
    // text, which is reported instead of the error, so a malformed `UsageError` never matches an
    // expected string. Errors of other types pass this check untouched.
    const std::string checked = embed::run(
        "if isinstance(e, m.UsageError):\n"
        "    assert e.kind == 'usage' and e.retryable is False\n"
        "    assert e.__cause__ is None and e.__context__ is None and e.__suppress_context__ is False\n",
        {{"e", error.get()}, {"m", module_->get()}});
    if (!checked.empty()) return "badly made: " + checked;
    py::Result<py::Ref> text = py::str(error.get());
    if (!text) return "(no text)";
    py::Result<std::string_view> utf8 = py::utf8(text->get());
    // `tp_name` may carry a dotted module path. Only the part after the last dot is kept: for
    // example, "a.b.UsageError" becomes "UsageError", while "ValueError", which has no dot, stays
    // whole.
    std::string_view type = Py_TYPE(error.get())->tp_name;
    type.remove_prefix(type.rfind('.') + 1);  // npos + 1 is 0
    // An error whose text cannot be encoded as UTF-8 still yields its type name, followed by "(no
    // text)".
    return std::string(type) + ": " + (utf8 ? std::string(*utf8) : "(no text)");
  }

  // Renders a reader's result. Whichever way the read ended, it must leave no Python error
  // pending.
  template <class T, class Render>
  static std::string outcome(const py::Result<T>& result, Render render) {
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    if (!result) return failure(result.error());
    return render(*result);
  }

  // Joins texts as "[a,b]". The comma is added only once something follows the opening bracket, so
  // an empty list renders "[]".
  static std::string listed(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const std::string& text : texts) out += (out.size() > 1 ? "," : "") + text;
    return out + "]";
  }
  // Same layout for nullable rows: a missing row (`nullopt`) is shown as "-", so `{"a", nullopt}`
  // renders "[a,-]".
  static std::string listed(const std::vector<std::optional<std::string>>& rows) {
    std::string out = "[";
    for (const auto& row : rows) out += (out.size() > 1 ? "," : "") + row.value_or("-");
    return out + "]";
  }

  // One table row: a Python expression over `fx` and `m`, and the rendered outcome it must
  // produce.
  struct Case {
    const char* expression;
    std::string expected;
  };

  // Reads each case's value and compares the rendered outcome with the expected text.
  template <std::size_t N, class Read, class Render>
  static void expect_each(const Case (&cases)[N], Read read, Render render) {
    for (const Case& c : cases) {
      // Puts the expression into every failure message, which tells the rows of a table apart.
      SCOPED_TRACE(c.expression);
      const py::Ref input = value(c.expression);
      EXPECT_EQ(outcome(read(input.get()), render), c.expected);
    }
  }

  // Owned references to the binding module and the fixtures module. They are null until
  // `SetUpTestSuite` succeeds.
  static py::Ref* module_;
  static py::Ref* fixtures_;
};

py::Ref* Input::module_ = nullptr;
py::Ref* Input::fixtures_ = nullptr;

// Expected refusals are built from the same `text::` constants the readers use, with the
// "UsageError: " prefix that `failure` adds.
const std::string kContainer = "UsageError: " + std::string(text::kContainer);
const std::string kNotIterable = "UsageError: " + std::string(text::kNotIterable);

// `texts` takes any iterable of str and keeps str subclasses as text. It refuses a single str,
// even a subclass. It refuses a non-iterable value and any item that is not a str or is not valid
// Unicode, naming the item's index. Pandas, Polars and pyarrow values, and any object offering
// `__arrow_c_array__`, are refused as containers. An error raised by the iterator itself passes
// through unchanged.
TEST_F(Input, Texts) {
  const Case cases[] = {
      {"[]", "[]"},
      {"['a', 'b']", "[a,b]"},
      {"('a', 'b')", "[a,b]"},
      {"fx.gen()", "[x,y]"},
      {"[fx.Text('t'), '\\u00e9']", "[t,\xc3\xa9]"},
      {"'ab'", "UsageError: the records are a list of str, not one str"},
      {"fx.Text('ab')", "UsageError: the records are a list of str, not one str"},
      {"5", kNotIterable},
      {"['a', 1]", "UsageError: record 1 is not a str"},
      {"['a', None]", "UsageError: record 1 is not a str"},
      {"['a', '\\ud800']", "UsageError: record 1 holds a lone surrogate, which is not Unicode text"},
      {"fx.failing()", "ValueError: the second item"},
      {"fx.pandas.Series(['a'])", kContainer},
      {"fx.sub.MySeries(['a'])", kContainer},
      {"fx.polars.Series(['a'])", kContainer},
      {"fx.pyarrow.array(['a'])", kContainer},
      {"fx.polars.DataFrame({'a': ['x']})", kContainer},
      {"fx.Offers()", kContainer},
      // Looking for the interchange methods raised: not refused on that account.
      {"fx.Raising()", "[a,b]"},
  };
  // `texts` is passed as the reader, and its vector is rendered with `listed`.
  expect_each(cases, texts, [](const auto& got) { return listed(got); });
}

// `listed_nullable` reads None as a missing row and accepts a bare str as an iterable of
// one-character strings. Only None counts as missing: any other non-str value, even NaN, is
// refused with its index.
TEST_F(Input, ListedNullable) {
  const Case cases[] = {
      {"['a', None, 'b']", "[a,-,b]"},
      {"[]", "[]"},
      {"[None]", "[-]"},
      // A float NaN is no missing row here.
      {"['a', float('nan')]", "UsageError: record 1 is not a str"},
      // One str is iterated character by character.
      {"'ab'", "[a,b]"},
      {"[None, '\\udfff']", "UsageError: record 1 holds a lone surrogate, which is not Unicode text"},
      {"5", kNotIterable},
      {"fx.failing()", "ValueError: the second item"},
      // Not refused as a container: a marked Series is read as a list. Its None stays None only
      // in an object column; pandas' own string column (the "str" dtype, pandas 3's own for
      // texts) gives NaN for it.
      {"fx.pandas.Series(['a', None], dtype=object)", "[a,-]"},
      {"fx.pandas.Series(['a', None], dtype=fx.pandas.StringDtype(na_value=float('nan')))",
       "UsageError: record 1 is not a str"},
  };
  // The reader yields optional rows, which pick the nullable overload of `listed`.
  expect_each(cases, listed_nullable, [](const auto& got) { return listed(got); });
}

// `entities` accepts a (name, kind) tuple, a tuple subclass, a dict or dict subclass keyed by name
// or text plus kind, and an `Entity` or a subclass of it. It keeps duplicates and order. Malformed
// items are refused by index. Lists, triples, non-str parts and lone surrogates are all rejected.
// A blank name or kind is refused with the public layer's own message instead.
TEST_F(Input, Entities) {
  const std::string kEntity0 =
      "UsageError: entity 0 is not a (name, kind) pair, a dict with name and kind, or an Entity";
  const std::string kEntity1 =
      "UsageError: entity 1 is not a (name, kind) pair, a dict with name and kind, or an Entity";
  const Case cases[] = {
      {"[]", "[]"},
      // Every accepted form, duplicates kept.
      {"[('Ada', 'person'), {'name': 'Bo', 'kind': 'person'}, {'text': 'Cy', 'kind': 'city'}, "
       "m.Entity('Di', 'org'), type('Sub', (m.Entity,), {})('Ed', 'org'), ('Ada', 'person')]",
       "[Ada/person,Bo/person,Cy/city,Di/org,Ed/org,Ada/person]"},
      {"(fx.Pair(('Fay', 'x')),)", "[Fay/x]"},
      {"[fx.Named(name='Gus', kind='x')]", "[Gus/x]"},
      // A present name is read even when text is there too, and is never skipped.
      {"[{'name': 'N', 'text': 'T', 'kind': 'k'}]", "[N/k]"},
      {"[('a', 'k'), {'name': None, 'text': 'T', 'kind': 'k'}]", kEntity1},
      {"[{'text': 'T'}]", kEntity0},
      {"[{'kind': 'k'}]", kEntity0},
      {"[{'name': 'n', 'kind': 3}]", kEntity0},
      {"[{'name': 'n\\ud800', 'kind': 'k'}]", kEntity0},
      {"[('a', 'k'), ['a', 'k']]", kEntity1},
      {"[('a', 'k', 'x')]", kEntity0},
      {"[('a', 1)]", kEntity0},
      {"[('a', '\\udc00')]", kEntity0},
      // One str: its first character is no pair.
      {"'ab'", kEntity0},
      {"5", "UsageError: the entities are a list of (name, kind) pairs"},
      {"fx.failing()", kEntity0},
      {"fx.pandas.Series(['a'])", kContainer},
      // A blank name or kind is the public layer's refusal.
      {"[(' ', 'person')]", "UsageError: a relation entity has a nonblank name and kind"},
      {"[m.Entity('', 'person')]", "UsageError: a relation entity has a nonblank name and kind"},
      {"[{'name': 'a', 'kind': '\t'}]", "UsageError: a relation entity has a nonblank name and kind"},
  };
  // Renders each entity as "name/kind", joined like `listed`.
  expect_each(cases, entities, [](const std::vector<api::relate::Entity>& got) {
    std::string out = "[";
    for (const auto& entity : got) out += (out.size() > 1 ? "," : "") + entity.name + "/" + entity.kind;
    return out + "]";
  });
}

// A `RecognizedEntity` made from C++ and put in a list must read as its text ("Paris") and kind
// ("city"). An iterator that raises after yielding one good pair must surface its own
// `ValueError`, not an entity refusal.
TEST_F(Input, EntitiesReadRecognizedEntitiesAndPassIteratorErrors) {
  // A `RecognizedEntity` cannot be made from Python: one made here reads as its text and kind.
  py::Result<py::Ref> found =
      py::Class<asked::RecognizedEntity>::make(asked::RecognizedEntity{"Paris", 0, 5, 5, "city", 0.9});
  ASSERT_TRUE(found);
  py::Result<py::Ref> list = py::checked(PyList_New(1));
  ASSERT_TRUE(list);
  // `PyList_SET_ITEM` takes over the reference it is given, so a new reference is passed and
  // `found` keeps its own.
  PyList_SET_ITEM(list->get(), 0, found->new_reference());
  py::Result<std::vector<api::relate::Entity>> read = entities(list->get());
  ASSERT_TRUE(read) << embed::describe(read.error());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].name, "Paris");
  EXPECT_EQ((*read)[0].kind, "city");
  // An exception raised by the iterator after an item passes through unchanged.
  const py::Ref raising = value("fx.raise_second()");
  py::Result<std::vector<api::relate::Entity>> passed = entities(raising.get());
  // The first pair reads fine; the generator then raises, and `entities` must return that
  // exception as it is.
  EXPECT_EQ(outcome(passed, [](const auto&) { return std::string("read"); }), "ValueError: the second entity");
}

// `string` returns `nullopt` when the value is not a str (bytes here) and refuses a lone surrogate
// using the label it was given. A str subclass reads as its text.
TEST_F(Input, StringFillsItsLabel) {
  const auto render = [](const std::optional<std::string>& got) { return got.value_or("(not a str)"); };
  EXPECT_EQ(outcome(string(value("'\\u00e9t\\u00e9'").get(), "the evidence"), render), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(outcome(string(value("fx.Text('sub')").get(), "the evidence"), render), "sub");
  EXPECT_EQ(outcome(string(value("b'bytes'").get(), "the evidence"), render), "(not a str)");
  EXPECT_EQ(outcome(string(value("'a\\ud800b'").get(), "the evidence"), render),
            "UsageError: the evidence holds a lone surrogate, which is not Unicode text");
  // A text with NUL is kept whole.
  EXPECT_EQ(outcome(string(value("'a\\x00b'").get(), "x"), [](const auto& got) { return std::to_string(got->size()); }),
            "3");
}

// `controls` reads `deadline_ms` as None, -1, 0, or a positive count of milliseconds. The largest
// accepted is 4294967295 seconds × 1000 = 4294967295000, and one more is refused as out of budget.
// Integers and objects with `__index__` are accepted, including numpy integers. Bools, numpy
// bools, int subclasses named "bool", floats, strings and values outside the 64-bit signed range
// are refused as not whole numbers.
TEST_F(Input, Controls) {
  const std::string kWhole = "UsageError: `deadline_ms` is a whole number of milliseconds";
  // Builds the out-of-range refusal for a given millisecond count, for example "-2".
  const auto budget = [](const char* millis) {
    return std::string("UsageError: a deadline of ") + millis +
           " milliseconds is not -1, 0, or a positive budget of at most 4294967295 seconds";
  };
  const auto render = [](const worker::Controls& got) {
    return got.deadline_ms ? std::to_string(*got.deadline_ms) : std::string("none");
  };
  const Case cases[] = {
      {"None", "none"},
      {"-1", "-1"},
      {"0", "0"},
      {"4294967295000", "4294967295000"},
      {"fx.numpy.int64(5)", "5"},
      {"fx.Index()", "7"},
      {"True", kWhole},
      {"False", kWhole},
      {"fx.numpy.bool_(True)", kWhole},
      {"fx.boolish(3)", kWhole},
      {"1.5", kWhole},
      {"'5'", kWhole},
      {"2**63", kWhole},
      {"-2**63 - 1", kWhole},
      {"-2", budget("-2")},
      {"4294967295001", budget("4294967295001")},
  };
  // Only the deadline is varied here; the token argument is null, meaning not given.
  expect_each(
      cases, [](PyObject* deadline) { return controls(deadline, nullptr); }, render);
  // Not given at all.
  py::Result<worker::Controls> none = controls(nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->deadline_ms);
  EXPECT_FALSE(none->token);
}

// A `CancelToken` passed as `token` gives the returned controls a token that shares its cancel
// flag with the Python object. None for the token gives no token, and any other object is a
// `TypeError` naming its type.
TEST_F(Input, ControlsShareTheTokenOfThePythonObject) {
  py::Result<py::Ref> token_class = worker::cancel_token_class(nullptr);
  ASSERT_TRUE(token_class);
  py::Result<py::Ref> token = py::call(token_class->get());
  ASSERT_TRUE(token);
  py::Result<worker::Controls> read = controls(Py_None, token->get());
  ASSERT_TRUE(read) << embed::describe(read.error());
  ASSERT_TRUE(read->token);
  EXPECT_FALSE(read->token->is_cancelled());
  // Cancelling the Python object later reaches the call's copy, and the copy keeps the flag alive
  // after the object is gone.
  EXPECT_EQ(embed::run("t.cancel()", {{"t", token->get()}}), "");
  *token = py::Ref();
  EXPECT_TRUE(read->token->is_cancelled());

  py::Result<worker::Controls> none = controls(nullptr, Py_None);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->token);
  const py::Ref other = value("object()");
  EXPECT_EQ(outcome(controls(nullptr, other.get()), [](const auto&) { return std::string("read"); }),
            "TypeError: token must be a CancelToken or None, not object");
}

// `top` gives the first dotted component of the module that defines the value's type. A pandas
// subclass defined in a user package still reads as "pandas", so the search reaches the base
// classes. An error raised while reading the module name, as with `BadModule`, passes through.
TEST_F(Input, TopPrefersPandas) {
  const Case cases[] = {
      {"fx.pandas.Series([1])", "pandas"},
      {"fx.pandas.DataFrame()", "pandas"},
      // A user class built on a pandas class still reads as pandas.
      {"fx.sub.MySeries([1])", "pandas"},
      {"fx.sub.Plain()", "userpkg"},
      {"fx.polars.Series([1])", "polars"},
      {"fx.pyarrow.array([1])", "pyarrow"},
      {"m._Pandas(1, False)", "corvantis"},
      {"1", "builtins"},
      {"fx.BadModule()", "RuntimeError: no text"},
  };
  expect_each(cases, top, [](const std::string& got) { return got; });
}

// `is_column` treats marked `_Pandas` values, pandas, Polars and pyarrow values, and objects with
// `__arrow_c_array__` as columns. Plain lists and str are not columns. An error raised while
// looking up `__arrow_c_stream__` passes through. `polars_frame` accepts only a Polars DataFrame
// and names the calling verb in its refusal.
TEST_F(Input, IsColumnAndPolarsFrame) {
  const auto yes_no = [](bool got) { return std::string(got ? "column" : "list"); };
  const Case columns[] = {
      {"m._Pandas(['a'], True)", "column"},
      {"type('Marked', (m._Pandas,), {})(['a'], False)", "column"},
      {"fx.pandas.Series(['a'])", "column"},
      {"fx.sub.MySeries(['a'])", "column"},
      {"fx.polars.Series(['a'])", "column"},
      {"fx.pyarrow.array(['a'])", "column"},
      {"fx.Offers()", "column"},
      {"['a']", "list"},
      {"'a'", "list"},
      {"fx.Raising()", "RuntimeError: looked up __arrow_c_stream__"},
  };
  expect_each(columns, is_column, yes_no);

  // `polars_frame` returns `Result<void>`, so success carries no value and is shown as "accepted".
  const auto accepted = [](std::monostate) { return std::string("accepted"); };
  struct Frame {
    const char* expression;
    std::string_view verb;
    std::string expected;
  };
  const Frame frames[] = {
      {"fx.polars.DataFrame({'a': ['x']})", "annotate", "accepted"},
      // A lazy frame offers no Arrow stream.
      {"fx.polars.LazyFrame({'a': ['x']})", "recognize",
       "UsageError: recognize with on= takes a Polars or pandas DataFrame; a list of str takes no on="},
      {"fx.pandas.DataFrame({'a': ['x']})", "annotate",
       "UsageError: annotate with on= takes a Polars or pandas DataFrame; a list of str takes no on="},
      {"['x']", "recognize",
       "UsageError: recognize with on= takes a Polars or pandas DataFrame; a list of str takes no on="},
      {"fx.pyarrow.table({'a': ['x']})", "annotate",
       "UsageError: annotate with on= takes a Polars or pandas DataFrame; a list of str takes no on="},
      {"fx.PolarsLike()", "annotate", "RuntimeError: looked up __arrow_c_stream__"},
  };
  // Each case checks `polars_frame` against its verb; a refusal must also pass the `UsageError`
  // checks in `failure`.
  for (const Frame& c : frames) {
    SCOPED_TRACE(c.expression);
    const py::Ref input = value(c.expression);
    py::Result<void> checked = polars_frame(input.get(), c.verb);
    EXPECT_EQ(checked ? accepted(std::monostate()) : failure(checked.error()), c.expected);
  }
}

// The shared context of the call methods: blank means Unicode white space only, by the text
// rules of the records, not by `str.isspace`.
TEST_F(Input, ContextIsNonblankTextKeptAsGiven) {
  // `handle::settings::context` gives `nullopt` for None and returns nonblank text unchanged, with
  // its spaces kept. It refuses empty or white-space-only text, lone surrogates and values that
  // are not str, all with one message.
  const std::string kContext = "UsageError: context is nonblank text";
  const Case cases[] = {
      {"None", "(none)"},
      {"' a '", " a "},
      {"fx.Text('sub')", "sub"},
      // Information separators count as space for `str.isspace`, but they are not white space.
      {"'\\x1c'", "\x1c"},
      {"''", kContext},
      {"' \\t\\n'", kContext},
      {"'\\u3000\\u2028\\xa0'", kContext},
      {"'\\ud800'", kContext},
      {"5", kContext},
      {"b'x'", kContext},
  };
  expect_each(cases, handle::settings::context,
              [](const std::optional<std::string>& got) { return got.value_or("(none)"); });
}

// Inside a `DiagnosticDepth::deeper()` scope the depth is 1, yet Python code run by `texts` while
// it iterates a generator sees depth 0. The scope's depth is back to 1 afterwards.
TEST_F(Input, PythonRunsAtDepthZeroInsideAnEngineScope) {
  py::Result<py::Ref> probe = embed::depth_probe();
  ASSERT_TRUE(probe);
  const core::DiagnosticDepth deeper = core::DiagnosticDepth::deeper();
  py::Result<py::Ref> items = embed::evaluate("(str(depth()) for _ in range(2))", {{"depth", probe->get()}});
  ASSERT_TRUE(items);
  py::Result<std::vector<std::string>> read = texts(items->get());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(core::diagnostic_depth(), 1u);
}

}  // namespace
}  // namespace corvantis::binding::input
