/*
 * Drives an embedded CPython for the binding's tests. start preinitialises with the malloc
 * allocator, then initialises from a config, and finish finalises. Every snippet goes through a
 * fresh globals dict from globals_with. run turns a failure into traceback text with describe,
 * evaluate returns the expression's value, and namespace_of returns the dict itself. fresh_module
 * builds the binding's module from its definition and a ModuleSpec, and registers it in
 * sys.modules before running exec. Every call after start uses the C API, which needs the GIL that
 * start leaves held.
 */
#include "embed/embed.hpp"

#include <cstdlib>
#include <string>

#include "core/panic.hpp"
#include "module.hpp"

namespace corvantis::testing::embed {

namespace {

// A fresh globals dict with the builtins and the names.
py::Result<py::Ref> globals_with(Names names) {
  py::Ref globals = py::Ref::steal(PyDict_New());
  if (!globals) return py::fail();
  // PyEval_GetBuiltins gives a borrowed dict and PyDict_SetItemString takes its own reference, so
  // nothing is released here.
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return py::fail();
  // The dict takes its own reference to each borrowed object, so callers keep theirs. A repeated
  // name overwrites the earlier one, and a name "__builtins__" would replace the builtins.
  for (const auto& [name, object] : names) {
    if (PyDict_SetItemString(globals.get(), name, object) != 0) return py::fail();
  }
  return globals;
}

// start picks the grammar: Py_file_input runs statements and yields None, and Py_eval_input yields
// the expression's value. Globals and locals are one dict, so top-level definitions land in
// globals.
py::Result<py::Ref> run_source(std::string_view source, Names names, int start) {
  py::Result<py::Ref> globals = globals_with(names);
  if (!globals) return globals;
  // A string_view need not end in NUL, so it is copied to get a C string; an embedded NUL would
  // end the source there.
  const std::string text(source);
  return py::checked(PyRun_String(text.c_str(), start, globals->get(), globals->get()));
}

// METH_NOARGS, so both arguments are ignored; a null from PyLong_FromUnsignedLongLong is returned
// to Python as the failure.
PyObject* depth(PyObject*, PyObject*) noexcept { return PyLong_FromUnsignedLongLong(core::diagnostic_depth()); }

// Static because each function object made by PyCFunction_New keeps a pointer to this entry.
PyMethodDef depth_definition = {"depth", depth, METH_NOARGS, nullptr};

}  // namespace

void start() {
  // Python's own allocator is off, so that under the sanitizers a reference-count fault shows up
  // as a use-after-free.
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  // The allocator can only be chosen at preinitialisation, so this must come before
  // Py_InitializeFromConfig; Py_ExitStatusException ends the process.
  if (const PyStatus pre = Py_PreInitialize(&preconfig); PyStatus_Exception(pre)) Py_ExitStatusException(pre);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 1;
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, CORVANTIS_PYTHON_PROGRAM);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  // Cleared on both paths, so the config's strings are freed whether setting the name or
  // initialising failed.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// Py_FinalizeEx gives -1 when flushing buffered data failed.
bool finish() { return Py_FinalizeEx() == 0; }

py::Result<py::Ref> fresh_module() {
  constexpr const char* kName = "corvantis._corvantis";
  py::Result<py::Ref> machinery = py::import("importlib.machinery");
  if (!machinery) return machinery;
  py::Result<py::Ref> module_spec = py::getattr(machinery->get(), "ModuleSpec");
  if (!module_spec) return module_spec;
  py::Result<py::Ref> name = py::text(kName);
  if (!name) return name;
  // A spec with the module's name and a None loader, as PyModule_FromDefAndSpec needs a spec
  // object.
  py::Result<py::Ref> spec = py::call(module_spec->get(), name->get(), Py_None);
  if (!spec) return spec;
  PyModuleDef& definition = binding::module_definition();
  py::Ref module = py::Ref::steal(PyModule_FromDefAndSpec(&definition, spec->get()));
  if (!module) return py::fail();
  // Placed before exec, as an import does, so code run during exec that looks up this name in
  // sys.modules finds this same object.
  if (PyDict_SetItemString(PyImport_GetModuleDict(), kName, module.get()) != 0) return py::fail();
  if (PyModule_ExecDef(module.get(), &definition) != 0) return py::fail();
  return module;
}

std::string run(std::string_view source, Names names) {
  py::Result<py::Ref> done = run_source(source, names, Py_file_input);
  // The value of a statement run is None, so only success matters.
  if (done) return "";
  return describe(done.error());
}

py::Result<py::Ref> namespace_of(std::string_view source) {
  py::Result<py::Ref> globals = globals_with({});
  if (!globals) return globals;
  const std::string text(source);
  if (py::Result<py::Ref> ran = py::checked(PyRun_String(text.c_str(), Py_file_input, globals->get(), globals->get()));
      !ran) {
    return ran;
  }
  return globals;
}

py::Result<py::Ref> evaluate(std::string_view expression, Names names) {
  return run_source(expression, names, Py_eval_input);
}

std::string describe(const py::Exc& exception) {
  py::Result<py::Ref> traceback = py::import("traceback");
  if (!traceback) return "(the traceback module did not import)";
  py::Result<py::Ref> format = py::getattr(traceback->get(), "format_exception");
  if (!format) return "(no traceback.format_exception)";
  py::Result<py::Ref> lines = py::call(format->get(), exception.get());
  if (!lines) return "(the exception could not be formatted)";
  py::Result<py::Ref> empty = py::text("");
  if (!empty) return "(out of memory)";
  py::Ref joined = py::Ref::steal(PyUnicode_Join(empty->get(), lines->get()));
  if (!joined) {
    (void)py::Exc::fetch();
    return "(the exception could not be formatted)";
  }
  // The view points into joined's buffer, so it is copied into a std::string before joined is
  // released.
  py::Result<std::string_view> text = py::utf8(joined.get());
  if (!text) return "(the exception text is not UTF-8)";
  return std::string(*text);
}

py::Result<py::Ref> depth_probe() { return py::checked(PyCFunction_New(&depth_definition, nullptr)); }

}  // namespace corvantis::testing::embed
