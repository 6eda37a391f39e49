// Arrow columns and frames of the real libraries, imported through their capsules and read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "arrow/capsule.hpp"
#include "arrow/read.hpp"
#include "embed/embed.hpp"
#include "errors.hpp"
#include "input.hpp"

namespace corvantis::binding::arrow {
namespace {

namespace embed = testing::embed;

// Python run once into a globals dict. `columns` maps a name to (object, expected Arrow format)
// and `rows` mixes nulls, an empty string, a multi-byte row and rows over twelve bytes. In
// "nanoarrow odd offsets", validity 0b101 and offsets 3, 4, 4, 9 give "a", null, "bcdef". In
// "nanoarrow sliced large", offset 1 reads positions 1 to 3 as "bc", null, "dé".
constexpr std::string_view kFixtures = R"(
import pyarrow as pa, pandas as pd, polars as pl

rows = ["alpha", None, "", "βγδ over twelve bytes", "x" * 40, None, "z", "ok"]
columns = {
    "pyarrow utf8": (pa.array(rows, pa.string()), "u"),
    "pyarrow large utf8": (pa.array(rows, pa.large_string()), "U"),
    "pyarrow string view": (pa.array(rows, pa.string_view()), "vu"),
    "pyarrow sliced utf8": (pa.array(rows, pa.string())[3:7], "u"),
    "pyarrow sliced view": (pa.array(rows, pa.string_view())[1:6], "vu"),
    "pyarrow no nulls": (pa.array(["a", "b" * 20]), "u"),
    "pyarrow chunked": (pa.chunked_array([rows[:3], rows[3:5], rows[5:]]), "u"),
    "pyarrow chunked sliced": (pa.chunked_array([rows[:3], rows[3:]])[2:7], "u"),
    "pyarrow chunked empty": (pa.chunked_array([], pa.string()), "u"),
    "polars": (pl.Series(rows), "vu"),
    "polars sliced": (pl.Series(rows).slice(2, 5), "vu"),
}

# Arrays built buffer by buffer: offsets that start past 0, a window over a large-offsets array
# with a null in it, and string views over two data buffers.
import nanoarrow as na, struct
def offsets(*values, large=False):
    return struct.pack("<%d%s" % (len(values), "q" if large else "i"), *values)
def view(data, index=0, offset=0):
    if len(data) <= 12:
        return struct.pack("<i", len(data)) + data.ljust(12, b"\0")
    return struct.pack("<i4sii", len(data), data[:4], index, offset)
long_row, other_row = b"a row well over twelve bytes", "δέλτα, another long row".encode()
columns["nanoarrow odd offsets"] = (
    na.c_array_from_buffers(na.string(), 3, [bytes([0b101]), offsets(3, 4, 4, 9), b"xxxabcdef"]), "u")
columns["nanoarrow sliced large"] = (
    na.c_array_from_buffers(na.large_string(), 3, [bytes([0b1010]), offsets(0, 1, 3, 3, 7, large=True),
                                                   "abcdé!".encode()], offset=1), "U")
columns["views over two data buffers"] = (pa.Array.from_buffers(pa.string_view(), 4, [
    pa.py_buffer(bytes([0b1101])),
    pa.py_buffer(view(b"short") + view(b"") + view(long_row, 0, 0) + view(other_row, 1, 3)),
    pa.py_buffer(long_row), pa.py_buffer(b"xyz" + other_row)]), "vu")

# A pandas Series offers the Arrow C stream from pandas 3 on; an older one offers no Arrow method.
pandas_arrow = hasattr(pd.Series, "__arrow_c_stream__")
pandas_columns = {
    "pandas str": (pd.Series(rows, dtype="str"), "U"),
    "pandas object": (pd.Series(rows, dtype=object), "u"),
} if pandas_arrow else {}

def expected(value):
    if type(value).__module__.startswith("nanoarrow"):
        return na.Array(value).to_pylist()
    if isinstance(value, pd.Series):
        return [None if v is None or v != v else v for v in value.to_list()]
    if isinstance(value, pl.Series):
        return value.to_list()
    return value.to_pylist()

frame = pl.DataFrame({"n": list(range(len(rows))), "t": rows})
frames = pl.concat([frame, frame.slice(1, 4)], rechunk=False)
)";

// Tests here use no module; the fixtures dict is kept in a heap Ref that is never deleted.
class Import : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    py::Result<py::Ref> globals = embed::namespace_of(kFixtures);
    ASSERT_TRUE(globals) << embed::describe(globals.error());
    fixtures_ = new py::Ref(std::move(*globals));
  }
  // Evaluates with `fx` bound to the fixtures dict. On failure it records a non-fatal failure and
  // returns an empty Ref.
  static py::Ref value(std::string_view expression) {
    py::Result<py::Ref> made = embed::evaluate(expression, {{"fx", fixtures_->get()}});
    if (!made) ADD_FAILURE() << expression << ": " << embed::describe(made.error());
    return made ? std::move(*made) : py::Ref();
  }
  static std::vector<std::optional<std::string>> listed(py::Ref list) {
    py::Result<std::vector<std::optional<std::string>>> rows = input::listed_nullable(list.get());
    if (!rows) ADD_FAILURE() << embed::describe(rows.error());
    return rows ? std::move(*rows) : std::vector<std::optional<std::string>>{};
  }
  // Turns each read row into an owned string, or nullopt for a null row, so it compares with the
  // list's values.
  static std::vector<std::optional<std::string>> texts(const Rows& rows) {
    std::vector<std::optional<std::string>> out;
    for (const Row& row : rows) out.push_back(row ? std::optional<std::string>(std::string(*row)) : std::nullopt);
    return out;
  }
  // Reads the schema's format string under a readable snapshot. It gives "(none)" when the read
  // fails or yields no text.
  static std::string format_of(const ArrowSchema& schema) {
    auto readable = memory::Readable::snapshot();
    auto format = read::c_text(*readable, schema.format);
    return format && *format ? **format : "(none)";
  }

  // Imports each column of the fixtures' dict `table` and reads it back as the library lists it.
  static void expect_each_reads_like_its_list(const std::string& table) {
    py::Ref names = value("list(fx['" + table + "'])");
    const auto all = listed(names);
    // An empty table would otherwise pass with nothing checked.
    ASSERT_FALSE(all.empty());
    for (const auto& name : all) expect_reads_like_its_list("fx['" + table + "']['" + *name + "']", *name);
  }
  static void expect_reads_like_its_list(const std::string& key, const std::string& name) {
    // Each entry is a pair: item 0 is the object and item 1 its expected format.
    py::Ref object = value(key + "[0]");
    py::Ref format = value(key + "[1]");
    py::Result<std::string_view> want_format = py::utf8(format.get());
    ASSERT_TRUE(want_format);
    // The expected rows come from the fixtures' `expected`, which for pandas turns NaN (v != v)
    // into None.
    const auto want = listed(value("fx['expected'](" + key + "[0])"));

    // Column imports are gated, unlike the frame imports below.
    py::Result<Imported> imported = capsule::column(object.get());
    ASSERT_TRUE(imported) << name << ": " << embed::describe(imported.error());
    EXPECT_TRUE(imported->gated);
    EXPECT_EQ(format_of(imported->schema), *want_format) << name;
    auto readable = memory::Readable::snapshot();
    ASSERT_TRUE(readable);
    // Reads the whole column across all chunks and windows.
    const auto rows = read::series(*imported, *readable);
    ASSERT_TRUE(rows) << name << ": " << rows.error();
    EXPECT_EQ(texts(*rows), want) << name;
  }

  inline static py::Ref* fixtures_ = nullptr;
};

TEST_F(Import, EveryLibrarysColumnReadsLikeItsOwnList) { expect_each_reads_like_its_list("columns"); }

TEST_F(Import, APandasSeriesReadsLikeItsOwnList) {
  // `fx['pandas_arrow']` is False when the installed pandas lacks `__arrow_c_stream__`, and the
  // test is skipped.
  if (value("fx['pandas_arrow']").get() == Py_False) {
    GTEST_SKIP() << "a pandas Series before pandas 3 has no __arrow_c_stream__, which its import needs";
  }
  expect_each_reads_like_its_list("pandas_columns");
}

TEST_F(Import, APolarsFrameReadsItsOnColumnOverEveryBatch) {
  // "frame" has one batch of 8 rows; "frames" adds a second batch of 4 rows without rechunking.
  for (const char* frame : {"fx['frame']", "fx['frames']"}) {
    py::Ref object = value(frame);
    py::Result<Imported> imported = capsule::stream(object.get(), false);
    ASSERT_TRUE(imported) << embed::describe(imported.error());
    EXPECT_FALSE(imported->gated);
    EXPECT_EQ(format_of(imported->schema), "+s");
    auto readable = memory::Readable::snapshot();
    const auto read = read::frame(*imported, "t", *readable);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(texts(read->rows), listed(value(std::string(frame) + "['t'].to_list()"))) << frame;
    // Field 0 is "n" and field 1 is "t", which Polars exports as a string view.
    ASSERT_EQ(read->fields.size(), 2u);
    EXPECT_EQ(format_of(*read->fields[1]), "vu");
    // One read batch per imported chunk: 1 for "frame" and 2 for "frames".
    EXPECT_EQ(read->batches.size(), imported->chunks.size());
    EXPECT_EQ(read::frame(*imported, "nope", *readable).error(), "the frame has no column named 'nope'");
  }
}

TEST_F(Import, ImportFailuresAreTheObjectsOwnOrTheModulesRefusal) {
  // Each class misbehaves in one way: it raises, returns non-capsules, swaps the pair, repeats the
  // schema capsule, or returns an array capsule from a stream call.
  const std::string source =
      "class Raises:\n"
      "    def __arrow_c_array__(self, requested_schema=None):\n"
      "        raise ValueError('no export')\n"
      "class Wrong:\n"
      "    def __arrow_c_array__(self, requested_schema=None):\n"
      "        return (1, 2)\n"
      "class Swapped:\n"
      "    def __arrow_c_array__(self, requested_schema=None):\n"
      "        s, a = fx['columns']['pyarrow utf8'][0].__arrow_c_array__()\n"
      "        return (a, s)\n"
      "class Misnamed:\n"
      "    def __arrow_c_array__(self, requested_schema=None):\n"
      "        s, a = fx['columns']['pyarrow utf8'][0].__arrow_c_array__()\n"
      "        return (s, s)\n"
      "class Streams:\n"
      "    def __arrow_c_stream__(self, requested_schema=None):\n"
      "        return fx['columns']['pyarrow utf8'][0].__arrow_c_array__()[1]\n";
  // Stores the classes in the fixtures dict so the case expressions can reach them through `fx`.
  ASSERT_EQ(embed::run(source + "fx['Raises'], fx['Wrong'], fx['Swapped'], fx['Misnamed'], fx['Streams'] = "
                                "Raises, Wrong, Swapped, Misnamed, Streams",
                       {{"fx", fixtures_->get()}}),
            "");
  py::Result<py::Ref> usage = class_of(api::error::Kind::Usage);
  ASSERT_TRUE(usage);
  struct Case {
    const char* object;
    PyObject* type;
    std::string_view message;  // empty: the object's own
  };
  // A capsule of the wrong name is the module's refusal, which names the capsule and the name
  // expected; an object with neither method says what a column must offer.
  for (const Case& c : {
           // Raises and Wrong fail with their own ValueError and TypeError, so only the type is
           // checked. The module's refusals also have their full text checked.
           Case{"fx['Raises']()", PyExc_ValueError, ""},
           Case{"fx['Wrong']()", PyExc_TypeError, ""},
           Case{"fx['Swapped']()", usage->get(),
                "the first capsule __arrow_c_array__() returned must be named 'arrow_schema'"},
           Case{"fx['Misnamed']()", usage->get(),
                "the second capsule __arrow_c_array__() returned must be named 'arrow_array'"},
           Case{"fx['Streams']()", usage->get(),
                "the capsule __arrow_c_stream__() returned must be named 'arrow_array_stream'"},
           Case{"42", usage->get(),
                "a column must offer the Arrow PyCapsule interface (__arrow_c_stream__ or __arrow_c_array__), "
                "and an object of type 'int' offers neither"},
       }) {
    py::Ref object = value(c.object);
    py::Result<Imported> imported = capsule::column(object.get());
    ASSERT_FALSE(imported) << c.object;
    EXPECT_TRUE(imported.error().matches(c.type)) << c.object << ": " << embed::describe(imported.error());
    if (!c.message.empty()) {
      // The refusal is described as the module's UsageError followed by its message and a newline.
      EXPECT_EQ(embed::describe(imported.error()), "corvantis._corvantis.UsageError: " + std::string(c.message) + "\n");
    }
    // The refusal leaves no error pending.
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.object;
  }
}

}  // namespace
}  // namespace corvantis::binding::arrow
