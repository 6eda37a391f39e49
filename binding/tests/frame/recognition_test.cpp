// Recognition text by text against the loopback backend, with the real recognize call.
#include "frame/recognition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/public_engine.hpp"
#include "support/recognize_script.hpp"

namespace corvantis::binding::frame::recognition {
namespace {

using core::json::Json;
using testing::Loopback;
using namespace std::chrono_literals;

// Parses a recognize spec whose kinds PERSON, ORG and PLACE include the kinds the scripted answers
// are checked against below.
api::recognize::Recognize rules() {
  return api::recognize::Recognize::from_json(
             R"({"version":1,"recognize":{"kinds":{"PERSON":"a human","ORG":"a company","PLACE":"a place"}}})")
      .value();
}

api::engine::Engine engine_over(const Loopback& backend) {
  // The engine's base address points at the loopback server's /v1 path.
  return testing::public_engine(testing::public_fields(backend.base() + "/v1"));
}

// The `index` member of each event.
std::vector<std::uint64_t> indices(const result::Events& events) {
  std::vector<std::uint64_t> out;
  for (const result::Event& event : events) {
    const Json form = event.to_json();
    const Json* index = form.member("index");
    // 99 marks an event without an unsigned numeric index, so such an event is never counted as
    // text 0, 1 or 2.
    out.push_back(index != nullptr && index->if_number() != nullptr ? index->if_number()->as_u64().value_or(99) : 99);
  }
  return out;
}

std::size_t count_of(const std::vector<std::uint64_t>& indices, std::uint64_t index) {
  return static_cast<std::size_t>(std::count(indices.begin(), indices.end(), index));
}

// On a wrong form, this records the failure and returns a static empty placeholder. Callers can
// then keep reading fields without a null check.
const AccountedFailure& accounted(const Stop& stop) {
  const auto* held = std::get_if<Stop::Accounted>(&stop.form);
  if (held == nullptr) {
    ADD_FAILURE() << "not an accounted stop: " << stop.failure().message;
    static const AccountedFailure none{{}, api::error::Error::usage(""), {}};
    return none;
  }
  return *held->failure;
}

// Three identical texts ask the same questions and get the same answers, so their events can be
// compared by count.
const std::vector<std::string_view> kThree = {testing::kRecognizeText, testing::kRecognizeText,
                                              testing::kRecognizeText};

TEST(EachNamed, EveryTextsNamesWithSummedFactsAndIndexedEvents) {
  Loopback backend;
  testing::answer_by_snippet(backend);
  const api::engine::Engine engine = engine_over(backend);
  auto named = each_named(engine, rules(), kThree, api::options::CallOptions{}, std::nullopt);
  ASSERT_TRUE(named) << named.error().failure().message;
  ASSERT_EQ(named->value.size(), 3u);
  for (const Names& names : named->value) {
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].text, "Ada Lovelace");
    EXPECT_EQ(names[2].kind, "PLACE");
  }
  EXPECT_EQ(named->facts.records, 3u);
  // `requests_sent` must match what the backend actually received, and `records` counts one per
  // finished text.
  EXPECT_EQ(named->facts.requests_sent, backend.count());
  const std::vector<std::uint64_t> index = indices(named->details);
  ASSERT_FALSE(index.empty());
  // Sorted indices show that the events come grouped by text: text 0's, then text 1's, then text
  // 2's.
  EXPECT_TRUE(std::is_sorted(index.begin(), index.end()));
  EXPECT_EQ(index.front(), 0u);
  EXPECT_EQ(index.back(), 2u);
  // Each text asks the same questions, so each reports as many events.
  EXPECT_EQ(count_of(index, 0), count_of(index, 1));
  EXPECT_EQ(count_of(index, 0), count_of(index, 2));
  EXPECT_EQ(count_of(index, 0) * 3, index.size());
}

TEST(EachNamed, NoTextAsksNothing) {
  Loopback backend;
  const api::engine::Engine engine = engine_over(backend);
  auto named = each_named(engine, rules(), {}, api::options::CallOptions{}, std::nullopt);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->value.empty());
  EXPECT_TRUE(named->details.empty());
  EXPECT_EQ(named->facts.records, 0u);
  EXPECT_EQ(named->facts.requests_sent, 0u);
  EXPECT_EQ(backend.count(), 0u);
}

// Text 1's second request hangs while the call's token is set: the run ends there, accounted
// with the facts of both texts and the events of text 0 and of text 1; text 2 is never asked.
TEST(EachNamed, ACancelledTextEndsTheRunAccounted) {
  Loopback backend;
  testing::answer_by_snippet(backend);
  // Scripted replies are used in order: three normal answers, then a fourth request that hangs.
  backend.push(testing::Reply{.times = 3});
  backend.push(testing::Reply{.action = testing::Action::Hang});
  // The engine waits out a request in flight; a short time-out ends the hung one sooner.
  api::settings::Fields fields = testing::public_fields(backend.base() + "/v1");
  fields.timeout = 5s;
  fields.max_retries = 0;
  const api::engine::Engine engine = testing::public_engine(std::move(fields));
  api::options::CallOptions options;
  options.token.emplace();
  // The thread holds a copy of the token. It cancels only once the backend has seen four requests,
  // so the hung request is in flight. It is joined before the result is inspected.
  std::thread timer([&backend, token = *options.token] {
    EXPECT_TRUE(backend.wait_for(4, 60s));
    token.cancel();
  });
  auto named = each_named(engine, rules(), kThree, options, std::nullopt);
  timer.join();
  ASSERT_FALSE(named);
  const AccountedFailure& failure = accounted(named.error());
  EXPECT_EQ(failure.error.kind(), api::error::Kind::Cancelled);
  // Only text 0 finished, so there is one record, while the request count also includes text 1's
  // requests.
  EXPECT_EQ(failure.facts.records, 1u);
  EXPECT_GE(failure.facts.requests_sent, 3u);
  const std::vector<std::uint64_t> index = indices(failure.details);
  EXPECT_TRUE(std::is_sorted(index.begin(), index.end()));
  EXPECT_GE(count_of(index, 0), 1u);
  EXPECT_GE(count_of(index, 1), 1u);
  // Every event belongs to text 0 or text 1. Text 2 reports nothing.
  EXPECT_EQ(count_of(index, 0) + count_of(index, 1), index.size());
  EXPECT_EQ(backend.count(), 4u);
  EXPECT_EQ(named.error().failure().kind, "cancelled");
}

TEST(EachNamed, AUsageErrorOnTheFirstTextIsTheBareError) {
  Loopback backend;
  const api::engine::Engine engine = engine_over(backend);
  api::options::CallOptions options;
  // With this context set, the first text fails as a usage error before any request. The stop is a
  // bare Core error with no facts at either level.
  options.context = "shared";
  auto named = each_named(engine, rules(), kThree, options, std::nullopt);
  ASSERT_FALSE(named);
  const auto* core = std::get_if<Stop::Core>(&named.error().form);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->error.kind(), api::error::Kind::Usage);
  EXPECT_EQ(core->error.facts(), nullptr);
  EXPECT_FALSE(named.error().facts());
  EXPECT_EQ(backend.count(), 0u);
}

// The deadline is one instant for the whole run: a slow text 0 leaves text 1 too little time,
// where a budget of the same length per text would have let it finish.
TEST(EachNamed, TheDeadlineInstantIsTheSameForEveryText) {
  Loopback backend;
  testing::answer_by_snippet(backend);
  backend.push(testing::Reply{.delay = 1000ms, .times = 2});
  // Two 1000ms replies are followed by a 2500ms one. About 2s have passed when the third request
  // starts, so the 3s instant falls inside its delay.
  backend.push(testing::Reply{.delay = 2500ms});
  const api::engine::Engine engine = engine_over(backend);
  const auto started = api::options::Clock::now();
  auto named = each_named(engine, rules(), kThree, api::options::CallOptions{}, started + 3s);
  ASSERT_FALSE(named);
  // The run lasted until the shared deadline instead of failing early.
  EXPECT_GE(api::options::Clock::now() - started, 2900ms);
  const AccountedFailure& failure = accounted(named.error());
  EXPECT_EQ(failure.error.kind(), api::error::Kind::Deadline) << failure.error.message();
  EXPECT_EQ(failure.facts.records, 1u);
  const std::vector<std::uint64_t> index = indices(failure.details);
  EXPECT_GE(count_of(index, 0), 1u);
  EXPECT_EQ(count_of(index, 2), 0u);
  EXPECT_EQ(backend.count(), 3u);
}

TEST(Indexed, SetsOrReplacesTheIndexOfAnObjectOnly) {
  struct Case {
    Json event;
    Json expected;
  };
  const std::vector<Case> cases = {
      {Json(Json::Object{{"cached", true}}), Json(Json::Object{{"cached", true}, {"index", 7u}})},
      {Json(Json::Object{{"index", 0u}, {"cached", false}}), Json(Json::Object{{"index", 7u}, {"cached", false}})},
      {Json(Json::Object{{"index", -1}, {"x", 1}, {"index", "two"}}), Json(Json::Object{{"index", 7u}, {"x", 1}})},
      {Json(Json::Array{Json(1)}), Json(Json::Array{Json(1)})},
      {Json("text"), Json("text")},
  };
  for (const Case& c : cases) {
    // `indexed` sets `index` to the unsigned value 7 and keeps the first `index` member's
    // position, dropping any later duplicates. An array or a string is returned unchanged.
    const Json got = indexed(c.event, 7);
    EXPECT_EQ(got, c.expected) << got.to_text();
    const Json* index = got.member("index");
    if (index != nullptr) EXPECT_TRUE(index->if_number()->is_unsigned());
  }
}

}  // namespace
}  // namespace corvantis::binding::frame::recognition
