// The release gate: whether the release callbacks of imported Arrow columns may still run. A
// column's callbacks run holding the GIL, under the gate's read lock, and never once the
// interpreter has begun to exit; `_exit_gate`, registered with `atexit`, closes the gate and
// waits for the releases under way.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "arrow/imported.hpp"
#include "py.hpp"

namespace corvantis::binding::arrow::gate {

// Set once when the interpreter begins to exit, never cleared (a forked child inherits it).
extern std::atomic<bool> EXITING;

// This process's gate lock: releasers hold it for reading, the exit gate takes it for writing. A
// forked child gets a fresh lock, since a lock held by a thread of its parent would never be let
// go there.
std::shared_ptr<std::shared_mutex> GATE();

// Runs `release_all` for a gated import under the gate, or skips it (leaving the structures with
// their producer for good): when the gate is closed or closing, when the interpreter is not
// running or finalizing, or when the thread cannot take the GIL.
void release(Imported& imported) noexcept;

// `_exit_gate()`: sets `EXITING`, then waits without the GIL until every release under way has
// left the gate; then runs the exit hook, if one is set, with the GIL held.
PyObject* _exit_gate(PyObject* module, PyObject* unused) noexcept;

// What else `_exit_gate` runs at the end of the process, once the gate is closed.
using ExitHook = void (*)() noexcept;
void set_exit_hook(ExitHook hook) noexcept;

// The `_exit_gate` function object bound to the module, registered with `atexit`; installs
// `release` as the drop hook of gated imports.
py::Result<py::Ref> exit_gate_function(PyObject* module);

}  // namespace corvantis::binding::arrow::gate
