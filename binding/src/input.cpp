#include "input.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/failure.hpp"
#include "entities.hpp"
#include "errors.hpp"
#include "receipt.hpp"

namespace corvantis::binding::input {

namespace {

using api::error::Kind;

// Drops a Python error (in a host scope, as every reference drop is) and refuses with the message.
std::unexpected<py::Exc> instead(py::Exc dropped, std::string_view message) {
  { const py::Exc gone = std::move(dropped); }
  return refused(message);
}

bool is_any_of(std::string_view package, std::initializer_list<std::string_view> packages) {
  for (std::string_view one : packages) {
    if (package == one) return true;
  }
  return false;
}

// The text of a str, or the refusal of a lone surrogate naming what `label()` gives, which is
// written only then.
template <class Label>
py::Result<std::string> str_text(PyObject* value, Label&& label) {
  py::Result<std::string_view> utf8 = py::utf8(value);
  if (!utf8) return instead(std::move(utf8.error()), fmt::format(fmt::runtime(text::kLoneSurrogate), label()));
  return std::string(*utf8);
}

// One item of a record list: its text, refused with its position when it is not a str.
py::Result<std::string> record_text(PyObject* item, std::size_t position) {
  if (!PyUnicode_Check(item)) return refused(fmt::format(fmt::runtime(text::kRecordNotStr), position));
  return str_text(item, [&] { return fmt::format(fmt::runtime(text::kRecord), position); });
}

// Reads an iterable item by item with `read` (item, position), which appends to `out`. The
// iterator is obtained first (a value that gives none is refused with `not_iterable`); each item
// is dropped before the next is taken.
template <class Out, class Read>
py::Result<Out> each_item(PyObject* value, Read&& read, std::string_view not_iterable = text::kNotIterable) {
  py::Result<py::Ref> iterator = py::iter(value);
  if (!iterator) return instead(std::move(iterator.error()), not_iterable);
  Out out;
  for (std::size_t position = 0;; ++position) {
    py::Result<std::optional<py::Ref>> item = py::next(iterator->get());
    if (!item) return core::failure(std::move(item));
    if (!*item) break;
    if (py::Result<void> kept = read(out, (*item)->get(), position); !kept) {
      return core::failure(std::move(kept));
    }
  }
  return out;
}

}  // namespace

std::unexpected<py::Exc> refused(std::string_view message) noexcept {
  return std::unexpected(raise(Kind::Usage, message, false));
}

py::Result<std::int64_t> whole(PyObject* value, std::string_view message) {
  if (!PyLong_Check(value) || PyBool_Check(value)) return refused(message);
  py::Result<std::int64_t> number = py::as_i64(value);
  if (!number) return instead(std::move(number.error()), message);
  return *number;
}

py::Result<std::string> top(PyObject* value) {
  // The order is a tuple: holding it keeps every class in it alive while Python code runs.
  const py::Ref order = py::Ref::borrow(Py_TYPE(value)->tp_mro);
  if (!order || !PyTuple_Check(order.get())) return std::string();
  std::optional<std::string> own;
  for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(order.get()); ++at) {
    py::Result<py::Ref> module = py::getattr(PyTuple_GET_ITEM(order.get(), at), "__module__");
    if (!module) return core::failure(std::move(module));
    py::Result<py::Ref> name = py::str(module->get());
    if (!name) return core::failure(std::move(name));
    py::Result<std::string_view> utf8 = py::utf8(name->get());
    if (!utf8) return core::failure(std::move(utf8));
    const std::string_view package = utf8->substr(0, utf8->find('.'));
    if (package == "pandas") return std::string(package);
    if (!own) own.emplace(package);
  }
  return std::move(own).value_or(std::string());
}

py::Result<void> refuse_container(PyObject* value) {
  py::Result<std::string> package = top(value);
  if (!package) return core::failure(std::move(package));
  if (is_any_of(*package, {"pyarrow", "pandas", "polars"})) return refused(text::kContainer);
  for (const char* method : {"__arrow_c_stream__", "__arrow_c_array__", "__dataframe__"}) {
    // An exception raised while looking counts as not offered.
    py::Result<bool> offered = py::has_attr(value, method);
    if (offered && *offered) return refused(text::kContainer);
  }
  return {};
}

py::Result<bool> is_column(PyObject* value) {
  if (marked(value) != nullptr) return true;
  py::Result<std::string> package = top(value);
  if (!package) return core::failure(std::move(package));
  if (*package == "pandas") return true;
  py::Result<bool> stream = py::has_attr(value, "__arrow_c_stream__");
  if (!stream || *stream) return stream;
  return py::has_attr(value, "__arrow_c_array__");
}

py::Result<void> polars_frame(PyObject* value, std::string_view verb) {
  py::Result<std::string> package = top(value);
  if (!package) return core::failure(std::move(package));
  if (*package == "polars") {
    py::Result<bool> stream = py::has_attr(value, "__arrow_c_stream__");
    if (!stream) return core::failure(std::move(stream));
    if (*stream) return {};
  }
  return refused(fmt::format(fmt::runtime(text::kPolarsFrame), verb));
}

py::Result<std::optional<std::string>> string(PyObject* value, std::string_view label) {
  if (!PyUnicode_Check(value)) return std::optional<std::string>();
  py::Result<std::string> text = str_text(value, [label] { return label; });
  if (!text) return core::failure(std::move(text));
  return std::optional<std::string>(std::move(*text));
}

py::Result<std::vector<std::string>> texts(PyObject* value) {
  if (py::Result<void> container = refuse_container(value); !container) {
    return core::failure(std::move(container));
  }
  if (PyUnicode_Check(value)) return refused(text::kOneStr);
  return each_item<std::vector<std::string>>(
      value, [](std::vector<std::string>& out, PyObject* item, std::size_t position) -> py::Result<void> {
        py::Result<std::string> text = record_text(item, position);
        if (!text) return core::failure(std::move(text));
        out.push_back(std::move(*text));
        return {};
      });
}

py::Result<std::vector<std::optional<std::string>>> listed_nullable(PyObject* value) {
  using Rows = std::vector<std::optional<std::string>>;
  return each_item<Rows>(value, [](Rows& out, PyObject* item, std::size_t position) -> py::Result<void> {
    if (item == Py_None) {
      out.emplace_back();
      return {};
    }
    py::Result<std::string> text = record_text(item, position);
    if (!text) return core::failure(std::move(text));
    out.emplace_back(std::move(*text));
    return {};
  });
}

namespace {

std::string entity_message(std::size_t position) { return fmt::format(fmt::runtime(text::kEntity), position); }

// The (name, kind) texts of one entity item, or the refusal for its position.
py::Result<std::pair<std::string, std::string>> entity_texts(PyObject* item, std::size_t position) {
  if (const asked::Entity* entity = asked::entity_of(item)) return std::pair(entity->name, entity->kind);
  if (const asked::RecognizedEntity* entity = asked::recognized_entity_of(item)) {
    return std::pair(entity->text, entity->kind);
  }
  if (PyDict_Check(item)) {
    // A present "name" is never skipped for "text", even when it cannot be read.
    py::Result<std::optional<std::string>> name = entity_field(item, "name", position);
    if (name && !*name) name = entity_field(item, "text", position);
    if (!name) return core::failure(std::move(name));
    if (!*name) return refused(entity_message(position));
    py::Result<std::optional<std::string>> kind = entity_field(item, "kind", position);
    if (!kind) return core::failure(std::move(kind));
    if (!*kind) return refused(entity_message(position));
    return std::pair(std::move(**name), std::move(**kind));
  }
  if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) {
    std::string texts[2];
    for (Py_ssize_t at = 0; at < 2; ++at) {
      PyObject* part = PyTuple_GET_ITEM(item, at);
      if (!PyUnicode_Check(part)) return refused(entity_message(position));
      py::Result<std::string_view> utf8 = py::utf8(part);
      if (!utf8) return instead(std::move(utf8.error()), entity_message(position));
      texts[at] = std::string(*utf8);
    }
    return std::pair(std::move(texts[0]), std::move(texts[1]));
  }
  return refused(entity_message(position));
}

}  // namespace

py::Result<std::optional<std::string>> entity_field(PyObject* item, std::string_view key, std::size_t position) {
  py::Result<py::Ref> name = py::text(key);
  if (!name) return core::failure(std::move(name));
  // A key of the same hash is compared with the key's own `__eq__`.
  PyObject* value = py::hosted([&] { return PyDict_GetItemWithError(item, name->get()); });
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) return instead(py::Exc::fetch(), entity_message(position));
    return std::optional<std::string>();
  }
  // The dict may drop the value while Python code runs; hold it while it is read.
  const py::Ref held = py::Ref::borrow(value);
  if (!PyUnicode_Check(held.get())) return refused(entity_message(position));
  py::Result<std::string_view> utf8 = py::utf8(held.get());
  if (!utf8) return instead(std::move(utf8.error()), entity_message(position));
  return std::optional<std::string>(std::in_place, *utf8);
}

py::Result<std::vector<api::relate::Entity>> entities(PyObject* value) {
  if (py::Result<void> container = refuse_container(value); !container) {
    return core::failure(std::move(container));
  }
  using Entities = std::vector<api::relate::Entity>;
  return each_item<Entities>(
      value,
      [](Entities& out, PyObject* item, std::size_t position) -> py::Result<void> {
        py::Result<std::pair<std::string, std::string>> texts = entity_texts(item, position);
        if (!texts) return core::failure(std::move(texts));
        auto entity = api::relate::Entity::make(std::move(texts->first), std::move(texts->second));
        if (!entity) return std::unexpected(raised(entity.error()));
        out.push_back(std::move(*entity));
        return {};
      },
      text::kEntitiesNotIterable);
}

namespace {

// A deadline in milliseconds: a whole number (an `int` or anything with `__index__`) that fits in
// signed 64 bits and that the call options accept; a bool of any kind is refused.
py::Result<std::int64_t> deadline_of(PyObject* value) {
  py::Result<py::Ref> name = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
  if (!name) return core::failure(std::move(name));
  if (Py_IS_TYPE(value, &PyBool_Type)) return refused(text::kDeadline);
  py::Result<std::string_view> type_name = py::utf8(name->get());
  if (!type_name) return core::failure(std::move(type_name));
  // numpy's boolean scalars, and any class so named.
  if (*type_name == "bool_" || *type_name == "bool") return refused(text::kDeadline);
  py::Result<std::int64_t> millis = py::as_i64(value);
  if (!millis) return instead(std::move(millis.error()), text::kDeadline);
  // Validated only: the call makes its options from the number again.
  if (auto options = api::options::CallOptions{}.deadline_millis(*millis); !options) {
    return std::unexpected(raised(options.error()));
  }
  return *millis;
}

}  // namespace

py::Result<worker::Controls> controls(PyObject* deadline, PyObject* token) {
  worker::Controls out;
  if (deadline != nullptr && deadline != Py_None) {
    py::Result<std::int64_t> millis = deadline_of(deadline);
    if (!millis) return core::failure(std::move(millis));
    out.deadline_ms = *millis;
  }
  if (token != nullptr && token != Py_None) {
    const worker::Token* held = py::Class<worker::Token>::from(token);
    if (held == nullptr) {
      const std::string message = fmt::format(fmt::runtime(text::kToken), Py_TYPE(token)->tp_name);
      return std::unexpected(py::Exc::make(PyExc_TypeError, message));
    }
    // One more reference to the same flag: cancelling the Python object later reaches the call.
    out.token = held->token;
  }
  return out;
}

py::Result<void> token_argument(std::string_view function, PyObject* token) {
  if (token == nullptr || token == Py_None || py::Class<worker::Token>::check(token)) return {};
  return std::unexpected(py::wrong_type(function, "token", "CancelToken or None", token));
}

// --- _Pandas ---------------------------------------------------------------------------------

namespace {

PyObject* pandas_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"value", "list", nullptr};
    PyObject* value = nullptr;
    PyObject* list = nullptr;
    if (auto parsed = py::parse(args, kwargs, "OO:_Pandas", names, &value, &list); !parsed) {
      return core::failure(std::move(parsed));
    }
    if (!PyBool_Check(list)) return std::unexpected(py::wrong_type("_Pandas", "list", "bool", list));
    return py::Class<Pandas>::make_in(type, py::Ref::borrow(value), list == Py_True);
  });
}

PyType_Slot pandas_slots[] = {
    {Py_tp_doc, const_cast<char*>("_Pandas(value, list)\n--\n\nA pandas Series the package marked for the door "
                                  "(a holder) or the list reader.")},
    {Py_tp_new, reinterpret_cast<void*>(pandas_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Pandas>::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(py::Class<Pandas>::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(py::Class<Pandas>::clear)},
    {0, nullptr},
};

}  // namespace

PyType_Spec Pandas::spec = {"corvantis._corvantis._Pandas", sizeof(py::Instance<Pandas>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, pandas_slots};

Pandas* marked(PyObject* object) noexcept { return py::Class<Pandas>::from(object); }

py::Result<py::Ref> pandas_class(PyObject*) { return py::Class<Pandas>::type(); }

}  // namespace corvantis::binding::input
