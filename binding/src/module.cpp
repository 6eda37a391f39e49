// The module definition: a single exec slot, so CPython uses multi-phase initialisation. The
// exec step runs only in the main interpreter, where it adds every exported name.
#include "module.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>

#include "arrow/gate.hpp"
#include "arrow/handout.hpp"
#include "asked.hpp"
#include "core/failure.hpp"
#include "entities.hpp"
#include "errors.hpp"
#include "frame/calls.hpp"
#include "handle.hpp"
#include "input.hpp"
#include "process_end.hpp"
#include "receipt.hpp"
#include "result.hpp"
#include "specs.hpp"
#include "stream.hpp"
#include "tally.hpp"

namespace corvantis::binding {
namespace {

// The module keeps process-wide state (its classes, the process engine) that belongs to the
// main interpreter, so it refuses every other interpreter.
constexpr const char* kSubInterpreter =
    "corvantis._corvantis cannot be imported in a sub-interpreter: it keeps process-wide state, so it runs in the "
    "main interpreter only";

// Adds names to the module: each name is appended to `__all__` (made empty on the first add),
// then set as the module's attribute.
class Names {
 public:
  explicit Names(PyObject* module) : module_(module) {}

  py::Result<void> add(const char* name, PyObject* object) noexcept {
    if (!all_) {
      py::Result<py::Ref> all = py::list(0);
      if (!all) return core::failure(std::move(all));
      all_ = std::move(*all);
      if (!added(module_, "__all__", all_.get())) return py::fail();
    }
    py::Result<py::Ref> text = py::text(name);
    if (!text) return core::failure(std::move(text));
    if (PyList_Append(all_.get(), text->get()) != 0) return py::fail();
    if (!added(module_, name, object)) return py::fail();
    return {};
  }

 private:
  // `module.name = object`: it may drop a value the name held.
  static bool added(PyObject* module, const char* name, PyObject* object) noexcept {
    return py::hosted([&] { return PyModule_AddObjectRef(module, name, object) == 0; });
  }

  PyObject* module_;
  py::Ref all_;
};

// One name the module adds after the exception family. `make` gives the class (made once per
// process) or the function object bound to the module. `_exit_gate`'s maker registers it with
// `atexit` before it is added.
struct Row {
  const char* name;
  py::Result<py::Ref> (*make)(PyObject* module);
};

// `_exit_gate`, which at the end of the process also writes every engine's usage counts
// (process_end.hpp).
py::Result<py::Ref> exit_gate(PyObject* module) {
  arrow::gate::set_exit_hook(process_end::write_usage);
  return arrow::gate::exit_gate_function(module);
}

constexpr Row kRows[] = {
    // The classes.
    {"_Engine", handle::engine_class},
    {"Call", result::call_class},
    {"Tally", tally::tally_class},
    {"_Stream", stream::stream_class},
    {"CancelToken", worker::cancel_token_class},
    {"CompletionReceipt", worker::completion_receipt_class},
    {"Completion", worker::completion_class},
    {"Question", asked::question_class},
    {"_QuestionSet", asked::question_set_class},
    {"_Recognize", asked::recognize_class},
    {"_Relate", asked::relate_class},
    {"Entity", asked::entity_class},
    {"Edge", asked::edge_class},
    {"RecognizedEntity", asked::recognized_entity_class},
    {"Relation", asked::relation_class},
    {"Recognized", asked::recognized_class},
    {"_Arrow", arrow::write::arrow_class},
    {"_Pandas", input::pandas_class},
    // The functions.
    {"_annotate_frame", frame::annotate_frame_function},
    {"_recognize_frame", frame::recognize_frame_function},
    {"_annotate_column", frame::annotate_column_function},
    {"_recognize_column", frame::recognize_column_function},
    {"_exit_gate", exit_gate},
};

py::Result<void> add_exceptions(Names& names) noexcept {
  py::Result<py::Ref> base = corvantis_error();
  if (!base) return core::failure(std::move(base));
  if (auto added = names.add("CorvantisError", base->get()); !added) return added;
  for (const api::error::Kind kind : kKinds) {
    py::Result<py::Ref> type = class_of(kind);
    if (!type) return core::failure(std::move(type));
    py::Result<py::Ref> kind_text = py::text(api::error::kind_name(kind));
    if (!kind_text) return core::failure(std::move(kind_text));
    if (auto set = py::setattr(type->get(), "kind", kind_text->get()); !set) return set;
    if (auto set = py::setattr(type->get(), "retryable", Py_False); !set) return set;
    const char* name = reinterpret_cast<PyTypeObject*>(type->get())->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    if (auto added = names.add(name, type->get()); !added) return added;
  }
  return {};
}

py::Result<void> registered(PyObject* module) noexcept {
  Names names(module);
  if (auto added = add_exceptions(names); !added) return added;
  for (const Row& row : kRows) {
    py::Result<py::Ref> object = row.make(module);
    if (!object) return core::failure(std::move(object));
    if (auto added = names.add(row.name, object->get()); !added) return added;
  }
  return {};
}

// Adds every exported name to the module, in registration order. Returns 0, or -1 with a
// Python exception set.
int register_module(PyObject* module) {
  // Registration builds no engine, starts no thread and touches no file.
  py::Result<void> done = registered(module);
  if (done) return 0;
  std::move(done.error()).restore();
  return -1;
}

int exec_module(PyObject* module) noexcept {
  std::array<char, 512> panic{};
  try {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      py::set_error(PyExc_ImportError, kSubInterpreter);
      return -1;
    }
    if (!PyModule_Check(module)) {
      std::array<char, 256> message{};
      std::snprintf(message.data(), message.size(), "expected a module object, got '%s'", Py_TYPE(module)->tp_name);
      py::set_error(PyExc_TypeError, message.data());
      return -1;
    }
    return register_module(module);
  } catch (const std::exception& error) {
    std::snprintf(panic.data(), panic.size(), "defect: the module's exec step panicked: %s", error.what());
  } catch (...) {
    py::park_if_unwound();
    std::snprintf(panic.data(), panic.size(), "defect: the module's exec step panicked");
  }
  // The error is set once the handler is left.
  py::set_error(PyExc_SystemError, panic.data());
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_corvantis",  // m_name
    "",            // m_doc
    0,             // m_size
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace

PyModuleDef& module_definition() noexcept { return module_def; }

}  // namespace corvantis::binding
