// Importing Arrow data from Python objects through the Arrow PyCapsule protocol, on the Python
// thread. A failure is a Python exception: the one Python raised, or a `UsageError` of the
// stream's own.
#pragma once

#include "arrow/imported.hpp"
#include "py.hpp"

namespace corvantis::binding::arrow::capsule {

// A column: through `__arrow_c_stream__` when the object has it, else the pair that
// `__arrow_c_array__()` gives. Column imports are gated.
py::Result<Imported> column(PyObject* object);

// Every batch of the object's `__arrow_c_stream__()`, drained here.
py::Result<Imported> stream(PyObject* object, bool gated);

}  // namespace corvantis::binding::arrow::capsule
