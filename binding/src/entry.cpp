// The extension module's entry point, its only exported symbol.
#include "module.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__corvantis(void) {
  return PyModuleDef_Init(&corvantis::binding::module_definition());
}
