/*
 * Turns question-file JSON or plain text into the public `Question`, and builds the checked values
 * that travel with it. `from_json` parses the top level and keeps its raw `batch` member aside,
 * resolves the rest through the core question-file reader, refuses any non-empty `on` pointer, and
 * picks a `Kind` from the verb and threshold. A decide question with a band comes back wrapped as
 * a `BandedQuestion`. `find` and `rank` check their text with `text_of` and build through
 * `of_text`, and `offering_none` moves a find question to `FindNone`. Each failure is returned as
 * an `Error`, classed as refused, usage or defect.
 */
#include "api/question.hpp"

#include <utility>

#include "core/question_file.hpp"
#include "core/render.hpp"
#include "core/unicode.hpp"

namespace corvantis::api::question {

namespace {

namespace file = core::question_file;
using error::Error;

// Wraps an error as the unexpected side of an expected of any value type, so each early return
// names only the type it fails as.
template <class T>
std::expected<T, Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// A decide verb is `Banded` only when a threshold is present and holds the `Band` alternative, so
// a decide with no threshold or with a single cut stays `Decide`. `Score` breaks out to the final
// return, which also answers for any verb value the switch does not list.
Kind kind_of(file::Verb verb, const std::optional<core::threshold::Threshold>& threshold) {
  switch (verb) {
    case file::Verb::Decide:
      return threshold && std::holds_alternative<core::threshold::Threshold::Band>(threshold->v) ? Kind::Banded
                                                                                                 : Kind::Decide;
    case file::Verb::Choose:
      return Kind::Choose;
    case file::Verb::Tag:
      return Kind::Tag;
    case file::Verb::Score:
      break;
  }
  return Kind::Score;
}

}  // namespace

// `FindNone` breaks out to the final return, so any value outside the listed cases also reads as
// "FindNone".
std::string_view name(Kind kind) {
  switch (kind) {
    case Kind::Decide:
      return "Decide";
    case Kind::Banded:
      return "Banded";
    case Kind::Choose:
      return "Choose";
    case Kind::Tag:
      return "Tag";
    case Kind::Score:
      return "Score";
    case Kind::Rank:
      return "Rank";
    case Kind::Find:
      return "Find";
    case Kind::FindNone:
      break;
  }
  return "FindNone";
}

Question::Question(std::optional<core::threshold::Threshold> threshold, std::optional<std::string> model,
                   std::optional<std::string> profile, std::optional<core::json::Json> batch,
                   core::question::Question core, Kind kind)
    : threshold_(std::move(threshold)),
      model_(std::move(model)),
      profile_(std::move(profile)),
      batch_(std::move(batch)),
      core_(std::move(core)),
      kind_(kind) {}

// `kind_` is compared too, so a `Find` and a `FindNone` question with the same core are unequal.
bool operator==(const Question& a, const Question& b) {
  return a.threshold_ == b.threshold_ && a.model_ == b.model_ && a.profile_ == b.profile_ && a.batch_ == b.batch_ &&
         a.core_ == b.core_ && a.kind_ == b.kind_;
}

std::expected<LoadedQuestion, Error> Question::from_json(std::string_view text) {
  auto top = file::QuestionFile::parse_top(text);
  if (!top) return fail<LoadedQuestion>(Error::refused(std::move(top.error())));
  // The verb is read before `resolve` takes the file by move, because the file cannot be read
  // after that.
  const file::Verb verb = top->file.verb;
  auto resolved = file::resolve(std::move(top->file));
  if (!resolved) return fail<LoadedQuestion>(Error::refused(std::move(resolved.error())));
  // Only the empty pointer, the whole document, passes; a single non-empty pointer refuses the
  // whole file with `kOn`.
  for (const core::pointer::Pointer& on : resolved->on) {
    if (!on.text().empty()) return fail<LoadedQuestion>(Error::usage(std::string(messages::kOn)));
  }
  const Kind kind = kind_of(verb, resolved->threshold);
  std::optional<std::string> model;
  // The resolved model text is kept only when the file gave a model, so an unset model leaves the
  // choice to the engine.
  if (resolved->model_given) model = resolved->model.text();
  // The threshold is copied from the resolved file, while `batch` comes from the top-level parse
  // and never passes through `resolve`.
  Question question(resolved->threshold, std::move(model), std::move(resolved->profile), std::move(top->batch),
                    std::move(resolved->question), kind);
  // Banded questions go in variant index 1 so callers handle them apart; every other kind is index
  // 0.
  if (kind == Kind::Banded) return LoadedQuestion(std::in_place_index<1>, BandedQuestion(std::move(question)));
  return LoadedQuestion(std::in_place_index<0>, std::move(question));
}

Question Question::of_text(core::text::QuestionText text, Kind kind) {
  // All settings are left empty and the core is a decide question holding the text alone, so only
  // the `Kind` tells find and rank apart.
  return Question(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  core::question::Question::Decide{std::move(text), std::nullopt, std::nullopt}, kind);
}

std::expected<Question, Error> Question::find(std::string_view text) {
  auto checked = text_of(text);
  if (!checked) return fail<Question>(std::move(checked.error()));
  return of_text(*std::move(checked), Kind::Find);
}

std::expected<Question, Error> Question::rank(std::string_view text) {
  auto checked = text_of(text);
  if (!checked) return fail<Question>(std::move(checked.error()));
  return of_text(*std::move(checked), Kind::Rank);
}

// Consumes the question. A `FindNone` question is accepted again and stays `FindNone`, so calling
// it twice is harmless; any other kind is refused and the consumed question is not handed back.
std::expected<Question, Error> Question::offering_none() && {
  if (kind_ != Kind::Find && kind_ != Kind::FindNone) {
    return fail<Question>(Error::usage(std::string(messages::kOffersNone)));
  }
  kind_ = Kind::FindNone;
  return std::move(*this);
}

std::expected<core::threshold::Threshold, Error> cut(double value) {
  // The double goes through the JSON number type so the same cut check a question file gets
  // applies here; its refusal text becomes a usage error.
  auto checked = file::cut_of(core::json::Number::from_double(value));
  if (!checked)
    return fail<core::threshold::Threshold>(Error::usage(std::string(core::threshold::message(checked.error()))));
  return *checked;
}

std::expected<core::text::QuestionText, Error> text_of(std::string_view text) {
  auto checked = core::text::QuestionText::make(text);
  if (!checked) return fail<core::text::QuestionText>(Error::refused(checked.error()));
  return *std::move(checked);
}

std::expected<Description, Error> Description::text(std::string_view text) {
  // Blank text is refused before it becomes a JSON string, since `of` accepts any value that
  // renders.
  if (core::unicode::is_blank(text)) return fail<Description>(Error::usage(std::string(messages::kDescriptionBlank)));
  return of(core::json::Json(text));
}

std::expected<Description, Error> Description::of(core::json::Json value) {
  auto line = core::render::json_line(value);
  // A value that cannot be rendered as one line is reported as a defect, not as a usage error.
  if (!line) return fail<Description>(Error::defect(messages::kDescriptionUnwritable));
  return Description(*std::move(line), std::move(value));
}

std::expected<core::json::Json, Error> Description::core() const {
  // Booleans and numbers are refused only here, not when the `Description` is made, so such a
  // description exists but cannot be handed to the core model.
  if (value_.is_bool() || value_.is_number()) {
    return fail<core::json::Json>(Error::usage(std::string(messages::kDescriptionKind)));
  }
  return value_;
}

}  // namespace corvantis::api::question
