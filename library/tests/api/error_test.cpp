/*
 * Checks how engine errors become public api::Error values, and how the public constructors,
 * refusals and attached facts behave. Each Conversion row pairs one engine error with the public
 * kind, retry flag, send budget and estimated-input presence that the conversion must give. The
 * first test walks the table and counts the distinct engine variant indices it reached against
 * engine::kKinds, so an engine kind without a row fails the count. Further tests check messages
 * that carry values, which HTTP statuses are retryable, the named constructors and kind names,
 * refused core faults, and how with_facts, copies and moves treat the facts an error holds.
 */
#include "api/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace api = corvantis::api::error;
namespace engine = corvantis::engine::error;
using api::Error;
using api::Kind;
using api::SendBudget;
using corvantis::core::budget::EstimatedInputDenial;
using corvantis::core::budget::When;

namespace {

// One expected conversion. The defaults describe the common case, an error that is not retryable
// and has no send budget or estimated-input denial, so most rows name only the source and the
// kind.
struct Conversion {
  engine::Error from;
  Kind kind;
  bool retryable = false;
  SendBudget send_budget = std::monostate{};
  bool estimated = false;
};

// Shared by the conversion table and the message test, so the denial read back from the error can
// be compared with the one put in; its 503 and 4096 reappear in the expected message text.
const EstimatedInputDenial kDenial{When::Retry, 503, 4096};

std::vector<Conversion> conversions() {
  using corvantis::core::adapters::ostrivel::DecodeError;
  // One row per engine kind. Only Status{503} is retryable here, only the three budget-spent kinds
  // carry a send budget, and only EstimatedInputDenied carries an estimated input;
  // BudgetSpentBeforeRetry is a Backend error while its two siblings are Usage errors.
  return {
      {engine::Transport{engine::TransportKind::TimedOut}, Kind::Backend},
      {engine::Status{503}, Kind::Backend, true},
      {engine::BudgetSpent{}, Kind::Usage, false, api::send_budget::BeforeRequest{}},
      {engine::BudgetSpentInCall{}, Kind::Usage, false, api::send_budget::BeforeAnotherRequest{}},
      {engine::BudgetSpentBeforeRetry{429}, Kind::Backend, false, api::send_budget::BeforeRetry{429}},
      {engine::EstimatedInputDenied{kDenial}, Kind::Usage, false, std::monostate{}, true},
      {engine::BadRequest{}, Kind::Backend},
      {engine::ReplyTooLarge{1 << 20}, Kind::Backend},
      {engine::ReplyRefused{DecodeError(DecodeError::NoModel{})}, Kind::Backend},
      {engine::ReplayMiss{"00ff"}, Kind::Local},
      {engine::ReplayHoldsBoth{}, Kind::Local},
      {engine::ReplayUnfinished{}, Kind::Local},
      {engine::StoreMalformed{"corvantis.sqlite", "bad row"}, Kind::Local},
      {engine::RecordingUnwritable{}, Kind::Local},
      {engine::RecordingNamesFile{}, Kind::Local},
      {engine::CacheNotPrivate{}, Kind::Local},
      {engine::StoreFailure{"the usage folder could not be written"}, Kind::Local},
      {engine::MalformedEntry{}, Kind::Local},
      {engine::Defect{"a reply named no model"}, Kind::Defect},
      {engine::Usage{"the API key contains a control character"}, Kind::Usage},
      {engine::ProfileLimit{"small", 2, 3, engine::ProfileUnit::Questions}, Kind::Usage},
      {engine::Cancelled{}, Kind::Cancelled},
      {engine::Deadline{engine::Budget{1, 500'000'000}}, Kind::Deadline},
      {engine::NoKey{"CORVANTIS_API_KEY"}, Kind::Usage},
      {engine::ThrottleMismatch{4}, Kind::Usage},
      {engine::ModelVersions{std::pair<std::string, std::string>{"a", "b"}}, Kind::Backend},
      {engine::TokenCountOverflow{}, Kind::Backend},
      {engine::RecognizeKinds{}, Kind::Usage},
      {engine::RecognitionFailed{}, Kind::Backend},
      {engine::RecognizeTextTooLarge{70000, 65536}, Kind::Usage},
      {engine::TooManyNames{600, 512}, Kind::Usage},
      {engine::TooManyRelationQuestions{40, std::nullopt, 1000}, Kind::Usage},
  };
}

}  // namespace

TEST(Conversion, EveryEngineKindTakesItsPublicKindMessageAndDetails) {
  std::set<std::size_t> seen;
  for (const Conversion& c : conversions()) {
    // Rows have no names, so the engine's own text labels any failure.
    SCOPED_TRACE(engine::message(c.from));
    // A set, so the count at the end measures how many distinct engine alternatives the table
    // reached, not how many rows it has.
    seen.insert(c.from.index());
    // The implicit conversion from engine::Error is the path under test.
    const Error error = c.from;
    EXPECT_EQ(error.kind(), c.kind);
    // The numeric code is the kind's underlying value, so it follows the enum order that KindNames
    // pins below.
    EXPECT_EQ(error.code(), static_cast<std::uint8_t>(c.kind));
    EXPECT_EQ(error.message(), engine::message(c.from));
    EXPECT_EQ(error.retryable(), c.retryable);
    EXPECT_EQ(error.send_budget(), c.send_budget);
    EXPECT_EQ(error.estimated_input().has_value(), c.estimated);
    // A converted error holds no facts until with_facts adds them.
    EXPECT_EQ(error.facts(), nullptr);
    // Formatting through fmt yields exactly the message text.
    EXPECT_EQ(fmt::format("{}", error), error.message());
  }
  // Adding an engine kind without a matching row here makes this count fall short of kKinds.
  EXPECT_EQ(seen.size(), engine::kKinds);
}

TEST(Conversion, CarriedValuesShowInTheMessageAndDetails) {
  // The denial is kept whole, so its numbers can be read back and not only seen in the text.
  const Error denied = engine::Error(engine::EstimatedInputDenied{kDenial});
  ASSERT_TRUE(denied.estimated_input().has_value());
  EXPECT_EQ(*denied.estimated_input(), kDenial);
  EXPECT_EQ(denied.message(),
            "max_estimated_input_tokens_total=4096 (encoded-body-bytes-908-v1) would be exceeded before "
            "retrying status 503");

  // A redirect is a Backend error that is not retried, and its text says the redirect was not
  // followed, unlike the retryable 503.
  const Error redirect = engine::Error(engine::Status{302});
  EXPECT_EQ(redirect.kind(), Kind::Backend);
  EXPECT_FALSE(redirect.retryable());
  EXPECT_EQ(redirect.message(), "the backend answered with status 302: the redirect was not followed");

  // The carried status shows in both the send budget and the text.
  const Error retry = engine::Error(engine::BudgetSpentBeforeRetry{503});
  EXPECT_EQ(retry.send_budget(), SendBudget(api::send_budget::BeforeRetry{503}));
  EXPECT_EQ(retry.message(), "the process send budget was spent before retrying status 503");

  // A store failure's text passes through verbatim, punctuation included.
  EXPECT_EQ(Error(engine::StoreFailure{"as written; unchanged"}).message(), "as written; unchanged");
}

TEST(Conversion, OnlyTheRetriedStatusesAreRetryable) {
  // Every status that must be retryable. The second list holds neighbours on each side of these
  // (501, 505, 519, 525, 528, 530), which pins the edges of the retryable set.
  for (std::uint16_t status : {429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529}) {
    EXPECT_TRUE(Error(engine::Status{status}).retryable()) << status;
  }
  for (std::uint16_t status : {200, 302, 400, 401, 404, 413, 501, 505, 519, 525, 528, 530}) {
    const Error error = engine::Error(engine::Status{status});
    EXPECT_FALSE(error.retryable()) << status;
    EXPECT_EQ(error.kind(), Kind::Backend);
  }
  // A status alone does not make an error retryable: the budget-spent kind carrying 503 is not.
  EXPECT_FALSE(Error(engine::BudgetSpentBeforeRetry{503}).retryable());
  // A transport timeout is not retryable at the public level either.
  EXPECT_FALSE(Error(engine::Transport{engine::TransportKind::TimedOut}).retryable());
}

TEST(Constructors, KindsAndTexts) {
  struct Case {
    Error error;
    Kind kind;
    std::string message;
  };
  // The three Defect rows show that the "defect: " prefix is added once however the error is made,
  // and is not doubled when the text already starts with it.
  const Case cases[] = {
      {Error::usage("a request limit is a whole number of 1 or more"), Kind::Usage,
       "a request limit is a whole number of 1 or more"},
      {Error::of(Kind::Local, "the profile file could not be read"), Kind::Local, "the profile file could not be read"},
      {Error::of(Kind::Backend, "b"), Kind::Backend, "b"},
      {Error::of(Kind::Deadline, "d"), Kind::Deadline, "d"},
      {Error::cancelled(), Kind::Cancelled, "the call was cancelled"},
      {Error::defect("a reply named no model"), Kind::Defect, "defect: a reply named no model"},
      {Error::of(Kind::Defect, "a reply named no model"), Kind::Defect, "defect: a reply named no model"},
      {Error::of(Kind::Defect, "defect: a reply named no model"), Kind::Defect, "defect: a reply named no model"},
      {engine::Error(engine::Defect{"a reply named no model"}), Kind::Defect, "defect: a reply named no model"},
  };
  // Nothing made by these constructors is retryable or carries a send budget, an estimated input
  // or facts.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_FALSE(c.error.retryable());
    EXPECT_EQ(c.error.send_budget(), SendBudget(std::monostate{}));
    EXPECT_FALSE(c.error.estimated_input().has_value());
    EXPECT_EQ(c.error.facts(), nullptr);
  }
}

TEST(Constructors, KindNames) {
  const std::pair<Kind, std::string_view> names[] = {
      {Kind::Usage, "usage"},         {Kind::Backend, "backend"},   {Kind::Local, "local"},
      {Kind::Cancelled, "cancelled"}, {Kind::Deadline, "deadline"}, {Kind::Defect, "defect"},
  };
  // Codes 0 through 5 follow the order of this table, and kind_name gives the lower-case name for
  // each.
  for (std::uint8_t code = 0; code < 6; ++code) {
    EXPECT_EQ(static_cast<std::uint8_t>(names[code].first), code);
    EXPECT_EQ(api::kind_name(names[code].first), names[code].second);
  }
}

// Error::refused turns each core fault type into a Usage error whose message is that fault's own
// text.
TEST(Refused, FaultsBecomeUsageErrorsWithTheirOwnText) {
  using corvantis::core::backend::BackendError;
  using corvantis::core::batch::BatchError;
  using corvantis::core::question_file::QuestionFileError;
  using corvantis::core::question_set::QuestionSetError;
  using corvantis::core::records::RecordError;
  using corvantis::core::relate_file::RelateConfigError;
  using corvantis::core::text::BlankTextError;
  struct Case {
    Error error;
    std::string message;
  };
  // The expected text for BlankTextError comes from core::text::message, so this test does not fix
  // its wording.
  const Case cases[] = {
      {Error::refused(RecordError(RecordError::Utf8{})), "the record is not valid UTF-8"},
      {Error::refused(RecordError(RecordError::Missing{"/a/b"})), "the record holds nothing at `/a/b`"},
      {Error::refused(BatchError(BatchError::JsonQuestion{})),
       "a question written as JSON cannot quote a record beside a context"},
      {Error::refused(BatchError(BatchError::Message{"a question could not be quoted"})),
       "a question could not be quoted"},
      {Error::refused(QuestionFileError(QuestionFileError::TwoVerbs{"decide", "tag"})),
       "a question file holds one question, and this one holds `decide` and `tag`"},
      {Error::refused(QuestionSetError(QuestionSetError::NoQuestions{})),
       "the question set is missing its `questions` object"},
      {Error::refused(RelateConfigError::NoRules), "relate takes one or more distinct relation rules"},
      {Error::refused(BlankTextError::ModelName),
       std::string(corvantis::core::text::message(BlankTextError::ModelName))},
      {Error::refused(BackendError::of(BackendError::Kind::UserInfo)), "a base address carries no user information"},
      {Error::refused(BackendError::unknown("nope")),
       "unknown backend `nope`; the built-in backends are `liquid`, `ollama` and `quandrel`, and the configuration "
       "file may name more"},
  };
  // A refusal is never retryable and never carries facts.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), Kind::Usage);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_FALSE(c.error.retryable());
    EXPECT_EQ(c.error.facts(), nullptr);
  }
}

TEST(Facts, WithFactsReplacesEarlierFactsAndKeepsTheRest) {
  api::Facts first;
  first.records = 1;
  first.model = "ozm-1.13.0";
  api::Facts second;
  second.records = 2;
  second.requests_sent = 7;

  // with_facts on a temporary returns the error with its facts attached, leaving the kind, the
  // retry flag and the message as they were.
  Error error = Error(engine::Status{503}).with_facts(first);
  ASSERT_NE(error.facts(), nullptr);
  EXPECT_EQ(*error.facts(), first);
  // Attaching again replaces the whole Facts rather than merging: the model set in first is gone,
  // because the result equals second.
  error = std::move(error).with_facts(second);
  ASSERT_NE(error.facts(), nullptr);
  EXPECT_EQ(*error.facts(), second);
  EXPECT_EQ(error.kind(), Kind::Backend);
  EXPECT_TRUE(error.retryable());
  EXPECT_EQ(error.message(), "the backend answered with status 503");

  // A copy owns facts of its own.
  const Error copy = error;
  // Error(error) makes a copy first, so the original keeps second while only the copy receives
  // first.
  const Error replaced = Error(error).with_facts(first);
  ASSERT_NE(copy.facts(), nullptr);
  // The two pointers differ, so the copy holds its own Facts object rather than sharing one.
  EXPECT_NE(copy.facts(), error.facts());
  EXPECT_EQ(*copy.facts(), second);
  EXPECT_EQ(*error.facts(), second);
  EXPECT_EQ(*replaced.facts(), first);

  // Facts travel with a move.
  const api::Facts* held = error.facts();
  const Error moved = std::move(error);
  // A move hands over the same Facts object, so the pointer taken before the move still points
  // into the moved-to error.
  EXPECT_EQ(moved.facts(), held);
}
