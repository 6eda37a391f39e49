/*
 * Builds the observed form of answered questions and reports them as events to a call's observer.
 * `from_reply` writes the question digest, then the private `write_reply` fills every other field
 * from the outcome and receipt. `with_digest` and `write_with_digest` skip the digest step so one
 * digest can serve many rows, and the latter reuses an existing object's storage. `QuestionJson`
 * turns a question event into one JSON object. `observe_question` numbers events per stage through
 * the caller's counters before handing them to the observer.
 */
#include "api/results/observation.hpp"

#include <algorithm>
#include <utility>

#include "core/digest.hpp"

namespace corvantis::api::results::observation {

namespace {

using core::json::Json;

// Only choice and score shapes carry a confidence; yes/no, tag and any other shape give none.
std::optional<double> confidence_of(const core::answer::Shape& shape) {
  if (const auto* choice = std::get_if<core::answer::Shape::Choice>(&shape.v)) return choice->confidence;
  if (const auto* score = std::get_if<core::answer::Shape::Score>(&shape.v)) return score->confidence;
  return std::nullopt;
}

// Builds one named member of a JSON object, copying the name into an owned string.
Json::Member member(std::string_view name, Json value) { return Json::Member(std::string(name), std::move(value)); }

// Every field of `into` but the digest, written over what it held.
void write_reply(ObservedQuestion& into, const std::optional<core::threshold::Threshold>& threshold,
                 std::string_view url, const core::reply::AnswerOutcome& outcome,
                 const engine::facade::Answered& receipt) {
  // A failed outcome clears answer, probabilities and confidence, and an answered one clears the
  // failure, so an object reused across rows carries nothing over from the previous row.
  if (const core::reply::FailedValue* failed = outcome.if_failed()) {
    into.failed = failed->cause;
    into.answer.reset();
    into.probabilities.reset();
    into.confidence.reset();
  } else {
    const core::answer::Answer& answer = *outcome.if_answer();
    into.failed.reset();
    // `read` returns a pair, of which only the first part, the value read against the threshold,
    // is kept.
    into.answer = answer.read(threshold).first;
    // Writing into existing probabilities reuses their pair list and label strings instead of
    // building new ones.
    if (into.probabilities) {
      into.probabilities->write(answer.shape);
    } else {
      into.probabilities = Probabilities::of(answer.shape);
    }
    into.confidence = confidence_of(answer.shape);
  }
  into.model.assign(receipt.reply.model);
  into.url.assign(url);
  // `assign(1, key)` leaves exactly one request, the receipt's question key, whatever the list
  // held before.
  into.requests.assign(1, receipt.question_key);
  into.usage = receipt.reply.usage;
  into.requests_sent = receipt.requests;
  into.cached = receipt.cached;
}

}  // namespace

std::expected<ObservedQuestion, error::Error> ObservedQuestion::from_reply(
    const core::question::Question& question, const std::optional<core::threshold::Threshold>& threshold,
    std::optional<std::string_view> profile, std::string_view url, const core::reply::AnswerOutcome& outcome,
    const engine::facade::Answered& receipt) {
  // The digest is taken over the question together with its threshold and profile; failing to
  // write it is the only error this returns.
  std::optional<std::string> digest = core::digest::question_sha256_with_profile(question, threshold, profile);
  if (!digest) return std::unexpected(error::Error::defect(messages::kDigestUnwritable));
  return with_digest(std::move(*digest), threshold, url, outcome, receipt);
}

ObservedQuestion ObservedQuestion::with_digest(std::string digest,
                                               const std::optional<core::threshold::Threshold>& threshold,
                                               std::string_view url, const core::reply::AnswerOutcome& outcome,
                                               const engine::facade::Answered& receipt) {
  // A default object starts with `requests_sent` 0 and `cached` false; `write_reply` then
  // overwrites every field except the digest set here.
  ObservedQuestion observed;
  observed.question_sha256 = std::move(digest);
  write_reply(observed, threshold, url, outcome, receipt);
  return observed;
}

void ObservedQuestion::write_with_digest(std::string_view digest,
                                         const std::optional<core::threshold::Threshold>& threshold,
                                         std::string_view url, const core::reply::AnswerOutcome& outcome,
                                         const engine::facade::Answered& receipt) {
  // `assign` reuses the string's existing buffer for the new digest.
  question_sha256.assign(digest);
  write_reply(*this, threshold, url, outcome, receipt);
}

std::expected<ObservedQuestion, error::Error> ObservedQuestion::from_annotated(
    const core::question::Question& question, const std::optional<core::threshold::Threshold>& threshold,
    std::optional<std::string_view> profile, std::string_view url, const engine::facade::annotate::Entry& entry) {
  // The entry carries both the outcome and the receipt that `from_reply` needs.
  return from_reply(question, threshold, profile, url, entry.outcome, entry.receipt);
}

std::uint64_t Observation::index() const {
  // Both event kinds have an `index` field, so one generic lambda serves either alternative.
  return std::visit([](const auto& event) { return event.index; }, v);
}

Judgment bare(const core::answer::Value& value) { return Judgment::of(value); }

Json QuestionJson::to_json() const {
  const ObservedQuestion& q = event.question;
  Json::Object out;
  // Members go in the fixed order the header documents; optional ones are left out entirely rather
  // than written as null.
  out.push_back(member("index", event.index));
  if (event.member) out.push_back(member("member", *event.member));
  if (event.stage) out.push_back(member("stage", *event.stage));
  out.push_back(member("position", event.position));
  out.push_back(member("question_sha256", q.question_sha256));
  out.push_back(member("model", q.model));
  out.push_back(member("url", q.url));
  Json::Array requests;
  requests.reserve(q.requests.size());
  // Each request key is written as its hexadecimal text.
  for (const core::pack::QuestionKey& key : q.requests) requests.emplace_back(key.hex());
  out.push_back(member("requests", std::move(requests)));
  out.push_back(member("requests_sent", q.requests_sent));
  out.push_back(member("cached", q.cached));
  // `failed_questions` is 1 for a failed question and 0 otherwise, so consumers can sum it over
  // events.
  out.push_back(member("failed_questions", q.failed_questions()));
  if (q.answer) out.push_back(member("answer", bare(*q.answer).to_json()));
  if (q.failed) {
    out.push_back(member("failed", Json::Object{member("kind", messages::kBackendFailure),
                                                member("cause", core::reply::name(*q.failed))}));
  }
  if (q.probabilities) out.push_back(member("probabilities", q.probabilities->to_json()));
  if (q.confidence) out.push_back(member("confidence", *q.confidence));
  if (q.usage) {
    out.push_back(member("usage", Json::Object{member("input_tokens", q.usage->input_tokens),
                                               member("output_tokens", q.usage->output_tokens)}));
  }
  return out;
}

std::expected<Json, NoJsonForm> QuestionJson::of(const Observation& event) {
  const QuestionEvent* question = event.if_question();
  // Row events have no JSON form, so the caller gets `NoJsonForm` instead.
  if (question == nullptr) return std::unexpected(NoJsonForm{});
  return QuestionJson{*question}.to_json();
}

std::expected<void, engine::error::Error> observe_question(const options::Stop& stop, std::string_view url,
                                                           std::string_view stage,
                                                           const core::question::Question& question,
                                                           const engine::facade::Answered& answered,
                                                           StageCounters& counters) {
  using engine::error::Defect;
  // With no observer this returns before the outcome and stage checks, leaving the counters
  // untouched.
  if (!stop.has_observer()) return {};
  // Exactly one outcome is required; zero outcomes also take this branch.
  if (answered.reply.outcomes.size() != 1) return std::unexpected(Defect{messages::kMoreThanOneAnswer});
  const auto* named = std::find(kStages.begin(), kStages.end(), stage);
  if (named == kStages.end()) return std::unexpected(Defect{messages::kUnknownStage});
  // The stage's place in `kStages` picks its counter; for example "edge" sits at 2, so
  // `counters[2]` is used.
  std::uint64_t& counter = counters[static_cast<std::size_t>(named - kStages.begin())];
  // The post-increment gives the first event of a stage position 0 and the next 1; the counter has
  // advanced even if the digest step below fails.
  const std::uint64_t position = counter++;
  // No threshold or profile is passed, so the digest covers the question alone.
  auto observed = ObservedQuestion::from_reply(question, std::nullopt, std::nullopt, url,
                                               answered.reply.outcomes.front(), answered);
  if (!observed) return std::unexpected(Defect{messages::kObservedDigestUnwritable});
  // The event refers to `observed`, which lives only until this function returns, so an observer
  // that keeps it must copy it; the row index is 0 and no member is set.
  stop.observe(QuestionEvent{*observed, 0, std::nullopt, *named, position});
  // A failing observer is detected afterwards through `stop` rather than by an exception escaping
  // here.
  if (stop.observer_panicked()) return std::unexpected(Defect{messages::kObserverPanicked});
  return {};
}

}  // namespace corvantis::api::results::observation
