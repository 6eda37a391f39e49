/*
 * Turns a frame stop into its Python exception. Each of the four forms first picks a base
 * exception, either through binding::raised or raise. attach then hangs the stop's facts on it
 * and, for an accounted failure, its details, as attributes. A value that cannot be made or set is
 * dropped, so some exception is always returned.
 */
#include "frame/raised.hpp"

#include <string>
#include <utility>

#include "errors.hpp"
#include "recorded.hpp"
#include "result.hpp"

namespace corvantis::binding::frame::stop {

namespace {

using api::error::Kind;

// Sets the attribute to the made value; a value that cannot be made or set is left out.
void attach(const py::Exc& exception, const char* name, py::Result<py::Ref> value) noexcept {
  // The setattr result is discarded, so a failed set only leaves this attribute out and the
  // exception is still returned.
  if (value) (void)py::setattr(exception.get(), name, value->get());
}

void attach_facts(const py::Exc& exception, const Facts* facts) noexcept {
  if (facts != nullptr) attach(exception, "facts", result::python_facts(*facts));
}

// `DefectError` "defect: " + text; a `MemoryError` when the message cannot be made.
py::Exc defect(std::string_view text) noexcept {
  std::string message;
  bool exhausted = false;
  // reserve and append can throw on allocation. They run inside a try, and any throw falls back to
  // py::no_memory instead of a DefectError.
  try {
    message.reserve(api::error::kDefectPrefix.size() + text.size());
    message.append(api::error::kDefectPrefix).append(text);
  } catch (...) {
    py::park_if_unwound();
    exhausted = true;
  }
  if (exhausted) return py::no_memory();
  return raise(Kind::Defect, message, false);
}

}  // namespace

py::Exc raised(const Stop& stop) noexcept {
  if (const auto* core = std::get_if<Stop::Core>(&stop.form)) return binding::raised(core->error);
  if (const auto* accounted = std::get_if<Stop::Accounted>(&stop.form)) {
    const AccountedFailure& failure = *accounted->failure;
    py::Exc exception = binding::raised(failure.error);
    attach(exception, "facts", result::python_facts(failure.facts));
    attach(exception, "details", result::python_details(failure.details));
    return exception;
  }
  if (const auto* message = std::get_if<Stop::Message>(&stop.form)) {
    // A defect goes through defect so the prefix is added here, because Stop::fault keeps its text
    // without it.
    py::Exc exception = message->defect ? defect(message->text) : raise(Kind::Usage, message->text, false);
    attach_facts(exception, message->facts.get());
    return exception;
  }
  // The three checks above leave EventsLost as the only remaining form of the variant.
  const auto& lost = std::get<Stop::EventsLost>(stop.form);
  py::Exc exception = defect(result::text::kEventUnwritten);
  attach_facts(exception, lost.facts.get());
  return exception;
}

}  // namespace corvantis::binding::frame::stop
