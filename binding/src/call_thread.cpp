#include "call_thread.hpp"

#include <pthread.h>

#include <string>

#include "core/failure.hpp"

namespace corvantis::binding::worker {

py::Exc defect(std::string_view text) {
  std::string message(api::error::kDefectPrefix);
  message.append(text);
  return raise(api::error::Kind::Defect, message, false);
}

py::Exc cancelled(std::string_view text) noexcept { return raise(api::error::Kind::Cancelled, text, false); }

void name_call_thread() noexcept {
  // A thread name holds 15 bytes and its terminating zero.
  char name[16] = {};
  static_assert(text::kCallThreadName.size() < sizeof name);
  text::kCallThreadName.copy(name, sizeof name - 1);
  (void)pthread_setname_np(pthread_self(), name);
}

py::Exc signal_failure(std::string_view interrupted, bool* replaced) noexcept {
  // Normalising the pending exception may run Python code.
  py::Exc raised = py::hosted([] { return py::Exc::fetch(); });
  if (!raised.matches(PyExc_KeyboardInterrupt)) return raised;
  { [[maybe_unused]] const py::Exc dropped = std::move(raised); }
  if (replaced != nullptr) *replaced = true;
  return cancelled(interrupted);
}

py::Result<void> settle_details(result::Events& details, const Facts& facts, const result::Observations& observations) {
  // The end record shares the events the call thread saw: they are moved, not copied, from here.
  result::Observations::Snapshot snapshot = observations.take();
  if (!snapshot) {
    py::Exc failure = defect(snapshot.error());
    py::Result<py::Ref> value = result::python_facts(facts);
    if (!value) return core::failure(std::move(value));
    if (auto set = py::setattr(failure.get(), "facts", value->get()); !set) return set;
    return std::unexpected(std::move(failure));
  }
  if (details.empty()) details = std::move(*snapshot);
  return {};
}

void decorate(const py::Exc& exception, const result::Observations& observations) noexcept {
  try {
    if (py::Result<py::Ref> facts = py::getattr(exception.get(), "facts"); !facts) return;
    if (py::Result<py::Ref> details = py::getattr(exception.get(), "details"); details) return;
    const result::Observations::Snapshot snapshot = observations.snapshot();
    if (!snapshot) return;
    py::Result<py::Ref> value = result::python_details(*snapshot);
    if (!value) return;
    (void)py::setattr(exception.get(), "details", value->get());
  } catch (...) {
    py::park_if_unwound();
    // Copying the events ran out of memory: the exception goes out as it is.
  }
}

}  // namespace corvantis::binding::worker
