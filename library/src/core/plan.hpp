// The questions asked about one record, with the record's evidence and the model they go to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/question.hpp"
#include "core/text.hpp"

namespace corvantis::core::plan {

struct Plan {
  std::string model;
  std::vector<question::Question> questions;  // in asking order, never empty
  text::Evidence evidence;
  // Descriptions go to the backend as plain text (set for a local backend entry).
  bool plain_descriptions = false;

  // None when the question list is empty.
  static std::optional<Plan> make(text::Evidence evidence, std::string model,
                                  bool plain_descriptions,
                                  std::vector<question::Question> questions);
};

}  // namespace corvantis::core::plan
