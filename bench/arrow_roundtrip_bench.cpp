// A text column's round trip through the Arrow door, over 1M rows of a pyarrow column with 1%
// nulls: the capsule import and checked read of every row, a copy of the rows into answer cells,
// the column output, its `_Arrow` holder and pyarrow's `pa.array` of it. The reference, in the
// same embedded interpreter, is pyarrow's own round trip through the C data interface with the
// same checks and one copy: import, `validate(full=True)`, `pa.concat_arrays`, export and
// import. Prints the reference/ours time ratio (above 1: ours is faster).
#include <cstdio>
#include <string>
#include <vector>

#include "arrow/capsule.hpp"
#include "arrow/handout.hpp"
#include "arrow/read.hpp"
#include "arrow/write.hpp"
#include "bench_support.hpp"
#include "embed/embed.hpp"

namespace arrow = corvantis::binding::arrow;
namespace py = corvantis::binding::py;
namespace embed = corvantis::testing::embed;
namespace bench = corvantis::bench;

namespace {

constexpr int kRounds = 9;

constexpr const char* kSetup = R"(
import pyarrow as pa
words = ["alpha", "beta", "gamma", "δέλτα", "epsilon", "ζήτα", "eta", "theta"]
rows = [None if i % 100 == 7 else f"row {i} " + " ".join(words[(i * k) % 8] for k in range(1, 4))
        for i in range(1_000_000)]
column = pa.array(rows, pa.string())

def reference(value):
    a = pa.Array._import_from_c_capsule(*value.__arrow_c_array__())
    a.validate(full=True)
    copied = pa.concat_arrays([a])
    return pa.Array._import_from_c_capsule(*copied.__arrow_c_array__())

def take(value):
    return pa.array(value)
)";

// The whole round trip of ours; false when a step failed.
bool round_trip(PyObject* column, PyObject* take, std::size_t& rows) {
  py::Result<arrow::Imported> imported = arrow::capsule::column(column);
  if (!imported) return false;
  auto readable = arrow::memory::Readable::snapshot();
  if (!readable) return false;
  auto read = arrow::read::series(*imported, *readable);
  if (!read) return false;
  arrow::write::Cells::Texts texts;
  texts.append(*read);
  rows = texts.size();
  auto output = arrow::write::column("answer", arrow::write::Cells{std::move(texts)});
  if (!output) return false;
  py::Result<py::Ref> holder = arrow::write::arrow_of(std::move(*output));
  if (!holder) return false;
  return py::call(take, holder->get()).has_value();
}

}  // namespace

int main() {
  embed::start();
  py::Result<py::Ref> module = embed::fresh_module();
  py::Result<py::Ref> globals = embed::namespace_of(kSetup);
  if (!module || !globals) {
    std::fprintf(stderr, "arrow_roundtrip_bench: %s\n",
                 embed::describe(module ? globals.error() : module.error()).c_str());
    return 1;
  }
  PyObject* column = PyDict_GetItemString(globals->get(), "column");
  PyObject* reference = PyDict_GetItemString(globals->get(), "reference");
  PyObject* take = PyDict_GetItemString(globals->get(), "take");
  bool failed = false;
  std::vector<double> ours, theirs;
  std::size_t rows = 0;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(bench::seconds([&] { failed = !round_trip(column, take, rows) || failed; }));
    theirs.push_back(bench::seconds([&] { failed = !py::call(reference, column) || failed; }));
  }
  const double mine = bench::median(ours);
  const double base = bench::median(theirs);
  std::printf("%zu rows: ours %.1f ms, pyarrow round trip %.1f ms, ratio %.2fx (target: at least 0.5x)\n", rows,
              mine * 1e3, base * 1e3, base / mine);
  globals = py::Result<py::Ref>();
  module = py::Result<py::Ref>();
  if (failed) {
    std::fprintf(stderr, "arrow_roundtrip_bench: a round trip failed\n");
    return 1;
  }
  return embed::finish() ? 0 : 1;
}
