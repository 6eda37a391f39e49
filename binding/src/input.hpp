// The readers that turn the Python arguments of the entry points into plain values: record
// texts, nullable row texts of a marked pandas column, one text, the call controls, and the
// probes that route a value to the list path or the column path. Also `_Pandas`, the marker the
// package wraps a pandas Series in before handing it over.
//
// Every reader runs on the Python thread with the GIL held, inside an entry point's body. Each
// call back into Python runs in a host scope (diagnostics depth 0). A refusal of the reader's own
// is a `UsageError`; an exception that Python code raised while a reader looked (a failing
// `__next__`, `__module__` or `__name__`) passes through unchanged. No reader hands back part of
// what it read after a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/relate.hpp"
#include "py.hpp"
#include "work.hpp"

namespace corvantis::binding::input {

// The refusals of the readers.
namespace text {
inline constexpr std::string_view kContainer =
    "filter, rank, find, and relate read a list of str, not a column, and annotate and recognize read a column "
    "only from a Polars or pandas frame with on=. Pass column.to_list()";
inline constexpr std::string_view kOneStr = "the records are a list of str, not one str";
inline constexpr std::string_view kNotIterable = "the records are a list, tuple, or other iterable of str";
// With the record's position.
inline constexpr std::string_view kRecord = "record {}";
inline constexpr std::string_view kRecordNotStr = "record {} is not a str";
// With the label of the text.
inline constexpr std::string_view kLoneSurrogate = "{} holds a lone surrogate, which is not Unicode text";
inline constexpr std::string_view kDeadline = "`deadline_ms` is a whole number of milliseconds";
// With the verb, "annotate" or "recognize".
inline constexpr std::string_view kPolarsFrame =
    "{} with on= takes a Polars or pandas DataFrame; a list of str takes no on=";
inline constexpr std::string_view kEntitiesNotIterable = "the entities are a list of (name, kind) pairs";
// With the entity's position.
inline constexpr std::string_view kEntity =
    "entity {} is not a (name, kind) pair, a dict with name and kind, or an Entity";
// A token argument that is not a `CancelToken`, with its type's name.
inline constexpr std::string_view kToken = "token must be a CancelToken or None, not {}";
}  // namespace text

// A whole number: an `int` or `int` subclass, never a `bool`, that fits in signed 64 bits.
// Anything else is a `UsageError` with `message`; a failed conversion's error is dropped.
py::Result<std::int64_t> whole(PyObject* value, std::string_view message);

// The package a value's class comes from, preferring pandas: for each class of the type's method
// resolution order, `str(cls.__module__)` up to its first dot; "pandas" as soon as one class
// gives it, else the value's own class's package ("" for an empty order).
py::Result<std::string> top(PyObject* value);

// Refuses a column-like value where a list of str is expected: a pyarrow, pandas or Polars value,
// or one offering `__arrow_c_stream__`, `__arrow_c_array__` or `__dataframe__` (an exception
// raised while looking counts as not offered).
py::Result<void> refuse_container(PyObject* value);

// Whether a value goes to the column path: a `_Pandas`, a pandas value, or one offering
// `__arrow_c_stream__` or `__arrow_c_array__`.
py::Result<bool> is_column(PyObject* value);

// Accepts a Polars value offering `__arrow_c_stream__` as the frame of `verb` with on=; refuses
// anything else.
py::Result<void> polars_frame(PyObject* value, std::string_view verb);

// The UTF-8 text of a `str` (or subclass); none when the value is not a str, for the caller to
// word. A lone surrogate is refused with the label filled in.
py::Result<std::optional<std::string>> string(PyObject* value, std::string_view label);

// The records of a list call: an iterable of str, not one str and not a column.
py::Result<std::vector<std::string>> texts(PyObject* value);

// The rows of a `_Pandas` marked as a list: an iterable of str or None (a None row is absent).
py::Result<std::vector<std::optional<std::string>>> listed_nullable(PyObject* value);

// The entities of a relate call, item by item: an `Entity` (or subclass instance) gives its name
// and kind, a `RecognizedEntity` its text and kind, a dict its "name" (or, only when that key is
// absent, its "text") and its "kind", and a tuple of exactly two str its two texts. Anything else
// is refused with the item's position; a blank name or kind is the public layer's usage error.
// Not a column and not a str's characters; duplicates are kept.
py::Result<std::vector<api::relate::Entity>> entities(PyObject* value);

// One text of a dict entity: the value under `key` (none when the key is absent), which must be a
// str; a failed lookup or any other value (None included) is refused with the item's position.
py::Result<std::optional<std::string>> entity_field(PyObject* item, std::string_view key, std::size_t position);

// A `UsageError` with the message, as a failed result.
std::unexpected<py::Exc> refused(std::string_view message) noexcept;

// The call controls of one call: the deadline (None or a whole number of milliseconds, -1 for
// none), validated but not yet made into call options, and the token (None or a `CancelToken`),
// sharing the Python object's flag. A null argument counts as None.
py::Result<worker::Controls> controls(PyObject* deadline, PyObject* token);

// The entry's type check of the `token` argument of `function`: a `CancelToken`, `None` or not
// given; anything else is the argument error naming `token`. The methods make it with their
// other type checks, before any argument is read.
py::Result<void> token_argument(std::string_view function, PyObject* token);

// `_Pandas(value, list)`: a pandas Series the package marked, to be read through its Arrow export
// (`list` false) or as a list of str or None (`list` true). Subclass instances count as marked.
struct Pandas {
  Pandas(py::Ref held, bool as_list) : value(std::move(held)), list(as_list) {}
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(value.get());
    return 0;
  }
  void clear() { value = py::Ref(); }

  py::Ref value;
  bool list;
  static PyType_Spec spec;
};

// The marker an object is, or null for any other object.
Pandas* marked(PyObject* object) noexcept;

// The `_Pandas` class, made on first use.
py::Result<py::Ref> pandas_class(PyObject* module);

}  // namespace corvantis::binding::input
