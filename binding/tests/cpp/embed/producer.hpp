// Python objects that hand out a capsule a test made, as an Arrow producer's method does.
#pragma once

#include "embed/embed.hpp"

namespace corvantis::testing::embed {

// An object whose `__arrow_c_stream__()` gives a capsule of `stream` named "arrow_array_stream",
// with `destructor` (none: null) run when the capsule goes, which is when the object goes.
inline py::Ref stream_producer(void* stream, PyCapsule_Destructor destructor = nullptr) {
  // The class is made once: a class lives on until the cyclic collector finds it.
  static py::Ref* const classes = new py::Ref(namespace_of(R"(
class Streams:
    def __init__(self, capsule):
        self.capsule = capsule
    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule
)")
                                                 .value());
  const py::Ref capsule = py::Ref::steal(PyCapsule_New(stream, "arrow_array_stream", destructor));
  return evaluate("fx['Streams'](c)", {{"fx", classes->get()}, {"c", capsule.get()}}).value();
}

}  // namespace corvantis::testing::embed
