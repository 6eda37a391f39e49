// The module definition the interpreter initialises the module from.
#pragma once

#include "py.hpp"

namespace corvantis::binding {

// The one module definition: name "_corvantis", an empty docstring, no per-module state and a
// single exec slot that runs the registration.
PyModuleDef& module_definition() noexcept;

}  // namespace corvantis::binding
