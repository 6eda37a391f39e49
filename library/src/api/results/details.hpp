// The detailed answer of one decided record: its probabilities and judgment, the question
// digest, the result document `corvantis.result/1` written for it, and the facts of its row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/asking.hpp"
#include "api/error.hpp"
#include "api/question.hpp"
#include "api/results/judgment.hpp"
#include "api/results/probabilities.hpp"
#include "api/results/written.hpp"
#include "core/backend_profile.hpp"
#include "core/pack.hpp"
#include "core/records.hpp"
#include "core/reply.hpp"
#include "core/result/profile_warning.hpp"
#include "engine/facade/judgment.hpp"

namespace corvantis::api::results {

namespace messages {
inline constexpr std::string_view kScalarUnwritable = "a scalar result could not be written as JSON";
inline constexpr std::string_view kReadingRefused = "JSON record reading was refused";
}  // namespace messages

struct Details {
  // The row's share of its request's token usage.
  std::optional<core::reply::Usage> usage;
  // The confidence of a choice or score answer, when it carries one.
  std::optional<double> confidence;
  // The model that answered.
  std::string model;
  // The question digest with its threshold and profile, as 64 lowercase hexadecimal digits.
  std::string question_sha256;
  // The question keys of the requests that carried the question, as 64 lowercase hexadecimal
  // digits each.
  std::vector<std::string> requests;
  // The engine's backend base address.
  std::string url;
  // The compact result document.
  std::string document;
  Probabilities probabilities;
  // The level of a score answer.
  std::optional<std::string> level;
  // The question was written for another profile than the engine runs.
  std::optional<core::result::profile_warning::ProfileWarning> profile_warning;
  // For a many-record member whose record was read: the document without its input.
  std::optional<std::string> scalar_document;
  Judgment judgment;
  std::uint64_t requests_sent = 0;
  bool cached = false;

  // The details of a decided row of `question` asked of the backend at `url` running `profile`,
  // with the question keys of the row's requests. A document that cannot be written is the
  // defect "defect: a result could not be written as JSON".
  static std::expected<Details, error::Error> of(const corvantis::engine::facade::Judgment& row,
                                                 const question::Question& question, std::string_view url,
                                                 const std::optional<core::backend_profile::BackendProfile>& profile,
                                                 std::span<const core::pack::QuestionKey> requests);

  // The details of one member of a many-record call: the document carries the call's batch
  // (0 stands for max), a batch warning when the question was tuned for another batch, the
  // shared context's digest and the member's record as its input; with a record, the same
  // document without the input is kept as `scalar_document`.
  static std::expected<Details, error::Error> of_batch_member(
      asking::Member member, std::optional<core::records::Record> record, const question::Question& question,
      std::string_view url, const std::optional<core::backend_profile::BackendProfile>& profile, std::uint64_t batch,
      std::optional<std::string> context_sha256);

  // As `of_batch_member`, with the record given as its text: the text is read back as a JSON
  // string record, so the document's input is that string.
  static std::expected<Details, error::Error> of_member(
      asking::Member member, std::string_view record, const question::Question& question, std::string_view url,
      const std::optional<core::backend_profile::BackendProfile>& profile, std::uint64_t batch,
      std::optional<std::string> context_sha256);

  // A copy of the result document.
  std::string to_json() const { return document; }
};

}  // namespace corvantis::api::results
