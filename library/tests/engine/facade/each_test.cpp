/*
 * Tests the per-place layer of the engine facade. Asks numbers the places of whole plans and packs
 * their wire asks into requests. Deferred yields the same requests from plans that are written
 * only when needed. Each reads one place's asks back and turns its answers into a row, and
 * RowFrame passes rows to a callback until the first error. The Find and AskEach tests run a test
 * engine against a Loopback backend whose rules choose the answers, and stop through the Cancel
 * flag or its deadline.
 */
#include "engine/facade/each.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../core/adapters/ostrivel/questions.hpp"
#include "core/adapters/ostrivel.hpp"
#include "core/pack.hpp"
#include "core/recording.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::facade::each {
namespace {

using namespace std::chrono_literals;
using core::backend_profile::BackendProfile;
using core::text::Evidence;
using testing::Loopback;
using testing::TempFolder;
using wire_test::choose;
using wire_test::decide;
using wire_test::plain;
using wire_test::tag;
using Failure = pipeline::Failed<error::Error>;

// Model for every backend and plan here; the Find tests expect replies to carry this same model.
constexpr std::string_view kModel = "ozm-1.13.0";

// The second argument is passed as std::nullopt; value() throws on a failed resolve, so a bad base
// ends the test rather than leaving it without a backend.
core::backend::Backend backend_at(const std::string& base) {
  return core::backend::Backend::resolve(base, std::nullopt, kModel).value();
}

// Wraps the text as evidence under kModel with the flag false; value() makes an invalid plan fail
// the test at once.
core::plan::Plan plan_of(std::vector<core::question::Question> questions, const std::string& text) {
  return core::plan::Plan::make(Evidence::text(text).value(), std::string(kModel), false, std::move(questions)).value();
}

// `limits` is spliced in as a JSON member such as "max_questions":2, since the prefix already ends
// with a comma. The name "narrow" is the one the ProfileLimit errors below expect.
BackendProfile profile(const std::string& limits) {
  return BackendProfile::parse(R"({"schema":"corvantis.backend-profile/1","name":"narrow",)" + limits + "}").value();
}

// With the default empty Storage the engine gets no record or replay folder; profile and throttle
// stay unset unless given.
Engine engine_for(const Loopback& backend, Storage storage = {}, std::optional<BackendProfile> limits = std::nullopt,
                  std::optional<std::uint8_t> throttle = std::nullopt) {
  return testing::test_engine(Settings{.profile = std::move(limits),
                                       .backend = backend_at(backend.base()),
                                       .storage = std::move(storage),
                                       .throttle = throttle});
}

// A tag question: as a place it takes one ask per label, so these three options make a place of
// three asks.
core::question::Question topics() {
  return tag("Which topics?", {plain("billing"), plain("shipping"), plain("other")});
}
// A choose question: one ask holding three options, which is what a profile with max_options 2
// refuses.
core::question::Question department() {
  return choose("Which department?", {plain("sales"), plain("support"), plain("returns")});
}

// Compares errors by their message text, so expectations can be written as literal defect
// messages.
std::string defect_text(const error::Error& error) { return error::message(error); }

// With no plan added, inputs() still reads 1 and places() reads 0.
TEST(Asks, PlacesTakeOneAskOrOneAskPerLabel) {
  Asks asks;
  EXPECT_EQ(asks.inputs(), 1u);
  EXPECT_EQ(asks.places(), 0u);

  const auto backend = backend_at("https://api.example.test/v1");
  ASSERT_TRUE(asks.add(backend, plan_of({decide("Is it urgent?"), topics()}, "The parcel arrived torn.")));
  // Spans are {first ask, ask count}: the decide place is {0,1} and the three-label tag place is
  // {1,3}, giving four asks.
  EXPECT_EQ(asks.spans(), (std::vector<Span>{{0, 1}, {1, 3}}));
  EXPECT_EQ(asks.asks().size(), 4u);
  EXPECT_EQ(asks.inputs(), 4u);
  // A single-ask place shares its ask's decoder; a tag place keeps the tag question.
  EXPECT_EQ(asks.questions()[0].get(), asks.asks()[0].question.get());
  EXPECT_EQ(*asks.questions()[1], topics());

  // A later plan's places continue the numbering and the spans.
  ASSERT_TRUE(asks.add(backend, plan_of({department()}, "Please take it back.")));
  // The second plan's single place starts at ask 4, right after the first plan's four asks, and is
  // place 2 of 3.
  EXPECT_EQ(asks.spans().back(), (Span{4, 1}));
  EXPECT_EQ(asks.places(), 3u);

  const Each each(asks);
  // number() counts places from one: place 0 is 1 and place 2 is 3.
  EXPECT_EQ(each.number(0), 1u);
  EXPECT_EQ(each.number(2), 3u);
  const auto tagged = each.asks(1);
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*tagged)[i].key, asks.asks()[1 + i].key);
    EXPECT_EQ((*tagged)[i].json.get(), asks.asks()[1 + i].json.get());  // shared, not copied
    EXPECT_EQ((*tagged)[i].state.get(), asks.asks()[1 + i].state.get());
  }

  // Only places 0 to 2 exist, so place 3 asks nothing.
  const auto past = each.asks(3);
  ASSERT_FALSE(past);
  EXPECT_EQ(defect_text(past.error()), "defect: a place asks nothing");
  // Place 0 with no answers and place 3 even with one answer both fail as a place with no answer.
  for (const std::uint64_t place : {0u, 3u}) {
    std::vector<pipeline::Answered> answers;
    if (place == 3) answers.emplace_back();
    const auto row = each.row(place, std::move(answers));
    ASSERT_FALSE(row);
    EXPECT_EQ(defect_text(row.error()), "defect: a place has no answer");
  }
}

TEST(Asks, RequestsPackEveryPlaceInOrderUnderTheCaps) {
  const auto backend = backend_at("https://api.example.test/v1");
  Asks asks;
  ASSERT_TRUE(asks.add(backend, plan_of({decide("Is it urgent?"), topics()}, "The parcel arrived torn.")));
  ASSERT_TRUE(asks.add(backend, plan_of({department()}, "Please take it back.")));

  // `places` lists, per request, the place of each wire ask in it, so a place of three asks
  // appears three times.
  struct Case {
    const char* name;
    std::optional<BackendProfile> profile;
    RequestCaps caps;
    std::vector<std::vector<std::uint64_t>> places;
  };
  const std::vector<Case> cases = {
      // Two plans, two states: a request each.
      {"no caps", std::nullopt, {}, {{0, 1, 1, 1}, {2}}},
      // A place is never split while it fits a request alone.
      {"a question cap", std::nullopt, {.questions = 3}, {{0}, {1, 1, 1}, {2}}},
      // A place too large for any one request is spread over several.
      {"a profile's question limit", profile(R"("max_questions":2)"), {}, {{0}, {1, 1}, {1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests = asks.requests(backend, c.profile, c.caps);
    ASSERT_TRUE(requests);
    std::vector<std::vector<std::uint64_t>> places;
    for (const Request& request : *requests) {
      places.push_back(request.entries);
      // A request's digest is the digest of an Exchange of the backend URL and that same body, so
      // it can be matched with recorded exchanges.
      EXPECT_EQ(request.digest, (core::recording::Exchange{backend.url.text(), request.body}.digest()));
    }
    EXPECT_EQ(places, c.places);
    // The count must agree with the number of requests built under the same profile and caps.
    EXPECT_EQ(asks.count_requests(backend, c.profile, c.caps), c.places.size());
  }

  // A profile refusing the department question's three options.
  const auto refused = asks.requests(backend, profile(R"("max_options":2)"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::Error(error::ProfileLimit{"narrow", 2, 3, error::ProfileUnit::Options}));
  // Counting fails with exactly the error that building fails with.
  EXPECT_EQ(asks.count_requests(backend, profile(R"("max_options":2)"), {}).error(), refused.error());
}

TEST(Deferred, WritesEachPlanOnlyWhenNeededAndPacksAsWrittenPlansDo) {
  const auto backend = backend_at("https://api.example.test/v1");
  struct Planned {
    std::vector<core::question::Question> questions;
    std::string text;
  };
  const std::vector<Planned> plans = {{{decide("Is it urgent?"), department()}, "The parcel arrived torn."},
                                      {{department()}, "Please take it back."}};
  Asks asks;
  Deferred deferred;
  // Counts calls to the plan factories, so the test can see when a deferred plan is actually
  // written.
  int writes = 0;
  for (const Planned& planned : plans) {
    ASSERT_TRUE(asks.add(backend, plan_of(planned.questions, planned.text)));
    // The place count is given up front, which is how places() can read 3 before any plan is
    // written.
    deferred.add(backend, planned.questions.size(),
                 [&writes, planned]() -> std::expected<core::plan::Plan, error::Error> {
                   ++writes;
                   return plan_of(planned.questions, planned.text);
                 });
  }
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(deferred.places(), 3u);
  EXPECT_EQ(deferred.inputs(), asks.inputs());

  // The same requests, body for body, under any caps.
  const std::vector<std::pair<std::optional<BackendProfile>, RequestCaps>> limits = {
      {std::nullopt, {}}, {std::nullopt, {.questions = 1}}, {profile(R"("max_questions":1)"), {.cap = true}}};
  for (const auto& [limit, caps] : limits) {
    const auto written = asks.requests(backend, limit, caps);
    const auto later = deferred.requests(backend, limit, caps);
    ASSERT_TRUE(written && later);
    ASSERT_EQ(later->size(), written->size());
    for (std::size_t i = 0; i < written->size(); ++i) {
      EXPECT_EQ((*later)[i].entries, (*written)[i].entries);
      EXPECT_EQ((*later)[i].body, (*written)[i].body);
      EXPECT_EQ((*later)[i].digest, (*written)[i].digest);
    }
  }

  // A count is kept for the same backend, profile and caps until a place is added.
  Deferred counted = deferred;
  writes = 0;
  EXPECT_EQ(counted.count_requests(backend, std::nullopt, {}), 2u);
  EXPECT_EQ(counted.count_requests(backend, std::nullopt, {}), 2u);
  // The first count writes both plans once; the identical second count writes nothing.
  EXPECT_EQ(writes, 2);
  // One question per request and three one-ask places give three requests.
  EXPECT_EQ(counted.count_requests(backend, std::nullopt, {.questions = 1}), 3u);
  counted.add(backend, 1, [] { return plan_of({decide("Is it late?")}, "Where is it?"); });
  // Adding a place drops the kept count: four one-ask places now need four requests.
  EXPECT_EQ(counted.count_requests(backend, std::nullopt, {.questions = 1}), 4u);

  // Taken in order, each plan is written once; a place's question is the one handed out with its
  // ask for as long as no later place's question was asked for.
  writes = 0;
  for (std::uint64_t place = 0; place < 3; ++place) {
    SCOPED_TRACE(place);
    const auto taken = deferred.asks_of(place);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 1u);
    const core::pack::Ask& ask = taken->front();
    EXPECT_EQ(ask.key, asks.asks()[place].key);
    EXPECT_EQ(*ask.json, *asks.asks()[place].json);
    EXPECT_EQ(ask.state->text(), asks.asks()[place].state->text());
    EXPECT_EQ(*ask.question, *asks.questions()[place]);
    EXPECT_EQ(deferred.question_of(place)->get(), ask.question.get());
  }
  // Places 0 and 1 come from the first plan, so three places took only two writes.
  EXPECT_EQ(writes, 2);
  // An earlier place is written again for its question.
  EXPECT_EQ(**deferred.question_of(0), decide("Is it urgent?"));
  // Place 2's plan replaced place 0's, so asking for place 0's question writes the first plan once
  // more.
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(defect_text(deferred.asks_of(3).error()), "defect: a place asks nothing");

  // A plan asking another number of wire asks than it has places, or failing to be written,
  // fails the count and the place.
  Deferred tagged;
  tagged.add(backend, 1, [] { return plan_of({topics()}, "The parcel arrived torn."); });
  EXPECT_EQ(defect_text(tagged.count_requests(backend, std::nullopt, {}).error()),
            "defect: a plan's wire questions do not match its questions");
  EXPECT_EQ(defect_text(tagged.asks_of(0).error()), "defect: a plan's wire questions do not match its questions");
  // The factory's own error passes through unchanged, both to the count and to a place's question.
  Deferred failing;
  const error::Error unwritten(error::Defect{"no plan"});
  failing.add(backend, 2,
              [&]() -> std::expected<core::plan::Plan, error::Error> { return std::unexpected(unwritten); });
  EXPECT_EQ(failing.count_requests(backend, std::nullopt, {}).error(), unwritten);
  EXPECT_EQ(failing.question_of(1).error(), unwritten);
}

TEST(Bound, PairQuestionCaps) {
  // Each case is a profile and the question cap Bound::pairs should give. The cap is 400 unless
  // the profile's max_questions is lower: 10 gives 10, 1000 still gives 400. max_options does not
  // change it.
  const std::pair<std::optional<BackendProfile>, std::uint64_t> cases[] = {
      {std::nullopt, 400},
      {profile(R"("max_options":5)"), 400},
      {profile(R"("max_questions":10)"), 10},
      {profile(R"("max_questions":1000)"), 400},
  };
  for (const auto& [limits, questions] : cases) {
    EXPECT_EQ(Bound::pairs(limits), (RequestCaps{questions, true})) << questions;
  }
}

// The question key that marks the answered row of `place`.
core::pack::QuestionKey key_of(std::uint64_t place) {
  core::pack::QuestionKey key;
  for (std::size_t at = 0; at < sizeof place; ++at) key.bytes[at] = static_cast<std::uint8_t>(place >> (8 * at));
  return key;
}

// Feeds the rows to a facade row frame until it asks to stop, as the coordinator does; gives the
// places the callback saw. The coordinator's own row numbers are not the places.
std::vector<std::uint64_t> feed(Frame& frame, std::vector<Row> rows,
                                std::optional<std::uint64_t> refuse_at = std::nullopt) {
  std::vector<std::uint64_t> seen;
  // Checks that each row reaches the callback under its own place, whose key the row carries.
  auto callback = [&](std::uint64_t place, Answered answered) -> std::expected<void, error::Error> {
    seen.push_back(place);
    EXPECT_EQ(answered.question_key, key_of(place));
    // Comparing with an empty optional is never true, so with no `refuse_at` every place is
    // accepted.
    if (place == refuse_at) return std::unexpected(error::Error(error::TokenCountOverflow{}));
    return {};
  };
  RowFrame step(frame, callback);
  // Row numbers start at 40 so that a frame handing on the row number in place of the place would
  // fail the key check: key_of(40) differs from key_of(0).
  std::uint64_t number = 40;
  for (Row& row : rows) {
    // A true result from the step means the frame asks to stop, so no later row is fed.
    if (step(number++, std::move(row))) break;
  }
  return seen;
}

// A row holding only the question key that key_of gives for `place`.
Row answered(std::uint64_t place) {
  Answered row;
  row.question_key = key_of(place);
  return row;
}

TEST(RowFrame, KeepsTheFirstErrorAndStopsThere) {
  const error::Error transport(error::Transport{});
  const error::Error cancelled(error::Cancelled{});
  const core::pack::packer::PackRefusal by_profile(
      core::pack::packer::PackRefusal::Profile{"narrow", 3, 5, error::ProfileUnit::Options});
  const core::pack::packer::PackRefusal by_limit(
      core::pack::packer::PackRefusal::Limit{100, 180, error::ProfileUnit::RequestBytes});

  struct Case {
    const char* name;
    Failure failure;
    error::Error error;
  };
  // Each pipeline failure and the error the frame keeps for it. A request failure and a call
  // failure give their own error, and a miss gives its defect. A profile refusal becomes a
  // ProfileLimit with the same numbers, and a byte-limit refusal becomes the kStateAsContext
  // defect.
  const Case cases[] = {
      {"a failed request", Failure::Request{transport, 2, 2}, transport},
      {"the call's error", Failure::Call{cancelled}, cancelled},
      {"the asker's miss", Failure::Miss{error::Error(error::Defect{messages::kNoAnswer})},
       error::Error(error::Defect{messages::kNoAnswer})},
      {"a profile refusal", Failure::Refused{by_profile, 2},
       error::Error(error::ProfileLimit{"narrow", 3, 5, error::ProfileUnit::Options})},
      {"another refusal", Failure::Refused{by_limit, 2}, error::Error(error::Defect{messages::kStateAsContext})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    rows.push_back(answered(0));
    rows.push_back(std::unexpected(c.failure));
    rows.push_back(answered(2));
    Frame frame;
    // Rows are place 0, the failure, then place 2: only place 0 reaches the callback. `rows`
    // counts 2 because the failing row is counted and the third is never taken.
    EXPECT_EQ(feed(frame, std::move(rows)), std::vector<std::uint64_t>{0});
    EXPECT_EQ(frame.rows, 2u);
    EXPECT_EQ(frame.error, c.error);
  }
  // In the message, 3 is the profile's limit and 5 the options in the request.
  EXPECT_EQ(error::message(error::Error(error::ProfileLimit{"narrow", 3, 5, error::ProfileUnit::Options})),
            "profile narrow allows at most 3 options; this request has 5");

  // The callback's own error stops the call the same way.
  std::vector<Row> rows;
  for (std::uint64_t place = 0; place < 3; ++place) rows.push_back(answered(place));
  Frame frame;
  // The callback refuses place 1, so places 0 and 1 are seen, two rows are counted and the refusal
  // is kept.
  EXPECT_EQ(feed(frame, std::move(rows), 1), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(frame.rows, 2u);
  EXPECT_EQ(frame.error, error::Error(error::TokenCountOverflow{}));
}

// Builds a find over `n` evidence texts "unit number i" with the question as a JSON string. `none`
// allows the answer "none".
core::find::Find units(std::size_t n, bool none, std::string_view question = "Which unit asks for a refund?") {
  std::vector<Evidence> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(Evidence::text("unit number " + std::to_string(i)).value());
  return core::find::Find::make(core::text::QuestionText::make(core::json::Json(std::string(question))).value(), items,
                                std::string(kModel), none)
      .value();
}

TEST(Find, AnswersTheRulePickedUnitThenFromTheStore) {
  Loopback backend;
  // Any request whose question contains "Which unit" is answered with the choice "3".
  backend.add_rule({.contains = "Which unit", .where = testing::Rule::Where::Question, .choice = "3"});
  TempFolder cache;
  // Record and replay use one folder, so the second identical find can be answered from the store.
  const Engine engine = engine_for(backend, Storage{.write = cache.path(), .replay = cache.path()});
  const core::find::Find find = units(5, false);

  const auto found = engine.find(find, Cancel{});
  ASSERT_TRUE(found) << error::message(found.error());
  EXPECT_TRUE(found->selection.found);
  // The choice "3" maps to index 2, the third of the five units; there is one probability per
  // unit.
  EXPECT_EQ(found->selection.index, 2u);
  EXPECT_EQ(found->selection.option, "3");
  EXPECT_EQ(found->selection.probabilities.size(), 5u);
  EXPECT_EQ(found->selection.confidence, 0.9);
  EXPECT_EQ(found->answered.reply.model, kModel);
  EXPECT_EQ(found->answered.requests, 1u);
  EXPECT_FALSE(found->answered.cached);
  // A find's plan has one wire ask, so the answer's key must be that ask's key.
  Asks asks;
  ASSERT_TRUE(asks.add(engine.backend, find.plan));
  EXPECT_EQ(found->answered.question_key.hex(), asks.asks().front().key.hex());
  ASSERT_EQ(backend.count(), 1u);

  const auto again = engine.find(find, Cancel{});
  ASSERT_TRUE(again) << error::message(again.error());
  // The second find sends nothing: it is marked cached, with zero requests and the same selection
  // and key.
  EXPECT_EQ(backend.count(), 1u);
  EXPECT_TRUE(again->answered.cached);
  EXPECT_EQ(again->answered.requests, 0u);
  EXPECT_EQ(again->selection.index, 2u);
  EXPECT_EQ(again->answered.question_key, found->answered.question_key);
}

TEST(Find, NoneFailedAnswersAndProfileLimits) {
  Loopback backend;
  // "none" answers the unit question; the colour rule gives a noul answer to what is a choice
  // question.
  backend.add_rule({.contains = "Which unit", .where = testing::Rule::Where::Question, .choice = "none"});
  backend.add_rule(
      {.contains = "Which colour", .where = testing::Rule::Where::Question, .answer = R"({"type":"noul","noul":0.5})"});

  const Engine plain_engine = engine_for(backend);
  const auto none = plain_engine.find(units(5, true), Cancel{});
  ASSERT_TRUE(none) << error::message(none.error());
  EXPECT_FALSE(none->selection.found);
  EXPECT_EQ(none->selection.option, "none");
  // With `none` allowed, the answer "none" is a result with found false, not an error.
  EXPECT_EQ(backend.count(), 1u);

  // A reply whose only answer is of the wrong kind is refused as a whole: the request's failure
  // is the find's error.
  const auto refused = plain_engine.find(units(5, false, "Which colour is it?"), Cancel{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::ReplyRefused>()) << error::message(refused.error());
  // The refused find still sent its request, so the backend count rises to 2.
  EXPECT_EQ(backend.count(), 2u);

  // Five options where the profile allows three: refused before anything is sent.
  const Engine narrow = engine_for(backend, {}, profile(R"("max_options":3)"));
  // Five units against max_options 3 fail before sending: the count stays 2.
  const auto limited = narrow.find(units(5, false), Cancel{});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), error::Error(error::ProfileLimit{"narrow", 3, 5, error::ProfileUnit::Options}));
  EXPECT_EQ(backend.count(), 2u);
}

// A place answered with a failed answer (the reply refused it while answering others) becomes a
// failed outcome, which no find can read.
TEST(Find, TheKeptPlaceMustHoldOneDecodedChoice) {
  const auto backend = backend_at("https://api.example.test/v1");
  const core::find::Find find = units(5, false);
  Asks asks;
  ASSERT_TRUE(asks.add(backend, find.plan));
  ASSERT_TRUE(asks.add(backend, plan_of({decide("Is it urgent?")}, "first text")));
  const Each each(asks);

  // Builds one pipeline answer for `place`, with its model, its ask's key and one request sent. A
  // decode error becomes the failed answer, and Each turns the answer into that place's row.
  auto answer = [&](std::uint64_t place, std::expected<std::string, core::adapters::ostrivel::DecodeError> text) {
    pipeline::Answered answered;
    if (text) {
      answered.answer = std::make_shared<const std::string>(std::move(*text));
    } else {
      answered.answer = std::unexpected(std::move(text.error()));
    }
    answered.model = std::make_shared<const std::string>(kModel);
    answered.key = asks.asks()[place].key;
    answered.sent = 1;
    return each.row(place, {std::move(answered)});
  };

  // A WrongShape decode error does not fail the row: it becomes a failed outcome with cause
  // WrongKind, and the row still counts its one request.
  const auto failed = answer(0, std::unexpected(core::adapters::ostrivel::DecodeError::WrongShape{0}));
  ASSERT_TRUE(failed) << error::message(failed.error());
  ASSERT_EQ(failed->reply.outcomes.size(), 1u);
  ASSERT_NE(failed->reply.outcomes.front().if_failed(), nullptr);
  EXPECT_EQ(failed->reply.outcomes.front().if_failed()->cause, core::reply::BackendFailureCause::WrongKind);
  EXPECT_EQ(failed->requests, 1u);

  const auto yes_no = answer(1, R"({"type":"noul","noul":0.8})");
  ASSERT_TRUE(yes_no) << error::message(yes_no.error());
  // This choice reply for the five-unit place is refused as a whole by row().
  const auto malformed = answer(0, R"({"type":"choice","probabilities":{"1":1}})");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().is<error::ReplyRefused>());

  // Each case is a kept row and the message chosen() must fail with: no row at all, a row whose
  // only outcome failed, and a yes/no answer that is not a choice.
  const std::pair<std::optional<Answered>, std::string_view> cases[] = {
      {std::nullopt, "defect: a find question had no answer"},
      {*failed, "defect: the adapter answered no question"},
      {*yes_no, "defect: a find choice could not be mapped"},
  };
  for (const auto& [kept, message] : cases) {
    const auto found = chosen(find, kept);
    ASSERT_FALSE(found);
    EXPECT_EQ(error::message(found.error()), message);
  }
}

// Two decide places about the same texts, as one plan (one request) or two (two requests).
Asks two_places(const Engine& engine, bool one_request) {
  Asks asks;
  if (one_request) {
    EXPECT_TRUE(asks.add(engine.backend, plan_of({decide("Is it urgent?"), decide("Is it late?")}, "first text")));
  } else {
    EXPECT_TRUE(asks.add(engine.backend, plan_of({decide("Is it urgent?")}, "first text")));
    EXPECT_TRUE(asks.add(engine.backend, plan_of({decide("Is it urgent?")}, "second text")));
  }
  // The expectation is checked here, so each caller gets places already known to take one or two
  // requests.
  EXPECT_EQ(asks.count_requests(engine.backend, engine.profile, {}), one_request ? 1u : 2u);
  return asks;
}

TEST(AskEach, StopFlagsAreReadAgainAfterARunOfSeveralRequests) {
  Loopback backend;
  const Engine engine = engine_for(backend);

  struct Case {
    const char* name;
    bool one_request;
    bool by_deadline;
    bool fails;
  };
  // Each case acts at the last place's row. Only a stop set there with two requests fails as
  // cancelled. A deadline that passes there, or a stop within a single request, still ends in
  // success with both rows seen.
  const Case cases[] = {
      {"a stop at the last row of two requests", false, false, true},
      {"a deadline passed at the last row", false, true, false},
      {"a stop at the last row of one request", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Asks asks = two_places(engine, c.one_request);
    Cancel cancel;
    // The deadline is two seconds out; the callback sleeps until 20ms past it, so it has surely
    // passed when the callback returns.
    if (c.by_deadline) cancel.deadline = Cancel::Clock::now() + 2s;
    std::vector<std::uint64_t> seen;
    auto ran =
        engine.ask_each(asks, {}, cancel, [&](std::uint64_t place, Answered row) -> std::expected<void, error::Error> {
          EXPECT_EQ(row.reply.outcomes.size(), 1u);
          seen.push_back(place);
          // Acts only at the row of the last place.
          if (place + 1 == asks.places()) {
            if (c.by_deadline) {
              std::this_thread::sleep_until(*cancel.deadline + 20ms);
            } else {
              cancel.stopped->store(true);
            }
          }
          return {};
        });
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1}));
    if (c.fails) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(error::message(ran.error()), "the call was cancelled");
    } else {
      EXPECT_TRUE(ran) << error::message(ran.error());
    }
  }
}

TEST(AskEach, ACancelDuringADelayedReplyReachesTheFrameAsTheNextRow) {
  Loopback backend;
  // The first reply is held back 800ms, which leaves time to cancel while that request is in
  // flight.
  backend.push({.delay = 800ms});
  // Throttle 1 is passed so that the later requests are queued behind the first.
  const Engine engine = engine_for(backend, {}, std::nullopt, 1);
  Asks asks;
  for (const char* text : {"first text", "second text", "third text"}) {
    ASSERT_TRUE(asks.add(engine.backend, plan_of({decide("Is it urgent?")}, text)));
  }

  Cancel cancel;
  std::thread canceller([&] {
    // Stops only once the backend has received its first request, waiting at most 10 seconds.
    if (backend.wait_for(1, 10s)) cancel.stopped->store(true);
  });
  Frame frame;
  std::vector<std::uint64_t> seen;
  auto callback = [&](std::uint64_t place, Answered) -> std::expected<void, error::Error> {
    seen.push_back(place);
    return {};
  };
  Each each(asks);
  // A batch as large as every input.
  const AskOptions options{.batch = asks.inputs()};
  auto ran = engine.ask_all(
      each, options, pipeline::eager<Each>(std::vector<std::uint64_t>{0, 1, 2}, RowFrame(frame, callback)), cancel);
  canceller.join();
  ASSERT_TRUE(ran);
  // The request in flight finished and gave its row; the queued ones were dropped.
  EXPECT_EQ(seen, std::vector<std::uint64_t>{0});
  EXPECT_EQ(frame.rows, 2u);
  EXPECT_EQ(frame.error, error::Error(error::Cancelled{}));
  EXPECT_EQ(backend.count(), 1u);
  // Settling the frame for three places gives the kept Cancelled error.
  EXPECT_EQ(settled(frame, 3, 3, cancel), std::unexpected(error::Error(error::Cancelled{})));
}

}  // namespace
}  // namespace corvantis::engine::facade::each
