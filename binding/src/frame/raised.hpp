// The frame stop as a worker error: its facts, failure and `unaccounted` are the stop's own
// (free of Python); `raised` makes its Python exception on the Python thread.
#pragma once

#include <optional>

#include "frame/stop.hpp"
#include "py.hpp"
#include "worker.hpp"

namespace corvantis::binding::frame::stop {

// The exception for the stop, with the GIL held:
//   Core        `raised` of the public error;
//   Accounted   `raised` of the boxed error, then `facts` and `details` of the box;
//   Message     `UsageError` of the text (a defect: `DefectError` "defect: " + text), then
//               `facts` when it has them;
//   EventsLost  `DefectError` "defect: a question event could not be written", then `facts`.
// An attribute that cannot be made or set is left out; an exception is always given.
py::Exc raised(const Stop& stop) noexcept;

}  // namespace corvantis::binding::frame::stop

namespace corvantis::binding::worker {

template <>
struct Operations<frame::stop::Stop> {
  static std::optional<Facts> facts(const frame::stop::Stop& stop) { return stop.facts(); }
  static Failure failure(const frame::stop::Stop& stop) { return stop.failure(); }
  static py::Exc raised(const frame::stop::Stop& stop) { return frame::stop::raised(stop); }
  static frame::stop::Stop unaccounted(frame::stop::Stop stop, Facts facts) {
    return std::move(stop).unaccounted(std::move(facts));
  }
};

static_assert(WorkerError<frame::stop::Stop>);

}  // namespace corvantis::binding::worker
