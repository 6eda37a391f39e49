#include "arrow/gate.hpp"

#include <mutex>

#include "api/runtime.hpp"

namespace corvantis::binding::arrow::gate {

namespace {

namespace runtime = api::runtime;

constexpr const char* kExitGateDoc =
    "_exit_gate()\n--\n\nThe `atexit` hook: close the gate, and wait for releases under way.";

runtime::PerProcess<std::shared_mutex> lock_slot;

PyMethodDef exit_gate_def = {"_exit_gate", _exit_gate, METH_NOARGS, kExitGateDoc};

std::atomic<ExitHook> exit_hook{nullptr};

}  // namespace

std::atomic<bool> EXITING{false};

std::shared_ptr<std::shared_mutex> GATE() {
  return lock_slot.current(runtime::current_process(), [] { return std::make_shared<std::shared_mutex>(); });
}

void release(Imported& imported) noexcept {
  const std::shared_ptr<std::shared_mutex> gate = GATE();
  if (!gate->try_lock_shared()) return;
  const std::shared_lock<std::shared_mutex> held(*gate, std::adopt_lock);
  if (EXITING.load()) return;
  if (py::holds_gil()) {
    release_all(imported);
    return;
  }
  // A thread that takes the GIL while the interpreter finalizes is ended on the spot, and parks
  // in the host scope it took the GIL in; the exit gate keeps releases out of finalization, and
  // this check keeps out a module used without the gate's `atexit` hook.
  if (!Py_IsInitialized() || py::finalizing()) return;
  const PyGILState_STATE state = py::hosted([] { return PyGILState_Ensure(); });
  release_all(imported);
  py::hosted([state] { PyGILState_Release(state); });
  // The state this thread took the GIL with may be gone.
  py::detail::note_holder(nullptr);
}

PyObject* _exit_gate(PyObject*, PyObject*) noexcept {
  EXITING.store(true);
  {
    // A release under way may be waiting for the GIL before it can leave.
    const py::ReleaseGil unlocked;
    const std::shared_ptr<std::shared_mutex> gate = GATE();
    gate->lock();
    gate->unlock();
  }
  if (const ExitHook hook = exit_hook.load()) hook();
  Py_RETURN_NONE;
}

void set_exit_hook(ExitHook hook) noexcept { exit_hook.store(hook); }

py::Result<py::Ref> exit_gate_function(PyObject* module) {
  py::Result<py::Ref> name = py::text(py::kModule);
  if (!name) return name;
  py::Result<py::Ref> function = py::function(exit_gate_def, module, name->get());
  if (!function) return function;
  py::Result<py::Ref> atexit = py::import("atexit");
  if (!atexit) return atexit;
  py::Result<py::Ref> registrar = py::getattr(atexit->get(), "register");
  if (!registrar) return registrar;
  py::Result<py::Ref> registered = py::call(registrar->get(), function->get());
  if (!registered) return registered;
  set_release_hook(release);
  return function;
}

}  // namespace corvantis::binding::arrow::gate
