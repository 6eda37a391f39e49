// The rows a column call reads: an imported Arrow column, or the rows of a pandas Series the
// package marked to be read as a list.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arrow/imported.hpp"
#include "py.hpp"

namespace corvantis::binding::frame {

struct Source {
  using Listed = std::vector<std::optional<std::string>>;

  // A value that is not a `_Pandas` is imported as an Arrow column (`marked` false); a `_Pandas`
  // is read as a list when it says so, else its Series is imported (`marked` true either way).
  // Errors of the import or the list reader come back unchanged.
  static py::Result<Source> read(PyObject* value);

  std::variant<arrow::Imported, Listed> rows;
  bool marked = false;
};

// The texts of the present rows in row order, null rows left out: the rows a plan over a column
// counts. An Arrow column is read against a fresh memory snapshot without the GIL; the
// snapshot's or the reader's message is raised as a `UsageError`.
py::Result<std::vector<std::string>> present_texts(const Source& source);

}  // namespace corvantis::binding::frame
