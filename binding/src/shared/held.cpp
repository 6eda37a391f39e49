/*
 * Finds the engine inside an `_Engine` instance, and wraps a given engine in a new instance.
 */
#include "shared/held.hpp"

#include <utility>

namespace corvantis::binding::handle {

const api::engine::Engine* held(PyObject* object) noexcept {
  const EngineHandle* instance = py::Class<EngineHandle>::from(object);
  // The pointer refers into the instance itself, so it stays valid only while that object lives.
  return instance == nullptr ? nullptr : &instance->engine;
}

py::Result<py::Ref> wrap(api::engine::Engine engine) { return py::Class<EngineHandle>::make(std::move(engine)); }

}  // namespace corvantis::binding::handle
