/*
 * Maps the public error onto the call-thread operations: its facts and failure triple are read off
 * the error, its exception comes from the module's raising, and the tally's facts are dropped.
 */
#include "worker.hpp"

#include "errors.hpp"

namespace corvantis::binding::worker {

std::optional<Facts> Operations<api::error::Error>::facts(const api::error::Error& error) {
  // A null pointer means the error carries no facts, which gives none.
  if (const Facts* held = error.facts()) return *held;
  return std::nullopt;
}

Failure Operations<api::error::Error>::failure(const api::error::Error& error) {
  return Failure{error.message(), api::error::kind_name(error.kind()), error.retryable()};
}

py::Exc Operations<api::error::Error>::raised(const api::error::Error& error) { return binding::raised(error); }

api::error::Error Operations<api::error::Error>::unaccounted(api::error::Error error, Facts) { return error; }

static_assert(WorkerError<api::error::Error>);

}  // namespace corvantis::binding::worker
