/*
 * Quotes a record into a call's questions, either as a plan (quoted_plan_of) or as ready asks
 * (Quoting), and reads and writes the batch setting. Quoting's constructor calls shared once to
 * build what every record repeats: the state, the key prefix, and each wire question's frame and
 * decoder. Quoting::asks then only formats each quoted text and splices it between a frame's head
 * and tail. If any question is written as JSON, shared yields AsWritten and asks falls back to
 * quoted_plan_of followed by pack::asks. Both paths apply the same evidence-limit rule.
 */
#include "core/batch.hpp"

#include <new>

#include <fmt/format.h>

#include "core/adapters/ostrivel/request.hpp"
#include "core/failure.hpp"
#include "core/panic.hpp"
#include "core/render.hpp"
#include "core/scratch.hpp"

namespace corvantis::core::batch {
namespace {

using json::Json;

// The single error for every failure to render the record, build a quoted text or make the plan.
std::unexpected<BatchError> not_quoted() {
  return std::unexpected(BatchError(BatchError::Message{std::string(messages::kNotQuoted)}));
}

// Text evidence counts its string's bytes; document evidence counts its compact JSON line, or
// gives none if that line cannot be rendered.
std::optional<std::uint64_t> evidence_bytes(const text::Evidence& evidence) {
  if (const std::string* text = evidence.if_text()) return text->size();
  std::optional<std::string> line = render::json_line(*evidence.if_document());
  if (!line) return std::nullopt;
  return line->size();
}

std::expected<plan::Plan, BatchError> planned(text::Evidence evidence, std::string model, bool plain_descriptions,
                                              std::vector<question::Question> questions) {
  std::optional<plan::Plan> plan =
      plan::Plan::make(std::move(evidence), std::move(model), plain_descriptions, std::move(questions));
  if (!plan) return not_quoted();
  return *std::move(plan);
}

}  // namespace

std::optional<Setting> Setting::records(std::uint64_t count) {
  // Zero is refused because count_ 0 stands for max.
  if (count == 0) return std::nullopt;
  return Setting(count);
}

std::optional<Setting> Setting::of_json(const json::Json& value) {
  if (const std::string* s = value.if_string()) {
    // Only the exact string "max" is accepted; "MAX" is refused.
    if (*s == "max") return max();
    return std::nullopt;
  }
  // The reader keeps a number written with digits only, within 64 bits, in the unsigned
  // form; a sign, a fraction, an exponent or a larger value gives another form.
  const json::Number* n = value.if_number();
  if (n == nullptr || !n->is_unsigned()) return std::nullopt;
  // Going through records means a JSON 0 is refused like any other invalid value.
  return records(n->unsigned_value());
}

std::string Setting::display() const {
  if (is_max()) return "max";
  return std::to_string(count_);
}

// Writes the form of_json accepts, so a written setting reads back equal.
void write_json(json::Writer& out, const Setting& setting) {
  if (std::optional<std::uint64_t> count = setting.count()) {
    out.unsigned_integer(*count);
  } else {
    out.string("max");
  }
}

std::string BatchError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ProfileLimit>) {
          return std::string(messages::kProfileLimit);
        } else if constexpr (std::is_same_v<T, JsonQuestion>) {
          return std::string(messages::kJsonQuestion);
        } else if constexpr (std::is_same_v<T, ContextLimit>) {
          // For example limit 100, unit RequestBytes and size 120 give "the context's request
          // passes its limit of 100 request bytes: 120". ProfileLimit and JsonQuestion show no
          // details.
          return fmt::format(fmt::runtime(messages::kContextLimit), e.limit, unit_word(e.unit), e.size);
        } else {
          static_assert(std::is_same_v<T, Message>);
          return e.text;
        }
      },
      value_);
}

std::expected<plan::Plan, BatchError> quoted_plan_of(std::string model, bool plain_descriptions,
                                                     text::Evidence evidence, const json::Json& record,
                                                     const std::optional<text::Evidence>& context,
                                                     std::vector<question::Question> questions,
                                                     const std::optional<ProfileLimits>& limits) {
  // Rendered first, so a record that cannot be written is refused even when no question will quote
  // it.
  std::optional<std::string> line = render::json_line(record);
  if (!line) return not_quoted();

  bool written_as_json = false;
  // One question whose text is not a string is enough to leave every question unquoted.
  for (const question::Question& q : questions) written_as_json = written_as_json || q.text().if_string() == nullptr;
  if (written_as_json) {
    if (context) return std::unexpected(BatchError(BatchError::JsonQuestion{}));
    // Without a context, the questions go as they are, with the record's own evidence.
    return planned(std::move(evidence), std::move(model), plain_descriptions, std::move(questions));
  }

  for (question::Question& q : questions) {
    // Record {"a":1} and text "Is it positive?" give "The text is {"a":1}. Is it positive?".
    std::string quoted = fmt::format(fmt::runtime(messages::kQuoted), *line, *q.text().if_string());
    auto text = text::QuestionText::make(std::string_view(quoted));
    if (!text) return not_quoted();
    // Replaces the text in whichever question alternative is held.
    std::visit([&](auto& kind) { kind.text = *std::move(text); }, q.v);
  }

  // The record's own evidence is what the profile's limit counts; without a context the sentence
  // that stands in the plan's evidence carries its size on.
  std::optional<std::uint64_t> size;
  // The size is measured when it must be carried (no context) or when there is a limit to check.
  // With a context and no limit it stays empty, and the next check never reads it.
  if (!context || (limits && limits->max_evidence_bytes)) {
    size = evidence_bytes(evidence);
    if (!size) return not_quoted();
  }
  // Strictly greater: a record of exactly the limit passes.
  if (limits && limits->max_evidence_bytes && *size > *limits->max_evidence_bytes) {
    return std::unexpected(
        BatchError(BatchError::ProfileLimit{limits->name, *limits->max_evidence_bytes, Unit::EvidenceBytes, *size}));
  }

  // With a context, the record's own evidence is dropped from the plan; only the quoted questions
  // carry it.
  if (context) return planned(*context, std::move(model), plain_descriptions, std::move(questions));
  auto plan = planned(*text::Evidence::text(std::string(messages::kQuotedEvidence)), std::move(model),
                      plain_descriptions, std::move(questions));
  // Without this, the request limits would count the fixed sentence instead of the record.
  if (plan) plan->measured_bytes = size;
  return plan;
}

Quoting::Quoting(std::string_view base_url, std::string model, bool plain_descriptions,
                 std::optional<text::Evidence> context, std::vector<question::Question> questions,
                 std::optional<ProfileLimits> limits)
    : url_(base_url),
      model_(std::move(model)),
      plain_descriptions_(plain_descriptions),
      context_(std::move(context)),
      questions_(std::move(questions)),
      limits_(std::move(limits)),
      shared_(shared(url_, model_, plain_descriptions_, context_, questions_)) {}

Quoting::Made Quoting::shared(std::string_view base_url, const std::string& model, bool plain_descriptions,
                              const std::optional<text::Evidence>& context,
                              const std::vector<question::Question>& questions) try {
  for (const question::Question& q : questions) {
    // Returns before building anything, so an AsWritten Quoting holds no state or frames.
    if (q.text().if_string() == nullptr) return AsWritten{};
  }
  auto state = context ? pack::state(*context)
                       : pack::state(*text::Evidence::text(std::string(messages::kQuotedEvidence)));
  if (!state) return std::move(state.error());
  auto model_json = pack::model_json(model);
  if (!model_json) return std::move(model_json.error());

  // The key prefix is computed once from the address, the model's JSON and the state's text;
  // keys.of later completes each ask's key from its own text.
  Shared out{*state, pack::KeyPrefix(base_url, *model_json, (*state)->text()), {}, 0};
  out.questions.reserve(questions.size());
  for (const question::Question& q : questions) {
    auto frames = adapters::ostrivel::request::frames(q, plain_descriptions);
    if (!frames) return std::move(frames.error());
    std::vector<question::Question> decoders = pack::decoders(q);
    // Frames and decoders are paired by index, so their counts must agree.
    if (decoders.size() != frames->size()) core::panic("defect: a question's frames and decoders differ in number");
    Quoted quoted{*q.text().if_string(), {}};
    quoted.wires.reserve(frames->size());
    for (std::size_t i = 0; i < frames->size(); ++i) {
      quoted.wires.push_back(
          Wire{std::move((*frames)[i]), std::make_shared<const question::Question>(std::move(decoders[i]))});
    }
    // The sum over all questions, so asks reserves its output exactly.
    out.width += quoted.wires.size();
    out.questions.push_back(std::move(quoted));
  }
  return out;
} catch (const std::bad_alloc& e) {
  return std::string(e.what());
}

std::expected<std::vector<pack::Ask>, QuotingError> Quoting::asks(text::Evidence evidence,
                                                                  const json::Json& record) const {
  if (std::holds_alternative<AsWritten>(shared_)) {
    auto plan = quoted_plan_of(model_, plain_descriptions_, std::move(evidence), record, context_, questions_, limits_);
    if (!plan) return core::failure(std::move(plan));
    auto asks = pack::asks(url_, *plan);
    if (!asks) return core::failure(std::move(asks));
    return std::move(*asks);
  }

  // The record's line and each question's quoted text are written into scratch buffers of the
  // thread, which keep up to `kKept` bytes of room from record to record.
  constexpr std::size_t kKept = std::size_t{1} << 20;
  thread_local scratch::Scratch<std::string, kKept> lines;
  thread_local scratch::Scratch<std::string, kKept> quotes;
  const auto line_use = lines.use();
  const auto quoted_use = quotes.use();
  std::string& line = *line_use;
  std::string& quoted = *quoted_use;
  // Running out of memory while writing the record counts as not quoted.
  try {
    json::Writer(line).value(record);
  } catch (const std::bad_alloc&) {
    return not_quoted();
  }
  // The record's own evidence is what the profile's limit counts; without a context each
  // record's state carries its size.
  std::optional<std::uint64_t> size;
  // The same rule as quoted_plan_of, so both paths refuse the same records.
  if (!context_ || (limits_ && limits_->max_evidence_bytes)) {
    size = evidence_bytes(evidence);
    if (!size) return not_quoted();
  }
  if (limits_ && limits_->max_evidence_bytes && *size > *limits_->max_evidence_bytes) {
    return std::unexpected(
        BatchError(BatchError::ProfileLimit{limits_->name, *limits_->max_evidence_bytes, Unit::EvidenceBytes, *size}));
  }
  // A writer failure recorded at construction shows only after the limit check, so a record over
  // the limit still reports ProfileLimit.
  if (const std::string* failed = std::get_if<std::string>(&shared_)) return std::unexpected(QuotingError(*failed));
  const Shared& shared = std::get<Shared>(shared_);

  try {
    // With a context, every record shares one state; without one, each record gets a state that
    // carries its own size.
    const pack::SharedState state = context_ ? shared.state : shared.state->with_evidence(*size);
    std::vector<pack::Ask> out;
    out.reserve(shared.width);
    for (const Quoted& question : shared.questions) {
      // One buffer serves every question of the record and is cleared before each.
      quoted.clear();
      fmt::format_to(std::back_inserter(quoted), fmt::runtime(messages::kQuoted), line, question.text);
      for (const Wire& wire : question.wires) {
        auto text = std::make_shared<std::string>();
        // An estimate with an eighth spare for escaping; if escapes grow the text further, the
        // append only reallocates.
        text->reserve(wire.frame.head.size() + quoted.size() + quoted.size() / 8 + wire.frame.tail.size());
        text->append(wire.frame.head);
        json::append_escaped(*text, quoted);
        text->append(wire.frame.tail);
        const pack::QuestionKey key = shared.keys.of(*text);
        // The asks of one wire question across all records share its decoder, and all asks of this
        // record share the state.
        out.push_back(pack::Ask{wire.decoder, state, std::move(text), key});
      }
    }
    return out;
  } catch (const std::bad_alloc& e) {
    return std::unexpected(QuotingError(std::string(e.what())));
  }
}

}  // namespace corvantis::core::batch
