/*
 * Tests the engine's Error variant: message() gives each error's user text and public_kind() its
 * coarse PublicKind (Backend, Usage, Local, Defect, Cancelled or Deadline). every_kind lists
 * sample errors with the kind and exact text each must give, and the first test checks that these
 * samples cover all kKinds alternatives. Further tests cover how Budget::text picks a deadline's
 * unit, the relation-question message at the largest limit, and which errors retryable() accepts.
 */
#include "engine/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace error = corvantis::engine::error;
using corvantis::core::adapters::ostrivel::DecodeError;
using corvantis::core::budget::EstimatedInputDenial;
using corvantis::core::budget::When;
using error::PublicKind;

// One sample error with the public kind and the exact message it must produce.
struct Row {
  error::Error error;
  PublicKind kind;
  std::string message;
};

// Several rows share an alternative (Transport six times, ProfileLimit four times), so coverage is
// counted by variant index, not by rows.
std::vector<Row> every_kind() {
  // StoreMalformed and MalformedEntry both give this one text; the file name and line held by
  // StoreMalformed do not appear in it.
  const std::string malformed = "the cache or recording folder holds a malformed entry";
  // Status 302 adds that the redirect was not followed, while 301 does not. BudgetSpentBeforeRetry
  // is a Backend error while the other budget errors are Usage. TooManyRelationQuestions without a
  // count says "at least" one more than the limit, so 4000 becomes 4001. Budget{2, 0} reads as 2
  // s.
  return {
      {error::Transport{error::TransportKind::TimedOut}, PublicKind::Backend, "the backend timed out"},
      {error::Transport{error::TransportKind::HostNotFound}, PublicKind::Backend,
       "the backend's host could not be found"},
      {error::Transport{error::TransportKind::ConnectionRefused}, PublicKind::Backend,
       "the backend refused the connection"},
      {error::Transport{error::TransportKind::ClosedBeforeReply}, PublicKind::Backend,
       "the backend closed the connection before a reply and may have received the request; it was not "
       "sent again"},
      {error::Transport{error::TransportKind::Tls}, PublicKind::Backend,
       "the TLS connection or certificate check failed; check the backend's certificate trust"},
      {error::Transport{error::TransportKind::Unreachable}, PublicKind::Backend, "the backend could not be reached"},
      {error::Status{302}, PublicKind::Backend, "the backend answered with status 302: the redirect was not followed"},
      {error::Status{301}, PublicKind::Backend, "the backend answered with status 301"},
      {error::BudgetSpent{}, PublicKind::Usage, "the process send budget was spent before a request"},
      {error::BudgetSpentInCall{}, PublicKind::Usage,
       "the process send budget was spent before another request in this call"},
      {error::BudgetSpentBeforeRetry{503}, PublicKind::Backend,
       "the process send budget was spent before retrying status 503"},
      {error::EstimatedInputDenied{EstimatedInputDenial{When::FirstRequest, 0, 1000}}, PublicKind::Usage,
       "max_estimated_input_tokens_total=1000 (encoded-body-bytes-908-v1) would be exceeded before this "
       "call's first request"},
      {error::EstimatedInputDenied{EstimatedInputDenial{When::AnotherRequest, 0, 7}}, PublicKind::Usage,
       "max_estimated_input_tokens_total=7 (encoded-body-bytes-908-v1) would be exceeded before another "
       "request in this call"},
      {error::EstimatedInputDenied{EstimatedInputDenial{When::Retry, 429, 18446744073709551615u}}, PublicKind::Usage,
       "max_estimated_input_tokens_total=18446744073709551615 (encoded-body-bytes-908-v1) would be "
       "exceeded before retrying status 429"},
      {error::BadRequest{}, PublicKind::Backend, "the backend answered with status 400"},
      {error::ReplyTooLarge{65536}, PublicKind::Backend,
       "the backend's reply passed this request's limit of 65536 bytes, so the answer was not kept; the "
       "request was not sent again"},
      {error::ReplyRefused{DecodeError(DecodeError::NoModel{})}, PublicKind::Backend,
       "the reply was refused: " + DecodeError(DecodeError::NoModel{}).message()},
      {error::ReplayMiss{"ab12"}, PublicKind::Local, "the replay folder holds no answer for this question"},
      {error::ReplayHoldsBoth{}, PublicKind::Local,
       "the replay folder holds both corvantis.jsonl and corvantis.sqlite; run corvantis cache convert on "
       "it"},
      {error::ReplayUnfinished{}, PublicKind::Local,
       "the replay folder holds an unfinished write; open it once with write access"},
      {error::StoreMalformed{"corvantis.jsonl", "line 3"}, PublicKind::Local, malformed},
      {error::RecordingUnwritable{}, PublicKind::Local, "the recording folder could not be written"},
      {error::RecordingNamesFile{}, PublicKind::Local, "the recording folder names a file"},
      {error::CacheNotPrivate{}, PublicKind::Local,
       "the default cache folder is not private; set its permissions to 0700 or use no_cache"},
      {error::StoreFailure{"the usage files cannot be read; fix them"}, PublicKind::Local,
       "the usage files cannot be read; fix them"},
      {error::MalformedEntry{}, PublicKind::Local, malformed},
      {error::Defect{"a reply named no model"}, PublicKind::Defect, "defect: a reply named no model"},
      {error::Usage{"the API key contains a control character"}, PublicKind::Usage,
       "the API key contains a control character"},
      {error::ProfileLimit{"small", 2, 3, error::ProfileUnit::Questions}, PublicKind::Usage,
       "profile small allows at most 2 questions; this request has 3"},
      {error::ProfileLimit{"p", 10, 11, error::ProfileUnit::EvidenceBytes}, PublicKind::Usage,
       "profile p allows at most 10 evidence bytes; this request has 11"},
      {error::ProfileLimit{"p", 10, 11, error::ProfileUnit::RequestBytes}, PublicKind::Usage,
       "profile p allows at most 10 request bytes; this request has 11"},
      {error::ProfileLimit{"p", 4, 5, error::ProfileUnit::Options}, PublicKind::Usage,
       "profile p allows at most 4 options; this request has 5"},
      {error::Cancelled{}, PublicKind::Cancelled, "the call was cancelled"},
      {error::Deadline{error::Budget{2, 0}}, PublicKind::Deadline,
       "the deadline of 2 s passed before the call answered"},
      {error::NoKey{"QUANDREL_API_KEY"}, PublicKind::Usage,
       "no key is set; configure an API key for the engine (QUANDREL_API_KEY)"},
      {error::ThrottleMismatch{4}, PublicKind::Usage,
       "throttle 4 is already active for this process; use throttle 4 or drop the throttle argument"},
      {error::ModelVersions{std::pair<std::string, std::string>{"a", "b"}}, PublicKind::Backend,
       "the replies for one call named different model versions; a cache may hold answers from the other "
       "version, so turn the cache off or prune it with corvantis cache prune DIR --answered-by-other-than "
       "VERSION, naming the version a call with the cache off returns"},
      {error::TokenCountOverflow{}, PublicKind::Backend, "the backend reported token counts whose total is too large"},
      {error::RecognizeKinds{}, PublicKind::Usage, "recognize takes 0 to 20 distinct, nonblank kinds"},
      {error::RecognitionFailed{}, PublicKind::Backend, "the backend failed a question recognition requires"},
      {error::RecognizeTextTooLarge{70000, 65536}, PublicKind::Usage,
       "the text is 70000 bytes, over recognize's limit of 65536"},
      {error::TooManyNames{301, 300}, PublicKind::Usage,
       "301 distinct relation-eligible names exceed the limit of 300; reduce names or split the input"},
      {error::TooManyRelationQuestions{300, std::nullopt, 4000}, PublicKind::Usage,
       "300 distinct relation-eligible names would ask at least 4001 relation questions, over the limit of "
       "4000; reduce names or relation rules, or split the input"},
      {error::TooManyRelationQuestions{90, 8010, 4000}, PublicKind::Usage,
       "90 distinct relation-eligible names would ask 8010 relation questions, over the limit of 4000; "
       "reduce names or relation rules, or split the input"},
  };
}

// seen collects the variant index of each row; matching kKinds at the end shows every alternative
// has at least one row.
TEST(EngineError, EveryKindHasItsPublicKindAndMessage) {
  std::set<std::size_t> seen;
  for (const Row& row : every_kind()) {
    SCOPED_TRACE(row.message);
    seen.insert(row.error.index());
    EXPECT_EQ(error::message(row.error), row.message);
    EXPECT_EQ(error::public_kind(row.error), row.kind);
    // Copies are deep and equal.
    const error::Error copy = row.error;
    EXPECT_EQ(copy, row.error);
    EXPECT_EQ(error::message(copy), row.message);
  }
  // kKinds is pinned at 32, so a new alternative fails this test until a row for it is added to
  // every_kind.
  EXPECT_EQ(error::kKinds, 32u);
  EXPECT_EQ(seen.size(), error::kKinds);
}

// Budget holds seconds and nanoseconds. text() uses s when the nanoseconds are zero, ms when the
// total is a whole number of milliseconds, and ns otherwise. For example, {1, 500'000'000} gives
// 1500 ms and {0, 1'000'001} stays 1000001 ns.
TEST(EngineError, DeadlineTextPicksSecondsMillisecondsOrNanoseconds) {
  struct Case {
    error::Budget budget;
    const char* amount;
  };
  const Case cases[] = {
      {{2, 0}, "2 s"},
      {{0, 250'000'000}, "250 ms"},
      {{1, 500'000'000}, "1500 ms"},
      {{0, 1'000'001}, "1000001 ns"},
      {{0, 0}, "0 s"},
      // Past 64 bits once scaled: the arithmetic is 128-bit.
      {{18446744073709551615u, 1}, "18446744073709551615000000001 ns"},
      {{18446744073709551615u, 999'000'000}, "18446744073709551615999 ms"},
  };
  // Each amount sits inside the same fixed sentence that Deadline errors use.
  for (const auto& c : cases) {
    EXPECT_EQ(c.budget.text(), std::string("the deadline of ") + c.amount + " passed before the call answered");
  }
}

// With no count given, the message states at least limit plus one questions. At the largest 64-bit
// limit that sum still prints as 18446744073709551616 instead of wrapping to zero.
TEST(EngineError, RelationQuestionsMessageAtTheLargestLimit) {
  EXPECT_EQ(error::relation_questions_message(1, std::nullopt, 18446744073709551615u),
            "1 distinct relation-eligible names would ask at least 18446744073709551616 relation questions, "
            "over the limit of 18446744073709551615; reduce names or relation rules, or split the input");
}

// Every 16-bit status is tried, and only the eleven listed are retryable.
TEST(EngineError, OnlyTheRetryableStatusesAreRetried) {
  const std::set<std::uint16_t> retried = {429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529};
  // The counter is 32-bit so that the bound 65535 can be passed; a 16-bit counter would wrap and
  // never end the loop.
  for (std::uint32_t status = 0; status <= 65535; ++status) {
    const auto s = static_cast<std::uint16_t>(status);
    EXPECT_EQ(error::retryable(error::Status{s}), retried.count(s) == 1) << status;
  }
  // Errors other than Status are not retryable. This includes BudgetSpentBeforeRetry naming the
  // retryable 503, a connection closed before a reply, and a default Deadline.
  const error::Error others[] = {
      error::BudgetSpentBeforeRetry{503},
      error::Transport{error::TransportKind::TimedOut},
      error::Transport{error::TransportKind::ClosedBeforeReply},
      error::BadRequest{},
      error::ReplyTooLarge{10},
      error::Cancelled{},
      error::Deadline{},
  };
  for (const auto& e : others) EXPECT_FALSE(error::retryable(e)) << error::message(e);
}

}  // namespace
