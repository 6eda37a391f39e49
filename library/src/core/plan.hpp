// The questions asked about one record, with the record's evidence and the model they go to.
#pragma once

#include <cstdint>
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
  // The evidence bytes the profile's `max_evidence_bytes` counts, when they are not those of
  // `evidence`: a plan whose questions quote their record carries a stand-in sentence as its
  // evidence, and the record is what is measured.
  std::optional<std::uint64_t> measured_bytes;

  // None when the question list is empty.
  static std::optional<Plan> make(text::Evidence evidence, std::string model, bool plain_descriptions,
                                  std::vector<question::Question> questions);
};

}  // namespace corvantis::core::plan
