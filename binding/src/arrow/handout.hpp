// `_Arrow`: the one-shot Python holder of an output, taken once through the Arrow PyCapsule
// protocol (`__arrow_c_array__`, `__arrow_c_stream__`), and the capsule destructors of what it
// hands out.
#pragma once

#include <optional>

#include "arrow/abi.hpp"
#include "arrow/write.hpp"
#include "py.hpp"

namespace corvantis::binding::arrow {

namespace write {

namespace text {
inline constexpr std::string_view kTaken = "this Arrow result was already taken";
inline constexpr std::string_view kOtherThread =
    "this Arrow result belongs to the thread that made it; take it on that thread";
}  // namespace text

// The class's instance value.
struct Arrow {
  // Absent once taken.
  std::optional<Output> content;
  // Whether the output is (or was, before the take) in stream form.
  bool frame = false;
  // The creating thread's `PyThread_get_thread_ident()`.
  unsigned long thread = 0;

  static PyType_Spec spec;
};

py::Result<py::Ref> arrow_class(PyObject* module) noexcept;
// A new `_Arrow` holding the output, bound to the calling thread.
py::Result<py::Ref> arrow_of(Output output);

// How a capsule is made; tests swap it to inject a failure.
using CapsuleNew = py::CapsuleNew;
void set_capsule_new(CapsuleNew make) noexcept;

}  // namespace write

namespace out {
// The capsule names consumers look for.
inline constexpr const char* kSchemaCapsule = "arrow_schema";
inline constexpr const char* kArrayCapsule = "arrow_array";
inline constexpr const char* kStreamCapsule = "arrow_array_stream";

// Capsule destructors: release the structure unless the consumer moved it out, then free its
// block. A pending Python exception is kept.
void schema_destructor(PyObject* capsule) noexcept;
void array_destructor(PyObject* capsule) noexcept;
void stream_destructor(PyObject* capsule) noexcept;
}  // namespace out

}  // namespace corvantis::binding::arrow
