/*
 * Implements the list calls `many`, `label_many` and `order`, plus `plan`, and the converters that
 * turn their results into Python values. The three list calls share `list_entry`, which parses
 * seven required arguments (and a `tally` for the first two), checks the engine, verb, question,
 * token and tally, then runs the call's body under `guard`. Each body makes its kind and cut
 * checks, then `run_read` reads `batch`, `context`, the records and the controls, moves them into
 * the body's operation and runs it on a call thread. The finished value goes through `many_value`,
 * `label_value` or `order_value`. `plan` reads the same inputs but builds its report directly,
 * with no call thread.
 */
#include "handle/lists.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "asked.hpp"
#include "call_thread.hpp"
#include "core/failure.hpp"
#include "errors.hpp"
#include "frame/calls.hpp"
#include "frame/source.hpp"
#include "handle/operations.hpp"
#include "input.hpp"
#include "shared/held.hpp"
#include "shared/settings.hpp"
#include "shared/shaping.hpp"
#include "tally.hpp"

namespace corvantis::binding::handle {

namespace {

using operations::Many;
using operations::Placed;
using Verdict = api::results::Judgment::Verdict;

using py::list_of;

// Maps a verdict to a Python bool or None: Yes gives True, No gives False.
py::Result<py::Ref> decision(Verdict verdict) noexcept {
  switch (verdict) {
    case Verdict::Yes:
      return py::Ref::borrow(Py_True);
    case Verdict::No:
      return py::Ref::borrow(Py_False);
    case Verdict::Undecided:
      break;
  }
  // Undecided breaks out of the switch to here, as would any value outside the three cases.
  return py::Ref::borrow(Py_None);
}

bool given(PyObject* value) { return value != nullptr && value != Py_None; }

// What the list calls read after their own checks, in this order: `batch`, `context`, the
// records, then the controls.
struct Read {
  // Empty when no batch is given.
  std::optional<std::size_t> batch;
  std::optional<std::string> context;
  std::vector<std::string> records;
  // Moved out on its own by `run_read`, since the call thread takes the controls apart from the
  // operation.
  worker::Controls controls;
};

// The arguments of `many`, `label_many` and `order` as the entry read them; the optional ones are
// null when not given.
struct ListArguments {
  std::string_view verb;
  const asked::Question* question = nullptr;
  PyObject* records = nullptr;
  PyObject* batch = nullptr;
  PyObject* context = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
  const tally::PyTally* tally = nullptr;

  // Reads in the fixed order of `Read`, stopping at the first failure: with a bad batch and a bad
  // record both given, only the batch is reported.
  py::Result<Read> read() const {
    Read out;
    py::Result<std::optional<core::batch::Setting>> setting = settings::batch(batch);
    if (!setting) return core::failure(std::move(setting));
    out.batch = settings::batch_size(*setting);
    py::Result<std::optional<std::string>> shared = settings::context(context);
    if (!shared) return core::failure(std::move(shared));
    out.context = std::move(*shared);
    py::Result<std::vector<std::string>> texts = input::texts(records);
    if (!texts) return core::failure(std::move(texts));
    out.records = std::move(*texts);
    py::Result<worker::Controls> controls = input::controls(deadline, token);
    if (!controls) return core::failure(std::move(controls));
    out.controls = std::move(*controls);
    return out;
  }

  // Copies the tally out of the Python `Tally`; empty for a call without one, which includes every
  // `order` call.
  std::optional<api::results::tally::Tally> shared_tally() const {
    if (tally == nullptr) return std::nullopt;
    return tally->tally;
  }
};

// The option fields a list call sets from its own arguments.
api::options::CallOptions with_inputs(api::options::CallOptions options, std::optional<std::size_t> batch,
                                      std::optional<std::string> context) {
  // Whatever batch and context the thread's options carried are replaced by the call's own.
  options.batch = batch;
  options.context = std::move(context);
  return options;
}

// The operations run on the call thread; each owns clones of the engine and the question.
struct ManyOperation {
  // Filled by the body with a copy of the engine and of the question's form.
  api::engine::Engine engine;
  api::question::LoadedQuestion question;
  // Chooses `operations::Filter` over `DecideMany` when the filter verb was given.
  bool filter = false;
  Read read;

  // Rvalue-qualified because it moves the records and context out of `read`; the filter verb is
  // built from the plain question, the decide verb from the held form itself.
  std::expected<result::Completed<Many>, api::error::Error> operator()(api::options::CallOptions options) && {
    options = with_inputs(std::move(options), read.batch, std::move(read.context));
    return std::visit(
        [&](const auto& held) {
          const operations::ManyVerb verb = filter ? operations::ManyVerb(operations::Filter{held.question()})
                                                   : operations::ManyVerb(operations::DecideMany{held});
          return operations::many(engine, verb, std::move(read.records), std::move(options));
        },
        question);
  }
};

struct LabelManyOperation {
  api::engine::Engine engine;
  api::question::LoadedQuestion question;
  Read read;

  std::expected<result::Completed<Many>, api::error::Error> operator()(api::options::CallOptions options) && {
    options = with_inputs(std::move(options), read.batch, std::move(read.context));
    return std::visit(
        [&](const auto& held) {
          return operations::label_many(engine, held, std::move(read.records), std::move(options));
        },
        question);
  }
};

struct OrderOperation {
  api::engine::Engine engine;
  // A plain question rather than a loaded form, since `operations::order` takes one.
  api::question::Question question;
  // True for the find verb.
  bool find = false;
  Read read;

  std::expected<result::Completed<std::vector<Placed>>, api::error::Error> operator()(
      api::options::CallOptions options) && {
    options = with_inputs(std::move(options), read.batch, std::move(read.context));
    return operations::order(engine, find, question, std::move(read.records), std::move(options));
  }
};

// The refusal of a banded question where one cut is taken.
py::Result<void> one_cut(const asked::Question& question) {
  // A banded question is refused wherever one cut is needed; a plain question passes.
  if (question.banded()) return input::refused(text::kOneCut);
  return {};
}

// Reads `batch`, `context`, the records and the controls into the operation, runs it on its
// call thread (with the caller's tally, if any) and builds the `Call` of its value with `build`.
template <class Operation, class Build>
py::Result<py::Ref> run_read(const ListArguments& arguments, Operation operation, Build build) {
  // Read failures happen before the call thread starts, so nothing is sent.
  py::Result<Read> read = arguments.read();
  if (!read) return core::failure(std::move(read));
  // Controls are taken out first, because the whole `Read` is moved into the operation on the next
  // line.
  worker::Controls controls = std::move(read->controls);
  operation.read = std::move(*read);
  auto completed = worker::run_tallied(std::move(controls), arguments.shared_tally(), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  return result::converted(std::move(*completed), build);
}

py::Result<py::Ref> many_body(const api::engine::Engine& held, const ListArguments& arguments) {
  const asked::Question& question = *arguments.question;
  ManyOperation operation{held, question.form, false, Read{}};
  // The filter verb selects filtering; any other verb decides.
  operation.filter = arguments.verb == text::kFilterVerb;
  if (operation.filter) {
    // Filtering needs a question of the decide kind and a single cut, checked in that order.
    if (auto checked = operations::of_kind(question, arguments.verb, text::kDecideKind); !checked) {
      return core::failure(std::move(checked));
    }
    if (auto checked = one_cut(question); !checked) return core::failure(std::move(checked));
  }
  // A plain question of a kind other than decide: its kind's name is never "decide".
  if (!question.banded() && static_cast<std::uint8_t>(question.question().kind()) >= 2) {
    // Refused here with the decide kind named, whatever the verb, before the records are looked
    // at.
    if (auto checked = operations::of_kind(question, arguments.verb, text::kDecideKind); !checked) {
      return core::failure(std::move(checked));
    }
  }
  // Only the decide path may take a column; filtering always reads its records as a list of texts.
  if (!operation.filter) {
    py::Result<bool> column = input::is_column(arguments.records);
    if (!column) return core::failure(std::move(column));
    if (*column) {
      py::Result<std::optional<core::batch::Setting>> setting = settings::batch(arguments.batch);
      if (!setting) return core::failure(std::move(setting));
      py::Result<std::optional<std::string>> shared = settings::context(arguments.context);
      if (!shared) return core::failure(std::move(shared));
      // The column is asked with the decide verb whatever verb was passed, with the batch and
      // context read here rather than by `run_read`.
      return frame::ask_column(held, frame::text::kDecideVerb, question, arguments.records,
                               settings::batch_size(*setting), std::move(*shared), arguments.deadline, arguments.token,
                               arguments.tally);
    }
  }
  // `many_value` accepts every value shape of `Many`.
  return run_read(arguments, std::move(operation), many_value);
}

py::Result<py::Ref> label_many_body(const api::engine::Engine& held, const ListArguments& arguments) {
  const asked::Question& question = *arguments.question;
  // The verb doubles as the kind name the question must have.
  if (auto checked = operations::of_kind(question, arguments.verb, arguments.verb); !checked) {
    return core::failure(std::move(checked));
  }
  // A result that is not judgments is refused later by `label_value`.
  return run_read(arguments, LabelManyOperation{held, question.form, Read{}}, label_value);
}

// `order` reads no tally: its call is observed only.
py::Result<py::Ref> order_body(const api::engine::Engine& held, const ListArguments& arguments) {
  const asked::Question& question = *arguments.question;
  // The operation is built before the checks, holding a clone of the plain question.
  OrderOperation operation{held, question.question().clone(), false, Read{}};
  if (auto checked = operations::of_kind(question, arguments.verb, arguments.verb); !checked) {
    return core::failure(std::move(checked));
  }
  if (auto checked = one_cut(question); !checked) return core::failure(std::move(checked));
  // Context is refused only for the find verb; other order verbs pass it on.
  operation.find = arguments.verb == text::kFindVerb;
  if (operation.find && given(arguments.context)) {
    return input::refused(api::options::messages::no_context(text::kFindVerb));
  }
  return run_read(arguments, std::move(operation), order_value);
}

// Reads the arguments of a list call named `name` (with a `tally` when `tallied`), then runs
// `body` under the entry guard.
template <class Body>
PyObject* list_entry(const char* name, bool tallied, PyObject* self, PyObject* args, PyObject* kwargs,
                     Body body) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const tallied_parameters[] = {"verb",     "question", "records", "batch", "context",
                                                     "deadline", "token",    "tally",   nullptr};
    static const char* const parameters[] = {"verb",    "question", "records", "batch",
                                             "context", "deadline", "token",   nullptr};
    // With a tally, the eighth `O` follows `|` and is optional; for `many` the format is
    // "OOOOOOO|O:many". Without one, the seven-field format never fills the last pointer, so
    // `tally` stays null.
    const std::string format = std::string(tallied ? "OOOOOOO|O:" : "OOOOOOO:") + name;
    PyObject* verb = nullptr;
    PyObject* question = nullptr;
    PyObject* tally = nullptr;
    ListArguments arguments;
    // Both name lists share their first seven names, in the same order as the pointers.
    if (auto parsed = py::parse(args, kwargs, format.c_str(), tallied ? tallied_parameters : parameters, &verb,
                                &question, &arguments.records, &arguments.batch, &arguments.context,
                                &arguments.deadline, &arguments.token, &tally);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    // The checks run in a fixed order: engine, verb type and text, question, token, then tally;
    // the first failure is the call's error.
    const api::engine::Engine* engine = held(self);
    if (engine == nullptr) return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotAnEngine));
    if (!PyUnicode_Check(verb)) return std::unexpected(py::wrong_type(name, "verb", "str", verb));
    py::Result<std::string_view> verb_text = py::utf8(verb);
    if (!verb_text) return core::failure(std::move(verb_text));
    arguments.verb = *verb_text;
    arguments.question = asked::question_of(question);
    if (arguments.question == nullptr) return std::unexpected(py::wrong_type(name, "question", "Question", question));
    if (auto checked = input::token_argument(name, arguments.token); !checked) {
      return core::failure(std::move(checked));
    }
    if (given(tally)) {
      arguments.tally = py::Class<tally::PyTally>::from(tally);
      if (arguments.tally == nullptr) return std::unexpected(py::wrong_type(name, "tally", "Tally or None", tally));
    }
    // The body gets the engine by reference; its operation makes its own copies.
    return guard([&] { return body(*engine, arguments); });
  });
}

py::Result<py::Ref> plan_body(const api::engine::Engine& engine, const asked::Question& question, PyObject* records,
                              PyObject* batch, PyObject* context) {
  // A column is read in two steps: imported before the settings are read, its rows after.
  py::Result<bool> column = input::is_column(records);
  if (!column) return core::failure(std::move(column));
  std::optional<frame::Source> source;
  py::Result<std::vector<std::string>> texts;
  // A column is imported as a `frame::Source` now; its texts are taken only after the settings
  // pass.
  if (*column) {
    py::Result<frame::Source> read = frame::Source::read(records);
    if (!read) return core::failure(std::move(read));
    source.emplace(std::move(*read));
  } else {
    // Any other value is read as texts at once.
    texts = input::texts(records);
    if (!texts) return core::failure(std::move(texts));
  }
  py::Result<std::optional<core::batch::Setting>> setting = settings::batch(batch);
  if (!setting) return core::failure(std::move(setting));
  py::Result<std::optional<std::string>> shared = settings::context(context);
  if (!shared) return core::failure(std::move(shared));
  if (source) {
    // The column's present texts, read after the batch and context checks.
    texts = frame::present_texts(*source);
    if (!texts) return core::failure(std::move(texts));
  }
  // Starts from default options and sets only the batch and context.
  const api::options::CallOptions options = with_inputs({}, settings::batch_size(*setting), std::move(*shared));
  // The plan is made on the caller's thread, with no deadline or token.
  auto planned =
      std::visit([&](const auto& held) { return api::plan::plan_with(engine, held, *texts, options); }, question.form);
  // The plan's error is turned into the binding's raised failure.
  if (!planned) return std::unexpected(raised(planned.error()));
  return plan::named(std::move(*planned));
}

}  // namespace

PyObject* many(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  // `many` and `label_many` take a tally; `order` does not.
  return list_entry("many", true, self, args, kwargs, many_body);
}

PyObject* label_many(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return list_entry("label_many", true, self, args, kwargs, label_many_body);
}

PyObject* order(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return list_entry("order", false, self, args, kwargs, order_body);
}

// `plan` takes four required arguments and no verb, deadline, token or tally.
PyObject* plan_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const parameters[] = {"question", "records", "batch", "context", nullptr};
    PyObject* question = nullptr;
    PyObject* records = nullptr;
    PyObject* batch = nullptr;
    PyObject* context = nullptr;
    if (auto parsed = py::parse(args, kwargs, "OOOO:plan", parameters, &question, &records, &batch, &context);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    const api::engine::Engine* engine = held(self);
    if (engine == nullptr) return std::unexpected(py::Exc::make(PyExc_TypeError, text::kNotAnEngine));
    const asked::Question* asked = asked::question_of(question);
    if (asked == nullptr) return std::unexpected(py::wrong_type("plan", "question", "Question", question));
    // Unlike the list calls, there is no token check, since `plan` takes no token.
    return guard([&] { return plan_body(*engine, *asked, records, batch, context); });
  });
}

py::Result<py::Ref> judgments(const std::vector<api::results::Judgment>& values) noexcept {
  // One judgment value per element, in order.
  return list_of(values.size(), [&](std::size_t at) { return judgment(values[at]); });
}

py::Result<py::Ref> many_value(const Many& value) noexcept {
  return std::visit(
      [](const auto& held) -> py::Result<py::Ref> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, Many::Kept>) {
          // Kept texts become a list of str.
          return list_of(held.texts.size(), [&](std::size_t at) { return py::text(held.texts[at]); });
        } else if constexpr (std::is_same_v<Held, Many::Decided>) {
          // Decisions become True, False or None through `decision`.
          return list_of(held.decisions.size(), [&](std::size_t at) { return decision(held.decisions[at]); });
        } else {
          // The remaining alternative is read as judgments.
          return judgments(held.judgments);
        }
      },
      value.v);
}

py::Result<py::Ref> label_value(const Many& value) noexcept {
  // Only judgments count as labels; kept texts or decisions are a usage error with
  // `text::kNoLabels`.
  if (const auto* judged = std::get_if<Many::Judged>(&value.v)) return judgments(judged->judgments);
  return std::unexpected(raise(api::error::Kind::Usage, text::kNoLabels, false));
}

py::Result<py::Ref> order_value(const std::vector<Placed>& value) noexcept {
  return list_of(value.size(), [&](std::size_t at) -> py::Result<py::Ref> {
    const Placed& placed = value[at];
    py::Result<py::Ref> text = py::text(placed.text);
    if (!text) return text;
    // Each place becomes a tuple of index, text and score: index 3, text "b" and score 0.5 give
    // (3, 'b', 0.5). `O` adds its own reference, so the text's `Ref` still drops its own.
    return py::build("(KOd)", static_cast<unsigned long long>(placed.index), text->get(), placed.score);
  });
}

namespace plan {

py::Result<py::Ref> named(api::plan::PlanReport report) noexcept {
  // The report is moved into a local that stays alive while the dictionary is built.
  const api::plan::PlanReport owned = std::move(report);
  py::Result<py::Ref> first_body = [&]() -> py::Result<py::Ref> {
    // An absent first body gives None, a present one a bytes object of its exact size.
    if (!owned.first_body) return py::Ref::borrow(Py_None);
    return py::checked(
        PyBytes_FromStringAndSize(owned.first_body->data(), static_cast<Py_ssize_t>(owned.first_body->size())));
  }();
  if (!first_body) return first_body;
  // Keys in order: records, requests, estimated_bytes, estimated_input_tokens as a (low, high)
  // pair, upper_bound as a bool, and first_body; a low of 100 and a high of 140 give (100, 140).
  return py::build("{sKsKsKs(KK)sOsO}", "records", static_cast<unsigned long long>(owned.records), "requests",
                   static_cast<unsigned long long>(owned.requests), "estimated_bytes",
                   static_cast<unsigned long long>(owned.estimated_bytes), "estimated_input_tokens",
                   static_cast<unsigned long long>(owned.low_estimate),
                   static_cast<unsigned long long>(owned.high_estimate), "upper_bound",
                   owned.upper_bound ? Py_True : Py_False, "first_body", first_body->get());
}

}  // namespace plan

}  // namespace corvantis::binding::handle
