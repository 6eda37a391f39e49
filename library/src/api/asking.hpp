// The decide asker: the pipeline's logic for every call that asks one decide-family question
// (decide, choose, tag or score) about each of its records. A record is quoted into the
// question, so questions about several records can share one request; each record's answered
// entries come back as one decided row, or as the row's miss.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "api/question.hpp"
#include "api/results/observation.hpp"
#include "core/backend_profile.hpp"
#include "core/batch.hpp"
#include "core/pack.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/packer.hpp"
#include "core/question.hpp"
#include "core/reply.hpp"
#include "core/text.hpp"
#include "core/threshold.hpp"
#include "engine/error.hpp"
#include "engine/facade/answered.hpp"
#include "engine/facade/facade.hpp"
#include "engine/facade/judgment.hpp"
#include "engine/pipeline.hpp"

namespace corvantis::api::asking {

namespace facade = corvantis::engine::facade;
namespace pipeline = corvantis::engine::pipeline;

// The fixed texts of the decide asker.
namespace messages {
inline constexpr std::string_view kBackendFailed = "a backend question failed in a batch";
inline constexpr std::string_view kRequestUnwritable = "a request could not be written as JSON";
inline constexpr std::string_view kManyOutcomes = "a question read more than one outcome";
inline constexpr std::string_view kNoMember = "a failed question has no member";
}  // namespace messages

// The record of a decide-family row: its input text and its index in the input.
struct Text {
  std::string text;
  std::uint64_t index = 0;
};

// A decided question paired with the question keys of its row's requests.
struct Member {
  facade::Judgment judgment;
  std::vector<core::pack::QuestionKey> requests;
};

// One decided row.
struct Decided {
  // The row's usage receipt. Its outcome has been moved into `outcome`, so `receipt.reply.outcomes`
  // is empty.
  facade::Answered receipt;
  // The question's single outcome: an answer, or the failure value the backend gave.
  core::reply::AnswerOutcome outcome;
  // One request's question key per answered entry, in entry order.
  std::vector<core::pack::QuestionKey> requests;

  // The row read against the threshold; none when the outcome is a failure value.
  std::optional<facade::Judgment> judgment(const std::optional<core::threshold::Threshold>& threshold) const;
  // The judgment with a copy of the request keys; a failure value is the defect `kNoMember`.
  std::expected<Member, error::Error> member(const std::optional<core::threshold::Threshold>& threshold) const;
  // The question event's observed question, naming every request key of the row.
  std::expected<results::observation::ObservedQuestion, error::Error> observed(const question::Question& question,
                                                                               std::string_view url) const;
  // The same over the question's digest written already (a call of many rows writes it once).
  results::observation::ObservedQuestion observed(const question::Question& question, std::string digest,
                                                  std::string_view url) const;
};

// Why a row failed.
struct Miss {
  // The backend answered the question with a failure value; the row travels with it.
  struct FailedQuestion {
    Decided decided;
  };

  std::variant<corvantis::engine::error::Error, error::Error, FailedQuestion> v;

  Miss(corvantis::engine::error::Error e) : v(std::move(e)) {}  // NOLINT: a miss of any kind
  Miss(error::Error e) : v(std::move(e)) {}                     // NOLINT
  Miss(FailedQuestion f) : v(std::move(f)) {}                   // NOLINT

  const FailedQuestion* if_failed_question() const { return std::get_if<FailedQuestion>(&v); }
};

// The decide-family asker of one call: read-only while the call runs.
class Decisions {
 public:
  using Record = Text;
  using Row = Decided;
  using Miss = asking::Miss;

  // The asker of `question` over the engine that answers it, with the shared context of a
  // many-record call (none for a single document).
  Decisions(const facade::Engine& engine, const question::Question& question,
            std::optional<core::text::Evidence> context);

  std::uint64_t number(const Text& record) const { return record.index; }

  // The asks of one record: its text must not be blank; it is quoted into the question (under
  // the profile's evidence limit) and the question is written for the wire. Every failure is a
  // public error.
  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Text& record) const;

  // The decided row from the record's answered entries (one per wire question, in ask order): a
  // read failure or a receipt failure is the row's engine error; a failure value is a failed
  // question carrying the row.
  std::expected<Decided, Miss> row(Text record, std::vector<pipeline::Answered> answers) const;

  const std::optional<core::backend_profile::BackendProfile>& profile() const { return profile_; }
  const std::string& model() const { return model_; }
  const std::string& url() const { return url_; }
  const std::optional<core::text::Evidence>& context() const { return context_; }
  const core::question::Question& question() const { return question_; }

 private:
  std::optional<core::backend_profile::BackendProfile> profile_;
  std::string model_;
  std::string url_;
  std::optional<core::text::Evidence> context_;
  core::question::Question question_;
  // The backend is local: descriptions go out plain.
  bool local_ = false;
  // What every record's asks repeat, written once for the call: records quoted beside the shared
  // context are asked under its one state, so that their requests share one state whose digest
  // is taken once.
  core::batch::Quoting quoting_;
};

// The backend-kind error "a backend question failed in a batch", not retryable.
error::Error backend_failed();
// A packer's refusal: a profile limit is the usage error "profile {} allows at most {} {}; this
// request has {}", any other limit "the context's request passes its limit of {} {}: {}".
error::Error packed(const core::pack::packer::PackRefusal& refusal);
// A miss as the public error: an engine error converted, a public error as it is, a failed
// question as `backend_failed`.
error::Error failure(const Miss& miss);
// A failed row as the public error: a miss as above, a packer refusal as `packed`, a request or
// call failure through the engine error conversion.
error::Error failure(const pipeline::Failed<Miss>& failed);

}  // namespace corvantis::api::asking
