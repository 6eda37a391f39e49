// Relation questions sent through the pipeline against the loopback backend: the relation step of
// recognize, and the relate call prepared and run over named entities.
#include "engine/facade/relate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/recognize/names.hpp"
#include "engine/facade/recognize.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::facade {
namespace {

using namespace std::chrono_literals;
using core::backend_profile::BackendProfile;
using core::recognize::RecognizedName;
using core::relation::RelationEdge;
using core::relation::RelationEntity;
using core::relation::RelationRule;
using testing::Loopback;
using testing::Rule;
using testing::TempFolder;

// `kModel` is the model the engine resolves; `kOtherModel` is named in loopback replies to produce
// a mix of models.
constexpr std::string_view kModel = "ozm-1.13.0";
constexpr std::string_view kOtherModel = "ozm-1.13.1";

// `limits` is spliced after a comma, so it must be one or more complete JSON members, such as
// `"max_questions":50`; `value()` throws if the profile does not parse.
BackendProfile profile(const std::string& limits) {
  return BackendProfile::parse(R"({"schema":"corvantis.backend-profile/1","name":"narrow",)" + limits + "}").value();
}

// Every engine targets the given loopback with `kModel`; storage, profile and throttle default to
// none.
Engine engine_for(const Loopback& backend, Storage storage = {}, std::optional<BackendProfile> limits = std::nullopt,
                  std::optional<std::uint8_t> throttle = std::nullopt) {
  return testing::test_engine(
      Settings{.profile = std::move(limits),
               .backend = core::backend::Backend::resolve(backend.base(), std::nullopt, kModel).value(),
               .storage = std::move(storage),
               .throttle = throttle});
}

// Write and replay point at one folder, so a later run reads answers an earlier run stored.
Storage store_at(const TempFolder& folder) { return Storage{.write = folder.path(), .replay = folder.path()}; }

RelationRule rule(std::string source, std::string target, bool either = false, bool single = false,
                  std::string name = "works_for") {
  // The phrase the questions use is the name with underscores as spaces: "works_for" reads "works
  // for".
  std::string reads = name;
  std::replace(reads.begin(), reads.end(), '_', ' ');
  return RelationRule{std::move(name), std::move(source), std::move(target), std::move(reads), either, single};
}

RecognizedName name(std::string text, std::string kind, std::uint64_t start) {
  // The end offset is start plus byte length; for example, "Bob" at 8 spans 8 to 11.
  const std::uint64_t length = text.size();
  return RecognizedName{std::move(text), start, start + length, length, std::move(kind), 0.9};
}

// `count` names of one kind, each its own text.
std::vector<RecognizedName> numbered_names(std::size_t count, std::string kind = "THING") {
  // Starts are 0, 3, 6, …, and the texts "n0", "n1", … are distinct, so each name counts as a
  // separate eligible name.
  std::vector<RecognizedName> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(name("n" + std::to_string(i), kind, 3 * i));
  return names;
}

// The number of wire questions each recorded request carried.
std::vector<std::size_t> questions_per_request(const Loopback& backend) {
  std::vector<std::size_t> out;
  for (const testing::Recorded& request : backend.requests()) {
    // Parses each recorded body and counts the members of its "questions" object; `value()` throws
    // if a body is not JSON.
    const auto body = core::json::Json::parse(request.body).value();
    out.push_back(body.member("questions")->if_object()->size());
  }
  return out;
}

// The relation step of a recognize call over `names` with the cut 0.5.
struct Step {
  // `nullopt` means no rules were given, an empty list means no pair matched, and an error means
  // the step was refused.
  std::expected<std::optional<std::vector<recognize::RecognizedEdge>>, error::Error> edges;
  recognize::Aggregate aggregate;
};

Step relations(const Engine& engine, std::span<const RelationRule> rules, std::string_view text,
               std::span<const RecognizedName> names, const recognize::Observer& observer = {}) {
  // Starts with empty edges and aggregate so refused cases can check that nothing was added.
  Step step{std::nullopt, {}};
  step.edges = engine.relations(rules, 0.5, text, names, step.aggregate, observer, Cancel{});
  return step;
}

// No rules yields no list; a rule matching no pair yields an empty list. Limits apply only when
// there is something to ask: 256 THING names under THING→NOTHING are accepted.
TEST(RecognizeRelations, RulesAndLimitsBeforeAnyQuestion) {
  Loopback backend;
  const Engine engine = engine_for(backend);
  const std::vector<RelationRule> any = {rule("*", "*")};
  const std::vector<RelationRule> any_either = {rule("*", "*", true)};
  const std::vector<RelationRule> cities = {rule("CITY", "CITY")};
  const std::vector<RelationRule> city_to_any = {rule("CITY", "*")};
  const std::vector<RecognizedName> hundred = numbered_names(100);
  const std::vector<RecognizedName> too_many = numbered_names(256);
  std::vector<RecognizedName> one_city = too_many;
  one_city.push_back(name("Rome", "CITY", 900));

  // No rules: no relations at all; rules that match no pair: an empty list.
  const Step none = relations(engine, {}, "some text", hundred);
  ASSERT_TRUE(none.edges);
  EXPECT_EQ(*none.edges, std::nullopt);
  const Step empty = relations(engine, cities, "some text", hundred);
  ASSERT_TRUE(empty.edges && *empty.edges);
  EXPECT_TRUE((*empty.edges)->empty());
  // Past 255 eligible names, but nothing to ask.
  const std::vector<RelationRule> to_nothing = {rule("THING", "NOTHING")};
  const Step lone = relations(engine, to_nothing, "some text", too_many);
  ASSERT_TRUE(lone.edges && *lone.edges);
  EXPECT_TRUE((*lone.edges)->empty());

  struct Case {
    const char* name;
    std::vector<RelationRule> rules;
    const std::vector<RecognizedName>* names;
    std::string message;
  };
  // A CITY→* rule makes all 257 names eligible. Directed, 100 names give 100×99 = 9900 questions;
  // either way, they give 100×99/2 = 4950. Both are over 4000, and no request is sent.
  const Case cases[] = {
      {"256 names", any, &too_many,
       "256 distinct relation-eligible names exceed the limit of 255; reduce names or split the input"},
      {"a city and 256 names under a rule with one source", city_to_any, &one_city,
       "257 distinct relation-eligible names exceed the limit of 255; reduce names or split the input"},
      {"100 names, directed", any, &hundred,
       "100 distinct relation-eligible names would ask 9900 relation questions, over the limit of 4000; reduce "
       "names or relation rules, or split the input"},
      {"100 names, either way", any_either, &hundred,
       "100 distinct relation-eligible names would ask 4950 relation questions, over the limit of 4000; reduce "
       "names or relation rules, or split the input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Step refused = relations(engine, c.rules, "some text", *c.names);
    ASSERT_FALSE(refused.edges);
    EXPECT_EQ(error::message(refused.edges.error()), c.message);
    EXPECT_EQ(refused.aggregate, recognize::Aggregate{});
  }
  EXPECT_EQ(backend.count(), 0u);
}

TEST(RecognizeRelations, PairsAskedStatedAndRecorded) {
  Loopback backend;
  // Ada does not work for Acme; the other statements get the loopback's 0.75.
  backend.add_rule({.contains = "state that i1 works for i3?", .where = Rule::Where::Question, .noul = 0.3});
  const Engine engine = engine_for(backend);
  const std::string text = "Ada and Bob work at Acme.";
  const std::vector<RecognizedName> names = {name("Ada", "PERSON", 0), name("Bob", "PERSON", 8),
                                             name("Acme", "ORG", 20), name("Ada", "PERSON", 30)};
  // "knows" is either-way, so each person pair is asked once in both directions.
  const std::vector<RelationRule> rules = {rule("PERSON", "ORG"), rule("PERSON", "PERSON", true, false, "knows")};

  std::vector<std::string_view> stages;
  std::vector<std::string> asked;
  const recognize::Observer observe = [&](std::string_view stage, const core::question::Question& question,
                                          const Answered&) -> std::expected<void, error::Error> {
    stages.push_back(stage);
    asked.push_back(*question.text().if_string());
    return {};
  };
  const Step step = relations(engine, rules, text, names, observe);
  ASSERT_TRUE(step.edges) << error::message(step.edges.error());
  ASSERT_TRUE(*step.edges);
  EXPECT_EQ(asked, (std::vector<std::string>{"Does the text itself state that i1 works for i3?",
                                             "Does the text itself state that i2 works for i3?",
                                             "Does the text itself state that i1 knows i2, or that i2 knows i1?"}));
  // The second "Ada" shares id i1 and raises no questions of its own, so three questions go out,
  // all in the relation stage.
  EXPECT_EQ(stages, std::vector<std::string_view>(3, core::recognize::stages::kRelation));
  using Odds = recognize::PairOdds;
  // The aggregate keeps every pair's odds, including the 0.3 below the 0.5 cut, located at each
  // name's first offsets.
  EXPECT_EQ(step.aggregate.pairs, (std::vector<Odds>{{"works_for", {0, 3}, {20, 24}, 0.3},
                                                     {"works_for", {8, 11}, {20, 24}, 0.75},
                                                     {"knows", {0, 3}, {8, 11}, 0.75}}));
  // Only odds at or above 0.5 become edges; the last field is true for the either-way rule.
  EXPECT_EQ(**step.edges, (std::vector<recognize::RecognizedEdge>{{"works_for", names[1], names[2], 0.75, false},
                                                                  {"knows", names[0], names[1], 0.75, true}}));
  EXPECT_EQ(step.aggregate.question_keys.size(), 3u);
  EXPECT_EQ(step.aggregate.models.live, std::string(kModel));

  // The state carries the text and the eligible names under their ids.
  ASSERT_EQ(backend.count(), 1u);
  const auto body = core::json::Json::parse(backend.requests()[0].body).value();
  // Entities appear once each under their ids, so the repeated Ada is not listed twice.
  EXPECT_EQ(body.member("state")->to_text(),
            R"({"evidence":"Ada and Bob work at Acme.","entities":[{"id":"i1","name":"Ada","kind":"PERSON"},)"
            R"({"id":"i2","name":"Bob","kind":"PERSON"},{"id":"i3","name":"Acme","kind":"ORG"}]})");
}

TEST(RecognizeRelations, AnAnswerThatIsNotYesOrNoFailsTheStep) {
  Loopback backend;
  // The reply omits the answer for "q2"; one missing answer fails the whole step rather than
  // dropping one pair.
  backend.push({.drop = {"q2"}});
  const Engine engine = engine_for(backend);
  const std::vector<RelationRule> rules = {rule("*", "*")};
  const std::vector<RecognizedName> names = numbered_names(2);
  const Step step = relations(engine, rules, "n0 n1", names);
  ASSERT_FALSE(step.edges);
  EXPECT_EQ(step.edges.error(), error::Error(error::RecognitionFailed{}));
}

TEST(RecognizeRelations, QuestionsPerRequest) {
  const std::vector<RelationRule> rules = {rule("*", "*")};
  // Thirty names with "*"→"*" give 30×29 = 870 directed questions.
  const std::vector<RecognizedName> names = numbered_names(30);  // 870 questions
  struct Case {
    const char* name;
    std::optional<BackendProfile> profile;
    std::size_t cap;
  };
  // Without a profile a request carries at most 400 questions. A profile's `max_questions` can
  // lower that cap but not raise it: 1000 still gives 400.
  const Case cases[] = {
      {"without a profile", std::nullopt, 400},
      {"a profile's question limit", profile(R"("max_questions":50)"), 50},
      {"a profile's limit above the pair cap", profile(R"("max_questions":1000)"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback backend;
    const Engine engine = engine_for(backend, {}, c.profile);
    const Step step = relations(engine, rules, "a text naming them", names);
    ASSERT_TRUE(step.edges) << error::message(step.edges.error());
    // Every loopback answer passes the cut, so all 870 pairs become edges, and the request sizes
    // add up to 870.
    EXPECT_EQ((*step.edges)->size(), 870u);
    const std::vector<std::size_t> sizes = questions_per_request(backend);
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), c.cap);
    std::size_t total = 0;
    for (const std::size_t n : sizes) total += n;
    EXPECT_EQ(total, 870u);
  }
}

TEST(RecognizeRelations, AStateOverTheByteCapSendsEachQuestionAlone) {
  // The whole text travels in the state, so past the backend's byte cap every pair question
  // goes in a request of its own.
  Loopback backend;
  const Engine engine = engine_for(backend);
  std::string text(120'000, 'x');
  text.replace(0, 11, "Ada Bob Eve");
  // Three names give 3×2 = 6 directed pairs, so six requests of one question each.
  const std::vector<RecognizedName> names = {name("Ada", "P", 0), name("Bob", "P", 4), name("Eve", "P", 8)};
  const std::vector<RelationRule> rules = {rule("*", "*")};
  const Step step = relations(engine, rules, text, names);
  ASSERT_TRUE(step.edges) << error::message(step.edges.error());
  EXPECT_EQ((*step.edges)->size(), 6u);
  EXPECT_EQ(questions_per_request(backend), std::vector<std::size_t>(6, 1));
  for (const testing::Recorded& request : backend.requests()) EXPECT_GT(request.body.size(), 120'000u);
}

// Relate over named entities.

const std::vector<RelationEntity> kStaff = {*RelationEntity::make("Ada", "person"),
                                            *RelationEntity::make("Acme", "company"),
                                            *RelationEntity::make("Bob", "person")};

std::expected<relate::Accumulator, error::Error> relate_run(const Engine& engine,
                                                            std::span<const RelationEntity> entities,
                                                            std::span<const RelationRule> rules,
                                                            const Cancel& cancel = Cancel{},
                                                            const recognize::Observer& observer = {}) {
  // A preparation error is returned before the engine is asked anything, so a refused preparation
  // sends no request.
  auto prepared = relate::relations(entities, rules, engine.backend, engine.profile);
  if (!prepared) return std::unexpected(prepared.error());
  return engine.relate_observed(std::move(*prepared), entities, cancel, 0.5, observer);
}

TEST(Relate, EdgesOfPairAndMenuQuestions) {
  Loopback backend;
  const Engine engine = engine_for(backend);
  // The second rule is single-valued, so each person gets a menu of companies instead of pair
  // questions; Ada is i1, Acme i2, Bob i3.
  const std::vector<RelationRule> rules = {rule("person", "company"),
                                           rule("person", "company", false, true, "employer")};
  std::vector<std::string> asked;
  const recognize::Observer observe = [&](std::string_view stage, const core::question::Question& question,
                                          const Answered&) -> std::expected<void, error::Error> {
    EXPECT_EQ(stage, core::recognize::stages::kRelation);
    asked.push_back(*question.text().if_string());
    return {};
  };
  const auto ran = relate_run(engine, kStaff, rules, Cancel{}, observe);
  ASSERT_TRUE(ran) << error::message(ran.error());
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Is it true that i1 works for i2?",
                       "Is it true that i3 works for i2?",
                       "Which listed company fills the blank: Item 1 (person \"Ada\") employer ___? Choose none if no "
                       "listed company does.",
                       "Which listed company fills the blank: Item 3 (person \"Bob\") employer ___? Choose none if no "
                       "listed company does.",
                   }));
  // The loopback says yes at 0.75, and gives a menu's first option 0.7.
  using Edge = RelationEdge<RelationEntity>;
  EXPECT_EQ(ran->edges, (std::vector<Edge>{{"works_for", kStaff[0], kStaff[1], 0.75, false},
                                           {"works_for", kStaff[2], kStaff[1], 0.75, false},
                                           {"employer", kStaff[0], kStaff[1], 0.7, false},
                                           {"employer", kStaff[2], kStaff[1], 0.7, false}}));
  // Four questions went out in a single request, none failed, and the loopback was hit once.
  EXPECT_EQ(ran->questions, 4u);
  EXPECT_EQ(ran->failed, 0u);
  EXPECT_EQ(ran->requests, 1u);
  EXPECT_EQ(backend.count(), 1u);
}

TEST(Relate, NothingToAskOpensNothing) {
  Loopback backend;
  // A store folder that may not be opened: a private cache readable by others.
  TempFolder folder;
  // 0755 leaves the folder readable by others, which a private store refuses.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  Storage storage = store_at(folder);
  storage.private_folder = true;
  const Engine engine = engine_for(backend, storage);
  const std::vector<RelationRule> rules = {rule("*", "*"), rule("*", "*", false, true)};
  // One entity forms no pair, so preparation yields no asks and no places.
  const std::vector<RelationEntity> one(kStaff.begin(), kStaff.begin() + 1);

  auto prepared = relate::relations(one, rules, engine.backend, engine.profile);
  ASSERT_TRUE(prepared) << error::message(prepared.error());
  EXPECT_EQ(prepared->rules, rules);
  EXPECT_TRUE(prepared->asks.empty());
  EXPECT_EQ(prepared->places.places(), 0u);
  // With nothing to ask, the run returns an empty accumulator without opening the refused store or
  // calling the backend.
  const auto ran = engine.relate_observed(std::move(*prepared), one, Cancel{}, 0.5, {});
  ASSERT_TRUE(ran) << error::message(ran.error());
  EXPECT_EQ(*ran, relate::Accumulator{});
  EXPECT_EQ(backend.count(), 0u);

  // With something to ask, the store is opened and refused.
  const auto opened = relate_run(engine, kStaff, rules);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<error::CacheNotPrivate>()) << error::message(opened.error());
  EXPECT_EQ(backend.count(), 0u);
}

TEST(Relate, AProfileLimitFailsThePreparation) {
  Loopback backend;
  // Each menu has three candidates and "none": four options, over the profile's three.
  const Engine engine = engine_for(backend, {}, profile(R"("max_options":3)"));
  // The menu lists three companies plus "none", four options against the profile's cap of three,
  // so preparation fails.
  const std::vector<RelationEntity> entities = {
      *RelationEntity::make("Ada", "person"), *RelationEntity::make("Acme", "company"),
      *RelationEntity::make("Initech", "company"), *RelationEntity::make("Umbrella", "company")};
  const std::vector<RelationRule> single = {rule("person", "company", false, true)};
  const auto prepared = relate::relations(entities, single, engine.backend, engine.profile);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is<error::ProfileLimit>()) << error::message(prepared.error());

  // Two candidates fit.
  const std::vector<RelationEntity> fewer(entities.begin(), entities.begin() + 3);
  EXPECT_TRUE(relate::relations(fewer, single, engine.backend, engine.profile));
  EXPECT_EQ(backend.count(), 0u);
}

TEST(Relate, AFailedAnswerIsCountedNotRaised) {
  Loopback backend;
  // The loopback answers the question on i3 and i2 with noul 1.5; that question is counted as
  // failed without failing the run.
  backend.add_rule(
      {.contains = "i3 works for i2", .where = Rule::Where::Question, .answer = R"({"type":"noul","noul":1.5})"});
  const Engine engine = engine_for(backend);
  const std::vector<RelationRule> rules = {rule("*", "*")};
  const auto ran = relate_run(engine, kStaff, rules);
  ASSERT_TRUE(ran) << error::message(ran.error());
  // Three entities give six directed questions; one failed and five became edges.
  EXPECT_EQ(ran->questions, 6u);
  EXPECT_EQ(ran->failed, 1u);
  EXPECT_EQ(ran->edges.size(), 5u);
}

TEST(Relate, StopFlagsAfterARunOfSeveralRequests) {
  Loopback backend;
  // Two questions to a request: three requests.
  const Engine engine = engine_for(backend, {}, profile(R"("max_questions":2)"), 1);
  const std::vector<RelationRule> rules = {rule("*", "*")};
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "a deadline passed at the last row" : "a stop at the last row");
    Cancel cancel;
    if (by_deadline) cancel.deadline = Cancel::Clock::now() + 3s;
    std::size_t rows = 0;
    const recognize::Observer at_last = [&](std::string_view, const core::question::Question&,
                                            const Answered&) -> std::expected<void, error::Error> {
      // At the sixth row, the last one, the observer either sleeps past the deadline or raises the
      // stop flag.
      if (++rows == 6) {
        if (by_deadline) {
          std::this_thread::sleep_until(*cancel.deadline + 20ms);
        } else {
          cancel.stopped->store(true);
        }
      }
      return {};
    };
    const auto ran = relate_run(engine, kStaff, rules, cancel, at_last);
    EXPECT_EQ(rows, 6u);
    // A deadline passing at the last row still returns the completed run, while a raised stop flag
    // returns `Cancelled`.
    if (by_deadline) {
      ASSERT_TRUE(ran) << error::message(ran.error());
      EXPECT_EQ(ran->questions, 6u);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error(), error::Error(error::Cancelled{}));
    }
  }
  // Both runs sent three requests of two each, six requests in all.
  EXPECT_EQ(questions_per_request(backend), std::vector<std::size_t>(6, 2));
}

TEST(Relate, ModelsAndTheAnswerStore) {
  Loopback backend;
  const std::vector<RelationRule> rules = {rule("*", "*")};
  // At most three questions a request, so the six questions of a run take two requests.
  const BackendProfile two = profile(R"("max_questions":3)");

  // Two live replies naming different models.
  const Engine plain = engine_for(backend, {}, two, 1);
  // The first reply uses the engine's model and the second names another, so the run fails with
  // `ModelVersions` after both requests.
  backend.push({});
  backend.push({.model = std::string(kOtherModel)});
  const auto mixed = relate_run(plain, kStaff, rules);
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().is<error::ModelVersions>()) << error::message(mixed.error());
  EXPECT_EQ(backend.count(), 2u);

  // The first request is stored with another model's answers; the second fails.
  TempFolder folder;
  const Engine stored = engine_for(backend, store_at(folder), two, 1);
  // The first reply, of the other model, is stored; the second returns status 400 and fails the
  // run.
  backend.push({.model = std::string(kOtherModel)});
  backend.push({.status = 400});
  ASSERT_FALSE(relate_run(stored, kStaff, rules));
  EXPECT_EQ(backend.count(), 4u);

  // A cached row of another model beside live ones is no fault.
  const auto both = relate_run(stored, kStaff, rules);
  ASSERT_TRUE(both) << error::message(both.error());
  EXPECT_EQ(both->questions, 6u);
  EXPECT_EQ(both->requests, 1u);
  EXPECT_EQ(backend.count(), 5u);

  // A second run is served from the store.
  const auto again = relate_run(stored, kStaff, rules);
  ASSERT_TRUE(again) << error::message(again.error());
  EXPECT_EQ(again->edges, both->edges);
  EXPECT_EQ(again->requests, 0u);
  EXPECT_EQ(backend.count(), 5u);
}

// The row callback on its own.

Answered row_of(std::vector<core::reply::AnswerOutcome> outcomes, std::uint64_t requests = 1, bool cached = false,
                std::optional<core::reply::Usage> usage = core::reply::Usage{10, 1}) {
  // Wraps outcomes in a row with the given usage, `kModel`, the key "key", a request count and a
  // cached flag.
  return Answered{{usage, std::string(kModel), std::move(outcomes)}, "key", requests, cached};
}

TEST(RelateCallback, DefectsAndCounts) {
  const auto backend = core::backend::Backend::resolve("http://127.0.0.1:9", std::nullopt, kModel).value();
  const std::vector<RelationRule> rules = {rule("*", "*")};
  auto prepared = relate::relations(kStaff, rules, backend, std::nullopt);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->places.places(), 6u);
  const core::answer::Answer yes{core::answer::Shape::YesNo{0.9}};
  const core::reply::FailedValue failed{core::reply::BackendFailureCause::MissingAnswer};

  // Asks one short of the places, and an ask naming a rule that is not there.
  std::vector<relate::RelateAsk> asks = prepared->asks;
  asks.pop_back();
  asks[1] = core::relation::menu::Pair{1, 0, 2};
  const recognize::Observer none;
  relate::Accumulator accumulator;
  each::Models models;
  pipeline::receipt::RowUsage usage;
  // The callback reads places, asks, rules and entities with a cut of 0.5, and adds into the
  // shared accumulator, models and usage.
  relate::Callback callback({&prepared->places, asks, rules, kStaff, &none, kModel, 0.5}, accumulator, models, usage);

  const auto defect = [](std::string_view text) { return std::unexpected(error::Error(error::Defect{text})); };
  // Row 0 has two outcomes: both count as questions, the failed one counts as a failure, and the
  // yes (0.9) becomes an edge.
  EXPECT_EQ(callback(0, row_of({yes, failed})), (std::expected<void, error::Error>{}));
  EXPECT_EQ(accumulator.questions, 2u);
  EXPECT_EQ(accumulator.failed, 1u);
  EXPECT_EQ(accumulator.edges.size(), 1u);
  EXPECT_EQ(callback(1, row_of({yes})), defect(relate::messages::kNoRule));
  // Rows 5 and 6 have no ask (only indices 0 to 4 exist), so both are refused as exceeding the
  // reply.
  EXPECT_EQ(callback(5, row_of({yes})), defect(relate::messages::kReplyExceeds));
  EXPECT_EQ(callback(6, row_of({yes})), defect(relate::messages::kReplyExceeds));
  EXPECT_EQ(accumulator.requests, 3u);  // every row within the places was counted before its ask was read

  // Requests that would overflow: the count stays.
  accumulator.requests = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(callback(2, row_of({yes})), std::unexpected(error::Error(error::TokenCountOverflow{})));
  EXPECT_EQ(accumulator.requests, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(accumulator.questions, 2u);
}

}  // namespace
}  // namespace corvantis::engine::facade
