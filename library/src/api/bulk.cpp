/*
 * Turns the pipeline rows of a decide-family call into judgments and shaped rows, and sets up such
 * a call before its pull call starts. `judged` is the shared core: it finds the decided state of a
 * row (a success, or a failed-question miss that still carries one), reports it to the observer as
 * a question event, then either returns the row's error or reads the judgment against the
 * threshold and reports a row event. `DetailsStep::shaped_member` builds the row's member before
 * judging. `selected` ranks the options' batch, the engine's setting and the file's `batch` member
 * in that order. `begin` runs the call's checks in a fixed order and packages the pull call with
 * its asker.
 */
#include "api/bulk.hpp"

#include <optional>
#include <utility>

#include "api/results/judgment.hpp"
#include "api/results/observation.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace corvantis::api::bulk {

namespace observation = results::observation;

std::optional<std::string> question_digest(const question::Question& question) {
  // The profile is passed as a view into the question's own string, which outlives the digest
  // call; a question without a profile passes none.
  const std::optional<std::string>& profile = question.profile();
  return core::digest::question_sha256_with_profile(question.core(), question.threshold(),
                                                    profile ? std::optional<std::string_view>(*profile) : std::nullopt);
}

std::expected<corvantis::engine::facade::Judgment, error::Error> judged(
    const options::Stop& stop, const question::Question& question, std::string_view url, std::uint64_t index,
    const corvantis::engine::pipeline::Row<asking::Decisions>& row) {
  // With no digest, the row's observation writes the question digest itself through the
  // digest-less `observed`.
  return judged(stop, question, std::nullopt, url, index, row);
}

std::expected<corvantis::engine::facade::Judgment, error::Error> judged(
    const options::Stop& stop, const question::Question& question, const std::optional<std::string>& digest,
    std::string_view url, std::uint64_t index, const corvantis::engine::pipeline::Row<asking::Decisions>& row) {
  const asking::Decided* decided = nullptr;
  // A successful row and a failed-question miss both carry decided state, so both can be observed;
  // a failed question is reported before its error is returned.
  if (row) {
    decided = &*row;
  } else if (const auto* miss = row.error().if_miss(); miss != nullptr && miss->miss.if_failed_question() != nullptr) {
    decided = &miss->miss.if_failed_question()->decided;
  } else {
    return std::unexpected(asking::failure(row.error()));
  }

  if (stop.has_observer()) {
    std::expected<observation::ObservedQuestion, error::Error> observed =
        digest ? decided->observed(question, *digest, url) : decided->observed(question, url);
    if (!observed) return core::failure(std::move(observed));
    stop.observe(observation::Observation(observation::QuestionEvent{*observed, index, std::nullopt, std::nullopt, 0}));
    // An observer that threw ends the row as cancelled, even when the observation itself went out.
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  // A failed question becomes its error only here, after the observer has seen its question event.
  if (!row) return std::unexpected(asking::failure(row.error()));

  std::optional<corvantis::engine::facade::Judgment> judgment = decided->judgment(question.threshold());
  if (!judgment) return std::unexpected(error::Error::defect(messages::kNoAnswer));
  if (stop.has_observer()) {
    const results::Judgment verdict = results::Judgment::of(judgment->value);
    // The event points at `verdict`, a local that lives only until `observe` returns.
    stop.observe(observation::Observation(observation::RowEvent{.payload = &verdict, .index = index}));
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  return std::move(*judgment);
}

namespace {

// The selection shared by a question and a question set: the options' batch, the engine's
// setting, then the file's own `batch` member refused with `refusal`.
std::expected<Selected, error::Error> selected(const std::optional<core::json::Json>& own,
                                               const options::CallOptions& options,
                                               const std::optional<core::batch::Setting>& engine_batch,
                                               std::string_view refusal) {
  if (options.batch) {
    // An options batch of 0 selects the pipeline's maximum; for example 5 gives Selected(5), and
    // neither the engine setting nor the file member is read.
    if (*options.batch == 0) return Selected();
    return Selected(static_cast<std::uint64_t>(*options.batch));
  }
  // An engine setting wins without the file's member being read, so a malformed member in the file
  // is never refused here.
  if (engine_batch) return engine_batch->count();
  if (!own) return Selected();
  const auto setting = core::batch::Setting::of_json(*own);
  // A member that does not read as a batch setting is the usage error carrying the caller's
  // refusal text.
  if (!setting) return std::unexpected(error::Error::usage(std::string(refusal)));
  return setting->count();
}

}  // namespace

std::expected<Selected, error::Error> selected_batch(const question::Question& question,
                                                     const options::CallOptions& options,
                                                     const std::optional<core::batch::Setting>& engine_batch) {
  return selected(question.batch(), options, engine_batch, messages::kQuestionBatch);
}

std::expected<Selected, error::Error> selected_set_batch(const set::QuestionSet& set,
                                                         const options::CallOptions& options,
                                                         const std::optional<core::batch::Setting>& engine_batch) {
  return selected(set.core().batch, options, engine_batch, messages::kSetBatch);
}

error::Error invalid_answer() { return asking::backend_failed(); }

double yes_probability(const core::answer::Answer& answer) {
  // Only a yes/no-shaped answer has a probability; for example a YesNo answer of 0.8 gives 0.8,
  // and any other shape gives 0.0.
  if (const auto* yes_no = std::get_if<core::answer::Shape::YesNo>(&answer.shape.v)) return yes_no->probability;
  return 0.0;
}

std::optional<results::Judgment::Verdict> decision(const core::answer::Value& value) {
  const auto* decided = std::get_if<core::answer::Value::Decision>(&value.v);
  if (decided == nullptr) return std::nullopt;
  // A decision with no `yes` is undecided; true maps to Yes and false to No, and a value that is
  // not a decision gives none, which the shaping steps turn into `invalid_answer`.
  if (!decided->yes) return results::Judgment::Verdict::Undecided;
  return *decided->yes ? results::Judgment::Verdict::Yes : results::Judgment::Verdict::No;
}

std::expected<asking::Member, error::Error> DetailsStep::shaped_member(
    const options::Stop& stop, std::uint64_t position,
    const corvantis::engine::pipeline::Row<asking::Decisions>& row) const {
  std::optional<asking::Member> member;
  // The member is made first, so a failure to make it ends the row before the observer hears of
  // it.
  if (row) {
    auto made = row->member(question_.threshold());
    if (!made) return core::failure(std::move(made));
    member.emplace(std::move(*made));
  }
  auto judgment = judged(stop, question_, digest_, url_, position, row);
  if (!judgment) return core::failure(std::move(judgment));
  // `judged` returns an error for every failed row, so a row that got this far without a member is
  // a defect.
  if (!member) return std::unexpected(error::Error::defect(messages::kFailedValue));
  return std::move(*member);
}

std::expected<Begun, error::Error> begin(const engine::Engine& engine, const question::Question& question,
                                         const options::CallOptions& options, const engine::Gate& gate, bool digest) {
  // The kind gate comes first, so a question of the wrong kind is refused before batch or context
  // are read.
  if (auto gated = engine::only(question, gate); !gated) return core::failure(std::move(gated));
  auto batch = selected_batch(question, options, engine.batch());
  if (!batch) return core::failure(std::move(batch));
  std::optional<std::string> context_sha256;
  std::optional<core::text::Evidence> context;
  if (options.context) {
    // The digest is of the text exactly as given, before any check.
    if (digest) context_sha256.emplace(core::digest::bytes_sha256(*options.context));
    auto checked = engine::evidence(*options.context);
    if (!checked) return core::failure(std::move(checked));
    context.emplace(std::move(*checked));
  }
  // The stop is begun only after every earlier check has passed, so a refused call never starts
  // one.
  auto stop = options::Stop::begin(options);
  if (!stop) return core::failure(std::move(stop));
  stop->price(engine.price());
  auto facade = engine.asking(question);
  if (!facade) return core::failure(std::move(facade));
  asking::Decisions asker(**facade, question, std::move(context));
  // The address is copied out before the facade is moved into the call below.
  std::string url((*facade)->backend.url.text());
  corvantis::engine::facade::AskOptions ask_options{.batch = *batch, .questions = std::nullopt, .cap = true};
  pull::Call call{std::move(*stop), ask_options, engine.record_limit(), std::move(*facade)};
  return Begun{std::move(call), std::move(asker), std::move(url), *batch, std::move(context_sha256)};
}

}  // namespace corvantis::api::bulk
