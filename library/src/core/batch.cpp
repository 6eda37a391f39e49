#include "core/batch.hpp"

#include <fmt/format.h>

#include "core/panic.hpp"
#include "core/render.hpp"

namespace corvantis::core::batch {
namespace {

using json::Json;

std::unexpected<BatchError> not_quoted() {
  return std::unexpected(BatchError(BatchError::Message{std::string(messages::kNotQuoted)}));
}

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

std::string_view unit_word(Unit unit) {
  const auto index = static_cast<std::size_t>(unit);
  if (index >= std::size(messages::kUnitWords)) core::panic("defect: a limit unit out of range");
  return messages::kUnitWords[index];
}

std::optional<Setting> Setting::records(std::uint64_t count) {
  if (count == 0) return std::nullopt;
  return Setting(count);
}

std::optional<Setting> Setting::of_json(const json::Json& value) {
  if (const std::string* s = value.if_string()) {
    if (*s == "max") return max();
    return std::nullopt;
  }
  // The reader keeps a number written with digits only, within 64 bits, in the unsigned
  // form; a sign, a fraction, an exponent or a larger value gives another form.
  const json::Number* n = value.if_number();
  if (n == nullptr || !n->is_unsigned()) return std::nullopt;
  return records(n->unsigned_value());
}

std::string Setting::display() const {
  if (is_max()) return "max";
  return std::to_string(count_);
}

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
  std::optional<std::string> line = render::json_line(record);
  if (!line) return not_quoted();

  bool written_as_json = false;
  for (const question::Question& q : questions) written_as_json = written_as_json || q.text().if_string() == nullptr;
  if (written_as_json) {
    if (context) return std::unexpected(BatchError(BatchError::JsonQuestion{}));
    return planned(std::move(evidence), std::move(model), plain_descriptions, std::move(questions));
  }

  for (question::Question& q : questions) {
    std::string quoted = fmt::format(fmt::runtime(messages::kQuoted), *line, *q.text().if_string());
    auto text = text::QuestionText::make(std::string_view(quoted));
    if (!text) return not_quoted();
    std::visit([&](auto& kind) { kind.text = *std::move(text); }, q.v);
  }

  // The record's own evidence is what the profile's limit counts; without a context the sentence
  // that stands in the plan's evidence carries its size on.
  std::optional<std::uint64_t> size;
  if (!context || (limits && limits->max_evidence_bytes)) {
    size = evidence_bytes(evidence);
    if (!size) return not_quoted();
  }
  if (limits && limits->max_evidence_bytes && *size > *limits->max_evidence_bytes) {
    return std::unexpected(
        BatchError(BatchError::ProfileLimit{limits->name, *limits->max_evidence_bytes, Unit::EvidenceBytes, *size}));
  }

  if (context) return planned(*context, std::move(model), plain_descriptions, std::move(questions));
  auto plan = planned(*text::Evidence::text(std::string(messages::kQuotedEvidence)), std::move(model),
                      plain_descriptions, std::move(questions));
  if (plan) plan->measured_bytes = size;
  return plan;
}

}  // namespace corvantis::core::batch
