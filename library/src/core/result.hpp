// Per-question results: the even split of a request's token counts over its questions, and the
// value of one annotated member (a plain answer value or a failed one).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/answer.hpp"
#include "core/reply.hpp"

namespace corvantis::core::result {

// total / max(parts, 1), plus one for the first total % parts indexes, so the shares of the
// indexes 0 .. parts-1 add up to the total.
std::uint64_t share(std::uint64_t total, std::uint64_t parts, std::uint64_t index);

// One annotated member: a plain answer value, or a failed answer.
using AnnotatedValue = std::variant<answer::Value, reply::FailedValue>;

// The value's JSON form, or the failed value's.
void write_json(json::Writer& out, const AnnotatedValue& value);

}  // namespace corvantis::core::result
