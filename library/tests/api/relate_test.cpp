/*
 * Checks the relate API from its parts up to a whole call. It covers entity and edge conversion
 * from the core relation types, the builder that gathers uniquely named rules and an optional cut,
 * reading a relate spec from text and from a file, the empty-input call, and the body that asks
 * about entity pairs through a loopback backend. Two helpers begin calls. observed_call returns a
 * begun Stop whose observer checks and counts empty edge rows. RelateRun prepares the relations
 * through the facade, then runs the body inside the Stop and keeps each observed event as a short
 * string.
 */
#include "api/relate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/question_file.hpp"
#include "api/results/observation.hpp"
#include "core/json.hpp"
#include "support/facade_engine.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace corvantis::api::relate {
namespace {

using core::relation::RelationEdge;
using core::relation::RelationEntity;

// Blank means empty or whitespace only, tabs and newlines included. An accepted name or kind is
// stored untrimmed, so "  Ada " and " person" come back exactly as given.
TEST(RelateEntity, BlankNamesOrKindsAreRefusedAndSpacesKept) {
  struct Case {
    std::string name;
    std::string kind;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"   ", "person", false}, {"Ada", "", false}, {"Ada", "\t\n", false}, {"  Ada ", " person", true}};
  for (const Case& c : cases) {
    auto entity = Entity::make(c.name, c.kind);
    ASSERT_EQ(entity.has_value(), c.accepted) << c.name << "/" << c.kind;
    if (entity) {
      EXPECT_EQ(entity->name, c.name);
      EXPECT_EQ(entity->kind, c.kind);
    } else {
      // One message covers a blank name and a blank kind alike, as the first three cases show.
      EXPECT_EQ(entity.error().message(), "a relation entity has a nonblank name and kind");
    }
  }
}

TEST(RelateEdge, CopiesBothEndsAndWritesItsLine) {
  const RelationEdge<RelationEntity> edge{"works_for", *RelationEntity::make("Ada", "person"),
                                          *RelationEntity::make("Acme", "org"), 0.75, true};
  // The second edge swaps the ends and takes probability 0.5 and either false, so the check on
  // back() shows that each edge carries its own ends and flag.
  auto converted = edges_of({edge, RelationEdge<RelationEntity>{edge.relation, edge.target, edge.source, 0.5, false}});
  ASSERT_TRUE(converted) << converted.error().message();
  ASSERT_EQ(converted->size(), 2u);
  const Edge& first = converted->front();
  EXPECT_EQ(first.relation, "works_for");
  EXPECT_EQ(first.source, (Entity{"Ada", "person"}));
  EXPECT_EQ(first.target, (Entity{"Acme", "org"}));
  EXPECT_EQ(first.probability, 0.75);
  EXPECT_TRUE(first.either);
  // JSON members come in the order relation, source, target, probability, either, with each end
  // written as a name-and-kind object.
  EXPECT_EQ(first.json, R"({"relation":"works_for","source":{"name":"Ada","kind":"person"},)"
                        R"("target":{"name":"Acme","kind":"org"},"probability":0.75,"either":true})");
  EXPECT_EQ(converted->back().source, first.target);
  EXPECT_FALSE(converted->back().either);
}

TEST(RelateBuilderTest, RefusesARepeatedRuleNameAndNonCuts) {
  RelateBuilder builder;
  // relation consumes the builder and returns an expected builder, so value() unwraps it before it
  // is assigned back. Later checks copy with RelateBuilder(builder), so each one starts from this
  // one-rule builder without using it up.
  builder = std::move(builder).relation(recognize::one_way("knows", "person", "person").value()).value();
  // The repeat is refused on its name alone, even though its direction and kinds differ from the
  // first rule.
  auto repeated = RelateBuilder(builder).relation(recognize::both_ways("knows", "*", "*").value());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "each relation has its own name");
  // A zero cut is refused, while a cut as small as 0.00001 is kept exactly as the builder's cut.
  EXPECT_FALSE(RelateBuilder(builder).threshold(0.0));
  EXPECT_EQ(std::move(builder).threshold(0.00001).value().cut, 0.00001);
}

TEST(RelateBuild, WritesARelateFileAndReadsItBack) {
  const auto no_rules = RelateBuilder().build();
  ASSERT_FALSE(no_rules);
  EXPECT_EQ(no_rules.error().message(), "relate takes one or more distinct relation rules");
  // An empty rule list is a Usage error here; the same failure met while loading a file carries
  // kind Local instead, as RelateReader shows.
  EXPECT_EQ(no_rules.error().kind(), error::Kind::Usage);

  RelateBuilder builder;
  builder = std::move(builder).relation(recognize::one_way("works_for", "person", "org").value()).value();
  builder = std::move(builder).relation(recognize::both_ways("knows__well", "*", "*").value()).value();
  const Relate plain = RelateBuilder(builder).build().value();
  // Built rules stay in the order they were added, with the default fields and no model.
  EXPECT_EQ(plain.relations, builder.rules);
  EXPECT_EQ(plain.fields, core::relate_file::RelateFields::defaults());
  EXPECT_FALSE(plain.model);

  // The rules' JSON form, and no threshold member when none is set: the spec then holds 0.5.
  std::string rules;
  core::json::Writer out(rules);
  Rules{builder.rules}.write_json(out);
  // Each underscore in a name becomes one space in reads, so works_for reads "works for" and
  // knows__well reads with two spaces.
  EXPECT_EQ(rules,
            R"({"relations":[{"name":"works_for","source":"person","target":"org","reads":"works for","either":false},)"
            R"({"name":"knows__well","source":"*","target":"*","reads":"knows  well","either":true}]})");
  // Wrapping the written rules in a version 1 relate document and reading it back gives the plain
  // spec again, so the JSON form round-trips.
  EXPECT_EQ(plain, Relate::from_json(R"({"version":1,"relate":)" + rules + "}").value());
  EXPECT_EQ(recognize::cut_of(plain.threshold), 0.5);

  // Each accepted cut, from 0.00001 up to 1.0, comes back unchanged through cut_of.
  for (double cut : {1.0, 0.00001, 0.3}) {
    const Relate built = RelateBuilder(builder).threshold(cut).value().build().value();
    EXPECT_EQ(recognize::cut_of(built.threshold), cut);
  }
}

TEST(RelateReader, KeepsTheDefaultFieldsAndLoadsLocally) {
  const std::string rule = R"({"relations":[{"name":"works_for","source":"*","target":"*"}])";
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // Fields may be left out or spelled /name and /kind. Any other pointer, such as /who, is refused
  // here even though the core RelateSpec parser accepts it. An empty relations list fails the rule
  // check.
  const std::vector<Case> cases = {
      {R"({"version":1,"relate":)" + rule + "}}", ""},
      {R"({"version":1,"relate":)" + rule + R"(,"fields":{"name":"/name","kind":"/kind"}}})", ""},
      {R"({"version":1,"relate":)" + rule + R"(,"fields":{"name":"/who","kind":"/kind"}}})",
       "a library relate reads each entity's name and kind, so `fields` keeps /name and /kind"},
      {R"({"version":1,"relate":{"relations":[]}})", "relate takes one or more distinct relation rules"},
  };
  // The core reader itself takes other fields.
  ASSERT_TRUE(core::relate_file::RelateSpec::parse(cases[2].json));
  const testing::TempFolder folder;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto path = folder.path() / (std::to_string(i) + ".json");
    testing::write_file(path, c.json);
    auto spec = Relate::from_json(c.json);
    // Every case goes through both from_json and load from a numbered temporary file, so parsing
    // and loading must agree on acceptance and on the message.
    auto loaded = Relate::load(path);
    if (c.error.empty()) {
      ASSERT_TRUE(spec) << c.json << ": " << spec.error().message();
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(*loaded, *spec);
    } else {
      ASSERT_FALSE(spec) << c.json;
      EXPECT_EQ(spec.error().message(), c.error);
      EXPECT_EQ(spec.error().kind(), error::Kind::Usage);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
      // The same failure read from a file carries kind Local where from_json gives Usage; the
      // message text is unchanged.
      EXPECT_EQ(loaded.error().kind(), error::Kind::Local);
    }
  }
  // One byte past question_file::kMostBytes is enough for load to refuse the file by its size,
  // with a Local error.
  testing::write_file(folder.path() / "large.json", std::string(question_file::kMostBytes + 1, ' '));
  const auto large = Relate::load(folder.path() / "large.json");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "the relate file is too large");
  EXPECT_EQ(large.error().kind(), error::Kind::Local);
}

// An observer counting the empty edges row events it sees.
options::Stop observed_call(int& empty_rows, std::optional<options::CancelToken> token = std::nullopt) {
  // The observer asserts that each event is a row at index 0 carrying a pointer to an empty edge
  // vector, then bumps the caller's counter. It holds that counter by reference, so the int must
  // outlive the returned Stop.
  options::CallOptions options;
  options.token = token;
  options.observer =
      std::make_shared<const options::Observer>([&empty_rows](const results::observation::Observation& event) {
        const auto* row = event.if_row();
        ASSERT_NE(row, nullptr);
        const auto* edges = std::get_if<const std::vector<Edge>*>(&row->payload);
        ASSERT_NE(edges, nullptr);
        EXPECT_TRUE((*edges)->empty());
        EXPECT_EQ(row->index, 0u);
        ++empty_rows;
      });
  // Stop::begin returns an expected; value() unwraps it and the Stop is moved out.
  return std::move(options::Stop::begin(options).value());
}

// With nothing to relate, the call still succeeds with no edges, no records and no requests, and
// the observer sees exactly one empty row.
TEST(RelateNothing, ReportsOneEmptyRowAndCountsNoRecord) {
  int empty_rows = 0;
  const options::Stop stop = observed_call(empty_rows);
  auto call = nothing_to_relate(stop);
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_TRUE(call->value.empty());
  EXPECT_EQ(call->facts.records, 0u);
  EXPECT_EQ(call->facts.requests_sent, 0u);
  EXPECT_EQ(empty_rows, 1);
}

TEST(RelateNothing, ATokenSetDuringTheCallCancelsItWithFacts) {
  int empty_rows = 0;
  options::CancelToken token;
  const options::Stop stop = observed_call(empty_rows, token);
  // The token is cancelled after the Stop is begun but before the call runs, and the Stop sees it.
  // nothing_to_relate then fails as cancelled yet still attaches facts, with zero records.
  token.cancel();
  auto call = nothing_to_relate(stop);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "the call was cancelled");
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(call.error().facts()->records, 0u);
}

// Three entities give six ordered pairs. That is where the six questions and six edges in the body
// tests come from.
const std::vector<RelationEntity> kStaff = {*RelationEntity::make("Ada", "person"),
                                            *RelationEntity::make("Acme", "company"),
                                            *RelationEntity::make("Bob", "person")};

// Runs the relate body over every pair of the staff under the begun call, with its events kept.
struct RelateRun {
  // Question events are named by their stage and position; an edges row adds its edge count.
  std::vector<std::string> events;  // "relation:<position>" or "edges:<count>"

  std::expected<results::call::Call<std::vector<Edge>>, error::Error> run(const testing::Loopback& backend) {
    const auto engine = testing::facade_engine(backend.base());
    options::CallOptions options;
    options.observer =
        std::make_shared<const options::Observer>([this](const results::observation::Observation& event) {
          if (const auto* question = event.if_question()) {
            events.push_back(std::string(*question->stage) + ":" + std::to_string(question->position));
          } else if (const auto* edges = std::get_if<const std::vector<Edge>*>(&event.if_row()->payload)) {
            events.push_back("edges:" + std::to_string((*edges)->size()));
          }
        });
    const options::Stop stop = std::move(options::Stop::begin(options).value());
    // The single works_for rule uses * at both ends, so Acme, a company, pairs as well as the two
    // persons.
    const std::vector<recognize::RelationRule> rules = {recognize::one_way("works_for", "*", "*").value()};
    auto prepared = corvantis::engine::facade::relate::relations(kStaff, rules, engine.backend, engine.profile);
    // A preparation failure is converted to an api error and returned before the run begins, so no
    // events are recorded.
    if (!prepared) return std::unexpected(error::Error(std::move(prepared.error())));
    return stop.run_call([&](const corvantis::engine::Cancel& cancel) {
      // The body runs inside run_call with a 0.5 threshold, the prepared relations, and the same
      // staff used to prepare them.
      return body(engine, std::move(*prepared), kStaff, 0.5, stop, cancel);
    });
  }
};

TEST(RelateBody, EdgesInTheFacadesOrderWithTheirEvents) {
  testing::Loopback backend;
  RelateRun run;
  auto call = run.run(backend);
  ASSERT_TRUE(call) << call.error().message();
  // The loopback answers all six questions, giving one edge per pair. The first edge, Ada to Acme
  // at 0.75, has no either member in its JSON.
  ASSERT_EQ(call->value.size(), 6u);
  EXPECT_EQ(call->value.front().json, R"({"relation":"works_for","source":{"name":"Ada","kind":"person"},)"
                                      R"("target":{"name":"Acme","kind":"company"},"probability":0.75})");
  EXPECT_EQ(call->facts.records, 1u);
  // Events show the six questions in position order, followed by one edges row holding all six.
  EXPECT_EQ(run.events, (std::vector<std::string>{"relation:0", "relation:1", "relation:2", "relation:3", "relation:4",
                                                  "relation:5", "edges:6"}));
}

TEST(RelateBody, OneFailedQuestionFailsTheCallWithoutEdges) {
  testing::Loopback backend;
  // Only the question whose text contains "i3 works for i2" gets this reply, so exactly one of the
  // six fails.
  backend.add_rule({.contains = "i3 works for i2",
                    .where = testing::Rule::Where::Question,
                    .answer = R"({"type":"noul","noul":1.5})"});
  RelateRun run;
  auto call = run.run(backend);
  ASSERT_FALSE(call);
  // A single failed question fails the whole call as a Backend error that names the count and
  // keeps the facts, here one request sent.
  EXPECT_EQ(call.error().message(), "the backend failed 1 of 6 relation questions");
  EXPECT_EQ(call.error().kind(), error::Kind::Backend);
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(call.error().facts()->requests_sent, 1u);
  // No edges row is emitted on failure, so observers never see a partial result.
  EXPECT_EQ(
      std::count_if(run.events.begin(), run.events.end(), [](const std::string& e) { return e.starts_with("edges"); }),
      0);
}

}  // namespace
}  // namespace corvantis::api::relate
