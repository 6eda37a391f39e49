// A forked child of the embedded interpreter, made as `os.fork` makes one: the interpreter's own
// steps around fork() take its locks before and let them go in the parent and the child.
#pragma once

#include <sys/types.h>

#include <functional>

#include "py.hpp"
#include "support/fork_child.hpp"

namespace corvantis::testing::embed {

// Runs `body` in a forked child whose interpreter is ready for use, ending the child with what it
// gives (see fork_child); gives the child's pid. The calling thread holds the GIL.
inline pid_t fork_interpreter(const std::function<int()>& body) {
  PyOS_BeforeFork();
  const pid_t child = fork_child([&] {
    PyOS_AfterFork_Child();
    return body();
  });
  PyOS_AfterFork_Parent();
  return child;
}

}  // namespace corvantis::testing::embed
