/*
 * Builds the public `Details` of a decided row. `run_of` fills the run part: the backend URL, the
 * profile the question was written for, and a warning when that differs from the engine's profile.
 * `answer_details` gathers the model, token usage, request count, cache flag and answer shape.
 * `result_json` writes the document from both. `of` writes the single-record document;
 * `of_batch_member` calls `of`, then rewrites the document with the batch setting, any batch
 * warning, the context digest and the record. `of_member` first reads a plain text back as a JSON
 * string record. A document that cannot be written is a defect.
 */
#include "api/results/details.hpp"

#include <utility>
#include <variant>

#include "core/batch.hpp"
#include "core/json.hpp"
#include "result_json.hpp"

namespace corvantis::api::results {

namespace {

using core::answer::Shape;
using core::batch::Setting;

// The run part of a document for a question asked of the backend at `url` running `profile`.
result_json::Run run_of(const question::Question& question, std::string_view url,
                        const std::optional<core::backend_profile::BackendProfile>& profile) {
  // Either side may be absent; `between` receives none for a question without a profile or an
  // engine without one.
  const std::optional<std::string>& tuned_for = question.profile();
  result_json::Run run;
  run.url = std::string(url);
  run.profile = tuned_for;
  run.profile_warning = core::result::profile_warning::ProfileWarning::between(
      tuned_for ? std::optional<std::string_view>(*tuned_for) : std::nullopt,
      profile ? std::optional<std::string_view>(profile->name.text()) : std::nullopt);
  return run;
}

result_json::AnswerDetails answer_details(const corvantis::engine::facade::Judgment& row) {
  const corvantis::engine::facade::Answered& answered = row.answered;
  // Usage is present only when the reply reported it.
  std::optional<result_json::Usage> usage;
  if (answered.reply.usage)
    usage = result_json::Usage{answered.reply.usage->input_tokens, answered.reply.usage->output_tokens};
  return result_json::AnswerDetails{answered.reply.model, usage, answered.requests, answered.cached, row.answer.shape};
}

// The level text of a score answer, and the confidence of a choice or score answer.
struct Extras {
  std::optional<std::string> level;
  std::optional<double> confidence;
};

Extras extras_of(const Shape& shape) {
  // A choice has a confidence but no level, a score has both, and any other shape yields neither.
  if (const auto* choice = std::get_if<Shape::Choice>(&shape.v)) return Extras{std::nullopt, choice->confidence};
  if (const auto* score = std::get_if<Shape::Score>(&shape.v)) return Extras{score->level, score->confidence};
  return Extras{};
}

// The batch a question was tuned for: its own `batch` member when that is a setting, else 1 when
// it has a threshold; none when it has neither.
std::optional<Setting> tuned_batch(const question::Question& question) {
  // A `batch` member that is not a valid setting falls through to the threshold check; for
  // example, a question with a threshold and no usable batch is tuned for `records(1)`.
  if (const std::optional<core::json::Json>& member = question.batch()) {
    if (std::optional<Setting> setting = Setting::of_json(*member)) return setting;
  }
  if (question.threshold()) return Setting::records(1);
  return std::nullopt;
}

}  // namespace

std::expected<Details, error::Error> Details::of(const corvantis::engine::facade::Judgment& row,
                                                 const question::Question& question, std::string_view url,
                                                 const std::optional<core::backend_profile::BackendProfile>& profile,
                                                 std::span<const core::pack::QuestionKey> requests) {
  // The keys as the document and `requests` write them.
  std::vector<std::string> written_keys;
  written_keys.reserve(requests.size());
  // Keys are written as hex in request order, and the same strings feed both the document and
  // `requests`.
  for (const core::pack::QuestionKey& key : requests) written_keys.push_back(key.hex());
  result_json::Run run = run_of(question, url, profile);
  // A null record makes the document carry no input.
  std::optional<result_json::Decision> written = result_json::decision(
      run, answer_details(row), question.core(), question.threshold(), row.value, nullptr, written_keys);
  if (!written) return std::unexpected(results::written());

  // Level and confidence come from the answer shape, while the judgment comes from the row's
  // value.
  Extras extras = extras_of(row.answer.shape);
  return Details{
      .usage = row.answered.reply.usage,
      .confidence = extras.confidence,
      .model = row.answered.reply.model,
      .question_sha256 = std::move(written->question_sha256),
      .requests = std::move(written_keys),
      .url = std::move(run.url),
      .document = std::move(written->document),
      .probabilities = Probabilities::of(row.answer.shape),
      .level = std::move(extras.level),
      .profile_warning = std::move(run.profile_warning),
      .scalar_document = std::nullopt,
      .judgment = Judgment::of(row.value),
      .requests_sent = row.answered.requests,
      .cached = row.answered.cached,
  };
}

std::expected<Details, error::Error> Details::of_batch_member(
    asking::Member member, std::optional<core::records::Record> record, const question::Question& question,
    std::string_view url, const std::optional<core::backend_profile::BackendProfile>& profile, std::uint64_t batch,
    std::optional<std::string> context_sha256) {
  auto details = of(member.judgment, question, url, profile, member.requests);
  if (!details) return details;

  // A batch of 0 means max; for example, 8 gives `records(8)`.
  const Setting running = batch == 0 ? Setting::max() : *Setting::records(batch);
  result_json::Run run = run_of(question, url, profile);
  run.batch_setting = running;
  // A question tuned for `records(1)` through its threshold, run at batch 8, gets the warning {1,
  // 8}; a question with no tuned batch never gets a warning.
  if (std::optional<Setting> tuned = tuned_batch(question); tuned && *tuned != running) {
    run.batch_warning = result_json::BatchWarning{*tuned, running};
  }
  run.context_sha256 = std::move(context_sha256);

  const result_json::AnswerDetails answer = answer_details(member.judgment);
  const core::question::Question& core = question.core();
  const auto& value = member.judgment.value;
  // The scalar document reuses the batch run part but has no record, so it is written only when a
  // record exists.
  if (record) {
    std::optional<std::string> scalar =
        result_json::decision_with_requests(run, answer, core, question.threshold(), value, nullptr, details->requests);
    if (!scalar) return std::unexpected(error::Error::defect(messages::kScalarUnwritable));
    details->scalar_document = std::move(*scalar);
  }
  // This document replaces the one `of` wrote, now with the batch run part and the record as
  // input.
  std::optional<std::string> document = result_json::decision_with_requests(
      run, answer, core, question.threshold(), value, record ? &*record : nullptr, details->requests);
  if (!document) return std::unexpected(results::written());
  details->document = std::move(*document);
  return details;
}

std::expected<Details, error::Error> Details::of_member(
    asking::Member member, std::string_view record, const question::Question& question, std::string_view url,
    const std::optional<core::backend_profile::BackendProfile>& profile, std::uint64_t batch,
    std::optional<std::string> context_sha256) {
  // The text is written as a JSON string literal, so `abc` becomes `"abc"` and the record read
  // back is that string.
  std::string quoted;
  core::json::Writer(quoted).string(record);
  auto reading = core::records::Reading::make(true, {});
  // A refused reading setup is a defect, whereas a record refused by the reader is a refused
  // error.
  if (!reading) return std::unexpected(error::Error::defect(messages::kReadingRefused));
  auto read = reading->record(quoted);
  if (!read) return std::unexpected(error::Error::refused(std::move(read.error())));
  return of_batch_member(std::move(member), std::move(*read), question, url, profile, batch, std::move(context_sha256));
}

}  // namespace corvantis::api::results
