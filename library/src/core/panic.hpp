// Panics: internal faults that unwind to the nearest boundary that catches them (the public
// door, a thread entry, the binding guard), where they become the named defect.
#pragma once

#include <stdexcept>
#include <string>

namespace corvantis::core {

class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Raises a Panic with the given message.
[[noreturn]] void panic(const std::string& message);

}  // namespace corvantis::core
