/*
 * Reads a column argument either as a list of optional texts or as an imported Arrow column, then
 * collects the texts of its non-null rows. The list path stays on the GIL. The Arrow path reads
 * under a memory snapshot with the GIL released and raises any refusal after reacquiring it.
 */
#include "frame/source.hpp"

#include "arrow/capsule.hpp"
#include "arrow/read.hpp"
#include "core/failure.hpp"
#include "errors.hpp"
#include "input.hpp"

namespace corvantis::binding::frame {

py::Result<Source> Source::read(PyObject* value) {
  const input::Pandas* pandas = input::marked(value);
  // A marked value that is not flagged as a list is still imported as Arrow, but from its inner
  // value rather than the wrapper.
  if (pandas != nullptr && pandas->list) {
    py::Result<Listed> listed = input::listed_nullable(pandas->value.get());
    if (!listed) return core::failure(std::move(listed));
    return Source{std::move(*listed), true};
  }
  py::Result<arrow::Imported> imported = arrow::capsule::column(pandas != nullptr ? pandas->value.get() : value);
  if (!imported) return core::failure(std::move(imported));
  return Source{std::move(*imported), pandas != nullptr};
}

py::Result<std::vector<std::string>> present_texts(const Source& source) {
  std::vector<std::string> texts;
  if (const auto* listed = std::get_if<Source::Listed>(&source.rows)) {
    for (const auto& row : *listed) {
      if (row) texts.push_back(*row);
    }
    return texts;
  }
  const auto& imported = std::get<arrow::Imported>(source.rows);
  // The refusal text is kept and raised only after the ReleaseGil scope ends, because making the
  // Python exception needs the GIL.
  std::optional<std::string> refused;
  {
    const py::ReleaseGil unlocked;
    auto readable = arrow::memory::Readable::snapshot();
    if (!readable) {
      refused = std::move(readable.error());
    } else if (auto rows = arrow::read::series(imported, *readable); !rows) {
      refused = std::move(rows.error());
    } else {
      for (const arrow::Row& row : *rows) {
        if (row) texts.emplace_back(*row);
      }
    }
  }
  if (refused) return std::unexpected(raise(api::error::Kind::Usage, *refused, false));
  return texts;
}

}  // namespace corvantis::binding::frame
