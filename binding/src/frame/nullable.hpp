// Asking the engine only about a column's present rows. A column's rows may be null: the null
// rows are left out of the core call and put back afterwards, so that the answer has exactly one
// entry per input row, in row order, and every question event names the row it belongs to.
//
//  - `present`: splits the rows into the present texts and their row positions, runs a row
//    operation over the texts alone with an observer of its own, and rewrites the events' row
//    numbers from text positions to row positions; a failure keeps the call's facts and events.
//  - `aligned`: puts a list of per-text results back at their rows, checking that the engine
//    answered each present row exactly once.
//  - the members of `present`, one per frame or column entry: recognition, annotation and the
//    column `ask`/`many` (`column_answers`).
//
// Everything here runs on the call thread and touches no Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/annotated.hpp"
#include "api/batch.hpp"
#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "api/results/observation.hpp"
#include "api/set.hpp"
#include "arrow/read.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "frame/stop.hpp"
#include "recorded.hpp"

namespace corvantis::binding::frame {

// The value of a column `ask` or `many`: one entry per input row.
struct Answers {
  // The decide path: 0 yes, 1 no, 2 undecided, 3 a null row.
  using Judgments = std::vector<std::uint8_t>;
  // The annotation path: the row's one annotated value, none for a null row.
  using Annotated = std::vector<std::optional<api::annotated::Annotated>>;

  std::variant<Judgments, Annotated> rows;
};

namespace nullable {

// The engine-consistency texts: each one is a fault of the system, raised as a defect.
namespace text {
inline constexpr std::string_view kOmitted = "the engine omitted an input row";
inline constexpr std::string_view kAdded = "the engine added an input row";
inline constexpr std::string_view kNoIndex = "the engine observed a row without an index";
inline constexpr std::string_view kOutside = "the engine observed a row outside the input";
inline constexpr std::string_view kNoValue = "the engine answered a record with no value";
}  // namespace text

// A column's rows as read: absent for a null row, any text (the empty one included) present.
using Rows = std::span<const arrow::Row>;
// The present texts, borrowed from the rows, in row order.
using Texts = std::span<const std::string_view>;

// The decision byte of a null row.
inline constexpr std::uint8_t kNullRow = 3;

// The present rows: their positions in the column (ascending) and their texts; entry k of the
// texts is the row at position k.
struct Split {
  std::vector<std::uint64_t> positions;
  std::vector<std::string_view> texts;
};
Split split(Rows rows);

// Rewrites the `index` of one event from a text position to its row position, in place. The
// index must be the reader's unsigned integer form (`kNoIndex` otherwise, an event that is not an
// object included) and name a present text (`kOutside` otherwise). Other members are untouched.
std::expected<void, std::string_view> reindexed(core::json::Json& event, std::span<const std::uint64_t> positions);
// The same for a recorded event: an observed question's index must name a present text.
std::expected<void, std::string_view> reindexed(result::Event& event, std::span<const std::uint64_t> positions);

// Rewrites every event in order; the first failure stops the walk and is the result.
std::expected<void, std::string_view> reindexed(result::Events& events, std::span<const std::uint64_t> positions);

// The events of a successful run, rewritten: the completed details when there are any, else the
// snapshot of `recorded`. A broken list is `EventsLost` with the facts; a failed rewrite the
// defect message with the facts.
Result<result::Events> events_after(const result::Facts& facts, result::Events details,
                                    const result::Observations& recorded, std::span<const std::uint64_t> positions);

// A failed run's stop, accounted: a message, `EventsLost` and a public error without facts as
// they are; a public error with facts `Accounted` with the rewritten events of `recorded`; an
// `Accounted` stop with its own events rewritten in place. A broken list gives `EventsLost` with
// the error's facts, a failed rewrite the defect message without facts.
stop::Stop settled(stop::Stop failure, const result::Observations& recorded, std::span<const std::uint64_t> positions);

// The options' observer that pushes every question event into `recorded`.
std::shared_ptr<const api::options::Observer> observer(const result::Observations& recorded);

// Runs `operation(texts, options)` over the present texts of `rows` only, with the options'
// observer replaced by one of its own, and gives its `Completed` with every event's `index`
// rewritten to its row position. The operation gives `Result<result::Completed<V>>` and sees
// the present texts only; it aligns its value itself.
template <class Operation>
  requires std::invocable<Operation, Texts, api::options::CallOptions>
auto present(Rows rows, api::options::CallOptions options, Operation&& operation)
    -> std::invoke_result_t<Operation, Texts, api::options::CallOptions> {
  using Out = std::invoke_result_t<Operation, Texts, api::options::CallOptions>;
  const Split rows_present = split(rows);
  const result::Observations recorded;
  options.observer = observer(recorded);
  Out outcome = std::invoke(std::forward<Operation>(operation), Texts(rows_present.texts), std::move(options));
  if (!outcome) return std::unexpected(settled(std::move(outcome).error(), recorded, rows_present.positions));
  auto events = events_after(outcome->facts, std::move(outcome->details), recorded, rows_present.positions);
  if (!events) return core::failure(std::move(events));
  outcome->details = std::move(*events);
  return outcome;
}

// The results of the present texts put back at their rows: one entry per row, none for a null
// row, the n-th present row taking the n-th result. A present row without a result is `kOmitted`
// and a result left over `kAdded`, each a defect message carrying a copy of the facts; the
// partial list, the results and the details are dropped then.
template <class T>
Result<result::Completed<std::vector<std::optional<T>>>> aligned(Rows rows,
                                                                 result::Completed<std::vector<T>> completed) {
  std::vector<std::optional<T>> placed;
  placed.reserve(rows.size());
  auto next = completed.value.begin();
  for (const arrow::Row& row : rows) {
    if (!row) {
      placed.emplace_back();
      continue;
    }
    if (next == completed.value.end()) return std::unexpected(stop::Stop::fault(text::kOmitted, completed.facts));
    placed.emplace_back(std::move(*next));
    ++next;
  }
  if (next != completed.value.end()) {
    return std::unexpected(stop::Stop::fault(text::kAdded, std::move(completed.facts)));
  }
  return result::Completed<std::vector<std::optional<T>>>{std::move(completed.facts), std::move(placed),
                                                          std::move(completed.details)};
}

// Puts one value per present row back at its rows, a null row taking `null`: the same checks and
// messages as `aligned`, for a value that is one plain entry per row.
template <class T>
Result<std::vector<T>> spread(Rows rows, std::vector<T> values, const T& null, const result::Facts& facts) {
  std::vector<T> placed;
  placed.reserve(rows.size());
  auto next = values.begin();
  for (const arrow::Row& row : rows) {
    if (!row) {
      placed.push_back(null);
      continue;
    }
    if (next == values.end()) return std::unexpected(stop::Stop::fault(text::kOmitted, facts));
    placed.push_back(std::move(*next));
    ++next;
  }
  if (next != values.end()) return std::unexpected(stop::Stop::fault(text::kAdded, facts));
  return placed;
}

// An annotated record over a borrowed present text.
using AnnotatedText = api::annotated::AnnotatedRecordOf<std::string_view>;

// --- Members of `present` ------------------------------------------------------------------

// What a column `ask` or `many` asks: a decide question (plain or banded) without a set, or any
// other question wrapped in a one-question set.
struct ColumnAsk {
  api::engine::Engine engine;
  api::question::LoadedQuestion question;
  std::optional<api::set::QuestionSet> set;
  // Records per request, when the column call was given one (0 for "max").
  std::optional<std::size_t> batch;
  std::optional<std::string> context;
};

// The column `ask`/`many` over the present rows: `decide_many_with` without a set (each row its
// decision byte, a null row 3), else `annotate_with` over the one-question set (each row its
// record's first annotation, a null row none). A record without an annotation is the defect
// message `kNoValue`; an annotation that failed ends the call with the backend error "a backend
// question failed in a batch" carrying the call's facts, never a null cell.
Result<result::Completed<Answers>> column_answers(Rows rows, api::options::CallOptions options, ColumnAsk ask);

// The annotation path's gathering, over the records of the one-question set's annotation of the
// present texts: the records drained with `collected`, each record's first annotation put back at
// its row, as `column_answers` describes.
Result<result::Completed<Answers>> column_annotated(Rows rows, api::batch::Batch<AnnotatedText> source);

}  // namespace nullable

}  // namespace corvantis::binding::frame
