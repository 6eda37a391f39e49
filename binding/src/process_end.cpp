#include "process_end.hpp"

#include <Python.h>

#include "api/runtime.hpp"
#include "core/failure.hpp"

namespace corvantis::binding::process_end {

namespace {

// The names this room looks up in Python.
namespace text {
constexpr const char* kMultiprocessingUtil = "multiprocessing.util";
constexpr const char* kMultiprocessingProcess = "multiprocessing.process";
constexpr const char* kParentProcess = "parent_process";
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
// Whether the fork hook is registered; children inherit it with the hook.
bool armed = false;
// The processes (by id, so that a forked child does not take its parent's for its own) where
// `arm` last looked at multiprocessing, and whose finalizer registry holds the usage finalizer.
api::runtime::ProcessId looked_in;
api::runtime::ProcessId finalized_in;

py::Result<py::Ref> function(PyObject*& cell, PyMethodDef& def) {
  if (cell == nullptr) {
    py::Result<py::Ref> made = py::function(def, nullptr, nullptr);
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

// The module `name` when it is loaded (in `sys.modules`), else null; nothing is imported.
// `sys.modules` may hold keys of any class, whose `__eq__` a lookup asks.
py::Ref loaded(const char* name) noexcept {
  return py::hosted([name] { return py::Ref::borrow(PyDict_GetItemString(PyImport_GetModuleDict(), name)); });
}

// Registers the usage finalizer in multiprocessing's finalizer registry, once per process: it runs
// when a process multiprocessing started ends, before that process's `os._exit`.
py::Result<void> register_finalizer() noexcept {
  const api::runtime::ProcessId here = api::runtime::current_process();
  if (finalized_in == here) return {};
  py::Result<py::Ref> util = py::import(text::kMultiprocessingUtil);
  if (!util) return core::failure(std::move(util));
  py::Result<py::Ref> finalize = py::getattr(util->get(), text::kFinalize);
  if (!finalize) return core::failure(std::move(finalize));
  py::Result<py::Ref> callback = function(write_usage_function, write_usage_def);
  if (!callback) return core::failure(std::move(callback));
  py::Result<py::Ref> no_args = py::tuple(0);
  if (!no_args) return core::failure(std::move(no_args));
  py::Result<py::Ref> priority = py::checked(PyLong_FromLong(kExitPriority));
  if (!priority) return core::failure(std::move(priority));
  py::Result<py::Ref> registered =
      py::call(finalize->get(), Py_None, callback->get(), no_args->get(), Py_None, priority->get());
  if (!registered) return core::failure(std::move(registered));
  finalized_in = here;
  return {};
}

// Registers `in_process_child` with multiprocessing's after-fork hooks of `util`: a `Process`
// runs them as it starts, in the process that runs it, after emptying its finalizer registry.
py::Result<void> register_after_fork(PyObject* util) noexcept {
  py::Result<py::Ref> hook = function(in_process_child_function, in_process_child_def);
  if (!hook) return core::failure(std::move(hook));
  py::Result<py::Ref> register_hook = py::getattr(util, text::kRegisterAfterFork);
  if (!register_hook) return core::failure(std::move(register_hook));
  // The hook is its own key object, alive for good.
  py::Result<py::Ref> registered = py::call(register_hook->get(), hook->get(), hook->get());
  if (!registered) return core::failure(std::move(registered));
  return {};
}

// Whether multiprocessing started this process and has begun running it (its `parent_process()`
// is set once the process's start has emptied the finalizer registry and run the after-fork
// hooks). No module is imported for it.
py::Result<bool> started_by_multiprocessing() noexcept {
  const py::Ref process = loaded(text::kMultiprocessingProcess);
  if (!process) return false;
  py::Result<py::Ref> parent_process = py::getattr(process.get(), text::kParentProcess);
  if (!parent_process) return core::failure(std::move(parent_process));
  py::Result<py::Ref> parent = py::call(parent_process->get());
  if (!parent) return core::failure(std::move(parent));
  return parent->get() != Py_None;
}

// multiprocessing's after-fork hook, in a process that starts running a `Process`: its finalizer
// registry was just emptied, so the usage finalizer is registered now. Nothing registered it in
// this process before (a process registers it directly only once it runs), and the hook may be
// registered twice (by the parent and by the fork hook): it registers once.
PyObject* in_process_child(PyObject* self, PyObject*) noexcept {
  return reported(self, register_finalizer());
}

// `os.register_at_fork`'s hook in every forked child: when multiprocessing is loaded, the child may
// be about to run a `Process`; its start runs the after-fork hooks registered here.
PyObject* after_fork_in_child(PyObject* self, PyObject*) noexcept {
  return reported(self, [&]() -> py::Result<void> {
    const py::Ref util = loaded(text::kMultiprocessingUtil);
    if (!util) return {};
    return register_after_fork(util.get());
  }());
}

}  // namespace

void write_usage() noexcept {
  const py::ReleaseGil unlocked;
  api::runtime::flush_usage();
}

py::Result<void> arm() noexcept {
  if (!armed) {
    py::Result<py::Ref> os = py::import("os");
    if (!os) return core::failure(std::move(os));
    py::Result<py::Ref> register_at_fork = py::getattr(os->get(), text::kRegisterAtFork);
    if (!register_at_fork) return core::failure(std::move(register_at_fork));
    py::Result<py::Ref> hook = py::function(after_fork_def, nullptr, nullptr);
    if (!hook) return core::failure(std::move(hook));
    py::Result<py::Ref> no_args = py::tuple(0);
    if (!no_args) return core::failure(std::move(no_args));
    py::Result<py::Ref> keywords = py::dict();
    if (!keywords) return core::failure(std::move(keywords));
    if (auto set = py::set_item(keywords->get(), text::kAfterInChild, hook->get()); !set) {
      return core::failure(std::move(set));
    }
    py::Result<py::Ref> registered = py::hosted([&] {
      return py::checked(PyObject_Call(register_at_fork->get(), no_args->get(), keywords->get()));
    });
    if (!registered) return core::failure(std::move(registered));
    armed = true;
  }
  // A process whose first engine is made after multiprocessing started it (a worker that makes
  // its own engine) has no finalizer from a fork hook: it registers one itself. A process that
  // multiprocessing is still preparing (its main module imported in a spawned or forkserver
  // child) registers the after-fork hook, which its start runs once the registry is emptied.
  const api::runtime::ProcessId here = api::runtime::current_process();
  if (looked_in == here) return {};
  if (const py::Ref util = loaded(text::kMultiprocessingUtil)) {
    py::Result<bool> started = started_by_multiprocessing();
    if (!started) return core::failure(std::move(started));
    if (auto done = *started ? register_finalizer() : register_after_fork(util.get()); !done) return done;
  }
  looked_in = here;
  return {};
}

}  // namespace corvantis::binding::process_end
