// The public find call: the body run under the call control, its observation, and the step that
// pairs the units of a find with the entries of its answer.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "core/find.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/each.hpp"
#include "engine/facade/facade.hpp"

namespace corvantis::api::bulk::observation {

// The fixed texts of the find observation and the find step (each a defect's text).
namespace messages {
inline constexpr std::string_view kFindPlannedNothing = "find planned no question";
inline constexpr std::string_view kFindReturnedNothing = "find returned no question";
inline constexpr std::string_view kFindDigestUnwritable = "a find digest could not be written";
inline constexpr std::string_view kFindUncovered = "a find answer did not cover its units";
}  // namespace messages

// Reports the find's one answered question (under the find digest, with the public question's
// profile and the engine's base address) and then the found row event, both of index 0.
// Without an observer nothing is built.
std::expected<void, error::Error> observe_find(const options::Stop& stop,
                                               const corvantis::engine::facade::Engine& engine,
                                               const question::Question& question, const core::find::Find& find,
                                               const corvantis::engine::facade::Found& found);

}  // namespace corvantis::api::bulk::observation

namespace corvantis::api::find {

// What a find call answers: the selection among the entries and the answered question.
using Found = corvantis::engine::facade::Found;

// The call body: asks the find question through the chosen engine, converts an engine error into
// the public error, and reports the result to the observer before it becomes the call's value.
std::expected<corvantis::engine::facade::Found, error::Error> body(const corvantis::engine::facade::Engine& engine,
                                                                   const core::find::Find& find,
                                                                   const question::Question& question,
                                                                   const options::Stop& stop,
                                                                   const corvantis::engine::Cancel& cancel);

// Runs the body under `Stop::run_call` on a begun call: one finished record and the priced facts
// on success, the facts on the error otherwise.
std::expected<results::call::Call<corvantis::engine::facade::Found>, error::Error> run(
    const options::Stop& stop, const corvantis::engine::facade::Engine& engine, const core::find::Find& find,
    const question::Question& question);

// One unit with the probability its answer entry gives it.
template <class Unit>
struct Pick {
  Unit unit;
  double probability = 0.0;
};

// The units of a find paired with the answer, in order; `none` holds the probability of the
// "none" option when the question offers it.
template <class Unit>
struct Picked {
  std::vector<Pick<Unit>> units;
  std::optional<double> none;
};

// The find step of `Call<T>::try_map`: the answer's entries must number the units, plus one when
// "none" is offered; each unit then takes the entry at its position, and "none" the last one.
template <class Unit>
auto step(std::vector<Unit> units, bool none) {
  return [units = std::move(units),
          none](corvantis::engine::facade::Found&& found) mutable -> std::expected<Picked<Unit>, error::Error> {
    const auto& entries = found.selection.probabilities;
    if (entries.size() != units.size() + (none ? 1 : 0)) {
      return std::unexpected(error::Error::defect(bulk::observation::messages::kFindUncovered));
    }
    Picked<Unit> picked;
    picked.units.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      picked.units.push_back(Pick<Unit>{std::move(units[i]), entries[i].probability});
    }
    if (none) picked.none = entries.back().probability;
    return picked;
  };
}

}  // namespace corvantis::api::find
