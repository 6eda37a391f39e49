/*
 * Tests the engine's single-document keyed call against an in-process loopback backend. It covers
 * each question kind, the refusals before and after a call begins, cancellation from another
 * thread, an observer that throws, reuse of the cache, and the profile's evidence byte limit. The
 * helpers build an engine whose settings point at the server with the cache off, parse question
 * JSON, and record observer events into a shared Seen. details_of shapes a call into Details so
 * that tests can check the judgment, the probabilities, the result document and the facts. keys_of
 * rebuilds the wire questions on its own, so the request keys a row names can be compared against
 * them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api/asking.hpp"
#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/results/details.hpp"
#include "api/results/observation.hpp"
#include "api/settings.hpp"
#include "core/json.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace corvantis::api::engine {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using options::CallOptions;
using results::Details;
using results::Judgment;
using results::Probabilities;
using results::observation::Observation;
using results::observation::QuestionJson;
using settings::CacheChoice;
using settings::Fields;
using testing::Loopback;
using testing::Rule;
using testing::TempFolder;

// The model name expected in Details, in the result document's meta, in the call's facts and in
// the facts of a cached call.
constexpr std::string_view kModel = "ozm-1.13.0";
// Used as the text of most calls; the evidence-limit test appends to it until it passes 50 bytes.
constexpr std::string_view kText = "I was charged twice for one order.";

// Settings for the loopback backend with a key and no cache.
Fields over(const Loopback& server) {
  Fields fields;
  // details.url is later compared with the facade's backend URL text, not with this string, so any
  // normalising the engine does to it does not break the checks.
  fields.base_url = server.base() + "/v1";
  fields.captured.key_map.emplace("CORVANTIS_API_KEY", std::make_shared<const std::string>("test-key"));
  // With the cache off, every call reaches the server, so server.count() counts every request;
  // only the cache test replaces this with CacheChoice::at.
  fields.cache = CacheChoice::off();
  return fields;
}

// The builder is consumed by the rvalue build(). A build error is thrown with its message, so a
// bad setting fails the test at once instead of leaving an empty expected to be read.
Engine built(Fields fields) {
  settings::EngineBuilder builder;
  builder.fields = std::move(fields);
  auto engine = std::move(builder).build();
  if (!engine) throw std::runtime_error(engine.error().message());
  return std::move(*engine);
}

// from_json yields a variant of question kinds, and visiting it calls question() on whichever kind
// was parsed, which gives the common Question every call takes. A parse error is thrown.
question::Question question_of(std::string_view json) {
  auto loaded = question::Question::from_json(json);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::visit([](const auto& q) { return q.question(); }, *loaded);
}

// What an observer saw: the JSON text of each question event and the judgment of each row event.
struct Seen {
  std::vector<std::string> questions;
  std::vector<Judgment> rows;
};

// The lambda holds its own copy of the shared_ptr, so Seen stays alive as long as the observer
// does. Question events are stored as JSON text. A row's payload must hold a const Judgment*, or
// std::get throws; that Judgment is copied out. All other events are ignored.
std::shared_ptr<const options::Observer> recorder(const std::shared_ptr<Seen>& seen) {
  return std::make_shared<const options::Observer>([seen](const Observation& event) {
    if (auto json = QuestionJson::of(event)) {
      seen->questions.push_back(json->to_text());
    } else if (const auto* row = event.if_row()) {
      seen->rows.push_back(*std::get<const Judgment*>(row->payload));
    }
  });
}

// The single-document call shaped into its details.
std::expected<results::call::Call<Details>, error::Error> details_of(const Engine& engine,
                                                                     const question::Question& question,
                                                                     std::string_view text,
                                                                     const CallOptions& options) {
  // Errors from keyed pass through unchanged; only a successful call is reshaped.
  auto call = engine.keyed(question, text, options);
  if (!call) return std::unexpected(std::move(call.error()));
  // try_map lets Details::of fail as well. The lambda captures by reference, which holds because
  // it runs before details_of returns. The member's requests are moved into the Details.
  return std::move(*call).try_map([&](asking::Member member) {
    return Details::of(member.judgment, question, engine.facade()->backend.url.text(), engine.profile(),
                       std::move(member.requests));
  });
}

// The question keys of the wire questions the decide asker makes of the text.
std::vector<std::string> keys_of(const Engine& engine, const question::Question& question, std::string_view text) {
  // The third argument is left empty, and the text is given index 0, as a lone document would be.
  // The resulting Asks are the wire questions the engine should send, one per tag label and one
  // for each other kind.
  auto asks = asking::Decisions(*engine.facade(), question, std::nullopt).asks(asking::Text{std::string(text), 0});
  if (!asks) throw std::runtime_error("the question could not be asked");
  std::vector<std::string> keys;
  // Keys are turned into hex strings, the same form as Details::requests and the JSON requests
  // arrays, so the vectors compare directly and in order.
  for (const core::pack::Ask& ask : *asks) keys.push_back(ask.key.hex());
  return keys;
}

// Throws instead of returning null, so a missing member fails the test with its name rather than
// through a null dereference. The member is returned as a copy.
Json member_of(const Json& object, std::string_view name) {
  const Json* found = object.member(name);
  if (found == nullptr) throw std::runtime_error("no member " + std::string(name));
  return *found;
}

// Each question kind is asked about one text. The test checks the judgment, the probabilities, the
// result document, the call's facts and the observer's events against one table.
TEST(Keyed, AsksEveryKindAboutOneText) {
  Loopback server;
  const Engine engine = built(over(server));

  struct Case {
    const char* name;
    std::string question;
    std::size_t wire_questions;
    Judgment judgment;
    Probabilities probabilities;
    std::optional<double> confidence;
    std::optional<std::string> level;
    const char* value;   // the document's `value`
    const char* answer;  // the question event's `answer`
  };
  // The server answers 0.75 to every wire question that no rule matches. For decide, 0.75 is below
  // the 0.8 cut, giving No, and it lies inside the 0.6:0.8 band, giving Undecided and a null
  // value. For tag, billing and refund at 0.75 are chosen while shipping at 0.2 is not. Score 1.0
  // goes with level mid, the second of three levels.
  const std::vector<Case> cases = {
      {"decide with a cut", R"({"decide":"Is this a complaint?","threshold":0.8})", 1,
       Judgment::Decide{Judgment::Verdict::No}, Probabilities{0.75}, std::nullopt, std::nullopt, "false", "false"},
      {"a band holding the probability", R"({"decide":"Is this a complaint?","threshold":"0.6:0.8"})", 1,
       Judgment::Decide{Judgment::Verdict::Undecided}, Probabilities{0.75}, std::nullopt, std::nullopt, "null", "null"},
      {"choose with confidence", R"({"choose":"Which team handles it?","options":["billing","sales","support"]})", 1,
       Judgment::Choice{"billing"},
       Probabilities{Probabilities::Pairs{{"billing", 0.7}, {"sales", 0.15}, {"support", 0.15}}}, 0.9, std::nullopt,
       R"("billing")", R"("billing")"},
      {"tag with three labels", R"({"tag":"Which topics?","labels":["billing","shipping","refund"]})", 3,
       Judgment::Tag{{"billing", "refund"}},
       Probabilities{Probabilities::Pairs{{"billing", 0.75}, {"shipping", 0.2}, {"refund", 0.75}}}, std::nullopt,
       std::nullopt, R"(["billing","refund"])", R"(["billing","refund"])"},
      {"score", R"({"score":"How urgent is it?","levels":["low","mid","high"]})", 1, Judgment::Score{1.0},
       Probabilities{Probabilities::Pairs{{"low", 0.15}, {"mid", 0.7}, {"high", 0.15}}}, std::nullopt, "mid", "1.0",
       "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // clear() resets the rules and the request count, so the rule is added again for each case and
    // every case's count starts at zero.
    server.clear();
    // Only the "shipping" label's wire question is answered below the cut.
    server.add_rule(Rule{.contains = "shipping", .where = Rule::Where::Question, .noul = 0.2});
    const question::Question question = question_of(c.question);
    auto seen = std::make_shared<Seen>();
    CallOptions options;
    options.observer = recorder(seen);

    auto call = details_of(engine, question, kText, options);
    ASSERT_TRUE(call) << call.error().message();
    const Details& details = call->value;
    EXPECT_EQ(details.judgment, c.judgment);
    // The variant indices are compared first, so std::get on the expected value cannot throw.
    // Pairs are used for choose, tag and score; a single double is used for decide.
    ASSERT_EQ(details.probabilities.v.index(), c.probabilities.v.index());
    if (const auto* pairs = std::get_if<Probabilities::Pairs>(&details.probabilities.v)) {
      const auto& expected = std::get<Probabilities::Pairs>(c.probabilities.v);
      ASSERT_EQ(pairs->size(), expected.size());
      for (std::size_t i = 0; i < pairs->size(); ++i) {
        EXPECT_EQ((*pairs)[i].first, expected[i].first);
        // Probabilities are compared within 1e-9 rather than exactly.
        EXPECT_NEAR((*pairs)[i].second, expected[i].second, 1e-9);
      }
    } else {
      EXPECT_NEAR(std::get<double>(details.probabilities.v), std::get<double>(c.probabilities.v), 1e-9);
    }
    EXPECT_EQ(details.confidence, c.confidence);
    EXPECT_EQ(details.level, c.level);
    EXPECT_EQ(details.url, engine.facade()->backend.url.text());
    EXPECT_EQ(details.model, kModel);
    // Even tag's three wire questions count as one request sent, since a single request carries
    // them all.
    EXPECT_EQ(details.requests_sent, 1U);
    EXPECT_FALSE(details.cached);
    EXPECT_TRUE(details.usage);

    // One request carried every wire question of the text; the row names their question keys.
    EXPECT_EQ(server.count(), 1U);
    const std::vector<std::string> keys = keys_of(engine, question, kText);
    EXPECT_EQ(keys.size(), c.wire_questions);
    EXPECT_EQ(details.requests, keys);

    // value() throws if the document isn't valid JSON, which fails the case.
    const Json document = Json::parse(details.document).value();
    EXPECT_EQ(member_of(document, "schema"), Json("corvantis.result/1"));
    EXPECT_EQ(member_of(document, "value").to_text(), c.value);
    // The result document does not echo the input text.
    EXPECT_EQ(document.member("input"), nullptr);
    const Json meta = member_of(document, "meta");
    EXPECT_EQ(member_of(meta, "question_sha256"), Json(details.question_sha256));
    EXPECT_EQ(member_of(meta, "url"), Json(details.url));
    EXPECT_EQ(member_of(meta, "model"), Json(std::string(kModel)));
    EXPECT_EQ(member_of(meta, "requests"), Json(Json::Array(keys.begin(), keys.end())));
    // Comparing as text also pins the form of the number, an integer 1.
    EXPECT_EQ(member_of(meta, "requests_sent").to_text(), "1");
    EXPECT_EQ(member_of(meta, "cached"), Json(false));
    // The document holds the question as it was asked, not quoted.
    EXPECT_EQ(member_of(member_of(document, "question"), "text"), question.core().text().json());

    // The call's facts.
    const results::call::Facts& facts = call->facts;
    // records counts document rows, one here, not wire questions.
    EXPECT_EQ(facts.records, 1U);
    EXPECT_EQ(facts.requests_sent, 1U);
    EXPECT_EQ(facts.cache_answers, 0U);
    EXPECT_EQ(facts.model, kModel);
    EXPECT_TRUE(facts.input_tokens);
    // Output tokens are tied to the number of wire questions: 3 for tag and 1 for the others.
    EXPECT_EQ(facts.output_tokens, c.wire_questions);

    // The observer saw the question, then the row.
    ASSERT_EQ(seen->questions.size(), 1U);
    const Json event = Json::parse(seen->questions.front()).value();
    // The one question event has index 0, the index the lone text is given.
    EXPECT_EQ(member_of(event, "index").to_text(), "0");
    EXPECT_EQ(member_of(event, "question_sha256"), Json(details.question_sha256));
    EXPECT_EQ(member_of(event, "requests"), Json(Json::Array(keys.begin(), keys.end())));
    // For the band case, the answer is JSON null, matching the null value in the document.
    EXPECT_EQ(member_of(event, "answer").to_text(), c.answer);
    EXPECT_EQ(member_of(event, "failed_questions").to_text(), "0");
    ASSERT_EQ(seen->rows.size(), 1U);
    // The row event carries the same judgment that the call returned.
    EXPECT_EQ(seen->rows.front(), details.judgment);
  }
}

// Failures of the keyed call are checked in one table. Refusals made before the call begins carry
// no facts. Failures once it has begun carry facts with the number of requests actually sent.
TEST(Keyed, FailuresCarryFactsOnceTheCallBegan) {
  Loopback server;
  const Engine engine = built(over(server));
  const question::Question decide = question_of(R"({"decide":"Is this a complaint?"})");
  // A tag question whose "shipping" label alone is answered with a probability past one: the
  // reply stands, and the question fails with a failure value.
  const question::Question tag = question_of(R"({"tag":"Which topics?","labels":["billing","shipping","refund"]})");
  // Only the shipping label's wire question gets the out-of-range 1.5; billing and refund get the
  // default answer.
  const auto past_one = [](Loopback& s) {
    s.add_rule(Rule{.contains = "shipping", .where = Rule::Where::Question, .answer = R"({"type":"noul","noul":1.5})"});
  };
  struct Case {
    const char* name;
    const question::Question& question;
    std::string text;
    std::function<void(Loopback&, CallOptions&)> setup;
    error::Kind kind;
    std::string message;
    bool facts;
    // sent is both the expected facts->requests_sent and the expected server count.
    std::uint64_t sent;
  };
  const std::vector<Case> cases = {
      {"a shared context", decide, std::string(kText),
       [](Loopback&, CallOptions& o) { o.context = "the shared document"; }, error::Kind::Usage,
       "a single-document call does not take a shared context", false, 0},
      {"a blank text", decide, " \n\t\r\n ", [](Loopback&, CallOptions&) {}, error::Kind::Usage,
       "evidence is text, not white space", false, 0},
      {"a token already set", decide, std::string(kText),
       [](Loopback&, CallOptions& o) {
         // The token is cancelled before the call, so it is refused before any facts exist. A
         // deadline of 0, by contrast, is only found to have passed after the call has begun.
         o.token = options::CancelToken();
         o.token->cancel();
       },
       error::Kind::Cancelled, "the call was cancelled", false, 0},
      {"a deadline of 0", decide, std::string(kText),
       [](Loopback&, CallOptions& o) { o = std::move(o).deadline_millis(0).value(); }, error::Kind::Deadline,
       "the deadline of 0 s passed before the call answered", true, 0},
      {"a failed answer value", tag, std::string(kText), [&](Loopback& s, CallOptions&) { past_one(s); },
       error::Kind::Backend, "a backend question failed in a batch", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear();
    CallOptions options;
    auto seen = std::make_shared<Seen>();
    options.observer = recorder(seen);
    c.setup(server, options);

    auto call = engine.keyed(c.question, c.text, options);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind(), c.kind);
    EXPECT_EQ(call.error().message(), c.message);
    // None of these failures is marked retryable.
    EXPECT_FALSE(call.error().retryable());
    ASSERT_EQ(call.error().facts() != nullptr, c.facts);
    if (c.facts) {
      EXPECT_EQ(call.error().facts()->requests_sent, c.sent);
      EXPECT_EQ(call.error().facts()->records, 0U);
    }
    EXPECT_EQ(server.count(), c.sent);
    EXPECT_TRUE(seen->rows.empty());
    // Only the backend failure reaches a question event; that event is inspected below.
    if (c.kind != error::Kind::Backend) {
      EXPECT_TRUE(seen->questions.empty());
    }
  }

  // The failed answer was still observed.
  server.clear();
  // The backend case is run again with a recorder, so the failed question event can be parsed. It
  // counts one failed question, carries the failure kind and cause, and has no answer or
  // probabilities.
  past_one(server);
  CallOptions options;
  auto seen = std::make_shared<Seen>();
  options.observer = recorder(seen);
  ASSERT_FALSE(engine.keyed(tag, kText, options));
  ASSERT_EQ(seen->questions.size(), 1U);
  const Json event = Json::parse(seen->questions.front()).value();
  EXPECT_EQ(member_of(event, "failed_questions").to_text(), "1");
  EXPECT_EQ(member_of(event, "failed").to_text(), R"({"kind":"backend","cause":"invalid_probability"})");
  EXPECT_EQ(event.member("answer"), nullptr);
  EXPECT_EQ(event.member("probabilities"), nullptr);
}

// The reply is held back for a second. The other thread waits until the server has received one
// request, then cancels through its copy of the token. Copies therefore share one cancellation
// state, and the pending call ends as Cancelled with one request in its facts.
TEST(Keyed, ATokenSetFromAnotherThreadCancelsThePendingCall) {
  Loopback server;
  server.push(testing::Reply{.delay = 1s});
  const Engine engine = built(over(server));
  const question::Question question = question_of(R"({"decide":"Is this a complaint?"})");
  CallOptions options;
  options.token = options::CancelToken();
  std::thread canceller([&server, token = *options.token] {
    // If the request never arrives within 10 s, nothing is cancelled, and the check on the error
    // kind fails.
    if (server.wait_for(1, 10s)) token.cancel();
  });
  auto call = engine.keyed(question, kText, options);
  // The thread is joined before the asserts, so it never outlives the server or the engine it
  // refers to.
  canceller.join();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(call.error().message(), "the call was cancelled");
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(call.error().facts()->requests_sent, 1U);
  EXPECT_EQ(server.count(), 1U);
}

// An exception thrown by the observer leaves keyed as an exception, not as an error value. The
// request has already been sent, and the row event is never delivered.
TEST(Keyed, AnObserverThrowingOnTheQuestionEventIsRethrown) {
  Loopback server;
  const Engine engine = built(over(server));
  const question::Question question = question_of(R"({"decide":"Is this a complaint?"})");
  auto rows = std::make_shared<int>(0);
  CallOptions options;
  options.observer = std::make_shared<const options::Observer>([rows](const Observation& event) {
    if (event.if_question() != nullptr) throw std::runtime_error("the observer gave up");
    ++*rows;
  });
  try {
    (void)engine.keyed(question, kText, options);
    ADD_FAILURE() << "the call returned";
  } catch (const std::runtime_error& thrown) {
    EXPECT_STREQ(thrown.what(), "the observer gave up");
  }
  EXPECT_EQ(*rows, 0);
  EXPECT_EQ(server.count(), 1U);
}

// For each case, a fresh server and temp folder are used, so the cache starts empty. The second
// identical call is answered from the cache: no request is sent, and it reports one cache answer
// per wire question, 1 for decide and 2 for the two tag labels.
TEST(Keyed, TheSecondCallIsServedFromTheCache) {
  struct Case {
    const char* question;
    std::uint64_t wire_questions;
  };
  const std::vector<Case> cases = {
      {R"({"decide":"Is this a complaint?","threshold":0.6})", 1},
      {R"({"tag":"Which topics?","labels":["billing","refund"]})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    Loopback server;
    TempFolder temp;
    Fields fields = over(server);
    // The cache lives under the temp folder, so it is removed with the folder and never shared
    // between cases.
    fields.cache = CacheChoice::at(temp.path() / "cache");
    const Engine engine = built(std::move(fields));
    const question::Question question = question_of(c.question);

    auto first = details_of(engine, question, kText, CallOptions{});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->value.cached);
    EXPECT_EQ(first->value.requests_sent, 1U);
    EXPECT_EQ(first->facts.cache_answers, 0U);
    EXPECT_EQ(server.count(), 1U);

    auto second = details_of(engine, question, kText, CallOptions{});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->value.cached);
    EXPECT_EQ(second->value.requests_sent, 0U);
    EXPECT_EQ(second->value.judgment, first->value.judgment);
    EXPECT_EQ(second->value.requests, first->value.requests);
    EXPECT_EQ(second->value.question_sha256, first->value.question_sha256);
    EXPECT_EQ(second->facts.requests_sent, 0U);
    EXPECT_EQ(second->facts.cache_answers, c.wire_questions);
    EXPECT_EQ(second->facts.records, 1U);
    EXPECT_EQ(second->facts.model, kModel);
    // The server count stays at 1, which proves the second call never reached it.
    EXPECT_EQ(server.count(), 1U);
    const Json meta = member_of(Json::parse(second->value.document).value(), "meta");
    EXPECT_EQ(member_of(meta, "cached"), Json(true));
    EXPECT_EQ(member_of(meta, "requests_sent").to_text(), "0");
  }
}

// An engine over the server whose profile, written into `temp`, allows `limit` evidence bytes.
Engine with_evidence_limit(const Loopback& server, const TempFolder& temp, const std::string& name, int limit) {
  testing::write_file(temp.path() / "profile.json", R"({"schema":"corvantis.backend-profile/1","name":")" + name +
                                                        R"(","max_evidence_bytes":)" + std::to_string(limit) + "}");
  Fields fields = over(server);
  fields.profile = settings::Profile::file(temp.path() / "profile.json");
  return built(std::move(fields));
}

TEST(Keyed, AQuotedRecordPastTheProfilesEvidenceLimitIsRefused) {
  Loopback server;
  TempFolder temp;
  const Engine engine = with_evidence_limit(server, temp, "tiny", 50);
  const question::Question question = question_of(R"({"decide":"Is this a complaint?"})");

  // The appended sentence takes the text past the 50-byte limit, which the next assert makes sure
  // of.
  const std::string text = std::string(kText) + " The second charge came a week later.";
  ASSERT_GT(text.size(), 50U);
  auto call = engine.keyed(question, text, CallOptions{});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), error::Kind::Usage);
  // The message reports text.size(), the byte count of the record itself.
  EXPECT_EQ(call.error().message(),
            "profile tiny allows at most 50 evidence bytes; this request has " + std::to_string(text.size()));
  ASSERT_NE(call.error().facts(), nullptr);
  // The refusal carries facts but sends nothing, so it happens after the call begins and before
  // any request.
  EXPECT_EQ(call.error().facts()->requests_sent, 0U);
  EXPECT_EQ(server.count(), 0U);

  // A text within the limit is asked.
  auto within = engine.keyed(question, "Refund.", CallOptions{});
  EXPECT_TRUE(within) << within.error().message();
  EXPECT_EQ(server.count(), 1U);
}

// The limit applies to the record's bytes, not to the longer sentence that quotes it in the
// request. It is inclusive: 5 bytes pass, 6 are refused.
TEST(Keyed, AnEvidenceLimitBelowTheQuotingSentenceCountsTheRecord) {
  Loopback server;
  TempFolder temp;
  const Engine engine = with_evidence_limit(server, temp, "p1", 5);
  const question::Question question = question_of(R"({"decide":"Is it spam?"})");

  // A record as long as the limit is asked, though the sentence its request carries is longer.
  auto within = engine.keyed(question, "abcde", CallOptions{});
  EXPECT_TRUE(within) << within.error().message();
  EXPECT_EQ(server.count(), 1U);

  auto past = engine.keyed(question, "abcdef", CallOptions{});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), error::Kind::Usage);
  EXPECT_EQ(past.error().message(), "profile p1 allows at most 5 evidence bytes; this request has 6");
  // The refused call leaves the server count at the 1 from the earlier call.
  EXPECT_EQ(server.count(), 1U);
}

}  // namespace
}  // namespace corvantis::api::engine
