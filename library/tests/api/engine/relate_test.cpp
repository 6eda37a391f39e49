// The public relate call against the loopback backend: the edges and their events, the entity
// sets it refuses before the call begins, and the empty list that asks nothing.
#include "api/relate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/results/observation.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"

namespace corvantis::api::relate {
namespace {

using results::observation::Observation;
using testing::Loopback;

// Wraps the relations array in a version 1 spec with no other members, so the thresholds and model
// are the parser's defaults. value() stops the test at once if the JSON is refused.
Relate spec_of(std::string_view relations) {
  return Relate::from_json(R"({"version":1,"relate":{"relations":)" + std::string(relations) + "}}").value();
}

// The loopback serves under "/v1", so the engine's base address is the loopback's base with that
// path appended.
engine::Engine engine_over(const Loopback& backend) {
  return testing::public_engine(testing::public_fields(backend.base() + "/v1"));
}

// Each pair is name then kind. value() stops the test on any pair that Entity::make refuses, so
// the refusals under test must come from the call and not from this helper.
std::vector<Entity> entities(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<Entity> out;
  for (const auto& [name, kind] : pairs) out.push_back(Entity::make(name, kind).value());
  return out;
}

// What the observer saw: "<stage>:<position>" for each question event, "edges:<count>" for
// each row event.
struct Seen {
  // Kept in the order the observer delivers the events, so the expected lists check ordering as
  // well as content.
  std::vector<std::string> events;

  // The observer captures this, so each Seen must outlive the calls that use its options; every
  // test keeps it in the same scope as the call.
  options::CallOptions options() {
    options::CallOptions options;
    options.observer = std::make_shared<const options::Observer>([this](const Observation& event) {
      if (const auto* question = event.if_question()) {
        // A question with no stage is written as "none:<position>" so that it still shows up in
        // the list.
        events.push_back(std::string(question->stage.value_or("none")) + ":" + std::to_string(question->position));
      } else if (const auto* row = event.if_row()) {
        // Relate rows carry a pointer to the edge vector in the payload variant. The ASSERT
        // returns from the lambda only, but the test still fails if another payload arrives.
        const auto* const* edges = std::get_if<const std::vector<Edge>*>(&row->payload);
        ASSERT_NE(edges, nullptr);
        events.push_back("edges:" + std::to_string((*edges)->size()));
      }
    });
    return options;
  }
};

// Both ends are wildcards, so every ordered pair of distinct entities is asked: three entities
// give 3 × 2 = 6 questions.
const Relate kAnyWorks = spec_of(R"([{"name":"works_for","source":"*","target":"*"}])");

TEST(RelateCall, EdgesInQuestionOrderAndOneFailedQuestionFailsAll) {
  Loopback backend;
  // The rule applies to any question whose text contains this phrase. Every other question gets
  // the loopback's default answer.
  backend.add_rule({.contains = "i1 works for i3", .where = testing::Rule::Where::Question, .noul = 0.25});
  const engine::Engine engine = engine_over(backend);
  const auto staff = entities({{"Ada", "person"}, {" Acme ", "company"}, {"Bob", "person"}});

  Seen seen;
  auto call = engine.relate_with(kAnyWorks, staff, seen.options());
  ASSERT_TRUE(call) << call.error().message();
  // Six ordered pairs; the one answered 0.25 stays below the cut.
  std::vector<std::string> lines;
  for (const Edge& edge : call->value) lines.push_back(edge.json);
  ASSERT_EQ(lines.size(), 5u);
  // The name keeps its surrounding spaces in the edge JSON, so entity names are not trimmed.
  EXPECT_EQ(lines.front(), R"({"relation":"works_for","source":{"name":"Ada","kind":"person"},)"
                           R"("target":{"name":" Acme ","kind":"company"},"probability":0.75})");
  // The edge's target compares equal to the entity that was passed in.
  EXPECT_EQ(call->value.front().target, staff[1]);
  // All six question events arrive in position order, and a single row event follows them,
  // carrying the five kept edges.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"relation:0", "relation:1", "relation:2", "relation:3", "relation:4",
                                                   "relation:5", "edges:5"}));
  // The whole call counts as one record and is sent as one request, even though it asks six
  // questions.
  EXPECT_EQ(call->facts.records, 1u);
  EXPECT_EQ(call->facts.requests_sent, 1u);

  // A spec threshold above the answers keeps no edge.
  const Relate strict = Relate::from_json(R"({"version":1,"relate":{"relations":[{"name":"works_for",)"
                                          R"("source":"*","target":"*"}]},"threshold":0.8})")
                            .value();
  // The answers here are 0.75, which is below the spec's 0.8, so the call succeeds with an empty
  // edge list rather than failing.
  const auto none = engine.relate_with(strict, staff, options::CallOptions{});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->value.empty());

  // Rules accumulate on the backend, so this one adds a failing answer to the 0.25 rule that is
  // already there.
  backend.add_rule({.contains = "i3 works for i2",
                    .where = testing::Rule::Where::Question,
                    .answer = R"({"type":"noul","noul":1.5})"});
  Seen failed;
  const auto one_failed = engine.relate_with(kAnyWorks, staff, failed.options());
  // A single failed question fails the whole call, and none of the five good edges is returned.
  ASSERT_FALSE(one_failed);
  EXPECT_EQ(one_failed.error().message(), "the backend failed 1 of 6 relation questions");
  EXPECT_EQ(one_failed.error().kind(), error::Kind::Backend);
  ASSERT_NE(one_failed.error().facts(), nullptr);
  // The error carries facts, but they count no record because the call produced none.
  EXPECT_EQ(one_failed.error().facts()->records, 0u);
  // The six question events were still delivered, but no row event followed.
  EXPECT_EQ(failed.events.size(), 6u);
}

TEST(RelateCall, EntitySetsRefusedBeforeTheCallBegins) {
  Loopback backend;
  const engine::Engine engine = engine_over(backend);
  const Relate person_org = spec_of(R"([{"name":"works_for","source":"person","target":"org"}])");
  // Builds one org named Acme followed by n − 1 people, so n entities in total. For example,
  // many(256) holds Acme and p1 to p255.
  const auto many = [](std::size_t n) {
    std::vector<Entity> out{Entity::make("Acme", "org").value()};
    for (std::size_t i = 1; i < n; ++i) out.push_back(Entity::make("p" + std::to_string(i), "person").value());
    return out;
  };
  struct Case {
    std::vector<Entity> entities;
    std::string error;
  };
  std::vector<Case> cases;
  // 256 is the first count over the limit; 1000 gets the same message.
  cases.push_back({many(256), "relate takes at most 255 entities"});
  cases.push_back({many(1000), "relate takes at most 255 entities"});
  cases.push_back({entities({{"Ada", "person"}, {"Acme", "org"}, {"Ada", "person"}}),
                   "the complete entity set contains no duplicate name-and-kind identity"});
  // The spec names the kinds person and org, but the set has no org.
  cases.push_back({entities({{"Ada", "person"}}), "a concrete relation kind is absent from the complete entity set"});
  // Built without Entity::make so that the blank name reaches the call's own check. A name of only
  // spaces counts as empty here, although " Acme " above was accepted.
  cases.push_back({{Entity{"  ", "person"}, Entity{"Acme", "org"}}, "an entity name and kind are nonempty strings"});
  for (Case& c : cases) {
    const auto call = engine.relate_with(person_org, std::move(c.entities), options::CallOptions{});
    ASSERT_FALSE(call) << c.error;
    EXPECT_EQ(call.error().message(), c.error);
    // These are usage errors with no facts, because nothing was sent.
    EXPECT_EQ(call.error().kind(), error::Kind::Usage);
    EXPECT_EQ(call.error().facts(), nullptr);
  }
  options::CallOptions shared;
  shared.context = "a shared document";
  const auto with_context = engine.relate_with(person_org, many(2), shared);
  ASSERT_FALSE(with_context);
  EXPECT_EQ(with_context.error().message(), "relate does not take a shared context");
  EXPECT_EQ(with_context.error().facts(), nullptr);
  // None of these refused calls reached the backend.
  EXPECT_EQ(backend.count(), 0u);

  // 255 entities are taken: 254 people, each asked about the one company.
  const auto full = engine.relate_with(person_org, many(255), options::CallOptions{});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->value.size(), 254u);
  // The last edge comes from p254, the last person, so the edges follow the entity order.
  EXPECT_EQ(full->value.back().source, (Entity{"p254", "person"}));
}

TEST(RelateCall, AnEmptyListAsksNothing) {
  Loopback backend;
  const engine::Engine engine = engine_over(backend);
  // The rules name kinds no entity has, and the model is never resolved.
  const Relate spec = Relate::from_json(R"({"version":1,"relate":{"relations":[{"name":"works_for",)"
                                        R"("source":"person","target":"org"}]},"model":"ozm-9.9.9"})")
                          .value();
  Seen seen;
  // With no entities, the model and kinds in the spec are never checked.
  auto call = engine.relate_with(spec, {}, seen.options());
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_TRUE(call->value.empty());
  EXPECT_EQ(call->facts.records, 0u);
  EXPECT_EQ(call->facts.requests_sent, 0u);
  // Even an empty call delivers one row event, with zero edges.
  EXPECT_EQ(seen.events, std::vector<std::string>{"edges:0"});
  EXPECT_EQ(backend.count(), 0u);
}

}  // namespace
}  // namespace corvantis::api::relate
