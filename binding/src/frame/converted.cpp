#include "frame/converted.hpp"

#include <utility>

#include "arrow/handout.hpp"
#include "lib.hpp"

namespace corvantis::binding::frame {

namespace {

// A new list of `count` items, the item at each place made by `make(place)`; the first failure
// releases the list.
template <class Make>
py::Result<py::Ref> list_of(std::size_t count, Make&& make) noexcept {
  py::Result<py::Ref> list = py::checked(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return list;
  for (std::size_t at = 0; at < count; ++at) {
    py::Result<py::Ref> item = make(at);
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), item->release());
  }
  return list;
}

py::Result<py::Ref> name_dict(const api::recognize::RecognizedEntity& name) noexcept {
  py::Result<py::Ref> text = py::text(name.text);
  if (!text) return text;
  py::Result<py::Ref> kind = py::text(name.kind);
  if (!kind) return kind;
  return py::checked(Py_BuildValue("{sOsKsKsKsOsd}", "text", text->get(), "start",
                                   static_cast<unsigned long long>(name.start), "end",
                                   static_cast<unsigned long long>(name.end), "length",
                                   static_cast<unsigned long long>(name.length), "kind", kind->get(), "strength",
                                   name.strength));
}

}  // namespace

py::Result<py::Ref> output_value(arrow::write::Output& output) {
  return arrow::write::arrow_of(std::move(output));
}

py::Result<py::Ref> columns_value(std::vector<Column>& columns) {
  (void)columns;
  return std::unexpected(raise(api::error::Kind::Defect, "the pandas output is not built yet", false));
}

py::Result<py::Ref> named_rows_value(std::vector<NamedRow>& rows) {
  return list_of(rows.size(), [&](std::size_t at) -> py::Result<py::Ref> {
    const NamedRow& row = rows[at];
    if (!row) return py::Ref::borrow(Py_None);
    return list_of(row->size(), [&](std::size_t name) { return name_dict((*row)[name]); });
  });
}

py::Result<py::Ref> answers_value(Answers& answers, const ColumnHints& hints) {
  (void)answers;
  (void)hints;
  return std::unexpected(raise(api::error::Kind::Defect, "the column answers are not built yet", false));
}

}  // namespace corvantis::binding::frame
