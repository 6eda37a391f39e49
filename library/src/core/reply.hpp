// Why one backend answer failed, and the failed answer that carries the reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace corvantis::core::reply
