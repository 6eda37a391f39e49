#include "errors.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "core/failure.hpp"
#include "core/panic.hpp"
#include "receipt_check.hpp"
#include "result.hpp"

namespace corvantis::binding {

namespace {

using api::error::Kind;

// One exception class: its qualified name as the new-exception call takes it, and its docstring.
struct ExceptionClass {
  const char* qualified;
  const char* doc;
};

constexpr ExceptionClass kCorvantisError = {
    "corvantis._corvantis.CorvantisError",
    "Every corvantis failure. `kind` names it, and `retryable` says whether the same call may pass later."};

// The kind classes, by kind code. `Cancelled` is made by a call of `type` with its plain name.
constexpr std::array<ExceptionClass, kKinds.size()> kKindClasses = {{
    {"corvantis._corvantis.UsageError", "The call or a setting cannot act as given. Nothing was sent."},
    {"corvantis._corvantis.BackendError", "The backend failed or refused the call."},
    {"corvantis._corvantis.LocalError", "A local file, folder, or cache failed."},
    {"Cancelled",
     "The call stopped on Ctrl-C or its token. No new request started, and sent requests finish on their own."},
    {"corvantis._corvantis.DeadlineError", "The call's deadline passed. It says nothing about the backend's health."},
    {"corvantis._corvantis.DefectError", "A fault inside corvantis. Report it."},
}};

constexpr std::string_view kExceptionTypeFailed = "Failed to initialize new exception type.";
constexpr std::string_view kNotAClass = "making `Cancelled` did not give a class";
constexpr std::string_view kStateRefused = "the state of a corvantis exception is a tuple of two dicts";
constexpr const char* kDeepValue = " while walking the attributes of a corvantis exception";

// The process-wide cells of the family (`py::once`).
PyObject* corvantis_error_cell = nullptr;
std::array<PyObject*, kKinds.size()> kind_cells = {};

static_assert([] {
  for (std::size_t code = 0; code < kKinds.size(); ++code) {
    if (static_cast<std::size_t>(kKinds[code]) != code) return false;
  }
  return true;
}());

std::size_t code_of(Kind kind) {
  const auto code = static_cast<std::size_t>(kind);
  return code < kKindClasses.size() ? code : static_cast<std::size_t>(Kind::Defect);
}

// A class made by the interpreter's new-exception-with-docstring call.
py::Result<py::Ref> new_exception(const ExceptionClass& made, PyObject* base) noexcept {
  PyObject* type = PyErr_NewExceptionWithDoc(made.qualified, made.doc, base, nullptr);
  if (type != nullptr) return py::Ref::steal(type);
  py::Exc cause = py::Exc::fetch();
  py::Exc failed = py::Exc::make(PyExc_SystemError, kExceptionTypeFailed);
  failed.set_cause(std::move(cause));
  return std::unexpected(std::move(failed));
}

// `type("Cancelled", (KeyboardInterrupt, CorvantisError), {"__doc__": ..., "__module__": ...})`.
py::Result<py::Ref> new_cancelled(PyObject* base) noexcept {
  const ExceptionClass& made = kKindClasses[static_cast<std::size_t>(Kind::Cancelled)];
  const py::Ref namespace_dict = py::Ref::steal(PyDict_New());
  if (!namespace_dict) return py::fail();
  py::Result<py::Ref> doc = py::text(made.doc);
  if (!doc) return doc;
  if (PyDict_SetItemString(namespace_dict.get(), "__doc__", doc->get()) != 0) return py::fail();
  py::Result<py::Ref> module = py::text(py::kModule);
  if (!module) return module;
  if (PyDict_SetItemString(namespace_dict.get(), "__module__", module->get()) != 0) return py::fail();
  const py::Ref bases = py::Ref::steal(PyTuple_Pack(2, PyExc_KeyboardInterrupt, base));
  if (!bases) return py::fail();
  py::Result<py::Ref> name = py::text(made.qualified);
  if (!name) return name;
  py::Result<py::Ref> type =
      py::call(reinterpret_cast<PyObject*>(&PyType_Type), name->get(), bases.get(), namespace_dict.get());
  if (!type) return type;
  if (!PyType_Check(type->get())) return std::unexpected(py::Exc::make(PyExc_TypeError, kNotAClass));
  return type;
}

// --- Pickling --------------------------------------------------------------------------------
//
// Every class of the family pickles through `CorvantisError.__reduce__`, which all of them
// inherit (`Cancelled` included: `KeyboardInterrupt` defines no `__reduce__` of its own). An
// exception comes back as `type(self)(*self.args)`, and `__setstate__` then sets its instance
// attributes from the state, a tuple of two dicts:
//  - the attributes pickled as they are;
//  - the attributes whose value is a read-only mapping or a tuple (`facts`, `details`), thawed:
//    every read-only mapping in the value, at any depth, carried as a dict of its items, which
//    `__setstate__` makes a read-only mapping again. A value that holds a dict of its own stays
//    in the first part, since a thawed mapping could not be told from it there.
// A `CompletionReceipt` is carried as None, finished or not. It reports the end of a call in the
// process that ran it, so where the exception is unpickled there is nothing left to wait for;
// and a receipt rebuilt there would be made from whatever values reach `__setstate__`, which
// any Python code may call, while a receipt is only ever made by a call.

using Thawed = py::Result<std::optional<py::Ref>>;

Thawed thawed(PyObject* value) noexcept;

// A dict of the read-only mapping's items in its order, each value thawed.
Thawed thawed_members(PyObject* mapping) noexcept {
  py::Ref members = py::Ref::steal(PyDict_New());
  if (!members) return py::fail();
  // The mapping hands its items over through Python calls of what it wraps.
  if (PyDict_Merge(members.get(), mapping, 1) != 0) return py::fail();
  // The dict is this walk's own: only the values of its keys change while it is walked.
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(members.get(), &at, &key, &value)) {
    Thawed item = thawed(value);
    if (!item || !*item) return item;
    if (PyDict_SetItem(members.get(), key, (*item)->get()) != 0) return py::fail();
  }
  return std::optional(std::move(members));
}

// A new tuple of the tuple's items, each thawed.
Thawed thawed_items(PyObject* tuple) noexcept {
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  py::Ref items = py::Ref::steal(PyTuple_New(size));
  if (!items) return py::fail();
  for (Py_ssize_t at = 0; at < size; ++at) {
    Thawed item = thawed(PyTuple_GET_ITEM(tuple, at));
    if (!item || !*item) return item;
    PyTuple_SET_ITEM(items.get(), at, (*item)->release());
  }
  return std::optional(std::move(items));
}

// The value with every read-only mapping in it (walking tuples and the mappings' values) a dict
// of its items; other values as they are. None when the walk meets a dict.
Thawed thawed(PyObject* value) noexcept {
  if (PyDict_Check(value)) return std::nullopt;
  const bool mapping = Py_IS_TYPE(value, &PyDictProxy_Type);
  if (!mapping && !PyTuple_CheckExact(value)) return std::optional(py::Ref::borrow(value));
  if (Py_EnterRecursiveCall(kDeepValue) != 0) return py::fail();
  Thawed made = mapping ? thawed_members(value) : thawed_items(value);
  Py_LeaveRecursiveCall();
  return made;
}

py::Result<py::Ref> refrozen(PyObject* value) noexcept;

// A read-only mapping over a new dict of the dict's items, each value refrozen.
py::Result<py::Ref> refrozen_members(PyObject* dict) noexcept {
  const py::Ref members = py::Ref::steal(PyDict_Copy(dict));
  if (!members) return py::fail();
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(members.get(), &at, &key, &value)) {
    py::Result<py::Ref> item = refrozen(value);
    if (!item) return item;
    if (PyDict_SetItem(members.get(), key, item->get()) != 0) return py::fail();
  }
  return py::checked(PyDictProxy_New(members.get()));
}

// A new tuple of the tuple's items, each refrozen.
py::Result<py::Ref> refrozen_items(PyObject* tuple) noexcept {
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  py::Ref items = py::Ref::steal(PyTuple_New(size));
  if (!items) return py::fail();
  for (Py_ssize_t at = 0; at < size; ++at) {
    py::Result<py::Ref> item = refrozen(PyTuple_GET_ITEM(tuple, at));
    if (!item) return item;
    PyTuple_SET_ITEM(items.get(), at, item->release());
  }
  return items;
}

// The inverse of `thawed`: the value with every dict in it (walking tuples and the dicts'
// values) a read-only mapping again; other values as they are.
py::Result<py::Ref> refrozen(PyObject* value) noexcept {
  const bool mapping = PyDict_Check(value);
  if (!mapping && !PyTuple_CheckExact(value)) return py::Ref::borrow(value);
  if (Py_EnterRecursiveCall(kDeepValue) != 0) return py::fail();
  py::Result<py::Ref> made = mapping ? refrozen_members(value) : refrozen_items(value);
  Py_LeaveRecursiveCall();
  return made;
}

// `(type(self), self.args, (attributes, thawed))`.
py::Result<py::Ref> reduced(PyObject* self) {
  py::Result<py::Ref> args = py::getattr(self, "args");
  if (!args) return args;
  py::Result<py::Ref> own = py::getattr(self, "__dict__");
  if (!own) return own;
  // A copy: reading a read-only mapping may run code that changes the exception's attributes.
  const py::Ref walked = py::Ref::steal(PyDict_Copy(own->get()));
  const py::Ref attributes = py::Ref::steal(PyDict_New());
  const py::Ref thawed_attributes = py::Ref::steal(PyDict_New());
  if (!walked || !attributes || !thawed_attributes) return py::fail();
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(walked.get(), &at, &key, &value)) {
    if (worker::is_receipt(value)) {
      if (PyDict_SetItem(attributes.get(), key, Py_None) != 0) return py::fail();
      continue;
    }
    if (Py_IS_TYPE(value, &PyDictProxy_Type) || PyTuple_CheckExact(value)) {
      Thawed carried = thawed(value);
      if (!carried) return core::failure(std::move(carried));
      if (*carried) {
        if (PyDict_SetItem(thawed_attributes.get(), key, (*carried)->get()) != 0) return py::fail();
        continue;
      }
    }
    if (PyDict_SetItem(attributes.get(), key, value) != 0) return py::fail();
  }
  const py::Ref state = py::Ref::steal(PyTuple_Pack(2, attributes.get(), thawed_attributes.get()));
  if (!state) return py::fail();
  return py::checked(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args->get(), state.get()));
}

// Sets each attribute of `attributes` on `self`, its value made by `value_of` (a `Result<Ref>`).
template <class ValueOf>
py::Result<void> set_each(PyObject* self, PyObject* attributes, ValueOf&& value_of) {
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(attributes, &at, &key, &value)) {
    // Setting an attribute may run code that changes the dict: the pair is held meanwhile.
    const py::Ref held_key = py::Ref::borrow(key);
    const py::Ref held_value = py::Ref::borrow(value);
    py::Result<py::Ref> set = value_of(held_value.get());
    if (!set) return core::failure(std::move(set));
    if (PyObject_SetAttr(self, held_key.get(), set->get()) != 0) return py::fail();
  }
  return {};
}

py::Result<void> restored(PyObject* self, PyObject* state) {
  if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != 2 || !PyDict_Check(PyTuple_GET_ITEM(state, 0)) ||
      !PyDict_Check(PyTuple_GET_ITEM(state, 1))) {
    return std::unexpected(py::Exc::make(PyExc_TypeError, kStateRefused));
  }
  const auto as_is = [](PyObject* value) -> py::Result<py::Ref> { return py::Ref::borrow(value); };
  if (auto set = set_each(self, PyTuple_GET_ITEM(state, 0), as_is); !set) return set;
  return set_each(self, PyTuple_GET_ITEM(state, 1), refrozen);
}

PyObject* exception_reduce(PyObject* self, PyObject*) noexcept {
  return boundary([&] { return py::hosted([&] { return reduced(self); }); });
}

PyObject* exception_setstate(PyObject* self, PyObject* state) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // The state is held for the walk: nothing it runs can drop it.
    const py::Ref held = py::Ref::borrow(state);
    if (auto set = py::hosted([&] { return restored(self, held.get()); }); !set) return core::failure(std::move(set));
    return py::Ref::borrow(Py_None);
  });
}

PyMethodDef pickling_methods[] = {
    {"__reduce__", exception_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nThe class, the arguments and the attributes, for pickle."},
    {"__setstate__", exception_setstate, METH_O,
     "__setstate__($self, state, /)\n--\n\nSets the attributes `__reduce__` gave."},
};

// `CorvantisError`, with the pickling methods every class of the family inherits.
py::Result<py::Ref> new_base() noexcept {
  py::Result<py::Ref> type = new_exception(kCorvantisError, PyExc_Exception);
  if (!type) return type;
  for (PyMethodDef& method : pickling_methods) {
    py::Result<py::Ref> descriptor =
        py::checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type->get()), &method));
    if (!descriptor) return descriptor;
    if (auto set = py::setattr(type->get(), method.ml_name, descriptor->get()); !set) {
      return core::failure(std::move(set));
    }
  }
  return type;
}

// The instance `raise` makes, or the failure met while making it.
py::Result<py::Ref> instance_of(Kind kind, std::string_view message, bool retryable) noexcept {
  py::Result<py::Ref> type = class_of(kind);
  if (!type) return type;
  py::Result<py::Ref> text = py::message_text(message);
  if (!text) return text;
  py::Result<py::Ref> instance = py::call(type->get(), text->get());
  if (!instance) return instance;
  py::Result<py::Ref> name = py::text(api::error::kind_name(kind));
  if (!name) return name;
  if (auto set = py::setattr(instance->get(), "kind", name->get()); !set) return core::failure(std::move(set));
  if (auto set = py::setattr(instance->get(), "retryable", retryable ? Py_True : Py_False); !set) {
    return core::failure(std::move(set));
  }
  return instance;
}

}  // namespace

py::Result<py::Ref> corvantis_error() noexcept {
  return py::once(corvantis_error_cell, [] { return new_base(); });
}

py::Result<py::Ref> class_of(Kind kind) noexcept {
  const std::size_t code = code_of(kind);
  return py::once(kind_cells[code], [code]() -> py::Result<py::Ref> {
    py::Result<py::Ref> base = corvantis_error();
    if (!base) return base;
    if (code == static_cast<std::size_t>(Kind::Cancelled)) return new_cancelled(base->get());
    return new_exception(kKindClasses[code], base->get());
  });
}

py::Exc raise(Kind kind, std::string_view message, bool retryable) noexcept {
  py::Result<py::Ref> instance = instance_of(kind, message, retryable);
  if (!instance) return std::move(instance.error());
  return py::Exc::of(std::move(*instance));
}

py::Exc raised(const api::error::Error& error) noexcept {
  py::Result<py::Ref> instance = instance_of(error.kind(), error.message(), error.retryable());
  if (!instance) return std::move(instance.error());
  if (const api::error::Facts* facts = error.facts()) {
    // A failure to convert or attach the facts leaves the exception without them.
    if (py::Result<py::Ref> value = result::python_facts(*facts)) {
      (void)py::setattr(instance->get(), "facts", value->get());
    }
  }
  return py::Exc::of(std::move(*instance));
}

namespace detail {

bool run_in_engine_scope(void (*run)(void*), void* context) noexcept {
  try {
    core::with_engine_diagnostics([&] { run(context); });
    return true;
  } catch (...) {
    return false;
  }
}

py::Exc panicked() noexcept {
  if (PyErr_Occurred() != nullptr) (void)py::Exc::fetch();
  return raise(Kind::Defect, text::kPanickedDefect, false);
}

}  // namespace detail

}  // namespace corvantis::binding
