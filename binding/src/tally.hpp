// The Python `Tally`: running totals across the calls it is handed. It holds one shared core
// tally; every call given the Python object adds to that same tally when it ends.
#pragma once

#include "api/results/tally.hpp"
#include "py.hpp"

namespace corvantis::binding::tally {

struct PyTally {
  api::results::tally::Tally tally;

  static PyType_Spec spec;
};

// The `Tally` class, made once per process (the module's registration row).
py::Result<py::Ref> tally_class(PyObject* module) noexcept;

}  // namespace corvantis::binding::tally
