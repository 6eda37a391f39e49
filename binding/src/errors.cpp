#include "errors.hpp"

#include <array>
#include <cstddef>

#include "core/failure.hpp"
#include "core/panic.hpp"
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
  return py::once(corvantis_error_cell, [] { return new_exception(kCorvantisError, PyExc_Exception); });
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
