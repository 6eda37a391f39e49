// The frame stop's facts and its adjusters, without the interpreter.
#include "frame/stop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::binding::frame::stop {
namespace {

using api::error::Error;

// One record and a chosen request count; the tests read the count back to tell which facts a stop
// ended up with.
Facts facts_of(std::uint64_t requests) {
  Facts facts;
  facts.records = 1;
  facts.requests_sent = requests;
  return facts;
}

// Keeps "no facts" apart from zero requests by passing nullopt through.
std::optional<std::uint64_t> requests(const std::optional<Facts>& facts) {
  if (!facts) return std::nullopt;
  return facts->requests_sent;
}

// Each form, with and without facts of its own (1 request), after `with_facts` and after
// `unaccounted` with facts of 9 requests.
TEST(Stop, FactsOfEachFormAndHowTheAdjustersTreatThem) {
  // `own` is the request count before any adjuster, and the other two are the counts after each
  // adjuster is given 9-request facts; nullopt means the stop holds no facts. The table shows the
  // rule: core, accounted and events-lost stops keep what they had, message stops (`from`,
  // `after`, `fault`) take `with_facts`' facts even over their own, and `unaccounted` fills theirs
  // only when they have none.
  struct Case {
    const char* name;
    std::function<Stop()> make;
    std::optional<std::uint64_t> own, after_with_facts, after_unaccounted;
  };
  const std::vector<Case> cases = {
      {"core", [] { return Stop(Error::usage("bad")); }, std::nullopt, std::nullopt, std::nullopt},
      {"core with facts", [] { return Stop(Error::usage("bad").with_facts(facts_of(1))); }, 1, 1, 1},
      {"accounted", [] { return Stop::accounted(facts_of(1), Error::cancelled(), {}); }, 1, 1, 1},
      {"from", [] { return Stop::from("bad"); }, std::nullopt, 9, 9},
      {"after", [] { return Stop::after("bad", facts_of(1)); }, 1, 9, 1},
      {"fault without facts", [] { return Stop::fault("odd", std::nullopt); }, std::nullopt, 9, 9},
      {"fault", [] { return Stop::fault("odd", facts_of(1)); }, 1, 9, 1},
      {"events lost", [] { return Stop::events_lost(facts_of(1)); }, 1, 1, 1},
  };
  // `make` builds a fresh stop for each check, so one adjuster's result never feeds the next
  // check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requests(c.make().facts()), c.own);
    EXPECT_EQ(requests(c.make().with_facts(facts_of(9)).facts()), c.after_with_facts);
    EXPECT_EQ(requests(c.make().unaccounted(facts_of(9)).facts()), c.after_unaccounted);
  }
}

// `failure()` turns each form into its message text, a kind name and a flag, which is false in all
// five cases here.
TEST(Stop, FailureOfEachForm) {
  struct Case {
    const char* name;
    Stop stop;
    worker::Failure failure;
  };
  std::vector<Case> cases;
  cases.push_back({"core", Stop(Error::of(api::error::Kind::Backend, "down")), {"down", "backend", false}});
  cases.push_back({"accounted",
                   Stop::accounted(facts_of(1), Error::cancelled(), {}),
                   {"the call was cancelled", "cancelled", false}});
  // A message stop reports kind "usage", and a fault stop (next case) reports "defect" with the
  // same kind of text.
  cases.push_back({"message", Stop::after("bad", facts_of(1)), {"bad", "usage", false}});
  cases.push_back({"fault",
                   Stop::fault("the engine omitted an input row", std::nullopt),
                   {"the engine omitted an input row", "defect", false}});
  // An events-lost stop reports a fixed message whatever its facts are.
  cases.push_back(
      {"events lost", Stop::events_lost(facts_of(1)), {"a question event could not be written", "defect", false}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.stop.failure(), c.failure);
  }
}

TEST(Stop, AFaultStaysADefectThroughTheAdjusters) {
  // `with_facts` gives the fault 2 requests, then `unaccounted` keeps them because facts are
  // already present.
  const Stop stop = Stop::fault("odd", std::nullopt).with_facts(facts_of(2)).unaccounted(facts_of(3));
  EXPECT_EQ(stop.failure().kind, "defect");
  EXPECT_EQ(requests(stop.facts()), 2u);
}

}  // namespace
}  // namespace corvantis::binding::frame::stop
