// The one error of the public API. Every public operation that can fail returns it; the binding
// raises the Python class of its kind and copies its message, retryable flag and call facts.
// It is made from an engine error, from a refused value of a core data type (the fault's own
// text as a usage error), or directly; a call attaches its facts once it has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "api/results/call.hpp"
#include "core/backend.hpp"
#include "core/batch.hpp"
#include "core/budget.hpp"
#include "core/question_file.hpp"
#include "core/question_set.hpp"
#include "core/recognize_file.hpp"
#include "core/records.hpp"
#include "core/relate_file.hpp"
#include "core/text.hpp"
#include "engine/error.hpp"

namespace corvantis::api::error {

// The six kinds, by code: usage 0, backend 1, local 2, cancelled 3, deadline 4, defect 5.
using Kind = corvantis::engine::error::PublicKind;

// The word the binding reports for a kind: "usage", "backend", "local", "cancelled",
// "deadline" or "defect".
std::string_view kind_name(Kind kind);

// Every defect's message starts with this, once.
inline constexpr std::string_view kDefectPrefix = "defect: ";

// When the process send budget stopped a call.
namespace send_budget {
struct BeforeRequest {
  friend bool operator==(const BeforeRequest&, const BeforeRequest&) = default;
};
struct BeforeAnotherRequest {
  friend bool operator==(const BeforeAnotherRequest&, const BeforeAnotherRequest&) = default;
};
struct BeforeRetry {
  std::uint16_t status = 0;
  friend bool operator==(const BeforeRetry&, const BeforeRetry&) = default;
};
}  // namespace send_budget

// None (std::monostate), or when the send budget refused.
using SendBudget = std::variant<std::monostate, send_budget::BeforeRequest, send_budget::BeforeAnotherRequest,
                                send_budget::BeforeRetry>;

using Facts = results::call::Facts;

// What every kind carries.
struct ErrorDetail {
  std::string message;  // the whole display text
  // Only for an error made from the engine's estimated-input refusal.
  std::optional<core::budget::EstimatedInputDenial> estimated_input;
  std::unique_ptr<Facts> facts;  // absent until a call attaches them
  SendBudget send_budget;
  bool retryable = false;
};

class Error {
 public:
  // The conversion from an engine error: its public kind and message, retryable only for the
  // statuses that are tried again, the send-budget or estimated-input detail of the budget
  // refusals, and no facts.
  Error(corvantis::engine::error::Error error);  // NOLINT: every engine error becomes a public one

  static Error usage(std::string message);
  // A defect's message gets the "defect: " prefix when it lacks it.
  static Error of(Kind kind, std::string message);
  // "defect: " followed by the fixed text.
  static Error defect(std::string_view text);
  // "the call was cancelled".
  static Error cancelled();

  // A usage error carrying the refused value's own text.
  static Error refused(core::records::RecordError fault);
  static Error refused(core::batch::BatchError fault);
  static Error refused(core::question_file::QuestionFileError fault);
  static Error refused(core::backend::BackendError fault);
  static Error refused(core::text::BlankTextError fault);
  static Error refused(core::question_set::QuestionSetError fault);
  static Error refused(core::relate_file::RelateConfigError fault);
  static Error refused(core::relate_file::EntitySetError fault);
  static Error refused(core::recognize_file::RecognizeConfigError fault);

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  // The error with these facts in place of any it held.
  Error with_facts(Facts facts) &&;

  Kind kind() const { return kind_; }
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  const std::string& message() const { return detail_.message; }
  bool retryable() const { return detail_.retryable; }
  const Facts* facts() const { return detail_.facts.get(); }
  const std::optional<core::budget::EstimatedInputDenial>& estimated_input() const { return detail_.estimated_input; }
  const SendBudget& send_budget() const { return detail_.send_budget; }
  const ErrorDetail& detail() const { return detail_; }

 private:
  Error(Kind kind, std::string message);

  Kind kind_;
  ErrorDetail detail_;
};

}  // namespace corvantis::api::error

// Display: the message alone, for every kind.
template <>
struct fmt::formatter<corvantis::api::error::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvantis::api::error::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
