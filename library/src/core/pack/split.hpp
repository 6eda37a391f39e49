// Reading a reply body back into one raw answer per ask: every answer is checked against its
// question by the reply decoder, and kept as the JSON text the backend wrote (what the answer
// store keeps and `pack::read` decodes later).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapters/ostrivel.hpp"
#include "core/adapters/ostrivel/response.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/question.hpp"
#include "core/reply.hpp"

namespace corvantis::core::pack::split {

using adapters::ostrivel::DecodeError;
// A reply refused as a whole, with the usage it reported when its body could be read.
using Refused = adapters::ostrivel::response::Refused;

// One ask's entry: the raw JSON text of its answer, or why that answer alone was refused.
using Answer = std::expected<std::string, DecodeError>;

struct Split {
  std::optional<reply::Usage> usage;  // as the reply reported it
  std::string model;                  // the model the reply names
  std::vector<Answer> answers;        // one per question, in question order
  // What each answer text decoded to against its question, beside `answers` (none where the
  // answer was refused), so that a row need not decode the text again.
  std::vector<std::optional<answer::Answer>> decoded;

  friend bool operator==(const Split&, const Split&) = default;
};

// The `answers` member of a reply body with each answer kept as its written text. Only the wire
// names of the first `count` questions are kept; anything else in the body is skipped unread.
struct Raw {
  // Entry i is the text of member "q{i+1}" (pointing into the body), or none when it is absent.
  std::vector<std::optional<std::string_view>> answers;

  // Fails with the position where reading stopped when the body is not a JSON object, or its
  // `answers` member is not an object.
  static std::expected<Raw, json::Position> read(std::string_view body, std::size_t count);
};

// Splits a reply body for the decoder questions of a request's asks, one wire question each, in
// wire order. The reply is read and decoded as a whole first: a body that is not a reply object
// is refused with the line and column where reading stopped and no usage; a reply the decoder
// refuses as a whole is refused with that error and the reply's usage.
std::expected<Split, Refused> split(std::span<const question::Question* const> questions, std::string_view body);

}  // namespace corvantis::core::pack::split
