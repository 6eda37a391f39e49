// The operations the frame and column calls run on their call thread. Each owns clones of the
// engine and of what it asks, and its input: the column source, or the frame's import shared
// with the output. None touches a Python object; every failure is a frame stop.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "api/recognize.hpp"
#include "api/set.hpp"
#include "arrow/imported.hpp"
#include "arrow/read.hpp"
#include "arrow/write.hpp"
#include "frame/answered.hpp"
#include "frame/names.hpp"
#include "frame/nullable.hpp"
#include "frame/raised.hpp"
#include "frame/recognized.hpp"
#include "frame/source.hpp"
#include "frame/stop.hpp"
#include "result.hpp"

namespace corvantis::binding::frame {

namespace text {
inline constexpr std::string_view kReservedFailed = "the question name failed is reserved for frame failures";
// The name of the failure column, which no question may take.
inline constexpr std::string_view kFailedName = "failed";
}  // namespace text

// The instant a call must end by.
using Instant = api::options::Clock::time_point;

// The found names of one row; none for a null row.
using NamedRow = names::Row;

template <class T>
using Outcome = std::expected<result::Completed<T>, Stop>;

// The rows of a column source: a list's entries borrowed as they are; an Arrow column's texts read
// under a fresh memory snapshot, which is closed before the rows are handed back. The snapshot's
// and the reader's refusals are their message texts.
std::expected<arrow::Rows, std::string> rows_of(const Source& source);

// `_annotate_column`: the set asked about the column's present rows, as answer columns in set
// order and then "failed".
struct AnnotateColumn {
  api::engine::Engine engine;
  api::set::QuestionSet set;
  std::optional<Source> source;
  std::optional<std::size_t> batch;

  Outcome<Columns> operator()(api::options::CallOptions options) &&;
};

// `_recognize_column`: the names found in each present row.
struct RecognizeColumn {
  api::engine::Engine engine;
  api::recognize::Recognize rules;
  std::optional<Instant> deadline;
  std::optional<Source> source;

  Outcome<std::vector<NamedRow>> operator()(api::options::CallOptions options) &&;
};

// The column path of `_Engine.ask` and `_Engine.many`: a decide question over the present rows,
// or the one-question set of any other kind.
struct AskColumn {
  api::engine::Engine engine;
  api::question::LoadedQuestion question;
  std::optional<api::set::QuestionSet> set;
  std::optional<Source> source;
  std::optional<std::size_t> batch;
  std::optional<std::string> context;

  Outcome<Answers> operator()(api::options::CallOptions options) &&;
};

// `_annotate_frame`: the input frame's columns, then one answer column per question, then
// "failed". The import is shared with the output, whose kept columns alias its arrays.
struct AnnotateFrame {
  api::engine::Engine engine;
  api::set::QuestionSet set;
  std::shared_ptr<const arrow::Imported> imported;
  std::string on;
  std::optional<std::size_t> batch;

  Outcome<arrow::write::Output> operator()(api::options::CallOptions options) &&;
};

// `_recognize_frame`: one row per name found in the `on` column's present rows.
struct RecognizeFrame {
  api::engine::Engine engine;
  api::recognize::Recognize rules;
  std::optional<Instant> deadline;
  std::shared_ptr<const arrow::Imported> imported;
  std::string on;

  Outcome<arrow::write::Output> operator()(api::options::CallOptions options) &&;
};

namespace stop {
// The question events an `Accounted` stop keeps, which its call's end record holds in place of
// the events snapshot; none for every other form.
std::optional<result::Events> own_details(const Stop& stop);
}  // namespace stop

}  // namespace corvantis::binding::frame
