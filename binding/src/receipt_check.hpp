// Whether an object is a `CompletionReceipt`, for code below the receipt's class: the exceptions'
// pickling (`errors.cpp`) tells a receipt from other attribute values, and `receipt.cpp`, which
// defines this beside the class, includes the exceptions in turn. Nothing more of the class is
// reachable from here.
#pragma once

#include "py.hpp"

namespace corvantis::binding::worker {

// True for a `CompletionReceipt`, false for every other object; runs no Python code.
bool is_receipt(PyObject* object) noexcept;

}  // namespace corvantis::binding::worker
