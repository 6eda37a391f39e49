// Entity recognition over the facade: step one cuts the text into tokens and plans one question
// per token (where does it stand in a name), 40 tokens to a window, each window's questions
// asked over the window's text with a few tokens of context.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/backend.hpp"
#include "core/backend_profile.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/recognize/pieces.hpp"
#include "engine/error.hpp"
#include "engine/facade/each.hpp"

namespace corvantis::engine::facade::recognize {

// The fixed texts of this module (each a defect's text).
namespace messages {
inline constexpr std::string_view kBlankWindow = "a recognize window is blank";
inline constexpr std::string_view kAsksNothing = "a recognize request asks nothing";
inline constexpr std::string_view kBoundaryQuestions = "fixed boundary questions are invalid";
}  // namespace messages

// The longest text, in bytes, a recognize call takes.
inline constexpr std::uint64_t kTextLimit = 600'000;

using core::recognize::pieces::Piece;

// The tokens of a text and the planned step-one places: one per token, in token order.
struct StepOne {
  std::vector<Piece> tokens;
  each::Asks asks;
};

// The plan asking `questions` about the text of tokens first..last with up to 6 tokens of context
// on each side as its evidence, written as it stands. A blank evidence text (or one whose bounds
// are not the text's) and an empty question list are defects.
std::expected<core::plan::Plan, error::Error> window_plan(const core::backend::Backend& backend,
                                                          std::string_view text, std::span<const Piece> tokens,
                                                          std::size_t first, std::size_t last,
                                                          std::vector<core::question::Question> questions);

// Step one of a recognize call. Refuses a text over `limit` bytes; with kinds listed, first
// checks that their kind question can be made and packed under the profile; then plans every
// window's questions and packs them all once, so that a profile limit is met before anything is
// sent. A text without tokens gives no places.
std::expected<StepOne, error::Error> step_one(const core::backend::Backend& backend,
                                              const std::optional<core::backend_profile::BackendProfile>& profile,
                                              std::span<const core::question::Label> kinds, std::string_view text,
                                              std::uint64_t limit);

}  // namespace corvantis::engine::facade::recognize
