// Importing and reading a text column: the capsule import plus the checked read of every row
// (`capsule::column`, a memory snapshot and `read::series`) over 1M rows of a pyarrow column with
// 1% nulls, against pyarrow's own import of the same object's capsules followed by its full
// validation, in the same embedded interpreter. Prints the reference/ours time ratio (above 1: the
// reader is faster), and the same for a pandas "str" Series and a Polars Series of the same rows,
// and for the rows as a pyarrow column of 1000 chunks, each with buffers of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "arrow/capsule.hpp"
#include "arrow/read.hpp"
#include "bench_support.hpp"
#include "embed/embed.hpp"

namespace arrow = corvantis::binding::arrow;
namespace py = corvantis::binding::py;
namespace embed = corvantis::testing::embed;

using corvantis::bench::median;
using corvantis::bench::seconds;

namespace {

constexpr int kRounds = 9;

constexpr const char* kSetup = R"(
import pyarrow as pa, pandas as pd, polars as pl
words = ["alpha", "beta", "gamma", "δέλτα", "epsilon", "ζήτα", "eta", "theta"]
rows = [None if i % 100 == 7 else f"row {i} " + " ".join(words[(i * k) % 8] for k in range(1, 4))
        for i in range(1_000_000)]
column = pa.array(rows, pa.string())
objects = {"pyarrow u": column, "pandas U": pd.Series(rows, dtype="str"), "polars vu": pl.Series(rows),
           "chunked u": pa.chunked_array([pa.array(rows[at:at + 1000], pa.string()) for at in range(0, len(rows), 1000)])}

def reference(value):
    if hasattr(value, "__arrow_c_stream__"):
        pa.ChunkedArray._import_from_c_capsule(value.__arrow_c_stream__()).validate(full=True)
    else:
        pa.Array._import_from_c_capsule(*value.__arrow_c_array__()).validate(full=True)
)";

}  // namespace

int main() {
  embed::start();
  py::Result<py::Ref> globals = embed::namespace_of(kSetup);
  if (!globals) {
    std::fprintf(stderr, "arrow_import_bench: %s\n", embed::describe(globals.error()).c_str());
    return 1;
  }
  PyObject* objects = PyDict_GetItemString(globals->get(), "objects");
  PyObject* reference = PyDict_GetItemString(globals->get(), "reference");
  bool failed = false;
  for (const char* name : {"pyarrow u", "pandas U", "polars vu", "chunked u"}) {
    PyObject* object = PyDict_GetItemString(objects, name);
    std::vector<double> ours, theirs;
    std::size_t rows = 0;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(seconds([&] {
        py::Result<arrow::Imported> imported = arrow::capsule::column(object);
        if (!imported) {
          failed = true;
          return;
        }
        auto readable = arrow::memory::Readable::snapshot();
        auto read = readable ? arrow::read::series(*imported, *readable) : std::unexpected(readable.error());
        failed = failed || !read;
        if (read) rows = read->size();
      }));
      theirs.push_back(seconds([&] {
        py::Result<py::Ref> done = py::call(reference, object);
        failed = failed || !done;
      }));
    }
    const double mine = median(ours);
    const double base = median(theirs);
    std::printf("%-10s %zu rows: ours %.1f ms, pyarrow import + validate(full=True) %.1f ms, ratio %.2fx%s\n", name,
                rows, mine * 1e3, base * 1e3, base / mine,
                std::string_view(name) == "pyarrow u" ? " (target: at least 0.7x)" : "");
  }
  globals = py::Result<py::Ref>();
  if (failed) {
    std::fprintf(stderr, "arrow_import_bench: an import failed\n");
    return 1;
  }
  return embed::finish() ? 0 : 1;
}
