/*
 * Turns the records of one annotation call into answer columns, one per question of the set in set
 * order, followed by a column of per-row failure markers. The batch overload drains the records,
 * keeping each one's answers, and parses a record's JSON text only when one of its answers failed.
 * `aligned` then puts the kept records back at their rows, and each question's answers become its
 * column. The engine overload feeds it the records of `annotate_with`. The `nullable` entries wrap
 * that overload in `present`, which supplies the present rows' texts.
 */
#include "frame/answered.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "api/annotation.hpp"
#include "core/failure.hpp"
#include "shared/collected.hpp"

namespace corvantis::binding::frame {

namespace {

using arrow::write::Cells;
using arrow::write::FailureMarker;
using core::json::Json;
using stop::Stop;

// The failure marker of question `name` in a record's JSON: its member `name`, that member's
// object "failed", and the two texts of that object.
std::expected<FailureMarker, std::string> marker(const Json& record, const std::string& name) {
  // A missing member yields the formatted text naming the question; a "failed" that is absent or
  // not an object yields the fixed "missing" text.
  const Json* member = record.member(name);
  if (member == nullptr) return std::unexpected(fmt::format(fmt::runtime(answers::text::kNoMember), name));
  const Json* failed = member->member("failed");
  if (failed == nullptr || !failed->is_object()) return std::unexpected(std::string(answers::text::kMarkerMissing));
  // A missing or non-string "kind" or "cause" passes on the message of `failure_cell`, with "kind"
  // checked first.
  auto kind = failure_cell(*failed, "kind");
  if (!kind) return core::failure(std::move(kind));
  auto cause = failure_cell(*failed, "cause");
  if (!cause) return core::failure(std::move(cause));
  return FailureMarker{std::move(*kind), std::move(*cause)};
}

// The cells kind of a question's answers.
arrow::write::Kind cells_kind(core::question::Kind kind) {
  // Score has no return inside the switch, so Score and any value outside the four named kinds
  // reach the return after it.
  switch (kind) {
    case core::question::Kind::Decide:
      return arrow::write::Kind::Decide;
    case core::question::Kind::Choose:
      return arrow::write::Kind::Choose;
    case core::question::Kind::Tag:
      return arrow::write::Kind::Tag;
    case core::question::Kind::Score:
      break;
  }
  return arrow::write::Kind::Score;
}

}  // namespace

std::expected<std::string, std::string> failure_cell(const Json& marker, std::string_view key) {
  const Json* member = marker.member(key);
  // An absent member and a member of another JSON type give the same message, with `key` filled
  // in.
  if (member == nullptr || !member->is_string()) {
    return std::unexpected(fmt::format(fmt::runtime(answers::text::kMarkerHasNo), key));
  }
  return *member->if_string();
}

namespace {

// What the columns take of one annotated record: its answers, and its JSON text read back when
// one of them failed (a failure marker is read from it).
struct Kept {
  std::vector<api::annotated::NamedAnnotation> annotations;
  std::optional<Json> line;
};

// Whether the text is one whole JSON document, or the reader's error where it is not.
std::expected<void, core::json::JsonError> readable(std::string_view text) {
  // `skip_value` walks the value without building a `Json` tree, so records with no failed answer
  // are checked more cheaply than with a full parse.
  core::json::Reader reader(text);
  if (auto value = reader.skip_value(); !value) return core::failure(value);
  return reader.finish();
}

}  // namespace

Result<result::Completed<Columns>> answered(api::batch::Batch<AnnotatedText> source, const api::set::QuestionSet& set,
                                            nullable::Rows rows) {
  // The first record whose JSON text does not read ends the call once its rows are in place.
  std::optional<core::json::JsonError> unreadable;
  // Each record is reduced to a `Kept` as it arrives, so only the answers, plus the parsed JSON of
  // rows that carry failures, stay in memory.
  auto drained = handle::collected_each(std::move(source), [&unreadable](AnnotatedText&& record) {
    Kept kept{std::move(record.annotations), std::nullopt};
    // After the first unreadable record, later records are neither parsed nor checked; their
    // answers are still kept so that every row can be aligned.
    if (unreadable) return kept;
    const bool failed = std::ranges::any_of(kept.annotations, [](const api::annotated::NamedAnnotation& named) {
      return std::holds_alternative<api::annotated::Annotated::Failed>(named.value.v);
    });
    // Only a record with a failed answer keeps its parsed JSON, because `marker` later reads that
    // answer's "failed" object from it.
    if (failed) {
      auto read = Json::parse(record.line);
      if (read) {
        kept.line = std::move(*read);
      } else {
        unreadable = std::move(read.error());
      }
    } else if (auto checked = readable(record.line); !checked) {
      unreadable = std::move(checked.error());
    }
    return kept;
  });
  // A failure of the batch itself (the annotation call) ends here, before any alignment, and
  // carries its own error rather than the call's facts.
  if (!drained) return std::unexpected(Stop(std::move(drained).error()));
  // Rows left out of the present texts come back as empty optionals, which later stay empty in
  // `values` and become null cells.
  auto placed = nullable::aligned(rows, std::move(*drained));
  if (!placed) return core::failure(std::move(placed));
  result::Completed<std::vector<std::optional<Kept>>>& records = *placed;
  const result::Facts& facts = records.facts;
  const auto fault = [&](std::string_view message) { return std::unexpected(Stop::fault(message, facts)); };
  // The unreadable record is reported only now, because `fault` needs the facts that alignment
  // produces.
  if (unreadable) return fault(fmt::format(fmt::runtime(answers::text::kUnreadable), unreadable->message()));

  const auto& questions = set.core().questions;
  const std::size_t count = records.value.size();
  // A row's markers end after its last failed question, so a row with none holds no list.
  std::vector<std::vector<std::optional<FailureMarker>>> markers(count);
  Columns columns;
  columns.reserve(questions.size() + 1);
  std::vector<std::optional<api::annotated::Annotated>> values(count);
  for (std::size_t j = 0; j < questions.size(); ++j) {
    const std::string& name = questions[j].name;
    for (std::size_t row = 0; row < count; ++row) {
      // `values` is reused for every question, so each cell is cleared first; a row with no record
      // keeps the empty value and becomes a null cell.
      values[row].reset();
      std::optional<Kept>& record = records.value[row];
      if (!record) continue;
      // Each record must hold one answer per question in set order; a short record is a defect
      // rather than a null cell.
      if (record->annotations.size() <= j) return fault(nullable::text::kNoValue);
      api::annotated::Annotated& value = record->annotations[j].value;
      if (std::holds_alternative<api::annotated::Annotated::Failed>(value.v)) {
        // `line` is set here: a failed answer made the lambda parse the text, and a failed parse
        // would already have returned through `unreadable`.
        auto failed = marker(*record->line, name);
        if (!failed) return fault(failed.error());
        // Padding with empty markers up to `j` keeps a row's list indexed by question. Example:
        // failures at questions 1 and 3 give [-, m1] after j=1, then resize(3) → [-, m1, -] and
        // m3, giving four entries.
        markers[row].resize(j);
        markers[row].emplace_back(std::move(*failed));
      }
      // The answer is moved out; `annotations[j]` is not read again, since each `j` is visited
      // once per row.
      values[row] = std::move(value);
    }
    // Every question yields a column even when all rows are null, so the column count is always
    // the question count plus one.
    columns.emplace_back(name, arrow::write::annotated(cells_kind(questions[j].question.kind()), values));
  }
  std::vector<std::string> names;
  names.reserve(questions.size());
  for (const auto& question : questions) names.push_back(question.name);
  // The failure column pairs every question name with each row's marker list, so a list position
  // maps to the question at the same index.
  columns.emplace_back(std::string(answers::text::kFailed),
                       Cells{Cells::Failures{std::move(names), std::move(markers)}});
  return result::Completed<Columns>{std::move(records.facts), std::move(columns), std::move(records.details)};
}

Result<result::Completed<Columns>> answered(const api::engine::Engine& engine, const api::set::QuestionSet& set,
                                            nullable::Texts texts, nullable::Rows rows,
                                            api::options::CallOptions options) {
  // The texts are viewed as `string_view`s over the caller's strings, which must outlive the
  // annotation call made here.
  return answered(api::bulk::annotation::annotate_with(
                      engine, std::vector<std::string_view>(texts.begin(), texts.end()), set, std::move(options)),
                  set, rows);
}

namespace nullable {

Result<result::Completed<Columns>> annotated_frame(Rows rows, api::options::CallOptions options,
                                                   const api::engine::Engine& engine,
                                                   const api::set::QuestionSet& set) {
  // `rows` is captured by reference so that `answered` aligns the records against the same rows
  // that `present` filtered.
  return present(rows, std::move(options), [&](Texts texts, api::options::CallOptions with) {
    return answered(engine, set, texts, rows, std::move(with));
  });
}

Result<result::Completed<Columns>> annotated_column(Rows rows, api::options::CallOptions options,
                                                    api::engine::Engine engine, api::set::QuestionSet set,
                                                    std::optional<std::size_t> batch) {
  // A batch passed to the column call replaces any batch already in the options; with none, the
  // options' batch is kept.
  if (batch) options.batch = batch;
  return present(rows, std::move(options), [&](Texts texts, api::options::CallOptions with) {
    // The engine and the set are released as soon as the annotation returns.
    const api::engine::Engine owned_engine = std::move(engine);
    const api::set::QuestionSet owned_set = std::move(set);
    return answered(owned_engine, owned_set, texts, rows, std::move(with));
  });
}

}  // namespace nullable

}  // namespace corvantis::binding::frame
