// An embedded interpreter for the binding's C++ tests and benchmarks: it starts the interpreter
// CMake found (so its site-packages are importable), runs the module's exec step on a fresh
// module object, and runs snippets of Python source against C++ values.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "py.hpp"

namespace corvantis::testing::embed {

namespace py = binding::py;

// Starts the interpreter with the program name of the Python CMake found and Python's signal
// handlers installed. The calling thread holds the GIL afterwards. Ends the process when the
// interpreter cannot start.
void start();

// Ends the interpreter; false when finalising it failed.
bool finish();

// Runs the module's exec step, as an import does, on a new module object that it first places
// in `sys.modules` under "corvantis._corvantis".
py::Result<py::Ref> fresh_module();

// Names bound for a snippet of Python source (borrowed objects).
using Names = std::initializer_list<std::pair<const char*, PyObject*>>;

// Runs statements with the names bound as globals. Gives "" when they ran through, else the
// exception with its traceback as Python prints it.
std::string run(std::string_view source, Names names = {});

// Runs statements in a fresh globals dict with the builtins, and gives the dict with what they
// defined.
py::Result<py::Ref> namespace_of(std::string_view source);

// Evaluates one expression with the names bound.
py::Result<py::Ref> evaluate(std::string_view expression, Names names = {});

// An exception as Python prints it, traceback included.
std::string describe(const py::Exc& exception);

// A built-in function that gives the calling thread's diagnostics depth as an `int`.
py::Result<py::Ref> depth_probe();

}  // namespace corvantis::testing::embed
