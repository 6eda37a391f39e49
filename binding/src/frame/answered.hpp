// The answer columns of an annotation over a column's present rows: one core annotation call over
// the present texts, its records put back at their rows, and the records laid out as one column
// per question of the set, in set order, then the column "failed" of per-row failure markers.
// It runs on the call thread and touches no Python object.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/annotated.hpp"
#include "api/batch.hpp"
#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/set.hpp"
#include "arrow/write.hpp"
#include "core/json.hpp"
#include "frame/nullable.hpp"
#include "recorded.hpp"

namespace corvantis::binding::frame {

namespace answers::text {
// The engine-consistency texts of the record reader, raised as defects; "{}" is filled in.
inline constexpr std::string_view kUnreadable = "the engine wrote a record the door cannot read: {}";
inline constexpr std::string_view kNoMember = "the engine's record has no member {}";
inline constexpr std::string_view kMarkerUnparsed = "the engine's failure marker did not parse: {}";
inline constexpr std::string_view kMarkerMissing = "the engine's failure marker is missing";
inline constexpr std::string_view kMarkerHasNo = "the engine's failure marker has no {}";
// The name of the failure marker column.
inline constexpr std::string_view kFailed = "failed";
}  // namespace answers::text

// One answer column by name, and an annotation's columns in order.
using Column = std::pair<std::string, arrow::write::Cells>;
using Columns = std::vector<Column>;

// One text member of a failure marker object: the member `key` must be a JSON string, else the
// message "the engine's failure marker has no {key}".
std::expected<std::string, std::string> failure_cell(const core::json::Json& marker, std::string_view key);

using nullable::AnnotatedText;

// The records of an annotation over the present texts (one per text, in text order), drained with
// `collected_each` and laid out as the answer columns of `rows`: each record keeps its answers,
// and its JSON text read back only when one of them failed (the others' texts are checked and
// dropped as they come), the records are put back at their rows (`aligned`), and each question's
// answers become its column. A failed source ends with its public error; every message stop carries the call's
// facts; the call's events stay in the details as they came.
Result<result::Completed<Columns>> answered(api::batch::Batch<AnnotatedText> source, const api::set::QuestionSet& set,
                                            nullable::Rows rows);

// `answered` over `annotate_with` of the present texts.
Result<result::Completed<Columns>> answered(const api::engine::Engine& engine, const api::set::QuestionSet& set,
                                            nullable::Texts texts, nullable::Rows rows,
                                            api::options::CallOptions options);

namespace nullable {

// The annotation of a frame's text column over its present rows.
Result<result::Completed<Columns>> annotated_frame(Rows rows, api::options::CallOptions options,
                                                   const api::engine::Engine& engine, const api::set::QuestionSet& set);

// The annotation of a column: owns the engine and the set and releases them when the annotation
// returns; a batch given to the column call becomes the options' batch.
Result<result::Completed<Columns>> annotated_column(Rows rows, api::options::CallOptions options,
                                                    api::engine::Engine engine, api::set::QuestionSet set,
                                                    std::optional<std::size_t> batch);

}  // namespace nullable

}  // namespace corvantis::binding::frame
