// `_Arrow` objects made from outputs built here, taken by pyarrow and Polars: what they read
// back, the one-shot rules, and when the producer of an aliased input frame is released.
#include "arrow/handout.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arrow/capsule.hpp"
#include "arrow/read.hpp"
#include "embed/embed.hpp"
#include "errors.hpp"
#include "support/arrow_builder.hpp"

namespace corvantis::binding::arrow::write {
namespace {

namespace embed = testing::embed;
using testing::arrow::Builder;
using Labels = std::vector<std::string>;

constexpr std::string_view kFixtures = R"(
import threading
import pyarrow as pa, polars as pl

def checked(array):
    array.validate(full=True)
    return array

def other_thread(call):
    seen = []
    def run():
        try:
            call()
            seen.append("")
        except Exception as e:
            seen.append(type(e).__name__ + ": " + str(e))
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return seen[0]

df = pl.DataFrame({"n": [1, 2, 3, 4], "t": ["a", None, "b", "c"],
                   "c": pl.Series(["x", "y", "x", None], dtype=pl.Categorical)})
frames = {"one batch": df, "two batches": pl.concat([df, df.slice(1, 2)], rechunk=False)}

def show(f, v):
    try:
        return repr(f(v))
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

def refusal(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
    return ""
)";

const Labels kProducer = {"batch", "schema", "stream"};

// Each optional is pushed as one row, so std::nullopt becomes a null row; `texts({})` gives an
// empty column.
Cells texts(std::initializer_list<std::optional<std::string_view>> rows) {
  Cells::Texts out;
  for (const auto& row : rows) out.push(row);
  return {std::move(out)};
}

// Three rows over questions Q1 and Q2: the first fails Q1 only, the second has no markers and
// reads back as None, and the third fails Q2 only. A row shorter than the question list leaves the
// remaining questions None.
Cells failures() {
  Cells::Failures out{{"Q1", "Q2"}, {}};
  out.rows.push_back({FailureMarker{"backend", "missing_answer"}});
  out.rows.push_back({});
  out.rows.push_back({std::nullopt, FailureMarker{"k", "c"}});
  return {std::move(out)};
}

// The module and the fixtures' globals live in heap Refs that are never deleted, so they stay
// alive for every test in the suite.
class Handout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = new py::Ref(std::move(*made));
    py::Result<py::Ref> globals = embed::namespace_of(kFixtures);
    ASSERT_TRUE(globals) << embed::describe(globals.error());
    fixtures_ = new py::Ref(std::move(*globals));
  }
  // Puts back the default capsule maker, so a test that installs `failing_capsule` cannot affect
  // the tests after it.
  void TearDown() override { set_capsule_new(nullptr); }

  // Wraps an Output as a Python `_Arrow` object. On failure it records a non-fatal failure and
  // returns an empty Ref, so the test goes on.
  static py::Ref holder(Output output) {
    py::Result<py::Ref> made = arrow_of(std::move(output));
    if (!made) ADD_FAILURE() << embed::describe(made.error());
    return made ? std::move(*made) : py::Ref();
  }
  // Every column holder here names its column "answer".
  static py::Ref column_holder(const Cells& cells) {
    auto output = column("answer", cells);
    if (!output) ADD_FAILURE() << output.error();
    return holder(std::move(*output));
  }
  // `expression` over `v`, evaluated in the fixtures' globals: the repr of its value, or the
  // exception as "Type: message".
  static std::string eval(std::string_view expression, PyObject* v = Py_None) {
    // Wrapping the expression in a lambda binds `v` as its parameter. Evaluating it with the
    // fixtures dict as globals and locals makes `pa`, `pl` and the helpers resolve.
    const std::string source = "lambda v: " + std::string(expression);
    PyObject* globals = fixtures_->get();
    py::Ref f = py::Ref::steal(PyRun_String(source.c_str(), Py_eval_input, globals, globals));
    if (!f) return "(bad expression) " + embed::describe(py::Exc::fetch());
    // `show` catches exceptions raised inside the expression and returns them as text, so only a
    // failure of `show` itself reaches the "(failed)" branch.
    py::Result<py::Ref> shown = py::call(PyDict_GetItemString(globals, "show"), f.get(), v);
    if (!shown) return "(failed) " + embed::describe(shown.error());
    return std::string(py::utf8(shown->get()).value_or("(not text)"));
  }

  // A frame import of one text column "t" from the builder, with a batch of `length` rows at
  // `offset` over the four rows.
  static std::shared_ptr<Imported> built_frame(Builder& b, std::int64_t offset = 0, std::int64_t length = 4) {
    // `false` makes this a frame import, as opposed to a gated column import.
    auto imported = std::make_shared<Imported>(false);
    // A struct schema with one utf8 child "t" over four rows `[null, a, b, c]`. `batch(...,
    // length, offset)` windows them, so offset 2 with length 2 gives `['b', 'c']`.
    const auto stream = b.stream(b.schema("+s", std::nullopt, {b.schema("u", "t")}),
                                 {b.batch({b.column(Layout::Utf8, {std::nullopt, "a", "b", "c"})}, length, offset)});
    // drain takes the stream's batches into `imported->chunks`.
    EXPECT_TRUE(imported->drain(stream));
    return imported;
  }
  // The frame output of an import, with the answers.
  static Output frame_output(const std::shared_ptr<Imported>& imported,
                             std::vector<std::pair<std::string, Cells>> answers = {}) {
    // Both read::frame and kept are given this snapshot.
    auto readable = memory::Readable::snapshot();
    auto read = read::frame(*imported, "t", *readable);
    EXPECT_TRUE(read) << read.error();
    std::vector<std::string> names;
    for (const auto& answer : answers) names.push_back(answer.first);
    // kept is given the names of the answer columns and "failed" before frame builds the output
    // from the import, the kept columns and the answers.
    auto keep = kept(*readable, *imported, *read, names, "failed");
    EXPECT_TRUE(keep) << keep.error();
    // The output takes the shared import, so aliases into it keep the producer alive until the
    // result is dropped.
    auto output = frame(imported, std::move(*keep), *read, answers);
    EXPECT_TRUE(output) << output.error();
    return std::move(*output);
  }

  inline static py::Ref* module_ = nullptr;
  inline static py::Ref* fixtures_ = nullptr;
};

TEST_F(Handout, EveryCellsKindReadsBackEqualThroughPyarrowAndPolars) {
  struct Case {
    const char* name;
    Cells cells;
    std::string rows;
  };
  // Each case gives the Python list that every way of taking the column should produce.
  const Case cases[] = {
      {"booleans", {Cells::Booleans{{1, 2, 0}}}, "[True, None, False]"},
      {"floats", {Cells::Floats{{1.5, std::nullopt}}}, "[1.5, None]"},
      {"integers", {Cells::Integers{{1, -2}}}, "[1, -2]"},
      {"texts", texts({"a", std::nullopt, "bc"}), "['a', None, 'bc']"},
      {"text lists",
       {Cells::TextLists{{std::vector<std::string>{"x", "y"}, std::nullopt, std::vector<std::string>{}}}},
       "[['x', 'y'], None, []]"},
      {"failures", failures(),
       "[{'Q1': {'failed': {'kind': 'backend', 'cause': 'missing_answer'}}, 'Q2': None}, None, "
       "{'Q1': None, 'Q2': {'failed': {'kind': 'k', 'cause': 'c'}}}]"},
  };
  // A fresh holder is made for each way of taking the column, because a result can be taken only
  // once.
  for (const Case& c : cases) {
    for (const char* take :
         {"checked(pa.array(v)).to_pylist()", "checked(pa.chunked_array(v)).to_pylist()", "pl.Series(v).to_list()"}) {
      py::Ref value = column_holder(c.cells);
      EXPECT_EQ(eval(take, value.get()), c.rows) << c.name << ": " << take;
    }
  }
}

TEST_F(Handout, APolarsFrameWrittenBackKeepsItsColumnsAsAliases) {
  // "two batches" concatenates the frame with a 2-row slice without rechunking, so the import has
  // two chunks.
  for (const char* name : {"one batch", "two batches"}) {
    const std::string frame = std::string("frames['") + name + "']";
    // Imports the Polars frame as an ungated stream through its capsule.
    py::Result<Imported> imported = capsule::stream(
        embed::evaluate(frame, {{"frames", PyDict_GetItemString(fixtures_->get(), "frames")}})->get(), false);
    ASSERT_TRUE(imported) << embed::describe(imported.error());
    // Shared so that both outputs below alias the same import.
    auto shared = std::make_shared<Imported>(std::move(*imported));
    // One batch has 4 rows; two batches have 4 + 2 = 6.
    const std::int64_t rows = std::string(name) == "one batch" ? 4 : 6;
    Cells::Integers numbers;
    std::string want = "(True, [";
    // Answers are 0, 10, 20, …. For 4 rows `want` becomes "(True, [0, 10, 20, 30])".
    for (std::int64_t i = 0; i < rows; ++i) {
      numbers.values.push_back(10 * i);
      want += (i ? ", " : "") + std::to_string(10 * i);
    }
    want += "])";
    std::vector<std::pair<std::string, Cells>> answers;
    answers.emplace_back("answer", Cells{numbers});
    // Two outputs over one import, one taken by Polars and one by pyarrow.
    py::Ref polars = holder(frame_output(shared, answers));
    py::Ref pyarrow = holder(frame_output(shared, answers));
    // Drops the test's own reference, so only the two outputs hold the import while the frames are
    // read.
    shared.reset();
    EXPECT_EQ(eval("(lambda r: (r.drop('answer').equals(" + frame + "), r['answer'].to_list()))(pl.DataFrame(v))",
                   polars.get()),
              want)
        << name;
    // pyarrow's tuple starts with validate's None, so the expected text reuses `want` from its '['
    // onward: "(None, True, [0, 10, …])".
    EXPECT_EQ(eval("(lambda t: (t.validate(full=True), t.drop_columns(['answer']).equals(pa.table(" + frame +
                       ")), t['answer'].to_pylist()))(pa.table(v))",
                   pyarrow.get()),
              "(None, True, " + want.substr(want.find('[')))
        << name;
  }
}

// The window at offset 2 with length 2 covers "b" and "c". The null row lies outside it, so the
// null count is 0.
TEST_F(Handout, ARewindowedAliasValidatesAndReadsItsWindow) {
  Builder b;
  py::Ref value = holder(frame_output(built_frame(b, 2, 2)));
  EXPECT_EQ(
      eval("(lambda t: (t.validate(full=True), t['t'].to_pylist(), t['t'].null_count))(pa.table(v))", value.get()),
      "(None, ['b', 'c'], 0)");
}

TEST_F(Handout, TheProducerIsReleasedOnceWhenTheConsumerDropsTheResult) {
  Builder b;
  py::Ref value = holder(frame_output(built_frame(b), {{"answer", texts({"p", "q", std::nullopt, "r"})}}));
  // The DataFrame is kept in the fixtures' globals; `__setitem__` returns None.
  ASSERT_EQ(eval("globals().__setitem__('kept', pl.DataFrame(v))", value.get()), "None");
  // Dropping the `_Arrow` value alone releases nothing, since the kept frame still reads the
  // aliased data.
  value = py::Ref();
  EXPECT_EQ(eval("kept['t'].to_list()"), "[None, 'a', 'b', 'c']");
  EXPECT_TRUE(b.log.released.empty());
  ASSERT_EQ(eval("type(globals().pop('kept')).__name__"), "'DataFrame'");
  // Only after the frame is popped and a collection runs is the producer released, in the order
  // batch, schema, stream.
  ASSERT_EQ(embed::run("import gc; gc.collect()"), "");
  EXPECT_EQ(b.log.released, kProducer);
}

TEST_F(Handout, AResultIsTakenOnce) {
  const std::string taken = "UsageError: this Arrow result was already taken";
  {
    py::Ref value = column_holder(texts({"a"}));
    // Polars takes the column through a capsule, and a column result offers `__arrow_c_array__`.
    EXPECT_EQ(eval("(type(pl.Series(v)).__name__, hasattr(v, '__arrow_c_array__'))", value.get()), "('Series', True)");
    EXPECT_EQ(eval("v.__arrow_c_array__()", value.get()), taken);
    EXPECT_EQ(eval("v.__arrow_c_stream__()", value.get()), taken);
  }
  {
    py::Ref value = column_holder(texts({"a"}));
    // A requested_schema is accepted, and the call returns the (schema, array) pair.
    EXPECT_EQ(eval("len(v.__arrow_c_array__(requested_schema=object()))", value.get()), "2");
    EXPECT_EQ(eval("v.__arrow_c_stream__(None)", value.get()), taken);
  }
  {
    py::Ref value = column_holder(texts({"a"}));
    // Taking by stream with a requested_schema also uses the result up.
    EXPECT_EQ(eval("type(v.__arrow_c_stream__(object())).__name__", value.get()), "'PyCapsule'");
    EXPECT_EQ(eval("v.__arrow_c_array__()", value.get()), taken);
  }
  Builder b;
  const auto imported = built_frame(b);
  {
    py::Ref value = holder(frame_output(imported));
    // A frame result offers only `__arrow_c_stream__`.
    EXPECT_EQ(eval("(hasattr(v, '__arrow_c_array__'), pl.DataFrame(v).height)", value.get()), "(False, 4)");
    EXPECT_EQ(eval("v.__arrow_c_stream__()", value.get()), taken);
    EXPECT_EQ(eval("hasattr(v, '__arrow_c_array__')", value.get()), "False");
  }
  {
    py::Ref value = holder(frame_output(imported));
    // Reaching `__arrow_c_array__` through the type on a frame result gets the same refusal but
    // does not use the result up: pa.table still reads its 4 rows afterwards.
    EXPECT_EQ(eval("type(v).__arrow_c_array__(v)", value.get()), taken);
    EXPECT_EQ(eval("pa.table(v).num_rows", value.get()), "4");
    EXPECT_EQ(eval("v.__arrow_c_stream__(requested_schema=1)", value.get()), taken);
  }
  EXPECT_EQ(eval("(type(v).__name__, type(v).__module__, type(v).__doc__)", column_holder(texts({})).get()),
            "('_Arrow', 'corvantis._corvantis', 'An answer column or a frame. `pl.Series(value)` or "
            "`pl.DataFrame(value)`\\ntakes it once, through the Arrow PyCapsule interface.')");
  EXPECT_EQ(eval("type(v).__arrow_c_stream__.__text_signature__", column_holder(texts({})).get()),
            "'($self, requested_schema=None)'");
  // The type cannot be constructed from Python.
  EXPECT_EQ(eval("type(v)()", column_holder(texts({})).get()).substr(0, 10), "TypeError:");
}

TEST_F(Handout, AnotherThreadIsRefusedAndTheResultStaysHeld) {
  // The refusal on another thread leaves the result untaken, so the making thread can still take
  // it.
  py::Ref value = column_holder(texts({"a"}));
  EXPECT_EQ(eval("other_thread(lambda: v.__arrow_c_stream__())", value.get()),
            "'UsageError: this Arrow result belongs to the thread that made it; take it on that thread'");
  EXPECT_EQ(eval("pl.Series(v).to_list()", value.get()), "['a']");
}

TEST_F(Handout, AResultDroppedUntakenReleasesTheProducer) {
  Builder b;
  // A result that is never taken still releases the whole producer when it is dropped.
  py::Ref value = holder(frame_output(built_frame(b)));
  EXPECT_TRUE(b.log.released.empty());
  value = py::Ref();
  EXPECT_EQ(b.log.released, kProducer);
}

// A column output whose array aliases batch 0's column of the import, so that its release shows
// in the producer's log.
Output aliased_column(const std::shared_ptr<Imported>& imported) {
  // The "t" column of batch 0. The Alias holds the import, so the producer stays alive until this
  // array is released.
  const ArrowArray& column = *imported->chunks.at(0).children[0];
  return ColumnForm{SchemaNode::leaf("t", "u"),
                    ArrayNode{Alias{imported, column.length, column.null_count, column.offset, column.n_buffers,
                                    column.n_children, column.buffers, column.children, column.dictionary}}};
}

TEST_F(Handout, AnArrayMovedOutOfItsCapsuleIsOnlyFreedByTheDestructor) {
  Builder b;
  py::Ref value = holder(aliased_column(built_frame(b)));
  py::Result<py::Ref> pair = embed::evaluate("v.__arrow_c_array__()", {{"v", value.get()}});
  ASSERT_TRUE(pair) << embed::describe(pair.error());
  // The second item of the pair is the array capsule.
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GetItem(pair->get(), 1), "arrow_array"));
  ASSERT_NE(array, nullptr);
  // Moving the array out of the capsule copies the struct and clears `release` in the capsule, so
  // the capsule's destructor leaves it alone.
  ArrowArray moved = *array;
  array->release = nullptr;
  pair = py::Ref();
  value = py::Ref();
  // Dropping the pair and the value releases nothing, because `moved` now owns the alias.
  EXPECT_TRUE(b.log.released.empty());
  EXPECT_EQ(moved.length, 4);
  moved.release(&moved);
  EXPECT_EQ(b.log.released, kProducer);
}

// Fails the `n`th capsule made from now on (counting from 1) with a MemoryError.
int fail_at = 0;
// Decrements before testing: `fail_at` 1 fails the first call and 2 the second. Once past zero it
// goes negative and never fails again.
PyObject* failing_capsule(void* pointer, const char* name, PyCapsule_Destructor destructor) {
  if (--fail_at == 0) {
    PyErr_NoMemory();
    return nullptr;
  }
  return PyCapsule_New(pointer, name, destructor);
}

TEST_F(Handout, AFailedCapsuleReleasesWhatWasFilledAndLeavesTheResultTaken) {
  struct Case {
    const char* take;
    int fail;
  };
  for (const Case& c :
       {Case{"v.__arrow_c_array__()", 1}, Case{"v.__arrow_c_array__()", 2}, Case{"v.__arrow_c_stream__()", 1}}) {
    Builder b;
    py::Ref value = holder(aliased_column(built_frame(b)));
    fail_at = c.fail;
    set_capsule_new(&failing_capsule);
    // PyErr_NoMemory sets a MemoryError with an empty message.
    EXPECT_EQ(eval(c.take, value.get()), "MemoryError: ") << c.take << " " << c.fail;
    set_capsule_new(nullptr);
    // Whatever was filled before the failure is released, so the producer's log is complete.
    EXPECT_EQ(b.log.released, kProducer) << c.take << " " << c.fail;
    EXPECT_EQ(eval("v.__arrow_c_stream__()", value.get()), "UsageError: this Arrow result was already taken");
  }
}

}  // namespace
}  // namespace corvantis::binding::arrow::write
