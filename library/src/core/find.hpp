// Find questions: which of several numbered items matches a text, asked as one choose question
// over the options "1" to "n" (and "none" when offered), and the reading of its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"

namespace corvantis::core::find {

enum class FindError : std::uint8_t {
  Count,       // fewer than 2 items, or more than 255 (254 when "none" is offered)
  Unwritable,  // the units could not be written
};

// The usage error of an item count out of range.
inline constexpr std::string_view kCount = "find takes 2 to 255 units";
inline constexpr std::string_view kCountWithNone = "a find question offering none takes 2 to 254 units";

// What a find answer selects.
struct Selection {
  bool found;                                // false when "none" shares the top probability
  std::size_t index;                         // when found: the chosen item's position (from 0)
  std::string option;                        // the first top entry's name
  std::vector<answer::Entry> probabilities;  // every option, in the answer's order
  std::optional<double> confidence;
};

struct Find {
  plan::Plan plan;  // one choose question over the units
  text::QuestionText text;
  std::size_t items;
  bool none;  // the option "none" is offered

  // The units [{"id":"1","evidence":...},...] become the plan's evidence; a JSON item is
  // written as its compact JSON text.
  static std::expected<Find, FindError> make(text::QuestionText text, std::span<const text::Evidence> items,
                                             std::string model, bool none);

  // SHA-256, in lowercase hex, of {"verb":"find","text":T,"none":B}; the writer's message when
  // the line cannot be written.
  std::expected<std::string, std::string> question_sha256() const;

  // The item the answer selects; none when the answer is invalid (not a choice, a count other
  // than the options, or every probability NaN).
  std::optional<Selection> select(const answer::Answer& answer) const;
};

}  // namespace corvantis::core::find
