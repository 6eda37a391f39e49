// What a call asks, as the Python package builds it before it calls the engine:
//  - `Question`: one built question of any kind, plain or banded, with the question-file JSON it
//    was read from when there is one;
//  - `_QuestionSet`: one built question set, its named questions in set order.
//
// Instances are made only by the classes' static methods (from a file, from JSON text, or from
// the keyword JSON of a call) and never change; `_offering_none` gives a new `Question`. All
// building and checking is the public layer's; these classes map Python arguments in and public
// errors out. Their methods run on the Python thread and never block on the engine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/question.hpp"
#include "api/set.hpp"
#include "py.hpp"

namespace corvantis::binding::asked {

// The fixed texts of the classes.
namespace text {
inline constexpr std::string_view kQuestionFileWord = "question file";
inline constexpr std::string_view kNoSource = "this question has no judge source form";
inline constexpr std::string_view kNoQuestionKeywords = "this verb takes no question keywords";
inline constexpr std::string_view kOffersNone = api::question::messages::kOffersNone;
// The repr, with the kind's name.
inline constexpr std::string_view kRepr = "Question(kind='{}')";
}  // namespace text

// The name a verb or a message gives a question kind: Decide and Banded "decide", Choose
// "choose", Tag "tag", Score "score", Rank "rank", Find and FindNone "find".
std::string_view kind_name(api::question::Kind kind);

// `Question`: the built question, plain (index 0) or banded (index 1: a decide question whose
// threshold is a band), and the question-file JSON it was read from, when there is one.
struct Question {
  api::question::LoadedQuestion form;
  std::optional<std::string> source;

  // The public question, of either form.
  const api::question::Question& question() const;
  bool banded() const { return form.index() == 1; }
  // The kind's name; a banded question's is "decide".
  std::string_view kind() const;

  static PyType_Spec spec;
};

// The `Question` an object is (or an instance of a subclass), or null for any other object.
const Question* question_of(PyObject* object) noexcept;

// `_QuestionSet`: one built question set.
struct QuestionSet {
  api::set::QuestionSet set;

  static PyType_Spec spec;
};

// The `_QuestionSet` an object is, or null for any other object.
const QuestionSet* question_set_of(PyObject* object) noexcept;

// The argument readers the classes' static methods share. `str_argument`: the text of a `str`;
// any other value is the argument's TypeError. `path_argument`: the one argument `path` of
// `_load` after the interpreter's path conversion. `text_argument`: the one `str` argument `text`
// of `_from_json`.
py::Result<std::string_view> str_argument(const char* function, const char* parameter, PyObject* value);
py::Result<std::filesystem::path> path_argument(const char* function, PyObject* args, PyObject* kwargs);
py::Result<std::string_view> text_argument(PyObject* args, PyObject* kwargs);

// The classes of the registration rows, made once per process.
py::Result<py::Ref> question_class(PyObject* module) noexcept;
py::Result<py::Ref> question_set_class(PyObject* module) noexcept;

}  // namespace corvantis::binding::asked
