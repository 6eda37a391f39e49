/*
 * Keeps null rows out of the engine while keeping answers and events in row terms. `split`
 * separates present texts from their row positions. The observer fills an `Observations` list
 * during the run. Afterwards `events_after` or `settled` rewrites every event's `index` from a
 * text position to a row position. The column path merges its batch and context into the options,
 * asks by decision or by annotation over the present texts only, and uses `spread` to put one
 * value back at each row.
 */
#include "frame/nullable.hpp"

#include "api/annotation.hpp"
#include "api/bulk.hpp"
#include "core/failure.hpp"
#include "shared/collected.hpp"

namespace corvantis::binding::frame::nullable {

namespace {

using core::json::Json;
using stop::Stop;

}  // namespace

// The first pass counts present rows so both vectors are allocated once. The texts borrow from
// `rows`, which must outlive the `Split`. For example, rows [a, null, b] give positions [0, 2] and
// texts [a, b].
Split split(Rows rows) {
  Split present;
  std::size_t count = 0;
  for (const arrow::Row& row : rows) count += row.has_value() ? 1 : 0;
  present.positions.reserve(count);
  present.texts.reserve(count);
  for (std::size_t at = 0; at < rows.size(); ++at) {
    if (!rows[at]) continue;
    present.positions.push_back(at);
    present.texts.push_back(*rows[at]);
  }
  return present;
}

// Only the first member named `index` is examined. With positions [0, 2], index 1 becomes 2, while
// index 2 is `kOutside`.
std::expected<void, std::string_view> reindexed(Json& event, std::span<const std::uint64_t> positions) {
  Json::Object* members = event.if_object();
  if (members == nullptr) return std::unexpected(text::kNoIndex);
  for (Json::Member& member : *members) {
    if (member.name != "index") continue;
    auto* number = std::get_if<Json::Number>(&member.value.value());
    // A number not held in the unsigned form is refused as `kNoIndex`, even if its value is a
    // valid position.
    if (number == nullptr || !number->is_unsigned()) return std::unexpected(text::kNoIndex);
    const std::uint64_t index = number->unsigned_value();
    if (index >= positions.size()) return std::unexpected(text::kOutside);
    *number = Json::Number::from_unsigned(positions[index]);
    return {};
  }
  return std::unexpected(text::kNoIndex);
}

std::expected<void, std::string_view> reindexed(result::Event& event, std::span<const std::uint64_t> positions) {
  // An event that is not JSON is treated as an observed question, and its index is rewritten
  // directly.
  if (Json* form = event.if_json()) return reindexed(*form, positions);
  result::Event::Asked& asked = *event.if_asked();
  if (asked.index >= positions.size()) return std::unexpected(text::kOutside);
  asked.index = positions[asked.index];
  return {};
}

// `change_each` stops when the callback returns false, so `rewritten` holds the first failure.
// With no events it keeps its default, which is success.
std::expected<void, std::string_view> reindexed(result::Events& events, std::span<const std::uint64_t> positions) {
  std::expected<void, std::string_view> rewritten;
  events.change_each([&](result::Event& event) {
    rewritten = reindexed(event, positions);
    return rewritten.has_value();
  });
  return rewritten;
}

Result<result::Events> events_after(const result::Facts& facts, result::Events details,
                                    const result::Observations& recorded, std::span<const std::uint64_t> positions) {
  // Taken even when the details are chosen: a broken list means an event was lost either way.
  // The run has ended, so no event comes after: the events are moved out, not copied.
  auto snapshot = recorded.take();
  if (!snapshot) return std::unexpected(Stop::events_lost(facts));
  // Non-empty completed details take precedence; otherwise the recorded events are used.
  result::Events events = details.empty() ? std::move(*snapshot) : std::move(details);
  if (auto rewritten = reindexed(events, positions); !rewritten) {
    return std::unexpected(Stop::fault(rewritten.error(), facts));
  }
  return events;
}

Stop settled(Stop failure, const result::Observations& recorded, std::span<const std::uint64_t> positions) {
  // An accounted stop already carries its events, so only their indices are rewritten.
  if (auto* accounted = std::get_if<Stop::Accounted>(&failure.form)) {
    if (auto rewritten = reindexed(accounted->failure->details, positions); !rewritten) {
      return Stop::fault(rewritten.error(), std::nullopt);
    }
    return failure;
  }
  auto* core = std::get_if<Stop::Core>(&failure.form);
  // Messages, lost-event stops and errors without facts have no events to account for and pass
  // through unchanged.
  if (core == nullptr || core->error.facts() == nullptr) return failure;
  api::error::Error* error = &core->error;
  // The facts are copied before the error is moved into the accounted stop.
  result::Facts facts = *error->facts();
  // `snapshot` is used here, whereas `events_after` uses `take`.
  auto snapshot = recorded.snapshot();
  if (!snapshot) return Stop::events_lost(std::move(facts));
  if (auto rewritten = reindexed(*snapshot, positions); !rewritten) return Stop::fault(rewritten.error(), std::nullopt);
  return Stop::accounted(std::move(facts), std::move(*error), std::move(*snapshot));
}

std::shared_ptr<const api::options::Observer> observer(const result::Observations& recorded) {
  return std::make_shared<const api::options::Observer>(
      [recorded](const api::results::observation::Observation& event) { recorded.push(event); });
}

namespace {

// The present texts are copied into a vector of views for `decide_many_with`, and each answer is
// reduced to its decision byte.
Result<result::Completed<Answers>> decided(Rows rows, Texts texts, const api::engine::Sealed& question,
                                           const api::engine::Engine& engine, api::options::CallOptions options) {
  // The decision byte of every present row.
  auto bytes = handle::collected_each(
      api::bulk::decide_many_with(engine, question, std::vector<std::string_view>(texts.begin(), texts.end()),
                                  std::move(options)),
      [](api::results::Row<std::string_view, api::results::Answer>&& row) {
        return static_cast<std::uint8_t>(row.value.decision);
      });
  if (!bytes) return std::unexpected(Stop(std::move(bytes).error()));
  // Null rows take `kNullRow`. For example, rows [a, null, b] with decisions yes and no give [0,
  // 3, 1].
  auto placed = spread(rows, std::move(bytes->value), kNullRow, bytes->facts);
  if (!placed) return core::failure(std::move(placed));
  return result::Completed<Answers>{std::move(bytes->facts), Answers{std::move(*placed)}, std::move(bytes->details)};
}

}  // namespace

Result<result::Completed<Answers>> column_annotated(Rows rows, api::batch::Batch<AnnotatedText> source) {
  // Each record is read as it comes: its first annotation is kept, the rest of it released. The
  // first record without one, or whose one failed, ends the call once the source has ended.
  enum class Fault : std::uint8_t { None, NoValue, Failed };
  // The fault is recorded inside the collector but reported only after the source is fully
  // drained, so the facts and details returned with it are complete.
  Fault fault = Fault::None;
  auto drained = handle::collected_each(std::move(source),
                                        [&fault](AnnotatedText&& record) -> std::optional<api::annotated::Annotated> {
                                          // After the first fault, the remaining records are
                                          // drained without inspection.
                                          if (fault != Fault::None) return std::nullopt;
                                          if (record.annotations.empty()) {
                                            fault = Fault::NoValue;
                                            return std::nullopt;
                                          }
                                          api::annotated::Annotated& value = record.annotations.front().value;
                                          // A failed question is never handed on: its null cell would read as a null
                                          // input row.
                                          if (std::holds_alternative<api::annotated::Annotated::Failed>(value.v)) {
                                            fault = Fault::Failed;
                                            return std::nullopt;
                                          }
                                          return std::move(value);
                                        });
  // A failure of the drain itself comes before any recorded fault.
  if (!drained) return std::unexpected(Stop(std::move(drained).error()));
  if (fault == Fault::NoValue) return std::unexpected(Stop::fault(text::kNoValue, drained->facts));
  if (fault == Fault::Failed) return std::unexpected(Stop(api::bulk::invalid_answer().with_facts(drained->facts)));
  // Null rows take an empty optional, the same value the answer reader treats as a null row.
  auto placed = spread(rows, std::move(drained->value), std::optional<api::annotated::Annotated>(), drained->facts);
  if (!placed) return core::failure(std::move(placed));
  return result::Completed<Answers>{std::move(drained->facts), Answers{std::move(*placed)},
                                    std::move(drained->details)};
}

Result<result::Completed<Answers>> column_answers(Rows rows, api::options::CallOptions options, ColumnAsk ask) {
  // The call's own batch and context replace those in the options only when they were given.
  if (ask.batch) options.batch = ask.batch;
  if (ask.context) options.context = std::move(ask.context);
  return present(rows, std::move(options), [&](Texts texts, api::options::CallOptions with) {
    // A question set means the annotation path; without one, the loaded question is decided
    // directly.
    if (ask.set) {
      return column_annotated(
          rows, api::bulk::annotation::annotate_with(
                    ask.engine, std::vector<std::string_view>(texts.begin(), texts.end()), *ask.set, std::move(with)));
    }
    // The visit requires every alternative of `LoadedQuestion` to bind to a `Sealed` reference.
    const api::engine::Sealed& question =
        std::visit([](const auto& held) -> const api::engine::Sealed& { return held; }, ask.question);
    return decided(rows, texts, question, ask.engine, std::move(with));
  });
}

}  // namespace corvantis::binding::frame::nullable
