/*
 * Defines the four Python module functions that annotate or recognize a polars frame or a single
 * column, plus the column path used by the single-question verbs. Each entry parses its arguments,
 * and `checked` then validates them in parameter order before running a body under `guard`. A body
 * reads the deadline and token into worker controls and builds an operation value that holds the
 * engine, the question set or a clone of the rules, and the imported data. It runs that operation
 * on the worker with `run_observed` or `run_tallied` and converts the completed result into a
 * Python value. `deadline_instant` turns a millisecond deadline into a clock instant, giving no
 * deadline when the value is absent or negative or the arithmetic overflows.
 */
#include "frame/calls.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/set.hpp"
#include "arrow/capsule.hpp"
#include "call_thread.hpp"
#include "core/failure.hpp"
#include "errors.hpp"
#include "frame/converted.hpp"
#include "frame/source.hpp"
#include "frame/work.hpp"
#include "input.hpp"
#include "receipt.hpp"
#include "shared/held.hpp"
#include "shared/settings.hpp"
#include "specs.hpp"

namespace corvantis::binding::frame {

namespace {

// A null pointer (argument not passed) and Python None both count as not given.
bool given(PyObject* value) { return value != nullptr && value != Py_None; }

// The checks every module function makes of its parameters before the body runs: each of the
// wrong type is the interpreter's argument TypeError naming it.
py::Result<const api::engine::Engine*> engine_argument(const char* function, PyObject* value) {
  const api::engine::Engine* engine = handle::held(value);
  if (engine == nullptr) return std::unexpected(py::wrong_type(function, "engine", "_Engine", value));
  return engine;
}

py::Result<const api::set::QuestionSet*> set_argument(const char* function, PyObject* value) {
  const asked::QuestionSet* held = asked::question_set_of(value);
  if (held == nullptr) return std::unexpected(py::wrong_type(function, "questions", "_QuestionSet", value));
  return &held->set;
}

py::Result<const api::recognize::Recognize*> rules_argument(const char* function, PyObject* value) {
  const asked::Recognize* held = asked::recognize_of(value);
  if (held == nullptr) return std::unexpected(py::wrong_type(function, "ask", "_Recognize", value));
  return &held->held;
}

py::Result<std::string> on_argument(const char* function, PyObject* value) {
  // Only `str` is accepted; a `str` that cannot be converted to UTF-8 fails with the error from
  // `py::utf8`.
  if (!PyUnicode_Check(value)) return std::unexpected(py::wrong_type(function, "on", "str", value));
  py::Result<std::string_view> text = py::utf8(value);
  if (!text) return core::failure(std::move(text));
  return std::string(*text);
}

py::Result<void> token_argument(const char* function, PyObject* value) {
  // An absent or None token passes the check; anything other than a `CancelToken` is refused with
  // the argument's TypeError.
  if (!given(value) || py::Class<worker::Token>::check(value)) return {};
  return std::unexpected(py::wrong_type(function, "token", "CancelToken or None", value));
}

// The records per request of `batch_value`: none, "max" (0) or a whole number of 1 or more.
py::Result<std::optional<std::size_t>> batch_of(PyObject* value) {
  // A refused setting fails here; a valid one is then reduced by `batch_size` to the optional
  // records per request that the operations take.
  py::Result<std::optional<core::batch::Setting>> setting = handle::settings::batch(value);
  if (!setting) return core::failure(std::move(setting));
  return handle::settings::batch_size(*setting);
}

// A frame import: every batch of the frame's stream, released directly (not through the gate)
// by whichever holder lets it go last.
py::Result<std::shared_ptr<const arrow::Imported>> frame_import(PyObject* records) {
  // The import sits behind a shared pointer so that the operation and any other holder can share
  // one stream, and the last of them releases it.
  py::Result<arrow::Imported> imported = arrow::capsule::stream(records, false);
  if (!imported) return core::failure(std::move(imported));
  return std::make_shared<const arrow::Imported>(std::move(*imported));
}

// The deadline instant of a recognize call, from the clock reading taken as its body starts.
std::optional<Instant> instant_of(const worker::Controls& controls, Instant now) {
  return deadline_instant(controls.deadline_ms, now);
}

// --- Bodies ----------------------------------------------------------------------------------

struct FrameArguments {
  // `engine` and `on` are filled in by `checked`; the other members come straight from the
  // argument parse.
  const api::engine::Engine* engine = nullptr;
  std::string on;
  PyObject* records = nullptr;
  PyObject* batch = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
};

py::Result<py::Ref> annotate_frame_body(const api::set::QuestionSet& set, const FrameArguments& arguments) {
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));
  py::Result<std::optional<std::size_t>> batch = batch_of(arguments.batch);
  if (!batch) return core::failure(std::move(batch));
  // The frame check runs before the stream is imported, so a value of the wrong kind is refused
  // before any of its data is taken.
  if (auto frame = input::polars_frame(arguments.records, text::kAnnotateVerb); !frame) {
    return core::failure(std::move(frame));
  }
  // `imported` starts empty and is set below, once the import has succeeded.
  AnnotateFrame operation{*arguments.engine, set, nullptr, arguments.on, *batch};
  py::Result<std::shared_ptr<const arrow::Imported>> imported = frame_import(arguments.records);
  if (!imported) return core::failure(std::move(imported));
  operation.imported = std::move(*imported);
  auto completed = worker::run_observed(std::move(*controls), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  // `output_value` builds the Python result from the completed operation on this thread, after the
  // worker has returned.
  return result::converted(std::move(*completed), output_value);
}

py::Result<py::Ref> recognize_frame_body(const api::recognize::Recognize& rules, const FrameArguments& arguments) {
  // The clock is read before the controls are parsed, so the deadline counts from the moment the
  // body starts.
  const Instant now = api::options::Clock::now();
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));
  if (auto frame = input::polars_frame(arguments.records, text::kRecognizeVerb); !frame) {
    return core::failure(std::move(frame));
  }
  // The operation holds its own clone of the rules and does not refer to the object held by
  // Python.
  RecognizeFrame operation{*arguments.engine, api::recognize::Recognize{rules.clone()}, instant_of(*controls, now),
                           nullptr, arguments.on};
  py::Result<std::shared_ptr<const arrow::Imported>> imported = frame_import(arguments.records);
  if (!imported) return core::failure(std::move(imported));
  operation.imported = std::move(*imported);
  auto completed = worker::run_observed(std::move(*controls), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  return result::converted(std::move(*completed), output_value);
}

struct ColumnArguments {
  const api::engine::Engine* engine = nullptr;
  PyObject* series = nullptr;
  PyObject* batch = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
};

py::Result<py::Ref> annotate_column_body(const api::set::QuestionSet& set, const ColumnArguments& arguments) {
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));
  py::Result<std::optional<std::size_t>> batch = batch_of(arguments.batch);
  if (!batch) return core::failure(std::move(batch));
  AnnotateColumn operation{*arguments.engine, set, std::nullopt, *batch};
  // Refused before the column is touched.
  for (const auto& member : operation.set.core().questions) {
    if (member.name == text::kFailedName) return input::refused(text::kReservedFailed);
  }
  // Reading the series comes after the set check and after controls and batch have parsed, so any
  // earlier refusal leaves the series unread.
  py::Result<Source> source = Source::read(arguments.series);
  if (!source) return core::failure(std::move(source));
  operation.source.emplace(std::move(*source));
  auto completed = worker::run_observed(std::move(*controls), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  return result::converted(std::move(*completed), columns_value);
}

py::Result<py::Ref> recognize_column_body(const api::recognize::Recognize& rules, const ColumnArguments& arguments) {
  const Instant now = api::options::Clock::now();
  py::Result<worker::Controls> controls = input::controls(arguments.deadline, arguments.token);
  if (!controls) return core::failure(std::move(controls));
  // Unlike the annotate bodies, this one takes no batch setting; `RecognizeColumn` receives only
  // the deadline instant.
  RecognizeColumn operation{*arguments.engine, api::recognize::Recognize{rules.clone()}, instant_of(*controls, now),
                            std::nullopt};
  py::Result<Source> source = Source::read(arguments.series);
  if (!source) return core::failure(std::move(source));
  operation.source.emplace(std::move(*source));
  auto completed = worker::run_observed(std::move(*controls), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  return result::converted(std::move(*completed), named_rows_value);
}

// --- Entries ---------------------------------------------------------------------------------

// The parameter checks every function makes before its body runs, in parameter order: `engine`,
// the question set or rules (`read`), `on` for a frame, `token`. Then the body runs under the
// entry guard.
template <class Arguments, class Read, class Body>
py::Result<py::Ref> checked(const char* function, PyObject* engine, PyObject* asked, PyObject* on, Arguments& arguments,
                            Read read, Body body) {
  // The engine is checked first, so a call that is wrong in several arguments reports the engine.
  auto held = engine_argument(function, engine);
  if (!held) return core::failure(std::move(held));
  arguments.engine = *held;
  auto what = read(function, asked);
  if (!what) return core::failure(std::move(what));
  // Only the frame calls have an `on` parameter; the column entries pass null for it and this
  // branch is compiled out for them.
  if constexpr (std::is_same_v<Arguments, FrameArguments>) {
    auto column = on_argument(function, on);
    if (!column) return core::failure(std::move(column));
    arguments.on = std::move(*column);
  }
  // The token was stored by the parse, so it is checked from `arguments`, after `on`, keeping
  // parameter order.
  if (auto token = token_argument(function, arguments.token); !token) return core::failure(std::move(token));
  // `what` holds a pointer to the set or rules, so `**what` passes the object itself to the body
  // by reference.
  return guard([&] { return body(**what, arguments); });
}

PyObject* annotate_frame(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // The keyword names follow the same order as the output pointers given to `py::parse` below;
    // changing one list means changing the other.
    static const char* const names[] = {"engine",      "questions", "records", "on",
                                        "batch_value", "deadline",  "token",   nullptr};
    PyObject* engine = nullptr;
    PyObject* questions = nullptr;
    PyObject* on = nullptr;
    FrameArguments arguments;
    if (auto parsed = py::parse(args, kwargs, "OOOOOOO:_annotate_frame", names, &engine, &questions, &arguments.records,
                                &on, &arguments.batch, &arguments.deadline, &arguments.token);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    // The question set goes through `set_argument`, which refuses any object that is not a
    // `_QuestionSet` and names the parameter "questions".
    return checked("_annotate_frame", engine, questions, on, arguments, set_argument, annotate_frame_body);
  });
}

PyObject* recognize_frame(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"engine", "ask", "records", "on", "deadline", "token", nullptr};
    PyObject* engine = nullptr;
    PyObject* ask = nullptr;
    PyObject* on = nullptr;
    FrameArguments arguments;
    if (auto parsed = py::parse(args, kwargs, "OOOOOO:_recognize_frame", names, &engine, &ask, &arguments.records, &on,
                                &arguments.deadline, &arguments.token);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    return checked("_recognize_frame", engine, ask, on, arguments, rules_argument, recognize_frame_body);
  });
}

PyObject* annotate_column(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"engine", "questions", "series", "batch_value", "deadline", "token", nullptr};
    PyObject* engine = nullptr;
    PyObject* questions = nullptr;
    ColumnArguments arguments;
    if (auto parsed = py::parse(args, kwargs, "OOOOOO:_annotate_column", names, &engine, &questions, &arguments.series,
                                &arguments.batch, &arguments.deadline, &arguments.token);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    return checked("_annotate_column", engine, questions, nullptr, arguments, set_argument, annotate_column_body);
  });
}

PyObject* recognize_column(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"engine", "ask", "series", "deadline", "token", nullptr};
    PyObject* engine = nullptr;
    PyObject* ask = nullptr;
    ColumnArguments arguments;
    if (auto parsed = py::parse(args, kwargs, "OOOOO:_recognize_column", names, &engine, &ask, &arguments.series,
                                &arguments.deadline, &arguments.token);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    return checked("_recognize_column", engine, ask, nullptr, arguments, rules_argument, recognize_column_body);
  });
}

// Each definition binds the Python-visible name to its entry and accepts both positional and
// keyword arguments.
PyMethodDef annotate_frame_def = {"_annotate_frame", py::method(annotate_frame), METH_VARARGS | METH_KEYWORDS,
                                  text::kAnnotateFrameDoc};
PyMethodDef recognize_frame_def = {"_recognize_frame", py::method(recognize_frame), METH_VARARGS | METH_KEYWORDS,
                                   text::kRecognizeFrameDoc};
PyMethodDef annotate_column_def = {"_annotate_column", py::method(annotate_column), METH_VARARGS | METH_KEYWORDS,
                                   text::kAnnotateColumnDoc};
PyMethodDef recognize_column_def = {"_recognize_column", py::method(recognize_column), METH_VARARGS | METH_KEYWORDS,
                                    text::kRecognizeColumnDoc};

// The function object of `definition`, bound to the module.
py::Result<py::Ref> function_of(PyMethodDef& definition, PyObject* module) {
  // The module's name is passed along with the module, so the created function reports it as its
  // owning module.
  py::Result<py::Ref> name = py::text(py::kModule);
  if (!name) return name;
  return py::function(definition, module, name->get());
}

// --- The column path of `ask` and `many` ------------------------------------------------------

// The one-question set of a column `ask` whose question is not of the decide kind: the question
// named by the verb. The builder's refusals (a question with its own model or profile among
// them) are raised with their kinds.
py::Result<api::set::QuestionSet> one_question_set(std::string_view verb, const api::question::Question& question) {
  // The question is entered under the verb's name, so the single answer column is named after the
  // verb.
  auto added = api::set::QuestionSetBuilder{}.question(std::string(verb), question.clone());
  if (!added) return std::unexpected(raised(added.error()));
  auto built = std::move(*added).build();
  if (!built) return std::unexpected(raised(built.error()));
  return std::move(*built);
}

// The cells an annotated column of the question's kind is written as.
arrow::write::Kind cells_kind(api::question::Kind kind) {
  switch (kind) {
    case api::question::Kind::Choose:
      return arrow::write::Kind::Choose;
    case api::question::Kind::Tag:
      return arrow::write::Kind::Tag;
    case api::question::Kind::Score:
      return arrow::write::Kind::Score;
    // Decide and every kind not listed above (Banded, for one) are written as decide cells.
    default:
      return arrow::write::Kind::Decide;
  }
}

}  // namespace

std::optional<Instant> deadline_instant(std::optional<std::int64_t> millis, Instant now) {
  // A negative deadline is treated like an absent one: no instant, so the call runs without a
  // deadline.
  if (!millis || *millis < 0) return std::nullopt;
  using Duration = Instant::duration;
  using Rep = Duration::rep;
  // These are the clock's ticks per second and per millisecond. For a nanosecond clock and 2500 ms
  // this gives 2 × 1,000,000,000 + 500 × 1,000,000 = 2,500,000,000 ticks.
  const auto seconds = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  const auto per_milli = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  Rep whole = 0;
  Rep sum = 0;
  // Splitting the milliseconds into whole seconds and a remainder, with each step checked for
  // overflow, means a huge deadline yields no deadline rather than a wrapped instant.
  if (__builtin_mul_overflow(static_cast<Rep>(*millis / 1000), seconds, &whole)) return std::nullopt;
  if (__builtin_add_overflow(whole, static_cast<Rep>(*millis % 1000) * per_milli, &sum)) return std::nullopt;
  Rep at = 0;
  // Even a valid offset can overflow when added to the current clock reading; that case also
  // yields no deadline.
  if (__builtin_add_overflow(now.time_since_epoch().count(), sum, &at)) return std::nullopt;
  return Instant(Duration(at));
}

py::Result<py::Ref> ask_column(const api::engine::Engine& engine, std::string_view verb,
                               const asked::Question& question, PyObject* column, std::optional<std::size_t> batch,
                               std::optional<std::string> context, PyObject* deadline, PyObject* token,
                               const tally::PyTally* tally) {
  // Only verbs other than the decide verb are restricted: the details verb has no column form, and
  // context is refused for them, while the decide verb may carry context.
  if (verb != text::kDecideVerb) {
    if (verb == text::kDetailsVerb) return input::refused(text::kDetailsColumn);
    if (context) return input::refused(text::kColumnContext);
  }
  py::Result<worker::Controls> controls = input::controls(deadline, token);
  if (!controls) return core::failure(std::move(controls));
  AskColumn operation{engine, question.form, std::nullopt, std::nullopt, batch, std::move(context)};
  // The comparison relies on the enum's order: banded questions and any kind ordered at or before
  // Banded take the decide path with no question set.
  const bool decide = question.banded() || question.question().kind() <= api::question::Kind::Banded;
  if (!decide) {
    py::Result<api::set::QuestionSet> set = one_question_set(verb, question.question());
    if (!set) return core::failure(std::move(set));
    operation.set.emplace(std::move(*set));
  }
  // The top-level package of the column's type decides whether the answer is shaped for polars; a
  // failed lookup ends the call.
  py::Result<std::string> package = input::top(column);
  if (!package) return core::failure(std::move(package));
  const bool polars = *package == text::kPolars;
  py::Result<Source> source = Source::read(column);
  if (!source) return core::failure(std::move(source));
  // `marked` is copied before the source is moved into the operation, because the hints below
  // still need it.
  const bool marked = source->marked;
  operation.source.emplace(std::move(*source));
  std::optional<api::results::tally::Tally> shared;
  // The caller's tally is copied into the call, so `run_tallied` can count this call against the
  // shared tally.
  if (tally != nullptr) shared = tally->tally;
  auto completed = worker::run_tallied(std::move(*controls), std::move(shared), std::move(operation));
  if (!completed) return core::failure(std::move(completed));
  // The hints carry the verb and the question's cell kind so that `answers_value` builds the
  // Python answer in the column's original form.
  const ColumnHints hints{marked, polars, std::string(verb), cells_kind(question.question().kind())};
  return result::converted(std::move(*completed), [&](Answers& answers) { return answers_value(answers, hints); });
}

// Each builder binds its definition to `module`; a failure to make the name text or the function
// is returned as is.
py::Result<py::Ref> annotate_frame_function(PyObject* module) { return function_of(annotate_frame_def, module); }
py::Result<py::Ref> recognize_frame_function(PyObject* module) { return function_of(recognize_frame_def, module); }
py::Result<py::Ref> annotate_column_function(PyObject* module) { return function_of(annotate_column_def, module); }
py::Result<py::Ref> recognize_column_function(PyObject* module) { return function_of(recognize_column_def, module); }

}  // namespace corvantis::binding::frame
