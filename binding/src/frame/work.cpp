#include "frame/work.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "arrow/memory.hpp"

namespace corvantis::binding::frame {

namespace {

template <class T>
Outcome<T> stopped(std::string message) {
  return std::unexpected(Stop::usage(std::move(message)));
}

// The names of the set's questions, in set order.
std::vector<std::string> question_names(const api::set::QuestionSet& set) {
  std::vector<std::string> names;
  for (const auto& member : set.core().questions) names.emplace_back(member.name);
  return names;
}

bool reserved(const std::vector<std::string>& names) {
  return std::ranges::any_of(names, [](const std::string& name) { return name == text::kFailedName; });
}

// The frame's `on` column read under its own snapshot, with the snapshot kept for the schema
// copies that follow.
struct ReadFrame {
  arrow::memory::Readable readable;
  arrow::read::Frame frame;
};

std::expected<ReadFrame, std::string> read_frame(const arrow::Imported& imported, std::string_view on) {
  auto readable = arrow::memory::Readable::snapshot();
  if (!readable) return std::unexpected(std::move(readable).error());
  auto frame = arrow::read::frame(imported, on, *readable);
  if (!frame) return std::unexpected(std::move(frame).error());
  return ReadFrame{std::move(*readable), std::move(*frame)};
}

template <class T>
Outcome<T> pending() {
  return std::unexpected(Stop::defect("the frame calls are not built yet"));
}

}  // namespace

std::expected<arrow::Rows, std::string> rows_of(const Source& source) {
  if (const auto* listed = std::get_if<Source::Listed>(&source.rows)) {
    arrow::Rows rows;
    rows.reserve(listed->size());
    for (const auto& row : *listed) {
      rows.push_back(row ? arrow::Row(std::string_view(*row)) : arrow::Row());
    }
    return rows;
  }
  auto readable = arrow::memory::Readable::snapshot();
  if (!readable) return std::unexpected(std::move(readable).error());
  return arrow::read::series(std::get<arrow::Imported>(source.rows), *readable);
}

Outcome<std::vector<Column>> AnnotateColumn::operator()(api::options::CallOptions options) && {
  (void)options;
  std::optional<Source> held = std::move(source);
  auto rows = rows_of(*held);
  if (!rows) return stopped<std::vector<Column>>(std::move(rows).error());
  auto answered = pending<std::vector<Column>>();
  // The import goes back to its producer (through the gate) before the result is handed over.
  rows->clear();
  held.reset();
  return answered;
}

Outcome<std::vector<NamedRow>> RecognizeColumn::operator()(api::options::CallOptions options) && {
  (void)options;
  std::optional<Source> held = std::move(source);
  auto rows = rows_of(*held);
  if (!rows) return stopped<std::vector<NamedRow>>(std::move(rows).error());
  auto named = pending<std::vector<NamedRow>>();
  rows->clear();
  held.reset();
  return named;
}

Outcome<Answers> AskColumn::operator()(api::options::CallOptions options) && {
  (void)options;
  std::optional<Source> held = std::move(source);
  auto rows = rows_of(*held);
  if (!rows) return stopped<Answers>(std::move(rows).error());
  auto answers = pending<Answers>();
  rows->clear();
  held.reset();
  return answers;
}

Outcome<arrow::write::Output> AnnotateFrame::operator()(api::options::CallOptions options) && {
  (void)options;
  // This reference goes when the body ends; the output's aliases keep their own.
  const std::shared_ptr<const arrow::Imported> held = std::move(imported);
  auto read = read_frame(*held, on);
  if (!read) return stopped<arrow::write::Output>(std::move(read).error());
  const std::vector<std::string> names = question_names(set);
  if (reserved(names)) return stopped<arrow::write::Output>(std::string(text::kReservedFailed));
  auto kept = arrow::write::kept(read->readable, *held, read->frame, names, text::kFailedName);
  if (!kept) return stopped<arrow::write::Output>(std::move(kept).error());
  return pending<arrow::write::Output>();
}

Outcome<arrow::write::Output> RecognizeFrame::operator()(api::options::CallOptions options) && {
  (void)options;
  const std::shared_ptr<const arrow::Imported> held = std::move(imported);
  auto read = read_frame(*held, on);
  if (!read) return stopped<arrow::write::Output>(std::move(read).error());
  return pending<arrow::write::Output>();
}

}  // namespace corvantis::binding::frame
