// What the module does for the end of a process: every engine's usage counts not yet written to
// the month files are written before the process is gone.
//
// - An interpreter that exits runs `atexit` hooks: the exit gate (arrow/gate.hpp) writes the
//   counts once the Arrow releases have left.
// - A process that `multiprocessing` (or a `concurrent.futures` process pool) started by fork or
//   through its fork server ends with `os._exit` after multiprocessing's own exit finalizers, never
//   with `atexit` hooks; one it spawned runs both. Such a process writes the counts through one of
//   those finalizers, registered once per process whichever way it got there: by the fork hook of
//   a parent that had an engine when it forked, or by the process's own first engine (made by the
//   worker itself: in a pool initializer, in a `Process` target, while its main module is imported).
// - A child that ends with a bare `os._exit`, or a worker ended by SIGTERM (`Pool.terminate()`,
//   leaving a `with Pool(...)` block), runs nothing: it loses every count its writer had not yet
//   written, whether the calls returned or not: those gathered since the writer took its last
//   batch, and that batch too while its write is under way (about a tenth of a second of counting,
//   plus the time of one write).
// Writing the counts twice writes nothing the second time: only what is pending is written.
// No call waits for the usage files' lock: only these writes at the end and an engine's drop do,
// each for a bounded time, naming on standard error what they could not write.
#pragma once

#include "py.hpp"

namespace corvantis::binding::process_end {

// Writes what every usage counter of this process has pending, waiting without the GIL (each wait
// for the file lock bounded); for the end of the process.
void write_usage() noexcept;

// Makes this process, and the children multiprocessing forks from it, write their usage counts at
// their end as described above. Runs when an engine is made, with the GIL held; it acts at the
// first engine of each process, and what it registers in Python is inherited by forked children.
py::Result<void> arm() noexcept;

}  // namespace corvantis::binding::process_end
