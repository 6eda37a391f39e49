// The module definition: a single exec slot, so CPython uses multi-phase initialisation. The
// exec step runs only in the main interpreter.
#include "module.hpp"

#include <exception>

#include "errors.hpp"

namespace corvantis::binding {
namespace {

// The module keeps process-wide state (its classes, the process engine) that belongs to the
// main interpreter, so it refuses every other interpreter.
constexpr const char* kSubInterpreter =
    "corvantis._corvantis cannot be imported in a sub-interpreter: it keeps process-wide state, so it runs in the "
    "main interpreter only";

int exec_module(PyObject* module) noexcept {
  try {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError, kSubInterpreter);
      return -1;
    }
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "expected a module object, got '%s'", Py_TYPE(module)->tp_name);
      return -1;
    }
    return register_module(module);
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_SystemError, "defect: the module's exec step panicked: %s", error.what());
    return -1;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "defect: the module's exec step panicked");
    return -1;
  }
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
