/*
 * Turns a backend failure cause into its written name, and writes a failed answer as the nested
 * JSON object that carries that name.
 */
#include "core/reply.hpp"

#include "core/panic.hpp"

namespace corvantis::core::reply {

std::string_view name(BackendFailureCause cause) {
  switch (cause) {
    case BackendFailureCause::MissingAnswer:
      return "missing_answer";
    case BackendFailureCause::WrongKind:
      return "wrong_kind";
    case BackendFailureCause::MissingProbability:
      return "missing_probability";
    case BackendFailureCause::InvalidProbability:
      return "invalid_probability";
    case BackendFailureCause::InvalidDistribution:
      return "invalid_distribution";
    case BackendFailureCause::UnexpectedProbability:
      return "unexpected_probability";
  }
  // Each enumerator returns inside the switch, so this is reached only when the value lies outside
  // the six listed causes.
  core::panic("defect: a backend failure cause out of range");
}

void write_json(json::Writer& out, BackendFailureCause cause) { out.string(name(cause)); }

void write_json(json::Writer& out, const FailedValue& value) {
  // The outer object holds the one member `failed`, whose inner object holds `kind` and then
  // `cause`; both objects are closed after the cause is written.
  out.begin_object().key("failed").begin_object().key("kind").string("backend").key("cause");
  write_json(out, value.cause);
  out.end_object().end_object();
}

}  // namespace corvantis::core::reply
