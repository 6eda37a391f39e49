// The public recognize call against the loopback backend: the names, their relations, the events
// its observer sees, and the refusals before and after the call begins.
#include "api/recognize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/results/observation.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"
#include "support/recognize_script.hpp"

namespace corvantis::api::recognize {
namespace {

using results::observation::Observation;
using testing::Loopback;

// A kinds fragment with three kinds, spliced into specs by spec_of.
constexpr std::string_view kKinds = R"("kinds":{"PERSON":"a human","ORG":"a company","PLACE":"a place"})";

// The fragment is wrapped in a version-1 recognize object; value() throws if the spec is rejected.
Recognize spec_of(std::string_view recognize) {
  return Recognize::from_json(R"({"version":1,"recognize":{)" + std::string(recognize) + "}}").value();
}

engine::Engine engine_over(const Loopback& backend) {
  return testing::public_engine(testing::public_fields(backend.base() + "/v1"));
}

// What the observer saw: "<stage>:<position>" for each question event, "recognized" for each
// row event, with the last row's value.
struct Seen {
  std::vector<std::string> events;
  std::optional<Recognized> row;
  // Set when the row event arrives.
  std::optional<options::CancelToken> cancel_at_row;

  // The observer captures this, so the Seen must outlive the call and must not be moved or copied
  // while it runs. A missing stage is written as "none".
  options::CallOptions options() {
    options::CallOptions options;
    // The token is a copy of cancel_at_row, so cancelling cancel_at_row inside the observer
    // cancels the call that is running.
    options.token = cancel_at_row;
    options.observer = std::make_shared<const options::Observer>([this](const Observation& event) {
      if (const auto* question = event.if_question()) {
        events.push_back(std::string(question->stage.value_or("none")) + ":" + std::to_string(question->position));
      } else if (const auto* row = event.if_row()) {
        // The row payload must hold a const Recognized*. On failure, ASSERT_NE returns from the
        // lambda before the pointer is dereferenced.
        const auto* const* value = std::get_if<const Recognized*>(&row->payload);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(row->index, 0u);
        events.push_back("recognized");
        this->row = **value;
        // Cancelling here happens after every answer has arrived and the row has been built.
        if (cancel_at_row) cancel_at_row->cancel();
      }
    });
    return options;
  }
};

// The expected order of events is boundary positions 0 through 10, then kind and edge questions
// interleaved, then the relation question if there are rules, and the row last.
std::vector<std::string> stage_events(bool relation) {
  std::vector<std::string> events;
  for (int t = 0; t < 11; ++t) events.push_back("boundary:" + std::to_string(t));
  for (const char* e : {"kind:0", "kind:1", "edge:0", "kind:2", "edge:1"}) events.emplace_back(e);
  if (relation) events.emplace_back("relation:0");
  events.emplace_back("recognized");
  return events;
}

// The question events come in the order of stage_events. Three requests are sent with a relation
// rule and two without, far fewer than the number of question events.
TEST(RecognizeCall, NamesRelationsAndTheStagesOfTheirQuestions) {
  Loopback backend;
  testing::answer_by_snippet(backend);
  const engine::Engine engine = engine_over(backend);
  const Recognize with_rule =
      spec_of(std::string(kKinds) + R"(,"relations":[{"name":"works_for","source":"PERSON","target":"ORG"}])");

  Seen seen;
  auto call = engine.recognize_with(with_rule, testing::kRecognizeText, seen.options());
  ASSERT_TRUE(call) << call.error().message();
  const Recognized& value = call->value;
  ASSERT_EQ(value.entities.size(), 3u);
  struct Place {
    std::string text, kind;
    std::uint64_t start, end, length;
  };
  // Each end is start plus length.
  const std::vector<Place> places = {
      {"Ada Lovelace", "PERSON", 10, 22, 12}, {"Acme, Inc", "ORG", 27, 36, 9}, {"London", "PLACE", 41, 47, 6}};
  for (std::size_t i = 0; i < places.size(); ++i) {
    const RecognizedEntity& name = value.entities[i];
    EXPECT_EQ(name.text, places[i].text);
    EXPECT_EQ(name.kind, places[i].kind);
    EXPECT_EQ(name.start, places[i].start);
    EXPECT_EQ(name.end, places[i].end);
    EXPECT_EQ(name.length, places[i].length);
    EXPECT_GE(name.strength, 0.5);
    // A strength must equal its own value rounded to four decimals.
    EXPECT_EQ(std::round(name.strength * 1e4) / 1e4, name.strength) << name.text;
  }
  ASSERT_TRUE(value.relations);
  ASSERT_EQ(value.relations->size(), 1u);
  const Relation& works = value.relations->front();
  EXPECT_EQ(works.relation, "works_for");
  EXPECT_EQ(works.source, value.entities[0]);
  EXPECT_EQ(works.target, value.entities[1]);
  // The relation's probability is compared exactly with 0.75.
  EXPECT_EQ(works.probability, 0.75);
  EXPECT_EQ(
      value.json.rfind(R"({"entities":[{"text":"Ada Lovelace","start":10,"end":22,"length":12,"kind":"PERSON")", 0), 0u)
      << value.json;
  EXPECT_NE(value.json.find(R"("relations":[{"relation":"works_for")"), std::string::npos) << value.json;

  EXPECT_EQ(seen.events, stage_events(true));
  ASSERT_TRUE(seen.row);
  EXPECT_EQ(*seen.row, value);
  EXPECT_EQ(call->facts.records, 1u);
  EXPECT_EQ(call->facts.requests_sent, 3u);
  EXPECT_EQ(backend.count(), 3u);

  // Without rules the same names come back without relations, and no relation is asked.
  Seen plain;
  auto no_rules = engine.recognize_with(spec_of(kKinds), testing::kRecognizeText, plain.options());
  ASSERT_TRUE(no_rules) << no_rules.error().message();
  EXPECT_EQ(no_rules->value.entities, value.entities);
  EXPECT_FALSE(no_rules->value.relations);
  EXPECT_EQ(no_rules->value.json.find("relations"), std::string::npos);
  EXPECT_EQ(plain.events, stage_events(false));
  EXPECT_EQ(no_rules->facts.requests_sent, 2u);
}

// Ç and ë each take two UTF-8 bytes. Counted in code points, Z sits at 7 (Ç0 a1 space2 v3 a4 ,5
// space6), so Zoë spans 7 to 10; counted in bytes, it would start at 8.
TEST(RecognizeCall, PositionsCountCodePoints) {
  Loopback backend;
  backend.add_rule({.contains = "[[Zoë]]", .where = testing::Rule::Where::Question, .choice = "SINGLE"});
  backend.add_rule({.contains = "Snippet: ", .where = testing::Rule::Where::Question, .choice = "OUT"});
  const engine::Engine engine = engine_over(backend);
  auto call = engine.recognize_with(spec_of(R"("kinds":{})"), "Ça va, Zoë?", options::CallOptions{});
  ASSERT_TRUE(call) << call.error().message();
  ASSERT_EQ(call->value.entities.size(), 1u);
  const RecognizedEntity& zoe = call->value.entities.front();
  EXPECT_EQ(zoe.text, "Zoë");
  // With an empty kinds map, a recognized name gets the kind ENTITY.
  EXPECT_EQ(zoe.kind, "ENTITY");
  EXPECT_EQ(zoe.start, 7u);
  EXPECT_EQ(zoe.end, 10u);
  EXPECT_EQ(zoe.length, 3u);
}

TEST(RecognizeCall, EmptyAndLongestTextsAndASharedContext) {
  Loopback backend;
  const engine::Engine engine = engine_over(backend);
  const Recognize with_rule = spec_of(R"("kinds":{},"relations":[{"name":"near","source":"*","target":"*"}])");
  const Recognize plain = spec_of(R"("kinds":{})");

  // A shared context is refused before the call begins.
  options::CallOptions shared;
  shared.context = "a shared document";
  const auto refused = engine.recognize_with(plain, "Ada", shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recognize does not take a shared context");
  EXPECT_EQ(refused.error().kind(), error::Kind::Usage);
  // This refusal comes before the call begins, so it carries no facts.
  EXPECT_EQ(refused.error().facts(), nullptr);

  // Texts without tokens ask nothing and still report their row; relations are there exactly
  // when the spec has rules.
  for (const std::string& text : {std::string(), std::string(600'000, ' ')}) {
    for (const Recognize* spec : {&with_rule, &plain}) {
      Seen seen;
      auto call = engine.recognize_with(*spec, text, seen.options());
      ASSERT_TRUE(call) << call.error().message();
      EXPECT_TRUE(call->value.entities.empty());
      // relations is present exactly when the spec has rules, and is then empty.
      EXPECT_EQ(call->value.relations.has_value(), spec == &with_rule);
      if (call->value.relations) {
        EXPECT_TRUE(call->value.relations->empty());
      }
      EXPECT_EQ(seen.events, std::vector<std::string>{"recognized"});
      EXPECT_EQ(call->facts.records, 1u);
    }
  }
  EXPECT_EQ(backend.count(), 0u);

  // One byte over the limit fails once the call has begun.
  Seen seen;
  // 600001 bytes is one past the limit. The call fails after it has begun, so it carries facts
  // with zero records and emits no events.
  const auto over = engine.recognize_with(plain, std::string(600'001, ' '), seen.options());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the text is 600001 bytes, over recognize's limit of 600000");
  EXPECT_EQ(over.error().kind(), error::Kind::Usage);
  ASSERT_NE(over.error().facts(), nullptr);
  EXPECT_EQ(over.error().facts()->records, 0u);
  EXPECT_TRUE(seen.events.empty());
  EXPECT_EQ(backend.count(), 0u);
}

// Cancelling at the row event still fails the call, with two requests in its facts and zero
// records, even though the observer already received the row.
TEST(RecognizeCall, ATokenSetAfterTheLastAnswerCancelsWithFacts) {
  Loopback backend;
  testing::answer_by_snippet(backend);
  const engine::Engine engine = engine_over(backend);
  Seen seen;
  seen.cancel_at_row = options::CancelToken();
  const auto call = engine.recognize_with(spec_of(kKinds), testing::kRecognizeText, seen.options());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "the call was cancelled");
  EXPECT_EQ(call.error().kind(), error::Kind::Cancelled);
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(call.error().facts()->requests_sent, 2u);
  EXPECT_EQ(call.error().facts()->records, 0u);
  EXPECT_EQ(seen.events, stage_events(false));
}

}  // namespace
}  // namespace corvantis::api::recognize
