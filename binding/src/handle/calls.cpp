/*
 * Implements `_Engine.ask`, which answers one question over one evidence value. The entry parses
 * the arguments, checks the verb, the question, the token and an optional tally, then runs
 * `ask_body` under `guard`. The body checks the verb against the question's kind, then splits. A
 * column-like evidence goes to `frame::ask_column` with the batch and context. A single `str` is
 * wrapped in an `AskOperation` run on a tallied call thread, whose `Details` become the verb's
 * value through `detail_value`.
 */
#include "handle/calls.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/engine.hpp"
#include "api/gate.hpp"
#include "api/results/details.hpp"
#include "asked.hpp"
#include "call_thread.hpp"
#include "core/failure.hpp"
#include "errors.hpp"
#include "frame/calls.hpp"
#include "handle/operations.hpp"
#include "input.hpp"
#include "result.hpp"
#include "shared/held.hpp"
#include "shared/settings.hpp"
#include "shared/shaping.hpp"
#include "tally.hpp"

namespace corvantis::binding::handle {

namespace {

using api::results::Details;

// The public question a Python `Question` holds, of either form.
const api::question::Question& public_question(const api::question::LoadedQuestion& form) {
  // Both alternatives of the variant expose `question()`, so one generic lambda serves either
  // form.
  return std::visit([](const auto& held) -> const api::question::Question& { return held.question(); }, form);
}

// The work of `ask` on the call thread: the details call's kind gate, the single-document call
// over the text, and the answered row shaped into its details with the call's facts.
struct AskOperation {
  api::engine::Engine engine;
  api::question::LoadedQuestion question;
  std::string text;

  // Const, so running it leaves the text and question in place; the gate refuses a question of a
  // kind the details call does not take before anything is asked.
  std::expected<result::Completed<Details>, api::error::Error> operator()(api::options::CallOptions options) const {
    const api::question::Question& asked = public_question(question);
    if (auto admitted = api::engine::only(asked, api::engine::gates::kDetails); !admitted) {
      return core::failure(std::move(admitted));
    }
    // `keyed` asks the single text with the thread's options; a failure is returned as it is.
    auto call = engine.keyed(asked, text, options);
    if (!call) return core::failure(std::move(call));
    // The shaped details carry the backend URL and the engine's profile alongside the judgment and
    // the member's requests.
    auto shaped = std::move(*call).try_map([&](api::asking::Member member) {
      return Details::of(member.judgment, asked, engine.facade()->backend.url.text(), engine.profile(),
                         std::move(member.requests));
    });
    if (!shaped) return core::failure(std::move(shaped));
    // The call's facts are carried over beside the shaped value.
    return result::Completed<Details>::of(std::move(shaped->value), shaped->facts);
  }
};

// The arguments of `ask` as the entry read them; the optional ones are null when not given.
struct AskArguments {
  std::string_view verb;
  const asked::Question* question;
  PyObject* evidence;
  PyObject* deadline;
  PyObject* token;
  PyObject* batch;
  PyObject* context;
  const tally::PyTally* tally;
};

// None counts as not given, so `batch=None` or `context=None` on a single text is not refused.
bool given(PyObject* value) { return value != nullptr && value != Py_None; }

py::Result<py::Ref> ask_body(const api::engine::Engine& held, const AskArguments& arguments) {
  // The engine and the question form are copied in; the text is filled once the evidence is read.
  AskOperation operation{held, arguments.question->form, {}};
  // The details verb skips the kind check; any other verb is checked with itself as the kind name.
  if (arguments.verb != kDetailsVerb) {
    if (auto checked = operations::of_kind(*arguments.question, arguments.verb, arguments.verb); !checked) {
      return core::failure(std::move(checked));
    }
  }
  py::Result<bool> column = input::is_column(arguments.evidence);
  if (!column) return core::failure(std::move(column));
  // A column takes `batch` and `context` and is asked by the frame path, which is handed the raw
  // deadline, token and tally.
  if (*column) {
    py::Result<std::optional<core::batch::Setting>> batch = settings::batch(arguments.batch);
    if (!batch) return core::failure(std::move(batch));
    py::Result<std::optional<std::string>> context = settings::context(arguments.context);
    if (!context) return core::failure(std::move(context));
    return frame::ask_column(held, arguments.verb, *arguments.question, arguments.evidence,
                             settings::batch_size(*batch), std::move(*context), arguments.deadline, arguments.token,
                             arguments.tally);
  }
  // For one text, a given batch or context is refused before the evidence is read, so nothing is
  // sent.
  if (given(arguments.batch) || given(arguments.context)) return input::refused(text::kOneText);
  py::Result<std::string> text = evidence(arguments.evidence);
  if (!text) return core::failure(std::move(text));
  operation.text = std::move(*text);
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));
  // The tally is copied out of the Python `Tally`; it stays empty when none was passed.
  std::optional<api::results::tally::Tally> tally;
  if (arguments.tally != nullptr) tally = arguments.tally->tally;

  auto completed = worker::run_tallied(std::move(*controls), std::move(tally), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  // The lambda captures `arguments` by reference, which holds because the conversion runs before
  // `ask_body` returns.
  return result::converted(std::move(*completed),
                           [&](Details& details) { return detail_value(arguments.verb, std::move(details)); });
}

// Packs the arguments and runs the body under the entry guard.
py::Result<py::Ref> forward_ask(const api::engine::Engine& held, const AskArguments& arguments) {
  return guard([&] { return ask_body(held, arguments); });
}

}  // namespace

py::Result<std::string> evidence(PyObject* value) {
  // A `str` is read as text; anything else leaves the optional empty for the checks below.
  py::Result<std::optional<std::string>> read = input::string(value, text::kEvidenceLabel);
  if (!read) return core::failure(std::move(read));
  if (*read) return std::move(**read);
  // A container is refused with its own message before the general "the evidence is a str".
  if (auto container = input::refuse_container(value); !container) return core::failure(std::move(container));
  return input::refused(text::kEvidenceIsStr);
}

PyObject* ask(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const parameters[] = {"verb",  "question", "evidence", "deadline", "token",
                                             "batch", "context",  "tally",    nullptr};
    PyObject* verb = nullptr;
    PyObject* question = nullptr;
    PyObject* tally = nullptr;
    // The braces zero every field, so `tally` and the optional objects stay null when not passed.
    AskArguments arguments{};
    // Five arguments are required, and `batch`, `context` and `tally` follow `|` as optional.
    if (auto parsed = py::parse(args, kwargs, "OOOOO|OOO:ask", parameters, &verb, &question, &arguments.evidence,
                                &arguments.deadline, &arguments.token, &arguments.batch, &arguments.context, &tally);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    const api::engine::Engine* engine = held(self);
    if (engine == nullptr) return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotAnEngine));
    if (!PyUnicode_Check(verb)) return std::unexpected(py::wrong_type("ask", "verb", "str", verb));
    py::Result<std::string_view> verb_text = py::utf8(verb);
    if (!verb_text) return core::failure(std::move(verb_text));
    arguments.verb = *verb_text;
    arguments.question = asked::question_of(question);
    if (arguments.question == nullptr) return std::unexpected(py::wrong_type("ask", "question", "Question", question));
    if (auto checked = input::token_argument("ask", arguments.token); !checked) {
      return core::failure(std::move(checked));
    }
    // A tally that is None or absent leaves the pointer null; any other object that is not a
    // `Tally` is refused.
    if (given(tally)) {
      arguments.tally = py::Class<tally::PyTally>::from(tally);
      if (arguments.tally == nullptr) return std::unexpected(py::wrong_type("ask", "tally", "Tally or None", tally));
    }
    return forward_ask(*engine, arguments);
  });
}

}  // namespace corvantis::binding::handle
