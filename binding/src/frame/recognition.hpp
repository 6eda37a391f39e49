// Recognition over the present texts of a column: the core recognize call takes one text, so it
// runs once per text, one after another, and the per-text calls are folded into one call result.
// Runs on the call thread and touches no Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/recognize.hpp"
#include "core/json.hpp"
#include "frame/stop.hpp"
#include "recorded.hpp"

namespace corvantis::binding::frame::recognition {

using Names = std::vector<api::recognize::RecognizedEntity>;

// One list of recognized names per text, in text order, with the summed facts of every per-text
// call and all their question events (text by text, each in recorded order, each with its
// text's position as `index`).
using Named = result::Completed<std::vector<Names>>;

// Runs the recognize call over each text in order. Every text's call takes a copy of the options
// whose observer records that text's events, and whose deadline is `deadline` when one is given
// (the same instant for every text); token, interruption check and the rest are shared. The first
// failing text ends the run:
//   - an event list that could not be written: `EventsLost` with the run's facts so far;
//   - once any text was tallied (this one included, when its error carries facts): `Accounted`
//     with the run's facts, the error and the events gathered so far;
//   - before any text was tallied: the public error as it is;
//   - a tally that cannot add a call's facts: that error, without facts.
Result<Named> each_named(const api::engine::Engine& engine, const api::recognize::Recognize& rules,
                         std::span<const std::string_view> texts, const api::options::CallOptions& options,
                         std::optional<api::options::Clock::time_point> deadline);

// The event with its member `index` set to `index` (an unsigned integer), in place of any it
// had; a value that is not an object is given back as it is.
core::json::Json indexed(core::json::Json event, std::uint64_t index);
// The same for a recorded event: an observed question takes `index` as its own.
result::Event indexed(result::Event event, std::uint64_t index);

}  // namespace corvantis::binding::frame::recognition
