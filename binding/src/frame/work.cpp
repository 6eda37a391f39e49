/*
 * Runs the frame and column operations on the call thread. Each reads its input rows, runs a
 * nullable helper over the present rows, and turns read or write refusals into usage stops. A
 * column operation moves its Source into a local and releases it before returning. A frame
 * operation reads the on column under a snapshot kept for the schema copies, then writes the Arrow
 * output. own_details gives the events an Accounted stop keeps.
 */
#include "frame/work.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "arrow/memory.hpp"
#include "core/failure.hpp"

namespace corvantis::binding::frame {

namespace {

template <class T>
Outcome<T> stopped(std::string_view message) {
  // These refusals carry no facts, so they become plain usage messages.
  return std::unexpected(Stop::from(message));
}

// The names of the set's questions, in set order.
std::vector<std::string> question_names(const api::set::QuestionSet& set) {
  std::vector<std::string> names;
  for (const auto& member : set.core().questions) names.emplace_back(member.name);
  return names;
}

bool reserved(const std::vector<std::string>& names) {
  // A question named like the failure column would clash with that column in the output, so it is
  // refused.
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
  if (!readable) return core::failure(std::move(readable));
  auto frame = arrow::read::frame(imported, on, *readable);
  if (!frame) return core::failure(std::move(frame));
  // The snapshot is moved out along with the frame so that arrow::write::kept can use it later.
  return ReadFrame{std::move(*readable), std::move(*frame)};
}

}  // namespace

std::expected<arrow::Rows, std::string> rows_of(const Source& source) {
  if (const auto* listed = std::get_if<Source::Listed>(&source.rows)) {
    arrow::Rows rows;
    rows.reserve(listed->size());
    for (const auto& row : *listed) {
      // Each present row is a view into the listed string, so the Source must outlive these rows.
      rows.push_back(row ? arrow::Row(std::string_view(*row)) : arrow::Row());
    }
    return rows;
  }
  // This snapshot is local and ends when rows_of returns, unlike the one read_frame keeps.
  auto readable = arrow::memory::Readable::snapshot();
  if (!readable) return core::failure(std::move(readable));
  return arrow::read::series(std::get<arrow::Imported>(source.rows), *readable);
}

// The column calls read their rows, run their row operation over the present rows, and give the
// column import back to its producer (through the gate, with the GIL) before the result goes to
// the waiting thread. The rows borrow the import, so they go first.

Outcome<Columns> AnnotateColumn::operator()(api::options::CallOptions options) && {
  // Moving the source into a local ties the import to this body, so it can be dropped before the
  // result leaves.
  std::optional<Source> held = std::move(source);
  auto rows = rows_of(*held);
  if (!rows) return stopped<Columns>(rows.error());
  auto answered = nullable::annotated_column(*rows, std::move(options), std::move(engine), std::move(set), batch);
  // The rows are cleared before held is reset, because they borrow the Source's storage. In the
  // other order they would be left pointing at freed data.
  rows->clear();
  held.reset();
  return answered;
}

Outcome<std::vector<NamedRow>> RecognizeColumn::operator()(api::options::CallOptions options) && {
  std::optional<Source> held = std::move(source);
  auto rows = rows_of(*held);
  if (!rows) return stopped<std::vector<NamedRow>>(rows.error());
  auto named = nullable::recognized_column(*rows, std::move(options), std::move(engine), std::move(rules), deadline);
  rows->clear();
  held.reset();
  return named;
}

Outcome<Answers> AskColumn::operator()(api::options::CallOptions options) && {
  std::optional<Source> held = std::move(source);
  auto rows = rows_of(*held);
  if (!rows) return stopped<Answers>(rows.error());
  // Unlike the other column forms, the engine, question, set, batch and context are bundled into
  // one ColumnAsk.
  auto answers = nullable::column_answers(
      *rows, std::move(options),
      nullable::ColumnAsk{std::move(engine), std::move(question), std::move(set), batch, std::move(context)});
  rows->clear();
  held.reset();
  return answers;
}

Outcome<arrow::write::Output> AnnotateFrame::operator()(api::options::CallOptions options) && {
  // This reference goes when the body ends; the output's aliases keep their own.
  const std::shared_ptr<const arrow::Imported> held = std::move(imported);
  auto read = read_frame(*held, on);
  if (!read) return stopped<arrow::write::Output>(read.error());
  const std::vector<std::string> names = question_names(set);
  // The name check runs before any column is copied or any request is sent.
  if (reserved(names)) return stopped<arrow::write::Output>(text::kReservedFailed);
  auto kept = arrow::write::kept(read->readable, *held, read->frame, names, text::kFailedName);
  if (!kept) return stopped<arrow::write::Output>(kept.error());
  // The frame form passes batch through the options, whereas the column form hands it to
  // annotated_column directly.
  options.batch = batch;
  auto answered = nullable::annotated_frame(read->frame.rows, std::move(options), engine, set);
  if (!answered) return core::failure(std::move(answered));
  auto output = arrow::write::frame(held, std::move(*kept), read->frame, answered->value);
  // The calls already succeeded, so a write refusal keeps their facts, and the raised exception
  // then reports what was sent.
  if (!output) return std::unexpected(Stop::after(output.error(), answered->facts));
  // map keeps the completed call's facts and events and swaps its answer columns for the written
  // output.
  return std::move(*answered).map([&](Columns) { return std::move(*output); });
}

Outcome<arrow::write::Output> RecognizeFrame::operator()(api::options::CallOptions options) && {
  const std::shared_ptr<const arrow::Imported> held = std::move(imported);
  auto read = read_frame(*held, on);
  if (!read) return stopped<arrow::write::Output>(read.error());
  auto named = nullable::recognized_frame(read->frame.rows, std::move(options), engine, rules, deadline);
  if (!named) return core::failure(std::move(named));
  auto output = names::names(std::move(named->value));
  // As for annotate, a names-table failure after the calls ran still carries their facts.
  if (!output) return std::unexpected(Stop::after(output.error(), named->facts));
  return std::move(*named).map([&](std::vector<NamedRow>) { return std::move(*output); });
}

namespace stop {

std::optional<result::Events> own_details(const Stop& stop) {
  if (const auto* accounted = std::get_if<Stop::Accounted>(&stop.form)) {
    // A null failure box gives nullopt as well.
    if (accounted->failure) return accounted->failure->details;
  }
  return std::nullopt;
}

}  // namespace stop

}  // namespace corvantis::binding::frame
