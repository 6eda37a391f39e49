// The writers of the result document `corvantis.result/1`: one document for the answer of a
// single-document call, and one for each record of a many-record call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/answer.hpp"
#include "core/batch.hpp"
#include "core/question.hpp"
#include "core/records.hpp"
#include "core/result/document.hpp"
#include "core/result/profile_warning.hpp"
#include "core/threshold.hpp"

namespace corvantis::result_json {

using core::result::document::BatchWarning;
using core::result::document::Usage;
using core::result::profile_warning::ProfileWarning;

// The call-level part of a document.
struct Run {
  std::string url;                     // the backend's resolved address
  std::optional<std::string> profile;  // the question's own profile name
  std::optional<core::batch::Setting> batch_setting;
  std::optional<BatchWarning> batch_warning;
  std::optional<ProfileWarning> profile_warning;
  std::optional<std::string> context_sha256;  // the digest of the shared context
};

// What the answer's details carry.
struct AnswerDetails {
  std::string model;  // the model that answered
  std::optional<Usage> usage;
  std::uint64_t requests_sent = 0;
  bool cached = false;
  core::answer::Shape shape;
};

// A single-document answer's document with its question digest.
struct Decision {
  std::string document;
  std::string question_sha256;
};

// Writes the document of a single-document answer; none when the question digest or the
// document cannot be written.
std::optional<Decision> decision(const Run& run, const AnswerDetails& details, const core::question::Question& question,
                                 const std::optional<core::threshold::Threshold>& threshold,
                                 const core::answer::Value& value, const core::records::Record* input,
                                 std::vector<std::string> requests);

// The same for one member of a many-record call; gives the document alone.
std::optional<std::string> decision_with_requests(const Run& run, const AnswerDetails& details,
                                                  const core::question::Question& question,
                                                  const std::optional<core::threshold::Threshold>& threshold,
                                                  const core::answer::Value& value, const core::records::Record* input,
                                                  std::vector<std::string> requests);

}  // namespace corvantis::result_json
