// Annotation over a question set: every question of a set asked about every record. The asker
// groups the set's members by the parts of the record they read, asks each group over one
// evidence and reads each record's answers back into its annotation; the row step turns each
// finished row into the public annotated record, reporting it to the call's observer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/annotated.hpp"
#include "api/batch.hpp"
#include "api/bulk.hpp"
#include "api/engine.hpp"
#include "api/error.hpp"
#include "api/options.hpp"
#include "api/pull.hpp"
#include "api/results/observation.hpp"
#include "api/set.hpp"
#include "core/backend_profile.hpp"
#include "core/batch.hpp"
#include "core/failure.hpp"
#include "core/pack/ask.hpp"
#include "core/question_set.hpp"
#include "core/render.hpp"
#include "engine/error.hpp"
#include "engine/facade/annotate.hpp"
#include "engine/facade/facade.hpp"
#include "engine/pipeline.hpp"

namespace corvantis::api::bulk::annotation {

namespace facade = corvantis::engine::facade;
namespace pipeline = corvantis::engine::pipeline;

// The fixed texts of annotation. The defects read "defect: " followed by the text.
namespace messages {
inline constexpr std::string_view kProfileLimit = "a request passes a profile limit";
inline constexpr std::string_view kNoPointer = "a document reading takes no pointer";
inline constexpr std::string_view kPartsUnread = "a checked question set could not read its parts";
inline constexpr std::string_view kAsksNothing = "an annotate group asks nothing";
inline constexpr std::string_view kRequestUnwritable = "a request could not be written as JSON";
inline constexpr std::string_view kGroupOutside = "a group points outside its set";
inline constexpr std::string_view kLostAnswers = "an annotate question lost its answers";
inline constexpr std::string_view kWrongCount = "the adapter answered the wrong number of questions";
inline constexpr std::string_view kCountOverflow = "a request count overflowed";
inline constexpr std::string_view kNoValue = "a question has no value";
inline constexpr std::string_view kNoDetail = "a question has no detailed answer";
inline constexpr std::string_view kAnswerOutside = "an answer points outside its set";
inline constexpr std::string_view kReceiptOutside = "a receipt points outside its set";
inline constexpr std::string_view kNoReceipt = "a question has no request receipt";
inline constexpr std::string_view kLineUnwritable = "a result could not be written as JSON";
inline constexpr std::string_view kNoRecord = "a row arrived with no record";
inline constexpr std::string_view kObserverPanicked = "the annotation observer panicked";
}  // namespace messages

// The call's verb in its refusals.
inline constexpr std::string_view kVerb = "annotate";

// One record of an annotate call: its text and its index in the input.
struct Text {
  std::string text;
  std::uint64_t index = 0;
};

// The asker of one annotate call: read-only while the call runs.
class Annotating {
 public:
  using Record = Text;
  using Row = facade::annotate::Annotation;
  using Miss = error::Error;

  // The asker of `set` over the engine that answers it: the set's members grouped by the list of
  // parts they read (groups in the order of their first member).
  Annotating(const facade::Engine& engine, core::question_set::QuestionSet set);

  std::uint64_t number(const Text& record) const { return record.index; }

  // The asks of one record: every group's asks in group order, each quoting the group's evidence.
  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Text& record) const;

  // The record's annotation from its answers in ask order.
  std::expected<Row, Miss> row(Text record, std::vector<pipeline::Answered> answers) const;

  const std::vector<std::vector<std::size_t>>& groups() const { return groups_; }
  const core::question_set::QuestionSet& set() const { return set_; }

 private:
  std::optional<core::backend_profile::BackendProfile> profile_;
  core::question_set::QuestionSet set_;
  std::vector<std::vector<std::size_t>> groups_;
  std::string url_;
  std::string model_;
  // The profile's limits every group's plan is checked against; none without a profile.
  std::optional<core::batch::ProfileLimits> limits_;
  // The backend is local: descriptions go out plain.
  bool local_ = false;
  // Every member reads the whole record: the record is never read as a document.
  bool every_whole_ = true;
  // The groups list the members in set order, each once.
  bool in_order_ = true;
  // Each group's quoting, written once for the call; none for a group the set cannot give.
  std::vector<std::optional<core::batch::Quoting>> quotings_;
};

// A failed row as the public error: a miss as it is, an engine error converted, a packer's
// profile-limit refusal as the engine's profile-limit error, another refusal as a usage error.
error::Error failure(const pipeline::Failed<Annotating::Miss>& failed);

// What `rendered` makes of an annotation.
struct Rendered {
  std::vector<core::render::Annotated> values;
  std::string line;
  // Each member's observed question in set order; empty without an observer.
  std::vector<results::observation::ObservedQuestion> observed;
};

// The named values, the JSON line and (with an observer) the observed questions of an
// annotation; `url` is the engine's base address. `digests`, when not empty, are the members'
// question digests (as `digests` below writes them) once for the call; otherwise each row writes
// its own. `room` holds observed questions of an earlier row, written over in place.
std::expected<Rendered, error::Error> rendered(const core::question_set::QuestionSet& set, std::string_view url,
                                               facade::annotate::Annotation annotation, bool observed,
                                               std::span<const std::string> digests = {},
                                               std::vector<results::observation::ObservedQuestion> room = {});

// The question digest of every member of the set, with its threshold and the set's profile, in
// set order; empty when one cannot be written (each row then reports that itself).
std::vector<std::string> digests(const core::question_set::QuestionSet& set);

// The row step's work before the record is put in: the annotated record of the row at `index`
// with an empty record text, or the row's public error. A row whose every question failed is
// the backend error "a backend question failed in a batch"; the call's observer sees each
// question and then the record.
std::expected<annotated::AnnotatedRecord, error::Error> annotated_row(const core::question_set::QuestionSet& set,
                                                                      std::string_view url, const options::Stop& stop,
                                                                      std::uint64_t index,
                                                                      pipeline::Row<Annotating> row,
                                                                      std::span<const std::string> digests = {});

// The row step: the annotated record of the row at `index` over its input record, or the row's
// public error.
template <class Item>
std::expected<annotated::AnnotatedRecordOf<Item>, error::Error> row_of(const core::question_set::QuestionSet& set,
                                                                       std::string_view url, const options::Stop& stop,
                                                                       std::uint64_t index, std::optional<Item> record,
                                                                       pipeline::Row<Annotating> row,
                                                                       std::span<const std::string> digests = {}) {
  auto made = annotated_row(set, url, stop, index, std::move(row), digests);
  if (!made) return core::failure(std::move(made));
  if (!record) return std::unexpected(error::Error::defect(messages::kNoRecord));
  return annotated::AnnotatedRecordOf<Item>{std::move(*record), std::move(made->annotations), std::move(made->line)};
}

// The row step handed to the pull source: owns its copy of the set and shares the engine.
class RowStep {
 public:
  RowStep(core::question_set::QuestionSet set, engine::Engine engine);

  template <class Item>
  std::expected<std::optional<annotated::AnnotatedRecordOf<Item>>, error::Error> operator()(
      const options::Stop& stop, std::uint64_t index, std::optional<Item> record, pipeline::Row<Annotating> row) const {
    auto made = row_of(set_, url_, stop, index, std::move(record), std::move(row), digests_);
    if (!made) return core::failure(std::move(made));
    return std::optional<annotated::AnnotatedRecordOf<Item>>(std::move(*made));
  }

 private:
  core::question_set::QuestionSet set_;
  engine::Engine engine_;
  std::string url_;
  std::vector<std::string> digests_;
};

// An annotate call that passed its checks and has begun.
struct Begun {
  pull::Call call;
  Annotating asker;
  RowStep step;
};

// The checks and the start of an annotate call, in order: no shared context, the set's batch
// selection, `Stop::begin` with the engine's price, then the asker and the row step, each over
// its own copy of the set.
std::expected<Begun, error::Error> begin(const engine::Engine& engine, const set::QuestionSet& set,
                                         const options::CallOptions& options);

// Asks every question of `set` about every record of `records` (a callable giving the next
// record, or none at the end) and gives, lazily and in input order, one annotated record per
// record. A call refused by its checks is the one-error source.
template <class In>
  requires std::invocable<In&>
batch::Batch<annotated::AnnotatedRecordOf<pull::ItemOf<In>>> annotate_with(const engine::Engine& engine, In records,
                                                                           const set::QuestionSet& set,
                                                                           options::CallOptions options) {
  using T = annotated::AnnotatedRecordOf<pull::ItemOf<In>>;
  auto begun = annotation::begin(engine, set, options);
  if (!begun) return batch::one_error<T>(std::move(begun.error()));
  return pull::start(std::move(begun->call), std::move(begun->asker), std::move(records), std::move(begun->step));
}

// The same over a list of texts: owned (`std::string`) or borrowed (`std::string_view`).
template <class Item>
auto annotate_with(const engine::Engine& engine, std::vector<Item> records, const set::QuestionSet& set,
                   options::CallOptions options) {
  return annotate_with(engine, listed(std::move(records)), set, std::move(options));
}

}  // namespace corvantis::api::bulk::annotation

namespace corvantis::api::bulk::annotate_observation {

// Reports each question of the record, in set order, as a question event (with the record's
// index, the member's name and its place); an observer panic ends the row with the defect
// "the annotation observer panicked". Nothing without an observer.
std::expected<void, error::Error> observe_annotated_questions(
    const options::Stop& stop, const core::question_set::QuestionSet& set, std::uint64_t index,
    const std::vector<results::observation::ObservedQuestion>& observed);

// The question events, then the annotated-record row event.
std::expected<void, error::Error> observe_annotated(const options::Stop& stop,
                                                    const core::question_set::QuestionSet& set, std::uint64_t index,
                                                    const std::vector<results::observation::ObservedQuestion>& observed,
                                                    const annotated::AnnotatedRecord& record);

}  // namespace corvantis::api::bulk::annotate_observation
