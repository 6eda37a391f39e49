// Decide-family rows as the public calls hand them out: each decided row becomes its judgment,
// reported to the call's observer on the way.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "api/asking.hpp"
#include "api/error.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "engine/facade/judgment.hpp"
#include "engine/pipeline.hpp"

namespace corvantis::api::bulk {

// The fixed texts of the row steps.
namespace messages {
inline constexpr std::string_view kNoAnswer = "an answered row held no answer";
}  // namespace messages

// The judgment of one row (index `index` of the call's input). A row that failed before any
// answer came (an engine error, a public error, a refused record) is its error, unobserved.
// Otherwise, with an observer, the question event goes out first; a failed question then is the
// backend error "a backend question failed in a batch", and an answered row is read against
// the question's threshold and reported as the value row event. An observer that threw turns
// the row into "the call was cancelled".
std::expected<corvantis::engine::facade::Judgment, error::Error> judged(
    const options::Stop& stop, const question::Question& question, std::string_view url, std::uint64_t index,
    const corvantis::engine::pipeline::Row<asking::Decisions>& row);

}  // namespace corvantis::api::bulk
