/*
 * Turns one column of cells into a `(list, dtype name)` tuple for pandas. `std::visit` picks the
 * `values` overload for the kind of cells held. Each overload builds one Python value per row
 * through `list_of`, using None for null rows. Failure cells become per-row dicts through
 * `failure_dict`, which nests a `failed` entry for each marked question. The first Python object
 * that cannot be made ends the call with that error.
 */
#include "arrow/pandas.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

#include "core/failure.hpp"

namespace corvantis::binding::arrow::pandas {

namespace {

using write::Cells;

py::Result<py::Ref> none() noexcept { return py::Ref::borrow(Py_None); }

using py::list_of;

py::Result<py::Ref> values(const Cells::Booleans& cells) noexcept {
  return list_of(cells.values.size(), [&](std::size_t i) -> py::Result<py::Ref> {
    const std::uint8_t value = cells.values[i];
    // Booleans are kept one byte per row: 2 marks a null row (None), 0 is False and any other byte
    // is True, so 1 or 7 both give True.
    if (value == 2) return none();
    return py::Ref::borrow(value != 0 ? Py_True : Py_False);
  });
}

py::Result<py::Ref> values(const Cells::Floats& cells) noexcept {
  return list_of(cells.values.size(), [&](std::size_t i) -> py::Result<py::Ref> {
    const std::optional<double>& value = cells.values[i];
    if (!value) return none();
    return py::checked(PyFloat_FromDouble(*value));
  });
}

py::Result<py::Ref> values(const Cells::Integers& cells) noexcept {
  return list_of(cells.values.size(), [&](std::size_t i) -> py::Result<py::Ref> {
    // Integers have no null case here, so every row yields a Python int.
    return py::checked(PyLong_FromLongLong(cells.values[i]));
  });
}

py::Result<py::Ref> values(const Cells::Texts& cells) noexcept {
  return list_of(cells.size(), [&](std::size_t i) -> py::Result<py::Ref> {
    const std::optional<std::string_view> row = cells.text(i);
    if (!row) return none();
    return py::text(*row);
  });
}

py::Result<py::Ref> values(const Cells::TextLists& cells) noexcept {
  return list_of(cells.values.size(), [&](std::size_t i) -> py::Result<py::Ref> {
    const std::optional<std::vector<std::string>>& row = cells.values[i];
    if (!row) return none();
    // A present row gives one str per text, and an empty vector gives an empty list rather than
    // None.
    return list_of(row->size(), [&](std::size_t j) { return py::text((*row)[j]); });
  });
}

py::Result<py::Ref> values(const Cells::Failures& cells) noexcept {
  return list_of(cells.rows.size(), [&](std::size_t i) { return failure_dict(cells.questions, cells.rows[i]); });
}

// Text lists and failures both map to object, because their cells are Python lists and dicts, not
// scalars.
std::string_view dtype(const Cells& cells) {
  struct Name {
    std::string_view operator()(const Cells::Booleans&) const { return text::kBoolean; }
    std::string_view operator()(const Cells::Floats&) const { return text::kFloat; }
    std::string_view operator()(const Cells::Integers&) const { return text::kInteger; }
    std::string_view operator()(const Cells::Texts&) const { return text::kString; }
    std::string_view operator()(const Cells::TextLists&) const { return text::kObject; }
    std::string_view operator()(const Cells::Failures&) const { return text::kObject; }
  };
  return std::visit(Name{}, cells.kind);
}

// `{"failed": {"kind": kind, "cause": cause}}`.
py::Result<py::Ref> failed(const write::FailureMarker& marker) noexcept {
  // The inner dict is filled completely before the outer one is made, and each step returns the
  // first error it meets.
  py::Result<py::Ref> inner = py::dict();
  if (!inner) return inner;
  py::Result<py::Ref> kind = py::text(marker.kind);
  if (!kind) return kind;
  if (auto set = py::set_item(inner->get(), text::kKind, kind->get()); !set) return core::failure(std::move(set));
  py::Result<py::Ref> cause = py::text(marker.cause);
  if (!cause) return cause;
  if (auto set = py::set_item(inner->get(), text::kCause, cause->get()); !set) return core::failure(std::move(set));
  py::Result<py::Ref> outer = py::dict();
  if (!outer) return outer;
  if (auto set = py::set_item(outer->get(), text::kFailed, inner->get()); !set) return core::failure(std::move(set));
  return outer;
}

}  // namespace

py::Result<py::Ref> failure_dict(std::span<const std::string> questions,
                                 std::span<const std::optional<write::FailureMarker>> markers) noexcept {
  py::Result<py::Ref> dict = py::dict();
  if (!dict) return dict;
  // Questions and markers are paired by position up to the shorter span, so with 3 questions and 2
  // markers the third question is never looked at.
  const std::size_t count = std::min(questions.size(), markers.size());
  for (std::size_t q = 0; q < count; ++q) {
    // A question with no marker gets no key at all, not a None value.
    if (!markers[q]) continue;
    py::Result<py::Ref> entry = failed(*markers[q]);
    if (!entry) return entry;
    py::Result<py::Ref> name = py::text(questions[q]);
    if (!name) return name;
    if (auto set = py::set_item(dict->get(), name->get(), entry->get()); !set) return core::failure(std::move(set));
  }
  // When no question is marked (or there are none), the row becomes None instead of an empty dict.
  if (PyDict_GET_SIZE(dict->get()) == 0) return none();
  return dict;
}

py::Result<py::Ref> pandas(const write::Cells& cells) noexcept {
  // The list is built first, so a failure while converting the values returns before any dtype
  // name is made.
  py::Result<py::Ref> list = std::visit([](const auto& kind) { return values(kind); }, cells.kind);
  if (!list) return list;
  py::Result<py::Ref> name = py::text(dtype(cells));
  if (!name) return name;
  return py::tuple_of(list->get(), name->get());
}

}  // namespace corvantis::binding::arrow::pandas
