#include "lib.hpp"

namespace corvantis::binding {

int register_module(PyObject* module) {
  // Nothing is registered yet: the exception family and the classes are added here as they
  // are built. Registration builds no engine, starts no thread and touches no file.
  (void)module;
  return 0;
}

}  // namespace corvantis::binding
