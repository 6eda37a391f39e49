// How a call failed, in the form the call-thread machinery keeps; free of Python.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::binding::worker {

// How a call failed, as its end record keeps it and `Completion` shows it.
struct Failure {
  std::string message;    // the error's display text
  std::string_view kind;  // one of the six kind names
  bool retryable = false;
  friend bool operator==(const Failure&, const Failure&) = default;
};

}  // namespace corvantis::binding::worker
