// What an `_Engine` instance holds, and how a call method gets at it. The class itself (its
// constructor and method table) is `handle.hpp`.
#pragma once

#include <string_view>
#include <utility>

#include "api/engine.hpp"
#include "py.hpp"

namespace corvantis::binding::handle {

namespace text {
// A method of the class called on another object.
inline constexpr std::string_view kNotAnEngine = "the method needs an _Engine";
}  // namespace text

// An `_Engine` instance holds one public engine, set when it is made and never changed. Copies of
// a public engine share its configuration and per-process state, so two handles on one engine
// count usage together.
struct EngineHandle {
  explicit EngineHandle(api::engine::Engine held) : engine(std::move(held)) {}

  api::engine::Engine engine;
  // Defined beside the class's slots.
  static PyType_Spec spec;
};

// The engine an `_Engine` holds, or null for any other object.
const api::engine::Engine* held(PyObject* object) noexcept;

// A new `_Engine` holding a copy of `engine`.
py::Result<py::Ref> wrap(api::engine::Engine engine);

}  // namespace corvantis::binding::handle
