// `_Engine.relate` and `_Engine.recognize`: the relations a relate spec finds between given
// entities, and the names (with their relations) a recognize spec finds in one text, each on a
// call thread.
#pragma once

#include "py.hpp"

namespace corvantis::binding::handle {

namespace text {
inline constexpr const char* kRelateDoc = "relate($self, ask, given, deadline, token)\n--\n\n";
inline constexpr const char* kRecognizeDoc = "recognize($self, ask, evidence, deadline, token)\n--\n\n";
}  // namespace text

// `_Engine.relate(ask, given, deadline, token)`: a `Call` whose value is a list of `Edge`.
PyObject* relate(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// `_Engine.recognize(ask, evidence, deadline, token)`: a `Call` whose value is a `Recognized`.
PyObject* recognize(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace corvantis::binding::handle
