#include "engine/facade/recognize.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/recognize/questions.hpp"
#include "core/text.hpp"

namespace corvantis::engine::facade::recognize {
namespace {

namespace questions = core::recognize::questions;

error::Error defect(std::string_view text) { return error::Error(error::Defect{text}); }

// Both the trial and the step-one places are packed with no question cap of their own and
// without the backend's byte cap.
constexpr each::RequestCaps kCaps{};

}  // namespace

std::expected<core::plan::Plan, error::Error> window_plan(const core::backend::Backend& backend,
                                                          std::string_view text, std::span<const Piece> tokens,
                                                          std::size_t first, std::size_t last,
                                                          std::vector<core::question::Question> questions) {
  const std::size_t n = tokens.size();
  if (first >= n || last >= n) return std::unexpected(defect(messages::kBlankWindow));
  const auto context = questions::context(first, last, n);
  auto evidence = core::text::Evidence::text(
      std::string(questions::stretch(text, tokens[context.first].byte_start, tokens[context.last].byte_end)));
  if (!evidence) return std::unexpected(defect(messages::kBlankWindow));
  auto plan = core::plan::Plan::make(std::move(*evidence), backend.model.text(), backend.local, std::move(questions));
  if (!plan) return std::unexpected(defect(messages::kAsksNothing));
  return std::move(*plan);
}

std::expected<StepOne, error::Error> step_one(const core::backend::Backend& backend,
                                              const std::optional<core::backend_profile::BackendProfile>& profile,
                                              std::span<const core::question::Label> kinds, std::string_view text,
                                              std::uint64_t limit) {
  if (text.size() > limit) return std::unexpected(error::Error(error::RecognizeTextTooLarge{text.size(), limit}));
  StepOne step{core::recognize::pieces::pieces(text), {}};
  const std::vector<Piece>& tokens = step.tokens;
  if (tokens.empty()) return step;

  if (!kinds.empty()) {
    // The kind question of the first token stands for every kind question the call may ask.
    auto question = questions::kind_question(text, tokens, 0, 0, kinds);
    if (!question) return std::unexpected(error::Error(error::RecognizeKinds{}));
    std::vector<core::question::Question> one;
    one.push_back(std::move(*question));
    auto plan = window_plan(backend, text, tokens, 0, 0, std::move(one));
    if (!plan) return std::unexpected(std::move(plan.error()));
    each::Asks trial;
    if (auto added = trial.add(backend, *plan); !added) return std::unexpected(std::move(added.error()));
    if (auto packed = trial.count_requests(backend, profile, kCaps); !packed) {
      return std::unexpected(std::move(packed.error()));
    }
  }

  for (std::size_t start = 0; start < tokens.size(); start += questions::kWindow) {
    const std::size_t end = std::min(start + questions::kWindow, tokens.size());
    auto asked = questions::step_one_questions(text, tokens, start, end, kinds);
    if (!asked) return std::unexpected(defect(messages::kBoundaryQuestions));
    auto plan = window_plan(backend, text, tokens, start, end - 1, std::move(*asked));
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto added = step.asks.add(backend, *plan); !added) return std::unexpected(std::move(added.error()));
  }

  // Packed once so that a profile limit fails here; the requests themselves are not kept.
  if (auto packed = step.asks.count_requests(backend, profile, kCaps); !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  return step;
}

}  // namespace corvantis::engine::facade::recognize
