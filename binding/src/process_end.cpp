#include "process_end.hpp"

#include <Python.h>

#include "api/runtime.hpp"
#include "core/failure.hpp"

namespace corvantis::binding::process_end {

namespace {

// The names this room looks up in Python.
namespace text {
constexpr const char* kMultiprocessingUtil = "multiprocessing.util";
constexpr const char* kRegisterAfterFork = "register_after_fork";
constexpr const char* kFinalize = "Finalize";
constexpr const char* kRegisterAtFork = "register_at_fork";
constexpr const char* kAfterInChild = "after_in_child";
}  // namespace text

// Runs before multiprocessing's lower-priority exit finalizers (its queues' joins).
constexpr long kExitPriority = 0;

PyObject* write_usage_at_exit(PyObject*, PyObject*) noexcept;
PyObject* in_process_child(PyObject*, PyObject*) noexcept;
PyObject* after_fork_in_child(PyObject*, PyObject*) noexcept;

PyMethodDef write_usage_def = {"_write_usage", write_usage_at_exit, METH_NOARGS, nullptr};
PyMethodDef in_process_child_def = {"_in_process_child", in_process_child, METH_O, nullptr};
PyMethodDef after_fork_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

// The function objects, made once and never freed: multiprocessing keeps only weak references.
PyObject* write_usage_function = nullptr;
PyObject* in_process_child_function = nullptr;
bool armed = false;

py::Result<py::Ref> function(PyObject*& cell, PyMethodDef& def) {
  if (cell == nullptr) {
    py::Result<py::Ref> made = py::checked(PyCFunction_New(&def, nullptr));
    if (!made) return made;
    cell = made->release();
  }
  return py::Ref::borrow(cell);
}

// The result of a hook Python calls where nobody can handle a failure: None, the failure (put
// back as the pending error) reported as unraisable, which runs `sys.unraisablehook`.
PyObject* reported(PyObject* hook, py::Result<void> done) noexcept {
  if (!done) {
    py::hosted([&] {
      std::move(done).error().restore();
      PyErr_WriteUnraisable(hook);
      return true;
    });
  }
  Py_RETURN_NONE;
}

PyObject* write_usage_at_exit(PyObject*, PyObject*) noexcept {
  write_usage();
  Py_RETURN_NONE;
}

// multiprocessing's after-fork hook, in a child that runs a `Process`: its finalizer registry was
// just emptied, so the usage finalizer is registered now.
PyObject* in_process_child(PyObject* self, PyObject*) noexcept {
  return reported(self, [&]() -> py::Result<void> {
    py::Result<py::Ref> util = py::import(text::kMultiprocessingUtil);
    if (!util) return core::failure(std::move(util));
    py::Result<py::Ref> finalize = py::getattr(util->get(), text::kFinalize);
    if (!finalize) return core::failure(std::move(finalize));
    py::Result<py::Ref> callback = function(write_usage_function, write_usage_def);
    if (!callback) return core::failure(std::move(callback));
    py::Result<py::Ref> no_args = py::checked(PyTuple_New(0));
    if (!no_args) return core::failure(std::move(no_args));
    py::Result<py::Ref> priority = py::checked(PyLong_FromLong(kExitPriority));
    if (!priority) return core::failure(std::move(priority));
    py::Result<py::Ref> registered =
        py::call(finalize->get(), Py_None, callback->get(), no_args->get(), Py_None, priority->get());
    if (!registered) return core::failure(std::move(registered));
    return {};
  }());
}

// `os.register_at_fork`'s hook in every forked child: when multiprocessing is loaded, the child may
// be about to run a `Process`; its start runs the after-fork hooks registered here.
PyObject* after_fork_in_child(PyObject* self, PyObject*) noexcept {
  return reported(self, [&]() -> py::Result<void> {
    // `sys.modules` may hold keys of any class, whose `__eq__` a lookup asks.
    const py::Ref loaded = py::hosted(
        [] { return py::Ref::borrow(PyDict_GetItemString(PyImport_GetModuleDict(), text::kMultiprocessingUtil)); });
    if (!loaded) return {};
    py::Result<py::Ref> hook = function(in_process_child_function, in_process_child_def);
    if (!hook) return core::failure(std::move(hook));
    py::Result<py::Ref> register_after_fork = py::getattr(loaded.get(), text::kRegisterAfterFork);
    if (!register_after_fork) return core::failure(std::move(register_after_fork));
    // The hook is its own key object, alive for good.
    py::Result<py::Ref> registered = py::call(register_after_fork->get(), hook->get(), hook->get());
    if (!registered) return core::failure(std::move(registered));
    return {};
  }());
}

}  // namespace

void write_usage() noexcept {
  const py::ReleaseGil unlocked;
  api::runtime::flush_usage();
}

py::Result<void> arm() noexcept {
  if (armed) return {};
  py::Result<py::Ref> os = py::import("os");
  if (!os) return core::failure(std::move(os));
  py::Result<py::Ref> register_at_fork = py::getattr(os->get(), text::kRegisterAtFork);
  if (!register_at_fork) return core::failure(std::move(register_at_fork));
  py::Result<py::Ref> hook = py::checked(PyCFunction_New(&after_fork_def, nullptr));
  if (!hook) return core::failure(std::move(hook));
  py::Result<py::Ref> no_args = py::checked(PyTuple_New(0));
  if (!no_args) return core::failure(std::move(no_args));
  py::Result<py::Ref> keywords = py::checked(PyDict_New());
  if (!keywords) return core::failure(std::move(keywords));
  if (PyDict_SetItemString(keywords->get(), text::kAfterInChild, hook->get()) != 0) return py::fail();
  py::Result<py::Ref> registered = py::hosted([&] {
    return py::checked(PyObject_Call(register_at_fork->get(), no_args->get(), keywords->get()));
  });
  if (!registered) return core::failure(std::move(registered));
  armed = true;
  return {};
}

}  // namespace corvantis::binding::process_end
