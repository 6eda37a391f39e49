// Module registration: the exceptions, classes and functions the module exports.
#pragma once

#include "py.hpp"

namespace corvantis::binding {

// Adds every exported name to the module, in registration order. Returns 0, or -1 with a
// Python exception set.
int register_module(PyObject* module);

}  // namespace corvantis::binding
