/*
 * Builds a Plan only from a non-empty question list, moving every argument in and leaving
 * measured_bytes unset.
 */
#include "core/plan.hpp"

namespace corvantis::core::plan {

std::optional<Plan> Plan::make(text::Evidence evidence, std::string model, bool plain_descriptions,
                               std::vector<question::Question> questions) {
  if (questions.empty()) return std::nullopt;
  return Plan{std::move(model), std::move(questions), std::move(evidence), plain_descriptions, std::nullopt};
}

}  // namespace corvantis::core::plan
