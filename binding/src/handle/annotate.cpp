/*
 * Runs `_Engine.annotate` in three steps. The entry parses five required arguments and checks the
 * engine, the question set and the token. A forwarder runs the body under `guard`, and the body
 * reads the batch, the records and the controls, in that order, into an `AnnotateOperation`. That
 * operation runs on the call thread and keeps only each annotated record's JSON line, and
 * `annotate_value` turns the finished lines into a list of `json.loads` results.
 */
#include "handle/annotate.hpp"

#include <expected>
#include <optional>
#include <utility>

#include "api/annotation.hpp"
#include "api/engine.hpp"
#include "api/set.hpp"
#include "asked.hpp"
#include "call_thread.hpp"
#include "core/failure.hpp"
#include "errors.hpp"
#include "input.hpp"
#include "shared/collected.hpp"
#include "shared/held.hpp"
#include "shared/settings.hpp"

namespace corvantis::binding::handle {

namespace {

// The work of `annotate` on the call thread: the annotation over the texts with the call's batch,
// drained in input order; each record is kept as its JSON text.
struct AnnotateOperation {
  // Held by value: the body copies the caller's engine into it.
  api::engine::Engine engine;
  api::set::QuestionSet set;
  std::vector<std::string> texts;
  // Empty means no batch was given; either way it replaces whatever batch the call options
  // carried.
  std::optional<std::size_t> batch;

  // Not const: it moves `texts` out, so a second run would see no texts.
  std::expected<result::Completed<std::vector<std::string>>, api::error::Error> operator()(
      api::options::CallOptions options) {
    options.batch = batch;
    auto drained = collected(api::bulk::annotation::annotate_with(engine, std::move(texts), set, std::move(options)));
    if (!drained) return core::failure(std::move(drained));
    // Only the line of each record is kept, in input order; the rest of each record is dropped.
    return std::move(*drained).map([](std::vector<api::annotated::AnnotatedRecord> records) {
      std::vector<std::string> lines;
      lines.reserve(records.size());
      for (auto& record : records) lines.push_back(std::move(record.line));
      return lines;
    });
  }
};

struct AnnotateArguments {
  const asked::QuestionSet* questions = nullptr;
  PyObject* records = nullptr;
  PyObject* batch = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
};

py::Result<py::Ref> annotate_body(const api::engine::Engine& held, const AnnotateArguments& arguments) {
  // The texts and batch start empty and are filled below; the question set is copied from the
  // Python question set.
  AnnotateOperation operation{held, arguments.questions->set, {}, std::nullopt};
  py::Result<std::optional<core::batch::Setting>> batch = settings::batch(arguments.batch);
  if (!batch) return core::failure(std::move(batch));
  // The batch is read before the records, so a bad batch is reported even when the records are bad
  // too.
  operation.batch = settings::batch_size(*batch);
  py::Result<std::vector<std::string>> texts = input::texts(arguments.records);
  if (!texts) return core::failure(std::move(texts));
  operation.texts = std::move(*texts);
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));

  // `run_observed` takes no tally, unlike `ask` and the tallied list calls.
  auto completed = worker::run_observed(std::move(*controls), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  return result::converted(std::move(*completed),
                           [](const std::vector<std::string>& lines) { return annotate_value(lines); });
}

py::Result<py::Ref> forward_annotate(const api::engine::Engine& held, const AnnotateArguments& arguments) {
  return guard([&] { return annotate_body(held, arguments); });
}

}  // namespace

py::Result<py::Ref> annotate_value(const std::vector<std::string>& lines) noexcept {
  // `json` is imported on every call; a failed import or attribute lookup returns that failure
  // before the list is built.
  py::Result<py::Ref> json = py::import("json");
  if (!json) return json;
  py::Result<py::Ref> loads = py::getattr(json->get(), "loads");
  if (!loads) return loads;
  // The list is made at full length and each slot is filled by index below; a failure midway
  // returns early and the partly filled list is dropped.
  py::Result<py::Ref> list = py::list(lines.size());
  if (!list) return list;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    py::Result<py::Ref> line = py::text(lines[at]);
    if (!line) return line;
    py::Result<py::Ref> loaded = py::call(loads->get(), line->get());
    if (!loaded) return loaded;
    // `PyList_SET_ITEM` steals the reference, so the loaded value is released from its `Ref`
    // rather than shared.
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), loaded->release());
  }
  return list;
}

PyObject* annotate(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const parameters[] = {"questions", "records", "batch", "deadline", "token", nullptr};
    PyObject* questions = nullptr;
    AnnotateArguments arguments;
    // All five arguments are required; `questions` goes to a local because it is converted to a
    // question set below.
    if (auto parsed = py::parse(args, kwargs, "OOOOO:annotate", parameters, &questions, &arguments.records,
                                &arguments.batch, &arguments.deadline, &arguments.token);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    const api::engine::Engine* engine = held(self);
    if (engine == nullptr) return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotAnEngine));
    // Null means the object is not a `_QuestionSet`, which becomes the TypeError of `questions`.
    arguments.questions = asked::question_set_of(questions);
    if (arguments.questions == nullptr) {
      return std::unexpected(py::wrong_type("annotate", "questions", "_QuestionSet", questions));
    }
    // The token is checked here, before any records are read; its controls are built later in the
    // body.
    if (auto checked = input::token_argument("annotate", arguments.token); !checked) {
      return core::failure(std::move(checked));
    }
    return forward_annotate(*engine, arguments);
  });
}

}  // namespace corvantis::binding::handle
