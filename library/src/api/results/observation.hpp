// What a call reports to its observer while it runs: one question event per asked question
// (the observed question with the row's index and, where they apply, the question-set member,
// the recognition or relation stage and the position within the stage) and one row event per
// finished row. Events are built on the stack and handed to the observer by reference; an
// observer that keeps one copies it (the binding keeps the JSON form of question events).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/results/judgment.hpp"
#include "api/results/probabilities.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"
#include "core/question.hpp"
#include "core/reply.hpp"
#include "core/threshold.hpp"
#include "engine/error.hpp"
#include "engine/facade/annotate.hpp"
#include "engine/facade/answered.hpp"

// The results a row event may carry besides a judgment; each is defined with its own call.
namespace corvantis::api::annotated {
template <class Record>
struct AnnotatedRecordOf;
using AnnotatedRecord = AnnotatedRecordOf<std::string>;
}  // namespace corvantis::api::annotated
namespace corvantis::api::recognize {
struct Recognized;
}  // namespace corvantis::api::recognize
namespace corvantis::api::relate {
struct Edge;
}  // namespace corvantis::api::relate
namespace corvantis::engine::facade {
struct Found;
}  // namespace corvantis::engine::facade

namespace corvantis::api::results::observation {

// The engine layer, also where the public `api::engine` namespace is in scope.
namespace engine = corvantis::engine;

// The fixed texts of the observation events.
namespace messages {
inline constexpr std::string_view kDigestUnwritable = "a question digest could not be written";
inline constexpr std::string_view kRowEventNoJson = "a row event has no JSON form";
inline constexpr std::string_view kMoreThanOneAnswer = "an observed question has more than one answer";
inline constexpr std::string_view kUnknownStage = "an observed stage is unknown";
inline constexpr std::string_view kObservedDigestUnwritable = "an observed question digest could not be written";
inline constexpr std::string_view kObserverPanicked = "the question observer panicked";
// The `kind` of a failed question's `failed` member.
inline constexpr std::string_view kBackendFailure = "backend";
}  // namespace messages

// The stages of recognition and relation calls, each with its own position counter.
inline constexpr std::array<std::string_view, 4> kStages = {"boundary", "kind", "edge", "relation"};
// One call's count of question events per stage, in the order of `kStages`.
using StageCounters = std::array<std::uint64_t, kStages.size()>;

// One observed question.
struct ObservedQuestion {
  // The confidence a choose or score answer carries.
  std::optional<double> confidence;
  // The row's input and output tokens, when the reply counted them.
  std::optional<core::reply::Usage> usage;
  // The question digest (64 lowercase hexadecimal digits).
  std::string question_sha256;
  std::string model;
  // The engine's backend base address.
  std::string url;
  // The question keys of the row's requests (written as 64 lowercase hexadecimal digits each in
  // the JSON form).
  std::vector<core::pack::QuestionKey> requests;
  // None for a failed question.
  std::optional<Probabilities> probabilities;
  // The answer read against the threshold; none for a failed question.
  std::optional<core::answer::Value> answer;
  std::uint64_t requests_sent = 0;
  // Why the backend failed the question.
  std::optional<core::reply::BackendFailureCause> failed;
  bool cached = false;

  std::uint64_t failed_questions() const { return failed ? 1 : 0; }

  // The observed form of one answered question: its digest (with the threshold and profile),
  // the answer read against the threshold with its probabilities and confidence, or the failure;
  // the model, usage, requests sent and cached flag of the receipt, whose question key is the
  // one request named. A digest that cannot be written is the defect `kDigestUnwritable`.
  static std::expected<ObservedQuestion, error::Error> from_reply(
      const core::question::Question& question, const std::optional<core::threshold::Threshold>& threshold,
      std::optional<std::string_view> profile, std::string_view url, const core::reply::AnswerOutcome& outcome,
      const engine::facade::Answered& receipt);

  // The observed form of one question of an annotated record: its question with its threshold
  // and the set's profile, and the entry's outcome and receipt (naming its one request).
  static std::expected<ObservedQuestion, error::Error> from_annotated(
      const core::question::Question& question, const std::optional<core::threshold::Threshold>& threshold,
      std::optional<std::string_view> profile, std::string_view url, const engine::facade::annotate::Entry& entry);

  // The same as `from_reply` over the question's digest written already (a call that observes
  // many rows of one question writes it once).
  static ObservedQuestion with_digest(std::string digest, const std::optional<core::threshold::Threshold>& threshold,
                                      std::string_view url, const core::reply::AnswerOutcome& outcome,
                                      const engine::facade::Answered& receipt);
  // `with_digest` written over this question: every field is set anew, and its strings and
  // lists keep their room (a call that observes many rows writes each row's over the last's).
  void write_with_digest(std::string_view digest, const std::optional<core::threshold::Threshold>& threshold,
                         std::string_view url, const core::reply::AnswerOutcome& outcome,
                         const engine::facade::Answered& receipt);

  friend bool operator==(const ObservedQuestion&, const ObservedQuestion&) = default;
};

// A question event.
struct QuestionEvent {
  const ObservedQuestion& question;
  // The row's index in the call's input (0 for calls over one text).
  std::uint64_t index = 0;
  // The question's name within a question set.
  std::optional<std::string_view> member;
  // The recognition or relation stage (one of `kStages`).
  std::optional<std::string_view> stage;
  // The earlier question events of the same stage, or the question's place in its record's
  // list of questions; 0 elsewhere.
  std::uint64_t position = 0;
};

// A row event: the finished row's result.
struct RowEvent {
  // By payload number: the row's value (0), an annotated record (1), a recognition result (2),
  // a find call's found units (3), a relate call's edges (4).
  using Payload = std::variant<const Judgment*, const annotated::AnnotatedRecord*, const recognize::Recognized*,
                               const engine::facade::Found*, const std::vector<relate::Edge>*>;

  Payload payload;
  std::uint64_t index = 0;
};

// What a call's observer receives.
struct Observation {
  std::variant<QuestionEvent, RowEvent> v;

  Observation(QuestionEvent event) : v(event) {}  // NOLINT: an event of either kind
  Observation(RowEvent event) : v(event) {}       // NOLINT

  const QuestionEvent* if_question() const { return std::get_if<QuestionEvent>(&v); }
  const RowEvent* if_row() const { return std::get_if<RowEvent>(&v); }
  std::uint64_t index() const;
};

// The observed form of an answer value: a decision of yes, no or undecided, a choice, tags or a
// score.
Judgment bare(const core::answer::Value& value);

// Writing a row event as JSON: it has no JSON form.
struct NoJsonForm {
  std::string_view message() const { return messages::kRowEventNoJson; }
  friend bool operator==(const NoJsonForm&, const NoJsonForm&) = default;
};

// The JSON form of a question event, one object with the members `index`, `member` (when set),
// `stage` (when set), `position`, `question_sha256`, `model`, `url`, `requests`,
// `requests_sent`, `cached`, `failed_questions`, `answer` (when answered), `failed` (when
// failed: `kind` "backend" and `cause`), `probabilities`, `confidence` and `usage` (each when
// present), in this order.
struct QuestionJson {
  const QuestionEvent& event;

  core::json::Json to_json() const;

  // The JSON form of an event; a row event has none.
  static std::expected<core::json::Json, NoJsonForm> of(const Observation& event);
};

// Reports one answered question of a recognition or relation stage to the call's observer, as a
// question event of index 0 whose position counts the earlier events of its stage. Without an
// observer nothing is built. Defects: a receipt of more or fewer than one outcome
// (`kMoreThanOneAnswer`), a stage outside `kStages` (`kUnknownStage`), a digest that cannot be
// written (`kObservedDigestUnwritable`), and an observer that threw (`kObserverPanicked`; the
// exception itself is rethrown when the call ends).
std::expected<void, engine::error::Error> observe_question(const options::Stop& stop, std::string_view url,
                                                           std::string_view stage,
                                                           const core::question::Question& question,
                                                           const engine::facade::Answered& answered,
                                                           StageCounters& counters);

}  // namespace corvantis::api::results::observation
