// The public question: a core question with the settings that travel with it (its threshold, the
// model and profile its file names, the file's raw `batch` member) and its kind. A question is
// only ever read from question-file JSON, or made from plain text for find and rank; a changed
// question is written as new question-file JSON and read again, so there are no setters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.hpp"
#include "core/json.hpp"
#include "core/question.hpp"
#include "core/text.hpp"
#include "core/threshold.hpp"

namespace corvantis::api::question {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kOn = "a library question reads its evidence whole, so it takes no `on`";
inline constexpr std::string_view kResolvedNone = "a question file resolved no question";
inline constexpr std::string_view kOffersNone = "only a find question offers none";
inline constexpr std::string_view kDescriptionBlank = "a description is text, not white space";
inline constexpr std::string_view kDescriptionUnwritable = "a description could not be written";
inline constexpr std::string_view kDescriptionKind = "a description is text or an object";
}  // namespace messages

// What a question is, as one byte.
enum class Kind : std::uint8_t {
  Decide = 0,  // decide, without threshold or with a single cut
  Banded = 1,  // decide with a band
  Choose = 2,
  Tag = 3,
  Score = 4,
  Rank = 5,      // made by `Question::rank`
  Find = 6,      // made by `Question::find`
  FindNone = 7,  // a find question that also offers none of its units
};

// "Decide", "Banded", "Choose", "Tag", "Score", "Rank", "Find" or "FindNone".
std::string_view name(Kind kind);

class Question;
class BandedQuestion;

}  // namespace corvantis::api::question

namespace corvantis::api::engine {

// What the public calls that ask one question take: a plain or a banded question. Only those two
// types implement it.
class Sealed {
 public:
  // The question to ask.
  virtual const question::Question& question() const = 0;

 protected:
  ~Sealed() = default;
  Sealed(const Sealed&) = default;
  Sealed(Sealed&&) = default;
  Sealed& operator=(const Sealed&) = default;
  Sealed& operator=(Sealed&&) = default;

 private:
  Sealed() = default;
  friend class question::Question;
  friend class question::BandedQuestion;
};

}  // namespace corvantis::api::engine

namespace corvantis::api::question {

// What `Question::from_json` gives: `Plain` (index 0) or, for a decide question with a band,
// `Banded` (index 1).
using LoadedQuestion = std::variant<Question, BandedQuestion>;

class Question final : public engine::Sealed {
 public:
  // Reads question-file JSON: the top-level `batch` member is taken out and kept as written, the
  // rest is read and resolved as a question file. Every refusal is a usage error.
  static std::expected<LoadedQuestion, error::Error> from_json(std::string_view text);
  // A find or rank question of the text, kept untrimmed: no threshold, model, profile or batch,
  // and a decide core question that holds the text alone.
  static std::expected<Question, error::Error> find(std::string_view text);
  static std::expected<Question, error::Error> rank(std::string_view text);

  // A find question, with kind `FindNone`; any other kind is refused and dropped.
  std::expected<Question, error::Error> offering_none() &&;

  // A deep copy.
  Question clone() const { return *this; }

  const Question& question() const override { return *this; }

  const std::optional<core::threshold::Threshold>& threshold() const { return threshold_; }
  // The model the file named; none when it named none (the engine's model is asked then).
  const std::optional<std::string>& model() const { return model_; }
  const std::optional<std::string>& profile() const { return profile_; }
  // The file's top-level `batch` member, unchecked.
  const std::optional<core::json::Json>& batch() const { return batch_; }
  // The core question asked.
  const core::question::Question& core() const { return core_; }
  Kind kind() const { return kind_; }

  // All six fields equal.
  friend bool operator==(const Question& a, const Question& b);

 private:
  Question(std::optional<core::threshold::Threshold> threshold, std::optional<std::string> model,
           std::optional<std::string> profile, std::optional<core::json::Json> batch, core::question::Question core,
           Kind kind);
  static Question of_text(core::text::QuestionText text, Kind kind);

  std::optional<core::threshold::Threshold> threshold_;
  std::optional<std::string> model_;
  std::optional<std::string> profile_;
  std::optional<core::json::Json> batch_;
  core::question::Question core_;
  Kind kind_;
};

// A decide question whose threshold is a band; its kind is `Banded`.
class BandedQuestion final : public engine::Sealed {
 public:
  const Question& question() const override { return question_; }

  // A deep copy.
  BandedQuestion clone() const { return *this; }

  friend bool operator==(const BandedQuestion& a, const BandedQuestion& b) { return a.question_ == b.question_; }

 private:
  explicit BandedQuestion(Question question) : question_(std::move(question)) {}
  friend class Question;

  Question question_;
};

// A single cut of the value: finite, above zero and at most one (1.0 is a cut, 0.0 is not).
std::expected<core::threshold::Threshold, error::Error> cut(double value);

// The text of a find or rank question: kept as given, refused when it holds nothing but white
// space.
std::expected<core::text::QuestionText, error::Error> text_of(std::string_view text);

// A description of a recognized kind: the value and its one-line JSON rendering.
class Description {
 public:
  // The text as a JSON string, kept untrimmed; blank text is refused.
  static std::expected<Description, error::Error> text(std::string_view text);
  static std::expected<Description, error::Error> of(core::json::Json value);

  // The value rendered as one line of JSON (a string keeps its quotes).
  const std::string& line() const { return line_; }
  const core::json::Json& value() const { return value_; }

  // A copy of the value for the core model; a boolean or a number is refused.
  std::expected<core::json::Json, error::Error> core() const;

  friend bool operator==(const Description&, const Description&) = default;

 private:
  Description(std::string line, core::json::Json value) : line_(std::move(line)), value_(std::move(value)) {}

  std::string line_;
  core::json::Json value_;
};

}  // namespace corvantis::api::question
