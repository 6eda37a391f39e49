/*
 * Checks the per-verb gates that decide which question kinds each engine verb accepts, and how an
 * Engine picks a facade engine for a question's model. every_kind builds one question of each kind
 * under the name the refusal messages use. The KindGate tests cross every gate with every
 * question, comparing both forms of engine::only and the exact refusal text. The Asking test
 * builds an engine on a loopback address without sending anything, and checks that a question
 * naming another model gets a separate facade engine that shares the backend address, the key
 * source and the per-process state.
 */
#include "api/gate.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <set>
#include <string>
#include <vector>

#include "api/engine.hpp"
#include "core/backend.hpp"
#include "engine/usage.hpp"

namespace engine = corvantis::api::engine;
using corvantis::api::error::Kind;
using corvantis::api::question::Question;
namespace question = corvantis::api::question;

namespace {

struct Asked {
  std::string name;  // as the messages spell it
  Question question;
};

// from_json returns a variant of loaded forms; each one holds a question, which is cloned out so
// the result no longer depends on the variant.
Question loaded(const char* file) {
  auto q = Question::from_json(file).value();
  return std::visit([](const auto& held) { return held.question().clone(); }, q);
}

// Order matters: MessagesAreLowerCased indexes this list, with 0 decide, 1 banded, 2 choose, 6
// find and 7 findnone.
std::vector<Asked> every_kind() {
  return {
      {"decide", loaded(R"({"decide":"x"})")},
      {"banded", loaded(R"({"decide":"x","threshold":"0.2:0.8"})")},
      {"choose", loaded(R"({"choose":"x","options":["a","b"]})")},
      {"tag", loaded(R"({"tag":"x","labels":["a"]})")},
      {"score", loaded(R"({"score":"x","levels":["a","b"]})")},
      {"rank", *Question::rank("x")},
      {"find", *Question::find("x")},
      {"findnone", *(*Question::find("x")).offering_none()},
  };
}

struct GateCase {
  engine::Gate gate;
  std::string verb;
  std::set<std::string> takes;
};

TEST(KindGate, EachVerbTakesItsKindsAndRefusesTheRest) {
  // The five kinds read from JSON form the family that details, details_many and plan accept.
  const std::set<std::string> decide_family = {"decide", "banded", "choose", "tag", "score"};
  const std::vector<GateCase> cases = {
      {engine::gates::kDetails, "details", decide_family},
      {engine::gates::kDecideMany, "decide_many", {"decide", "banded"}},
      {engine::gates::kFilter, "filter", {"decide"}},
      {engine::gates::kDetailsMany, "details_many", decide_family},
      {engine::gates::kPlan, "plan", decide_family},
      {engine::gates::kFind, "find", {"find", "findnone"}},
      {engine::gates::kRank, "rank", {"rank"}},
  };
  const std::vector<Asked> asked = every_kind();
  for (const GateCase& c : cases) {
    EXPECT_EQ(c.gate.verb, c.verb);
    for (const Asked& a : asked) {
      SCOPED_TRACE(c.verb + " with " + a.name);
      auto passed = engine::only(a.question, c.gate);
      // The overload taking a kind list and a verb must agree with the Gate overload on every
      // pair.
      EXPECT_EQ(engine::only(a.question, c.gate.kinds, c.gate.verb).has_value(), passed.has_value());
      if (c.takes.contains(a.name)) {
        EXPECT_TRUE(passed.has_value());
        continue;
      }
      ASSERT_FALSE(passed.has_value());
      EXPECT_EQ(passed.error().kind(), Kind::Usage);
      EXPECT_FALSE(passed.error().retryable());
      // The refusal names the verb and the question exactly as these tables spell them.
      EXPECT_EQ(passed.error().message(), c.verb + " does not take a " + a.name + " question");
    }
  }
}

TEST(KindGate, MessagesAreLowerCased) {
  const std::vector<Asked> asked = every_kind();
  EXPECT_EQ(engine::only(asked[6].question, engine::gates::kPlan).error().message(),
            "plan does not take a find question");
  EXPECT_EQ(engine::only(asked[2].question, engine::gates::kDecideMany).error().message(),
            "decide_many does not take a choose question");
  EXPECT_EQ(engine::only(asked[0].question, engine::gates::kFind).error().message(),
            "find does not take a decide question");
  EXPECT_EQ(engine::only(asked[7].question, engine::gates::kRank).error().message(),
            "rank does not take a findnone question");
  const question::Kind rank_only[] = {question::Kind::Rank};
  // The verb given as "Order" appears as "order", so the message lower-cases the verb it is given.
  EXPECT_EQ(engine::only(asked[1].question, rank_only, "Order").error().message(),
            "order does not take a banded question");
}

// An engine of the model "m-1" on a loopback address; nothing is sent.
engine::Engine loopback_engine() {
  namespace facade = corvantis::engine::facade;
  // The model "m-1" becomes the engine's own model, against which each question's model is
  // compared below.
  auto backend = corvantis::core::backend::Backend::resolve("http://127.0.0.1:9", std::nullopt, "m-1");
  facade::Settings settings{
      .profile = std::nullopt,
      .backend = *std::move(backend),
      .storage = {},
      .counters = std::make_shared<corvantis::engine::usage::Counters>(std::nullopt),
  };
  // Only the settings are given; every other argument is left empty, null or at its default.
  auto built = engine::Engine::from_settings(std::move(settings), std::nullopt, engine::SendLimits{}, std::nullopt,
                                             nullptr, std::nullopt, std::nullopt);
  // ADD_FAILURE rather than ASSERT, because a fatal assertion cannot be used in a helper that
  // returns a value.
  if (!built) ADD_FAILURE() << built.error().message();
  return *std::move(built);
}

TEST(Asking, AQuestionsOwnModelGetsItsOwnFacadeEngine) {
  const engine::Engine eng = loopback_engine();
  const auto& own = eng.facade();
  // No model, or the engine's own model: the engine's own facade engine.
  for (const char* file : {R"({"decide":"x"})", R"({"decide":"x","model":"m-1"})"}) {
    SCOPED_TRACE(file);
    auto asking = eng.asking(loaded(file));
    ASSERT_TRUE(asking.has_value()) << asking.error().message();
    EXPECT_EQ(asking->get(), own.get());
  }
  // A find question built without a model also gets the engine's own facade engine.
  EXPECT_EQ(eng.asking(*Question::find("x"))->get(), own.get());

  auto other = eng.asking(loaded(R"({"decide":"x","threshold":"0.1:0.9","model":"m-2"})"));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_NE(other->get(), own.get());
  // Only the model differs: the URL and the key source are taken from the engine's own facade
  // engine.
  EXPECT_EQ((*other)->backend.model.text(), "m-2");
  EXPECT_EQ((*other)->backend.url, own->backend.url);
  EXPECT_EQ((*other)->key_source, own->key_source);
  // The same per-process state serves both.
  auto own_state = own->state(corvantis::engine::Cancel{});
  auto other_state = (*other)->state(corvantis::engine::Cancel{});
  ASSERT_TRUE(own_state.has_value() && other_state.has_value());
  EXPECT_EQ(own_state->get(), other_state->get());
}

}  // namespace
