// The module definition: a single exec slot, so CPython uses multi-phase initialisation.
#include "module.hpp"

#include <exception>

#include "lib.hpp"

namespace corvantis::binding {
namespace {

int exec_module(PyObject* module) noexcept {
  try {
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
