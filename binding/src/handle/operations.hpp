// The binding's own operations over questions and records.
#pragma once

#include <string_view>

#include "asked.hpp"
#include "py.hpp"

namespace corvantis::binding::handle::operations {

// Whether a verb takes the question: its kind's name (a banded question's is "decide") must be
// `expected` byte for byte, else `UsageError` "{verb} does not take a {kind} question", not
// retryable.
py::Result<void> of_kind(const asked::Question& question, std::string_view verb, std::string_view expected);

}  // namespace corvantis::binding::handle::operations
