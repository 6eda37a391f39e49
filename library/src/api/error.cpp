/*
 * Builds the public error from an engine error, a refused core value or a kind and message, and
 * keeps its detail in one place. The engine conversion copies the public kind, message and
 * retryable flag, mapping the budget refusals onto SendBudget and the estimated-input refusal onto
 * its denial. Every refused overload becomes a usage error with the fault's text. Copying
 * duplicates the facts so each copy owns its own, and with_facts replaces them on an rvalue.
 */
#include "api/error.hpp"

#include <utility>

namespace corvantis::api::error {

namespace {

namespace engine_error = corvantis::engine::error;

// Only the three budget errors map to a variant; any other engine error gives monostate.
SendBudget send_budget_of(const engine_error::Error& error) {
  if (error.is<engine_error::BudgetSpent>()) return send_budget::BeforeRequest{};
  if (error.is<engine_error::BudgetSpentInCall>()) return send_budget::BeforeAnotherRequest{};
  // Keeps the status of the response that would have been retried.
  if (const auto* retry = error.get_if<engine_error::BudgetSpentBeforeRetry>()) {
    return send_budget::BeforeRetry{retry->status};
  }
  return std::monostate{};
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Usage:
      return "usage";
    case Kind::Backend:
      return "backend";
    case Kind::Local:
      return "local";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Deadline:
      return "deadline";
    case Kind::Defect:
      // Defect falls through to the return after the switch, which also covers any value outside
      // the listed kinds.
      break;
  }
  return "defect";
}

Error::Error(Kind kind, std::string message) : kind_(kind) { detail_.message = std::move(message); }

Error::Error(corvantis::engine::error::Error error) : kind_(engine_error::public_kind(error)) {
  detail_.message = engine_error::message(error);
  detail_.retryable = engine_error::retryable(error);
  detail_.send_budget = send_budget_of(error);
  if (const auto* denied = error.get_if<engine_error::EstimatedInputDenied>()) {
    detail_.estimated_input = denied->denial;
  }
}

// Copied field by field because facts is a unique_ptr: a held one is duplicated, a null one stays
// null.
Error::Error(const Error& other) : kind_(other.kind_) {
  detail_.message = other.detail_.message;
  detail_.estimated_input = other.detail_.estimated_input;
  if (other.detail_.facts) detail_.facts = std::make_unique<Facts>(*other.detail_.facts);
  detail_.send_budget = other.detail_.send_budget;
  detail_.retryable = other.detail_.retryable;
}

Error& Error::operator=(const Error& other) {
  // A temporary copy is built and then moved in, so if copying the facts throws, this error is
  // left unchanged.
  if (this != &other) *this = Error(other);
  return *this;
}

Error Error::usage(std::string message) { return Error(Kind::Usage, std::move(message)); }

Error Error::of(Kind kind, std::string message) {
  // The prefix is added only when absent: "x" becomes "defect: x" and "defect: x" stays as is;
  // other kinds keep their message untouched.
  if (kind == Kind::Defect && !message.starts_with(kDefectPrefix)) {
    message.insert(0, kDefectPrefix);
  }
  return Error(kind, std::move(message));
}

// Goes through the engine conversion, so its kind and message come from the engine's Defect.
Error Error::defect(std::string_view text) { return Error(engine_error::Defect{text}); }

Error Error::cancelled() { return Error(engine_error::Cancelled{}); }

// The fault's kind is not kept, only its message under the usage kind.
Error Error::refused(core::records::RecordError fault) { return usage(fault.message()); }

Error Error::refused(core::batch::BatchError fault) { return usage(fault.message()); }

Error Error::refused(core::question_file::QuestionFileError fault) { return usage(fault.message()); }

Error Error::refused(core::backend::BackendError fault) { return usage(fault.message()); }

Error Error::refused(core::question_set::QuestionSetError fault) { return usage(fault.message()); }

Error Error::refused(core::text::BlankTextError fault) { return usage(std::string(core::text::message(fault))); }

Error Error::refused(core::relate_file::RelateConfigError fault) {
  return usage(std::string(core::relate_file::message(fault)));
}

Error Error::refused(core::relate_file::EntitySetError fault) {
  return usage(std::string(core::relate_file::message(fault)));
}

Error Error::refused(core::recognize_file::RecognizeConfigError fault) {
  return usage(std::string(core::recognize_file::message(fault)));
}

Error Error::with_facts(Facts facts) && {
  // Only callable on an rvalue; any earlier facts are released and the detail moves into the
  // result.
  detail_.facts = std::make_unique<Facts>(std::move(facts));
  return std::move(*this);
}

}  // namespace corvantis::api::error
