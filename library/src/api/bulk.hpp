// Decide-family rows as the public calls hand them out: each decided row becomes its judgment,
// reported to the call's observer on the way. Beside them, the many-record calls of the decide
// family (`decide_many_with`, `details_many_with`), the selection of records per request, the
// engine's record limit on a list, and the row steps that shape decided rows for the caller.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/asking.hpp"
#include "api/batch.hpp"
#include "api/engine.hpp"
#include "api/error.hpp"
#include "api/gate.hpp"
#include "api/options.hpp"
#include "api/pull.hpp"
#include "api/question.hpp"
#include "api/results/details.hpp"
#include "api/results/judgment.hpp"
#include "api/results/row.hpp"
#include "api/set.hpp"
#include "core/answer.hpp"
#include "core/backend_profile.hpp"
#include "core/batch.hpp"
#include "core/failure.hpp"
#include "engine/facade/judgment.hpp"
#include "engine/pipeline.hpp"

namespace corvantis::api::bulk {

// The fixed texts of the row steps.
namespace messages {
inline constexpr std::string_view kNoAnswer = "an answered row held no answer";
inline constexpr std::string_view kQuestionBatch =
    "`batch` in the question file takes max or a whole number of at least 1";
inline constexpr std::string_view kSetBatch = "`batch` takes max or a whole number of at least 1";
// Defects.
inline constexpr std::string_view kNoRecord = "a row arrived with no record";
inline constexpr std::string_view kFailedValue = "a failed row returned a value";
}  // namespace messages

// The judgment of one row (index `index` of the call's input). A row that failed before any
// answer came (an engine error, a public error, a refused record) is its error, unobserved.
// Otherwise, with an observer, the question event goes out first; a failed question then is the
// backend error "a backend question failed in a batch", and an answered row is read against
// the question's threshold and reported as the value row event. An observer that threw turns
// the row into "the call was cancelled".
std::expected<corvantis::engine::facade::Judgment, error::Error> judged(
    const options::Stop& stop, const question::Question& question, std::string_view url, std::uint64_t index,
    const corvantis::engine::pipeline::Row<asking::Decisions>& row);
// The same with the question's digest written once for the call (none: written for the row).
std::expected<corvantis::engine::facade::Judgment, error::Error> judged(
    const options::Stop& stop, const question::Question& question, const std::optional<std::string>& digest,
    std::string_view url, std::uint64_t index, const corvantis::engine::pipeline::Row<asking::Decisions>& row);
// The question's digest with its threshold and profile; none when it cannot be written.
std::optional<std::string> question_digest(const question::Question& question);

// Records per request chosen for a call: a whole number of at least 1, or none for the
// pipeline's own maximum.
using Selected = std::optional<std::uint64_t>;

// The records per request of a call of `question`: the options' batch (0 counts as none), else
// the engine's batch setting (none for max), else the question file's `batch` member read as a
// batch setting (absent: none); a member that is not one is the usage error `kQuestionBatch`.
// An engine setting hides the question's completely.
std::expected<Selected, error::Error> selected_batch(const question::Question& question,
                                                     const options::CallOptions& options,
                                                     const std::optional<core::batch::Setting>& engine_batch);
// The same for a question set's top-level `batch` member, refused with `kSetBatch`.
std::expected<Selected, error::Error> selected_set_batch(const set::QuestionSet& set,
                                                         const options::CallOptions& options,
                                                         const std::optional<core::batch::Setting>& engine_batch);

// The records of a list given up front, collected; more than the engine's record limit is the
// usage error "this engine answers at most {} records in one call".
template <std::ranges::input_range Records>
std::expected<std::vector<std::ranges::range_value_t<Records>>, error::Error> within_limit(
    const std::optional<std::uint64_t>& record_limit, Records&& records) {
  std::vector<std::ranges::range_value_t<Records>> listed;
  for (auto&& record : records) listed.push_back(std::forward<decltype(record)>(record));
  if (record_limit && listed.size() > *record_limit) {
    return std::unexpected(error::Error::usage(pull::messages::too_many_records(*record_limit)));
  }
  return listed;
}

// The row error of an answer of the wrong shape: "a backend question failed in a batch".
error::Error invalid_answer();

// What a shaping step makes of a row: a row, no row (left out), or an error that ends the call.
template <class T>
using Shaped = std::expected<std::optional<T>, error::Error>;

// The yes probability of an answer: its yes/no probability, 0.0 for any other answer.
double yes_probability(const core::answer::Answer& answer);
// The decision of a value; none when the value is not a yes/no decision.
std::optional<results::Judgment::Verdict> decision(const core::answer::Value& value);

// The shaping steps of decided rows. Each takes the record, the value read against the
// question's threshold and the yes probability.
namespace shaping {

// The record with its answer; a value that is not a decision is `invalid_answer`.
struct DecisionRow {
  template <class Record>
  Shaped<results::Row<Record, results::Answer>> operator()(Record record, const core::answer::Value& value,
                                                           double yes) const {
    const auto verdict = decision(value);
    if (!verdict) return std::unexpected(invalid_answer());
    return results::Row<Record, results::Answer>{std::move(record), results::Answer{yes, *verdict}};
  }
};

// Only the records decided yes; a value that is not a decision is `invalid_answer`.
struct Filter {
  template <class Record>
  Shaped<Record> operator()(Record record, const core::answer::Value& value, double /*yes*/) const {
    const auto verdict = decision(value);
    if (!verdict) return std::unexpected(invalid_answer());
    if (*verdict != results::Judgment::Verdict::Yes) return std::optional<Record>();
    return std::optional<Record>(std::move(record));
  }
};

// The record with its yes probability, whatever the answer.
struct Rank {
  template <class Record>
  Shaped<results::Row<Record, double>> operator()(Record record, const core::answer::Value& /*value*/,
                                                  double yes) const {
    return results::Row<Record, double>{std::move(record), yes};
  }
};

}  // namespace shaping

// The row step of a decide-family call: each decided row is judged (reported to observers),
// then handed with its record to the shaping step. It owns its copies of the question and of
// the backend's base address.
template <class Shape>
auto decisions(question::Question question, std::string url, Shape shape) {
  std::optional<std::string> digest = question_digest(question);
  return [question = std::move(question), digest = std::move(digest), url = std::move(url),
          shape = std::move(shape)]<class Item>(const options::Stop& stop, std::uint64_t position,
                                                std::optional<Item> record,
                                                corvantis::engine::pipeline::Row<asking::Decisions> row) {
    using Out = std::invoke_result_t<const Shape&, Item, const core::answer::Value&, double>;
    auto judgment = judged(stop, question, digest, url, position, row);
    if (!judgment) return Out(std::unexpect, std::move(judgment.error()));
    if (!record) return Out(std::unexpect, error::Error::defect(messages::kNoRecord));
    return shape(std::move(*record), judgment->value, yes_probability(judgment->answer));
  };
}

// The row step of `details_many_with`: each decided row becomes its record with its `Details`.
// It owns a copy of the question.
class DetailsStep {
 public:
  DetailsStep(question::Question question, std::string url,
              std::optional<core::backend_profile::BackendProfile> profile, Selected batch,
              std::optional<std::string> context_sha256)
      : question_(std::move(question)),
        url_(std::move(url)),
        profile_(std::move(profile)),
        batch_(batch.value_or(0)),
        context_sha256_(std::move(context_sha256)),
        digest_(question_digest(question_)) {}

  template <class Item>
  Shaped<results::Row<Item, results::Details>> operator()(
      const options::Stop& stop, std::uint64_t position, std::optional<Item> record,
      corvantis::engine::pipeline::Row<asking::Decisions> row) const {
    auto member = shaped_member(stop, position, row);
    if (!member) return core::failure(std::move(member));
    if (!record) return std::unexpected(error::Error::defect(messages::kNoRecord));
    auto details = results::Details::of_member(std::move(*member), pull::item_text(*record), question_, url_, profile_,
                                               batch_, context_sha256_);
    if (!details) return core::failure(std::move(details));
    return results::Row<Item, results::Details>{std::move(*record), std::move(*details)};
  }

 private:
  // The row's member, after the row was judged.
  std::expected<asking::Member, error::Error> shaped_member(
      const options::Stop& stop, std::uint64_t position,
      const corvantis::engine::pipeline::Row<asking::Decisions>& row) const;

  question::Question question_;
  std::string url_;
  std::optional<core::backend_profile::BackendProfile> profile_;
  std::uint64_t batch_;
  std::optional<std::string> context_sha256_;
  std::optional<std::string> digest_;
};

// Everything a decide-family many-record call has checked and begun before its pull call starts.
struct Begun {
  pull::Call call;
  asking::Decisions asker;
  std::string url;
  Selected batch;
  std::optional<std::string> context_sha256;
};

// The checks and the start of a decide-family many-record call, in order: the kind gate, the
// batch selection, the shared context (its digest first, when `digest`), `Stop::begin` with the
// engine's price, the facade engine of the question's model and the asker over it.
std::expected<Begun, error::Error> begin(const engine::Engine& engine, const question::Question& question,
                                         const options::CallOptions& options, const engine::Gate& gate, bool digest);

// A list of records as the input of a many-record call: the records in order, then none.
template <class Item>
auto listed(std::vector<Item> records) {
  return [records = std::move(records), next = std::size_t{0}]() mutable -> std::optional<Item> {
    if (next == records.size()) return std::nullopt;
    return std::move(records[next++]);
  };
}

// Asks one decide question (a cut or a band) about every record of `records` (a callable giving
// the next record, or none at the end) and gives, lazily and in input order, one decision row
// per record. A call refused by its checks is the one-error source.
template <class In>
  requires std::invocable<In&>
batch::Batch<results::Row<pull::ItemOf<In>, results::Answer>> decide_many_with(const engine::Engine& engine,
                                                                               const engine::Sealed& sealed, In records,
                                                                               options::CallOptions options) {
  using T = results::Row<pull::ItemOf<In>, results::Answer>;
  const question::Question& question = sealed.question();
  auto begun = begin(engine, question, options, engine::gates::kDecideMany, false);
  if (!begun) return batch::one_error<T>(std::move(begun.error()));
  auto step = decisions(question.clone(), std::move(begun->url), shaping::DecisionRow{});
  return pull::start(std::move(begun->call), std::move(begun->asker), std::move(records), std::move(step));
}

// The same over a list of records.
template <class Item>
auto decide_many_with(const engine::Engine& engine, const engine::Sealed& sealed, std::vector<Item> records,
                      options::CallOptions options) {
  return decide_many_with(engine, sealed, listed(std::move(records)), std::move(options));
}

// Asks one question of any decide-family kind about every record and gives, lazily and in input
// order, one row of `Details` per record. A call refused by its checks is the one-error source.
template <class In>
  requires std::invocable<In&>
batch::Batch<results::Row<pull::ItemOf<In>, results::Details>> details_many_with(const engine::Engine& engine,
                                                                                 const engine::Sealed& sealed,
                                                                                 In records,
                                                                                 options::CallOptions options) {
  using T = results::Row<pull::ItemOf<In>, results::Details>;
  const question::Question& question = sealed.question();
  auto begun = begin(engine, question, options, engine::gates::kDetailsMany, true);
  if (!begun) return batch::one_error<T>(std::move(begun.error()));
  DetailsStep step(question.clone(), std::move(begun->url), engine.profile(), begun->batch,
                   std::move(begun->context_sha256));
  return pull::start(std::move(begun->call), std::move(begun->asker), std::move(records), std::move(step));
}

// The same over a list of records.
template <class Item>
auto details_many_with(const engine::Engine& engine, const engine::Sealed& sealed, std::vector<Item> records,
                       options::CallOptions options) {
  return details_many_with(engine, sealed, listed(std::move(records)), std::move(options));
}

}  // namespace corvantis::api::bulk
