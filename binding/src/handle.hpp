// `_Engine`: the Python handle of one public engine. Its constructor checks thirteen keyword-only
// settings and lays them over the configuration file and the environment; `_process()` hands out
// the process engine; `usage()` reads the engine's usage totals. Every call method takes one.
// Its call methods live in handle/.
#pragma once

#include <string_view>

#include "api/engine.hpp"
#include "py.hpp"

namespace corvantis::binding::handle {

namespace text {
// The keys of `usage()`, in their order.
inline constexpr std::string_view kUsageKeys[] = {"requests_sent", "retries", "cache_answers", "input_tokens",
                                                  "output_tokens"};
// A method of the class called on another object.
inline constexpr std::string_view kNotAnEngine = "the method needs an _Engine";
}  // namespace text

// An `_Engine` instance holds one public engine, set when it is made and never changed. Copies of
// a public engine share its configuration and per-process state, so two handles on one engine
// count usage together.
struct EngineHandle {
  explicit EngineHandle(api::engine::Engine held) : engine(std::move(held)) {}

  api::engine::Engine engine;
  static PyType_Spec spec;
};

// The engine an `_Engine` holds, or null for any other object.
const api::engine::Engine* held(PyObject* object) noexcept;

// A new `_Engine` holding a copy of `engine`.
py::Result<py::Ref> wrap(api::engine::Engine engine);

// The `_Engine` class, made on first use.
py::Result<py::Ref> engine_class(PyObject* module);

}  // namespace corvantis::binding::handle
