/*
 * Implements `_Engine.relate` and `_Engine.recognize`. Each entry parses four arguments, finds the
 * held engine, checks the type of `ask` and the token argument, and then, under the guard, reads
 * the subject and the controls on the Python thread. An operation object, holding the engine, the
 * spec and the converted input by value, runs on the call thread through `run_observed`, so it
 * touches no Python object. Its plain result is then converted into a Python value.
 */
#include "handle/recognize.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "api/engine.hpp"
#include "api/recognize.hpp"
#include "api/relate.hpp"
#include "call_thread.hpp"
#include "core/failure.hpp"
#include "entities.hpp"
#include "errors.hpp"
#include "handle/calls.hpp"
#include "input.hpp"
#include "shared/held.hpp"
#include "specs.hpp"

namespace corvantis::binding::handle {

namespace {

// The work of `relate` on the call thread: the relate call over the entities, each edge copied
// into its plain value in order.
struct RelateOperation {
  api::engine::Engine engine;
  api::relate::Relate spec;
  std::vector<api::relate::Entity> entities;

  std::expected<result::Completed<std::vector<asked::Edge>>, api::error::Error> operator()(
      api::options::CallOptions options) {
    // The entities are moved into the call, so a second call of this operator would pass
    // moved-from entities.
    auto call = engine.relate_with(spec, std::move(entities), options);
    if (!call) return core::failure(std::move(call));
    // The edges are copied into plain values, and the call's facts go with them.
    return result::Completed<std::vector<asked::Edge>>::of(asked::edges_of(call->value), call->facts);
  }
};

// The work of `recognize` on the call thread: the recognize call over the text, its names and
// relations copied into plain values.
struct RecognizeOperation {
  api::engine::Engine engine;
  api::recognize::Recognize spec;
  std::string text;

  std::expected<result::Completed<asked::Recognized>, api::error::Error> operator()(
      api::options::CallOptions options) const {
    // The text is passed as it stands and not moved, which lets this operator be const.
    auto call = engine.recognize_with(spec, text, options);
    if (!call) return core::failure(std::move(call));
    return result::Completed<asked::Recognized>::of(asked::Recognized::of(call->value), call->facts);
  }
};

// The arguments both methods share: the spec, what it is asked about, and the controls.
struct SpecArguments {
  PyObject* ask = nullptr;
  PyObject* subject = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
};

// Reads the four arguments of `function`, whose second parameter is `subject`; gives the engine.
py::Result<const api::engine::Engine*> read_arguments(const char* format, const char* subject, PyObject* self,
                                                      PyObject* args, PyObject* kwargs, SpecArguments& out) {
  // The list ends with a null pointer, and the second name differs per method ("given" or
  // "evidence"), so keyword arguments use each method's own name.
  const char* const parameters[] = {"ask", subject, "deadline", "token", nullptr};
  if (auto parsed = py::parse(args, kwargs, format, parameters, &out.ask, &out.subject, &out.deadline, &out.token);
      !parsed) {
    return core::failure(std::move(parsed));
  }
  // A `self` that holds no engine is a `TypeError`, checked after parsing succeeds.
  const api::engine::Engine* engine = held(self);
  if (engine == nullptr) return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotAnEngine));
  return engine;
}

py::Result<py::Ref> relate_body(const api::engine::Engine& held, const asked::Relate& spec,
                                const SpecArguments& arguments) {
  // The entities start empty and are filled only after the Python subject converts, so a bad
  // subject fails before anything runs.
  RelateOperation operation{held, spec.held, {}};
  py::Result<std::vector<api::relate::Entity>> entities = input::entities(arguments.subject);
  if (!entities) return core::failure(std::move(entities));
  operation.entities = std::move(*entities);
  // The controls are read after the subject, so a bad subject is reported ahead of a bad deadline
  // or token.
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));
  auto completed = worker::run_observed(std::move(*controls), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  return result::converted(std::move(*completed),
                           [](const std::vector<asked::Edge>& edges) { return asked::python_edges(edges); });
}

py::Result<py::Ref> recognize_body(const api::engine::Engine& held, const asked::Recognize& spec,
                                   const SpecArguments& arguments) {
  RecognizeOperation operation{held, spec.held, {}};
  // The subject must read as evidence text; a failure here ends the body before the controls are
  // read.
  py::Result<std::string> text = evidence(arguments.subject);
  if (!text) return core::failure(std::move(text));
  operation.text = std::move(*text);
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));
  auto completed = worker::run_observed(std::move(*controls), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  return result::converted(std::move(*completed),
                           [](const asked::Recognized& found) { return asked::python_recognized(found); });
}

}  // namespace

PyObject* relate(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    SpecArguments arguments;
    py::Result<const api::engine::Engine*> engine =
        read_arguments("OOOO:relate", "given", self, args, kwargs, arguments);
    if (!engine) return core::failure(std::move(engine));
    // A null spec means `ask` is not a `_Relate`, which is reported as a TypeError naming the
    // method, the parameter and the expected type.
    const asked::Relate* spec = asked::relate_of(arguments.ask);
    if (spec == nullptr) return std::unexpected(py::wrong_type("relate", "ask", "_Relate", arguments.ask));
    // The token is checked before the guard, so the order of checks is parsing, engine, spec type,
    // token, and then the body.
    if (auto checked = input::token_argument("relate", arguments.token); !checked) {
      return core::failure(std::move(checked));
    }
    // The body runs inside the guard, while the parsed arguments stay borrowed from this frame.
    return guard([&] { return relate_body(**engine, *spec, arguments); });
  });
}

PyObject* recognize(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    SpecArguments arguments;
    py::Result<const api::engine::Engine*> engine =
        read_arguments("OOOO:recognize", "evidence", self, args, kwargs, arguments);
    if (!engine) return core::failure(std::move(engine));
    const asked::Recognize* spec = asked::recognize_of(arguments.ask);
    if (spec == nullptr) return std::unexpected(py::wrong_type("recognize", "ask", "_Recognize", arguments.ask));
    // As with `relate`, a wrong token argument is refused before the body reads the evidence.
    if (auto checked = input::token_argument("recognize", arguments.token); !checked) {
      return core::failure(std::move(checked));
    }
    return guard([&] { return recognize_body(**engine, *spec, arguments); });
  });
}

}  // namespace corvantis::binding::handle
