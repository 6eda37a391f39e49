// Why one backend answer failed, and the failed answer that carries the reason; a decoded
// reply with one outcome per question.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/answer.hpp"
#include "core/json.hpp"

namespace corvantis::core::reply {

enum class BackendFailureCause : std::uint8_t {
  MissingAnswer,
  WrongKind,
  MissingProbability,
  InvalidProbability,
  InvalidDistribution,
  UnexpectedProbability,
};

// The cause's written name: "missing_answer", "wrong_kind", ...
std::string_view name(BackendFailureCause cause);

// A failed answer.
struct FailedValue {
  BackendFailureCause cause;
  friend bool operator==(const FailedValue&, const FailedValue&) = default;
};

// The cause's name as a JSON string.
void write_json(json::Writer& out, BackendFailureCause cause);
// {"failed":{"kind":"backend","cause":CAUSE}}
void write_json(json::Writer& out, const FailedValue& value);

// The token usage a reply reported for its request.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// One question's entry of a decoded reply: its answer, or the reason it failed.
struct AnswerOutcome {
  std::variant<answer::Answer, FailedValue> v;

  AnswerOutcome(answer::Answer a) : v(std::move(a)) {}
  AnswerOutcome(FailedValue f) : v(f) {}

  const answer::Answer* if_answer() const { return std::get_if<answer::Answer>(&v); }
  const FailedValue* if_failed() const { return std::get_if<FailedValue>(&v); }

  friend bool operator==(const AnswerOutcome&, const AnswerOutcome&) = default;
};

// A decoded reply: the usage it reported, the answering model exactly as the reply named it,
// and one outcome per question, in question order.
struct Reply {
  std::optional<Usage> usage;
  std::string model;
  std::vector<AnswerOutcome> outcomes;
  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace corvantis::core::reply
