// The result document (`corvantis.result/1`): the self-describing record of one answered
// question: what was asked, what came back, the value read from it, and the facts that trace
// and reproduce it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.hpp"
#include "core/batch.hpp"
#include "core/json.hpp"
#include "core/question.hpp"
#include "core/records.hpp"
#include "core/result/profile_warning.hpp"
#include "core/threshold.hpp"

namespace corvantis::core::result::document {

inline constexpr std::string_view kSchema = "corvantis.result/1";
inline constexpr std::string_view kToolName = "corvantis";
inline constexpr std::string_view kToolVersion = "0.1.1";

// An answer's share of the token usage of its request.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// The batch a question was tuned for, beside the batch the call runs.
struct BatchWarning {
  batch::Setting tuned_for;
  batch::Setting running;
  friend bool operator==(const BatchWarning&, const BatchWarning&) = default;
};

// The facts that trace an answer. The optional members are written only when present.
struct Meta {
  std::string tool;             // "corvantis 0.1.1"
  std::string question_sha256;  // the question digest with threshold and profile
  std::string url;              // the backend's resolved address
  std::string model;            // the model that answered
  std::optional<Usage> usage;
  std::uint64_t requests_sent = 0;
  bool cached = false;                // the answer came from the answer cache
  std::vector<std::string> requests;  // request digests, in the caller's order
  std::uint64_t failed_questions = 0;
  std::optional<profile_warning::ProfileWarning> profile_warning;
  std::optional<batch::Setting> batch_setting;
  std::optional<BatchWarning> batch_warning;
  std::optional<std::string> context_sha256;
};

// One document, borrowing what it writes.
struct DecisionResult {
  const answer::Value& value;
  const records::Record* input;  // none leaves the member out
  const question::Question& question;
  const answer::Shape& answer;
  const std::optional<threshold::Threshold>& threshold;  // none is written as null
  const Meta& meta;
};

// The compact document, members in their fixed order: schema, value, input, question, answer,
// threshold, meta.
void write_json(json::Writer& out, const DecisionResult& result);
void write_json(json::Writer& out, const Meta& meta);

}  // namespace corvantis::core::result::document
