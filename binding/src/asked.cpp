/*
 * Exposes built questions and question sets to Python as two extension types whose instances come
 * only from static factory methods. Each entry point runs its body inside `boundary`, reads
 * arguments with the shared readers, hands the text or path to the public question or set layer,
 * and turns that layer's errors into Python exceptions, through `refused` (which keeps the error's
 * own kind) or `usage`. Questions read from JSON keep that JSON as `source`, which `_json` later
 * returns; those built by `_ordering` or `_offering_none` have none. `_settings` parses keyword
 * JSON once and returns the call controls, plus a question when text is given.
 */
#include "asked.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <variant>

#include "api/question_file.hpp"
#include "core/failure.hpp"
#include "core/settings.hpp"
#include "errors.hpp"

namespace corvantis::binding::asked {

namespace {

using api::error::Kind;
using api::question::LoadedQuestion;

std::unexpected<py::Exc> usage(std::string_view message) { return std::unexpected(raise(Kind::Usage, message, false)); }
// Unlike `usage`, the raised kind is whatever the public layer's error carries, so a refusal keeps
// its own classification.
std::unexpected<py::Exc> refused(const api::error::Error& error) { return std::unexpected(raised(error)); }

// --- Question --------------------------------------------------------------------------------

py::Result<py::Ref> made(LoadedQuestion form, std::optional<std::string> source) {
  // Wraps the value in a new Python instance; the form and source are moved in and never change
  // afterwards.
  return py::Class<Question>::make(Question{std::move(form), std::move(source)});
}

py::Result<py::Ref> plain(api::question::Question question) {
  // Index 0 of `LoadedQuestion` is the plain form, so questions built here are never banded and
  // carry no source, which makes `_json` on them a usage error.
  return made(LoadedQuestion(std::in_place_index<0>, std::move(question)), std::nullopt);
}

// A question read from question-file JSON, keeping the JSON as its source. A refusal is raised
// with its own kind.
py::Result<py::Ref> from_json(std::string json) {
  auto loaded = api::question::Question::from_json(json);
  if (!loaded) return refused(loaded.error());
  // The JSON is moved into `source` only after parsing succeeds, so `_json` returns exactly the
  // text that was validated.
  return made(std::move(*loaded), std::move(json));
}

PyObject* question_load(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<std::filesystem::path> path = path_argument("_load", args, kwargs);
    if (!path) return core::failure(std::move(path));
    // The file's text is kept so that it, not a re-serialisation, becomes the question's source.
    auto read = api::question_file::load_text(*path, text::kQuestionFileWord);
    if (!read) return refused(read.error());
    // A broken rule in a file is the file's fault: a local error.
    auto loaded = api::question::Question::from_json(*read);
    // Only the message is kept; whatever kind the parse error had is replaced by Local, unlike
    // `_from_json`, which keeps it.
    if (!loaded) return std::unexpected(raise(Kind::Local, loaded.error().message(), false));
    return made(std::move(*loaded), std::move(*read));
  });
}

PyObject* question_from_json(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<std::string_view> text = text_argument(args, kwargs);
    if (!text) return core::failure(std::move(text));
    return from_json(std::string(*text));
  });
}

PyObject* question_ordering(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"verb", "text", nullptr};
    PyObject* verb = nullptr;
    PyObject* text = nullptr;
    if (auto parsed = py::parse(args, kwargs, "OO:_ordering", names, &verb, &text); !parsed) {
      return core::failure(std::move(parsed));
    }
    py::Result<std::string_view> verb_text = str_argument("_ordering", "verb", verb);
    if (!verb_text) return core::failure(std::move(verb_text));
    py::Result<std::string_view> question_text = str_argument("_ordering", "text", text);
    if (!question_text) return core::failure(std::move(question_text));
    // Only the exact verb "find" selects `find`; every other verb text builds a `rank` question.
    auto question = *verb_text == "find" ? api::question::Question::find(*question_text)
                                         : api::question::Question::rank(*question_text);
    if (!question) return refused(question.error());
    return plain(std::move(*question));
  });
}

// The question kind of a verb that takes question keywords.
std::optional<core::settings::VerbKind> verb_kind(std::string_view verb) {
  using core::settings::VerbKind;
  // Only these four kinds are tried, so a verb such as "rank" or "find" yields none and text given
  // with it is a usage error.
  for (const VerbKind kind : {VerbKind::Decide, VerbKind::Choose, VerbKind::Score, VerbKind::Tag}) {
    if (core::settings::verb_name(kind) == verb) return kind;
  }
  return std::nullopt;
}

py::Result<py::Ref> optional_int(const std::optional<std::int64_t>& value) {
  // None is borrowed rather than created, so the absent case cannot fail.
  if (!value) return py::Ref::borrow(Py_None);
  return py::checked(PyLong_FromLongLong(*value));
}

PyObject* question_settings(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"verb", "text", "keywords", nullptr};
    PyObject* verb = nullptr;
    PyObject* text = nullptr;
    PyObject* keywords = nullptr;
    if (auto parsed = py::parse(args, kwargs, "OOO:_settings", names, &verb, &text, &keywords); !parsed) {
      return core::failure(std::move(parsed));
    }
    py::Result<std::string_view> verb_text = str_argument("_settings", "verb", verb);
    if (!verb_text) return core::failure(std::move(verb_text));
    // Text is only type-checked here; its UTF-8 is read later and only when a question is actually
    // built.
    if (text != Py_None && !PyUnicode_Check(text)) {
      return std::unexpected(py::wrong_type("_settings", "text", "str or None", text));
    }
    py::Result<std::string_view> keyword_json = str_argument("_settings", "keywords", keywords);
    if (!keyword_json) return core::failure(std::move(keyword_json));
    // Keywords are parsed before the verb is looked at, so a bad keyword is reported as usage even
    // when the verb takes no question keywords.
    auto settings = core::settings::Settings::parse(*keyword_json);
    if (!settings) return usage(settings.error().message());

    py::Ref question = py::Ref::borrow(Py_None);
    if (text != Py_None) {
      const std::optional<core::settings::VerbKind> kind = verb_kind(*verb_text);
      if (!kind) return usage(text::kNoQuestionKeywords);
      py::Result<std::string_view> question_text = py::utf8(text);
      if (!question_text) return core::failure(std::move(question_text));
      // The settings render the question keywords and text as question-file JSON, which then goes
      // through the same path as `_from_json`, so the built question carries that JSON as its
      // source.
      auto json = settings->question_json(*kind, *question_text);
      if (!json) return usage(json.error().message());
      py::Result<py::Ref> built = from_json(std::move(*json));
      // The failure from `from_json` is returned as is, keeping the refusal's own kind rather than
      // turning it into usage.
      if (!built) return built;
      question = std::move(*built);
    }

    const std::optional<core::batch::Setting>& batch = settings->batch;
    py::Result<py::Ref> batch_size = py::Ref::borrow(Py_None);
    // A batch setting with no count (the maximum case) leaves the size None; `is_max` below
    // carries that case instead.
    if (batch && batch->count()) batch_size = py::checked(PyLong_FromUnsignedLongLong(*batch->count()));
    if (!batch_size) return batch_size;
    py::Result<py::Ref> context = settings->context ? py::text(*settings->context) : py::Ref::borrow(Py_None);
    if (!context) return context;
    py::Result<py::Ref> deadline = optional_int(settings->deadline_ms);
    if (!deadline) return deadline;
    PyObject* is_max = batch && batch->is_max() ? Py_True : Py_False;
    // The tuple is always five items in this order: question or None, batch size or None, is_max,
    // context or None, deadline in milliseconds or None.
    return py::tuple_of(question.get(), batch_size->get(), is_max, context->get(), deadline->get());
  });
}

PyObject* question_offering_none(PyObject* self, PyObject*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    const Question* question = question_of(self);
    // A banded question is refused before any clone, since `offering_none` is reached only through
    // the plain form.
    if (question->banded()) return usage(text::kOffersNone);
    // The question is cloned first, so the receiving instance stays unchanged and a new `Question`
    // is returned.
    auto offering = question->question().clone().offering_none();
    if (!offering) return refused(offering.error());
    return plain(std::move(*offering));
  });
}

PyObject* question_json(PyObject* self, PyObject*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    const Question* question = question_of(self);
    // Only questions read from a file or JSON carry a source; those from `_ordering` or
    // `_offering_none` do not.
    if (!question->source) return usage(text::kNoSource);
    return py::text(*question->source);
  });
}

PyObject* question_kind(PyObject* self, void*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> { return py::text(question_of(self)->kind()); });
}

PyObject* question_repr(PyObject* self) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // `fmt::runtime` is needed because the format string is a `string_view` constant, not a
    // compile-time literal fmt can check.
    return py::text(fmt::format(fmt::runtime(text::kRepr), question_of(self)->kind()));
  });
}

// The form and the public question compare; the source text does not.
bool same(const Question& a, const Question& b) { return a.banded() == b.banded() && a.question() == b.question(); }

PyObject* question_compare(PyObject* self, PyObject* other, int op) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    switch (op) {
      case Py_EQ: {
        const Question* theirs = question_of(other);
        // Any object that is not a `Question` compares unequal instead of giving NotImplemented;
        // the source text plays no part.
        return py::Ref::borrow(theirs != nullptr && same(*question_of(self), *theirs) ? Py_True : Py_False);
      }
      case Py_NE: {
        // The interpreter's own `==` of the same two objects, negated. Each step runs hosted on
        // its own, so that no reference is held across the caller's `__bool__`.
        py::Result<py::Ref> equal = py::hosted([&] { return py::checked(PyObject_RichCompare(self, other, Py_EQ)); });
        if (!equal) return equal;
        const int truth = py::hosted([&] { return PyObject_IsTrue(equal->get()); });
        // A negative truth means `__bool__` raised, and that pending exception is what `py::fail`
        // reports.
        if (truth < 0) return py::fail();
        // The result is the negation, so `!=` always agrees with whatever `==` produced for the
        // same pair.
        return py::Ref::borrow(truth != 0 ? Py_False : Py_True);
      }
      default:
        return py::Ref::borrow(Py_NotImplemented);
    }
  });
}

// The static methods go through `py::method` to take positional and keyword arguments; the
// no-argument instance methods are installed directly.
PyMethodDef question_methods[] = {
    {"_load", py::method(question_load), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_load(path)\n--\n\nA question file. A broken rule is local."},
    {"_from_json", py::method(question_from_json), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_from_json(text)\n--\n\nQuestion-file JSON the caller's arguments made. A broken rule is usage."},
    {"_ordering", py::method(question_ordering), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_ordering(verb, text)\n--\n\nThe question `rank` or `find` asks, from its text."},
    {"_settings", py::method(question_settings), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_settings(verb, text, keywords)\n--\n\nValidate Python's keyword JSON with the shared core settings "
     "grammar.\nA built question can take call controls without rebuilding its identity."},
    {"_offering_none", question_offering_none, METH_NOARGS,
     "_offering_none($self)\n--\n\nThis find question with a `none` candidate beside the units."},
    {"_json", question_json, METH_NOARGS,
     "_json($self)\n--\n\nThe validated source form a judge can pickle without a key or file."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef question_getset[] = {
    {"kind", question_kind, nullptr, "What the question asks: `decide`, `choose`, `tag`, `score`, `rank`, or `find`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot question_slots[] = {
    {Py_tp_doc, const_cast<char*>("One built question. Make one with `cv.question`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Question>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(question_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(question_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_methods, question_methods},
    {Py_tp_getset, question_getset},
    {0, nullptr},
};

// --- _QuestionSet ----------------------------------------------------------------------------

py::Result<py::Ref> made_set(std::expected<api::set::QuestionSet, api::error::Error> set) {
  // Construction errors from either loader keep their own kind.
  if (!set) return refused(set.error());
  return py::Class<QuestionSet>::make(QuestionSet{std::move(*set)});
}

PyObject* set_load(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<std::filesystem::path> path = path_argument("_load", args, kwargs);
    if (!path) return core::failure(std::move(path));
    return made_set(api::set::QuestionSet::load(std::move(*path)));
  });
}

PyObject* set_from_json(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Result<std::string_view> text = text_argument(args, kwargs);
    if (!text) return core::failure(std::move(text));
    return made_set(api::set::QuestionSet::from_json(*text));
  });
}

PyObject* set_names(PyObject* self, PyObject*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    const auto& questions = question_set_of(self)->set.core().questions;
    py::Result<py::Ref> list = py::list(questions.size());
    if (!list) return list;
    for (std::size_t at = 0; at < questions.size(); ++at) {
      py::Result<py::Ref> name = py::text(questions[at].name);
      if (!name) return name;
      // The list was sized up front and each slot is filled exactly once; `release` hands the
      // reference over, since `PyList_SET_ITEM` takes ownership. On a failure partway the list is
      // dropped with later slots still empty, which list deallocation tolerates.
      PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(at), name->release());
    }
    return list;
  });
}

PyMethodDef set_methods[] = {
    {"_load", py::method(set_load), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "_load(path)\n--\n\n"},
    {"_from_json", py::method(set_from_json), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "_from_json(text)\n--\n\n"},
    {"_names", set_names, METH_NOARGS,
     "_names($self)\n--\n\nThe question names, in set order, for a pandas frame's clash check."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot set_slots[] = {
    {Py_tp_doc, const_cast<char*>("A named question set for `annotate`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<QuestionSet>::dealloc)},
    {Py_tp_methods, set_methods},
    {0, nullptr},
};

}  // namespace

py::Result<std::string_view> str_argument(const char* function, const char* parameter, PyObject* value) {
  // Only an exact `str` or subclass passes; bytes or None give a TypeError naming the function and
  // parameter.
  if (!PyUnicode_Check(value)) return std::unexpected(py::wrong_type(function, parameter, "str", value));
  return py::utf8(value);
}

// The path conversion is `PyUnicode_FSConverter` (a `str`, `bytes` or path-like object; NUL
// refused by the interpreter), kept as the file-system bytes.
py::Result<std::filesystem::path> path_argument(const char* function, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"path", nullptr};
  PyObject* value = nullptr;
  if (auto parsed = py::parse(args, kwargs, "O:_load", names, &value); !parsed) {
    return core::failure(std::move(parsed));
  }
  PyObject* converted = nullptr;
  // The conversion can call a path-like object's `__fspath__`, so it runs hosted.
  if (!py::hosted([&] { return PyUnicode_FSConverter(value, &converted) != 0; })) {
    py::Exc failure = py::Exc::fetch();
    // Only a TypeError (wrong argument type) is rewritten into the shared message; other errors,
    // such as a NUL refusal, keep their own exception.
    if (!failure.matches(PyExc_TypeError)) return std::unexpected(std::move(failure));
    return std::unexpected(py::wrong_type(function, "path", "str, bytes or os.PathLike", value));
  }
  const py::Ref bytes = py::Ref::steal(converted);
  // The raw file-system bytes become the path without decoding, so names that are not valid UTF-8
  // survive.
  return std::filesystem::path(
      std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

py::Result<std::string_view> text_argument(PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"text", nullptr};
  PyObject* text = nullptr;
  if (auto parsed = py::parse(args, kwargs, "O:_from_json", names, &text); !parsed) {
    return core::failure(std::move(parsed));
  }
  return str_argument("_from_json", "text", text);
}

std::string_view kind_name(api::question::Kind kind) {
  using api::question::Kind;
  switch (kind) {
    case Kind::Decide:
    case Kind::Banded:
      return "decide";
    case Kind::Choose:
      return "choose";
    case Kind::Tag:
      return "tag";
    case Kind::Score:
      return "score";
    case Kind::Rank:
      return "rank";
    case Kind::Find:
    case Kind::FindNone:
      return "find";
  }
  // Reached only by a value outside the listed enumerators; the switch itself covers every named
  // kind.
  return "decide";
}

const api::question::Question& Question::question() const {
  // Both alternatives of the form expose `question()`, so the visitor returns the same public type
  // whichever is held.
  return std::visit([](const auto& held) -> const api::question::Question& { return held.question(); }, form);
}

std::string_view Question::kind() const {
  // A banded question reports the Banded kind's name instead of asking the underlying question's
  // kind.
  return banded() ? kind_name(api::question::Kind::Banded) : kind_name(question().kind());
}

PyType_Spec Question::spec = {"corvantis._corvantis.Question", sizeof(py::Instance<Question>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, question_slots};
PyType_Spec QuestionSet::spec = {"corvantis._corvantis._QuestionSet", sizeof(py::Instance<QuestionSet>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, set_slots};

const Question* question_of(PyObject* object) noexcept { return py::Class<Question>::from(object); }
const QuestionSet* question_set_of(PyObject* object) noexcept { return py::Class<QuestionSet>::from(object); }

py::Result<py::Ref> question_class(PyObject*) noexcept { return py::Class<Question>::type(); }
py::Result<py::Ref> question_set_class(PyObject*) noexcept { return py::Class<QuestionSet>::type(); }

}  // namespace corvantis::binding::asked
