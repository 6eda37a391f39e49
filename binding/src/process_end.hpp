// What the module does for the end of a process: every engine's usage counts not yet written to
// the month files are written before the process is gone.
//
// - An interpreter that exits runs `atexit` hooks: the exit gate (arrow/gate.hpp) writes the
//   counts once the Arrow releases have left.
// - A `multiprocessing` (or `concurrent.futures` process pool) child of the fork context ends with
//   `os._exit` after multiprocessing's own exit finalizers, never with `atexit` hooks: once an
//   engine exists, every forked child that becomes such a process registers one of those
//   finalizers, which writes the counts.
// - A child that ends with a bare `os._exit` runs nothing: it loses the counts of the calls that
//   returned since the last background write (a tenth of a second at most, as a rule).
// No call waits for the usage files' lock: only these writes at the end and an engine's drop do,
// each for a bounded time, naming on standard error what they could not write.
#pragma once

#include "py.hpp"

namespace corvantis::binding::process_end {

// Writes what every usage counter of this process has pending, waiting without the GIL (each wait
// for the file lock bounded); for the end of the process.
void write_usage() noexcept;

// Makes forked children write their usage counts at their end as described above. Runs once per
// process, when the first engine is made, with the GIL held; what it registers is inherited by
// children.
py::Result<void> arm() noexcept;

}  // namespace corvantis::binding::process_end
