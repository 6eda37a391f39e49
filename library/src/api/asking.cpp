/*
 * Implements the decide asker, built once per call. The constructor writes one Quoting over the
 * backend, the shared context and the single question, checked against the profile's evidence
 * limit. `asks` turns each record's text into evidence and quotes it, and it maps quoting refusals
 * to public errors. `row` reads the record's answered entries back into exactly one outcome and a
 * usage receipt; a failure value travels as a FailedQuestion miss. `Decided`'s helpers read that
 * outcome against a threshold or as an observed question, and the free functions reduce any failed
 * row to one public error.
 */
#include "api/asking.hpp"

#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "api/engine.hpp"
#include "core/adapters/ostrivel/response.hpp"
#include "core/batch.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "engine/pack_errors.hpp"
#include "engine/pipeline/receipt.hpp"

namespace corvantis::api::asking {

namespace engine_error = corvantis::engine::error;

namespace {

// The refusal of quoting as the public error: a profile limit as the engine's, anything else
// with its own text.
error::Error quoting_refused(core::batch::BatchError fault) {
  if (const auto* limit = fault.get_if<core::batch::BatchError::ProfileLimit>()) {
    // A profile-limit refusal keeps its profile, limit, size and unit, and is rebuilt as the
    // engine's ProfileLimit error.
    return engine_error::Error(engine_error::ProfileLimit{limit->profile, limit->limit, limit->size,
                                                          static_cast<engine_error::ProfileUnit>(limit->unit)});
  }
  return error::Error::refused(std::move(fault));
}

// The limits of the engine's profile that quoting checks; none without a profile.
std::optional<core::batch::ProfileLimits> limits(const std::optional<core::backend_profile::BackendProfile>& profile) {
  if (!profile) return std::nullopt;
  // Quoting checks only the profile's name and its evidence byte limit.
  return core::batch::ProfileLimits{profile->name.text(), profile->max_evidence_bytes};
}

}  // namespace

std::optional<facade::Judgment> Decided::judgment(const std::optional<core::threshold::Threshold>& threshold) const {
  const core::answer::Answer* answer = outcome.if_answer();
  if (answer == nullptr) return std::nullopt;
  // `read` gives a pair; only its first part, the value under the threshold, is kept beside the
  // answer itself.
  core::answer::Value value = answer->read(threshold).first;
  return facade::Judgment{receipt, *answer, std::move(value)};
}

std::expected<Member, error::Error> Decided::member(const std::optional<core::threshold::Threshold>& threshold) const {
  std::optional<facade::Judgment> judged = judgment(threshold);
  // A failure value has no judgment, so it gives the `kNoMember` defect rather than an empty
  // member.
  if (!judged) return std::unexpected(error::Error::defect(messages::kNoMember));
  return Member{std::move(*judged), requests};
}

std::expected<results::observation::ObservedQuestion, error::Error> Decided::observed(
    const question::Question& question, std::string_view url) const {
  const std::optional<std::string>& profile = question.profile();
  // The profile goes in as a view into the question's own string, so `question` must outlive this
  // call.
  auto observed = results::observation::ObservedQuestion::from_reply(
      question.core(), question.threshold(), profile ? std::optional<std::string_view>(*profile) : std::nullopt, url,
      outcome, receipt);
  if (!observed) return core::failure(std::move(observed));
  // `from_reply` is not given the row's request keys; they are set afterwards so the event names
  // every request.
  observed->requests = requests;
  return observed;
}

results::observation::ObservedQuestion Decided::observed(const question::Question& question, std::string digest,
                                                         std::string_view url) const {
  // The digest was written once for the call, so this overload has nothing that can fail.
  auto observed = results::observation::ObservedQuestion::with_digest(std::move(digest), question.threshold(), url,
                                                                      outcome, receipt);
  observed.requests = requests;
  return observed;
}

// `quoting_` is declared last and reads `url_`, `model_`, `local_`, `context_` and `question_`, so
// those must already be initialised here.
Decisions::Decisions(const facade::Engine& engine, const question::Question& question,
                     std::optional<core::text::Evidence> context)
    : profile_(engine.profile),
      model_(engine.backend.model.text()),
      url_(engine.backend.url.text()),
      context_(std::move(context)),
      question_(question.core()),
      local_(engine.backend.local),
      quoting_(url_, model_, local_, context_, {question_}, limits(profile_)) {}

std::expected<std::vector<core::pack::Ask>, Miss> Decisions::asks(const Text& record) const {
  auto evidence = api::engine::evidence(record.text);
  if (!evidence) return std::unexpected(Miss(std::move(evidence.error())));
  // The text goes in twice: as evidence to quote and as the JSON value written into the request.
  auto asks = quoting_.asks(std::move(*evidence), core::json::Json(record.text));
  if (!asks) {
    // A batch refusal is mapped by `quoting_refused`; any other quoting error is taken as a
    // request that could not be written as JSON.
    if (auto* refused = std::get_if<core::batch::BatchError>(&asks.error())) {
      return std::unexpected(Miss(quoting_refused(std::move(*refused))));
    }
    return std::unexpected(Miss(error::Error::defect(messages::kRequestUnwritable)));
  }
  return std::move(*asks);
}

std::expected<Decided, Miss> Decisions::row(Text /*record*/, std::vector<pipeline::Answered> answers) const {
  // A lone answer, as every question but a tag question has, is read without a list of them.
  std::optional<core::pack::RawAnswer> lone;
  std::vector<core::pack::RawAnswer> raw;
  // One answer is read through a span of one over `lone`, with no vector built; three tag answers
  // fill `raw` with three entries in answer order.
  if (answers.size() == 1) {
    lone.emplace(pipeline::raw_answer(answers.front()));
  } else {
    raw.reserve(answers.size());
    for (const pipeline::Answered& answered : answers) raw.push_back(pipeline::raw_answer(answered));
  }
  const std::span<const core::pack::RawAnswer> raws =
      lone ? std::span<const core::pack::RawAnswer>(&*lone, 1) : std::span<const core::pack::RawAnswer>(raw);
  // The model comes from the first entry; the view is empty when there are no entries or that
  // entry carries no model.
  const std::string_view model =
      answers.empty() || answers.front().model == nullptr ? std::string_view() : *answers.front().model;
  auto outcomes = core::pack::read(std::span<const core::question::Question>(&question_, 1), raws, model);
  if (!outcomes)
    return std::unexpected(Miss(engine_error::Error(engine_error::ReplyRefused{std::move(outcomes.error())})));
  // The reader was given exactly one question, so any count other than one outcome is a defect.
  if (outcomes->size() != 1) return std::unexpected(Miss(error::Error::defect(messages::kManyOutcomes)));

  auto receipt = corvantis::engine::pipeline::receipt::receipt(answers, std::move(*outcomes));
  if (!receipt) return std::unexpected(Miss(std::move(receipt.error())));
  // Moving the outcome out and clearing the list keeps `Decided`'s rule that
  // `receipt.reply.outcomes` is empty.
  core::reply::AnswerOutcome outcome = std::move(receipt->reply.outcomes.front());
  receipt->reply.outcomes.clear();

  std::vector<core::pack::QuestionKey> requests;
  requests.reserve(answers.size());
  for (const pipeline::Answered& answered : answers) requests.push_back(answered.key);

  // Read before `outcome` is moved into `decided`.
  const bool failed = outcome.if_failed() != nullptr;
  Decided decided{std::move(*receipt), std::move(outcome), std::move(requests)};
  // The whole row rides inside the miss, so its receipt and keys stay reachable through
  // `if_failed_question`.
  if (failed) return std::unexpected(Miss(Miss::FailedQuestion{std::move(decided)}));
  return decided;
}

error::Error backend_failed() { return error::Error::of(error::Kind::Backend, std::string(messages::kBackendFailed)); }

error::Error packed(const core::pack::packer::PackRefusal& refusal) {
  if (const auto* profile = refusal.if_profile()) return corvantis::engine::pack_errors::of(*profile);
  // A runtime format string, filled with the limit, the unit word and the size the request has.
  return error::Error::usage(fmt::format(fmt::runtime(core::batch::messages::kContextLimit), refusal.limit(),
                                         refusal.unit_word(), refusal.has()));
}

error::Error failure(const Miss& miss) {
  return std::visit(
      [](const auto& m) -> error::Error {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Miss::FailedQuestion>) {
          // The carried row is dropped here; only the generic backend error remains.
          return backend_failed();
        } else {
          return error::Error(m);
        }
      },
      miss.v);
}

error::Error failure(const pipeline::Failed<Miss>& failed) {
  // Checked in order: a miss, then a packer refusal; anything else is read as an engine error.
  if (const auto* miss = failed.if_miss()) return failure(miss->miss);
  if (const auto* refused = failed.if_refused()) return packed(refused->refusal);
  return error::Error(*failed.engine_error());
}

}  // namespace corvantis::api::asking
