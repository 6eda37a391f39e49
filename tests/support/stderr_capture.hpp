// Captures what a piece of code writes to standard error (file descriptor 2).
#pragma once

#include <functional>
#include <string>

namespace corvantis::testing {

// Runs the body with descriptor 2 pointed at a temporary file and returns what was written
// there. Descriptor 2 is restored afterwards, also when the body throws (the exception goes on).
std::string capture_stderr(const std::function<void()>& body);

}  // namespace corvantis::testing
