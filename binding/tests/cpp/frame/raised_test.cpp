// The frame stop as a worker error: the failure triple of each form, and the exception it raises.
#include "frame/raised.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embed/embed.hpp"

namespace corvantis::binding::frame::stop {
namespace {

namespace embed = testing::embed;
using api::error::Error;
using core::json::Json;

// `records` and `seconds` stay fixed while `requests_sent` changes per case, which shows whose
// facts reached Python.
Facts facts_of(std::uint64_t requests) {
  Facts facts;
  facts.records = 1;
  facts.requests_sent = requests;
  facts.seconds = 0.25;
  return facts;
}

// An empty `failure` (kind "") marks a case whose triple is not compared. Its message and kind are
// still checked against the exception.
struct Case {
  const char* name;
  Stop stop;
  worker::Failure failure;
  // Checked against the raised exception `e`.
  std::string python;
};

TEST(Raised, EachFormsFailureAndException) {
  std::vector<Json> events;
  // These events become `e.details` in the accounted case, as a tuple of dicts in the same order.
  events.push_back(Json(Json::Object{{"index", 3u}, {"cached", true}}));
  events.push_back(Json(Json::Object{{"index", 1u}}));
  std::vector<Case> cases;
  // The triple is left unchecked here: only the exception's class, kind and flag are asserted.
  cases.push_back({"core", Stop(Error(engine::error::Error(engine::error::Status{503}))), {}, R"(
assert type(e).__name__ == 'BackendError' and e.kind == 'backend' and e.retryable is True
assert not hasattr(e, 'facts') and not hasattr(e, 'details'))"});
  cases.push_back(
      {"core with facts", Stop(Error::usage("bad rows").with_facts(facts_of(2))), {"bad rows", "usage", false}, R"(
assert type(e).__name__ == 'UsageError' and str(e) == 'bad rows' and e.retryable is False
assert e.facts['requests_sent'] == 2 and not hasattr(e, 'details'))"});
  // The error carries facts with requests_sent 1, and the stop is given requests_sent 5. The test
  // expects the 5.
  cases.push_back({"accounted",
                   Stop::accounted(facts_of(5), Error::cancelled().with_facts(facts_of(1)), events),
                   {"the call was cancelled", "cancelled", false},
                   R"(
assert type(e).__name__ == 'Cancelled' and str(e) == 'the call was cancelled' and e.kind == 'cancelled'
assert e.retryable is False
# The box's facts replace those of the error.
assert e.facts['requests_sent'] == 5 and e.facts['seconds'] == 0.25
assert type(e.details) is tuple and [dict(d) for d in e.details] == [{'cached': True, 'index': 3}, {'index': 1}])"});
  cases.push_back({"message", Stop::from("the column is empty"), {"the column is empty", "usage", false}, R"(
assert type(e).__name__ == 'UsageError' and str(e) == 'the column is empty' and e.kind == 'usage'
assert e.retryable is False and not hasattr(e, 'facts') and not hasattr(e, 'details'))"});
  cases.push_back({"message with facts",
                   Stop::after("the column is empty", facts_of(4)),
                   {"the column is empty", "usage", false},
                   R"(
assert type(e).__name__ == 'UsageError' and str(e) == 'the column is empty'
assert e.facts['requests_sent'] == 4 and not hasattr(e, 'details'))"});
  // The triple's message has no prefix, while the exception's string starts with "defect: ".
  cases.push_back({"fault",
                   Stop::fault("the engine omitted an input row", facts_of(6)),
                   {"the engine omitted an input row", "defect", false},
                   R"(
assert type(e).__name__ == 'DefectError' and str(e) == 'defect: the engine omitted an input row'
assert e.kind == 'defect' and e.retryable is False
assert e.facts['requests_sent'] == 6 and not hasattr(e, 'details'))"});
  // Without facts, the defect exception has no `facts` attribute.
  cases.push_back({"fault without facts",
                   Stop::fault("the engine added an input row", std::nullopt),
                   {"the engine added an input row", "defect", false},
                   R"(
assert type(e).__name__ == 'DefectError' and str(e) == 'defect: the engine added an input row'
assert not hasattr(e, 'facts') and not hasattr(e, 'details'))"});
  cases.push_back(
      {"events lost", Stop::events_lost(facts_of(7)), {"a question event could not be written", "defect", false}, R"(
assert type(e).__name__ == 'DefectError' and str(e) == 'defect: a question event could not be written'
assert e.kind == 'defect' and e.retryable is False
assert e.facts['requests_sent'] == 7 and not hasattr(e, 'details'))"});
  // Each case is checked twice: first by generic assertions tying the exception to the triple,
  // then by its own statements.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const worker::Failure failure = worker::failure(c.stop);
    // The triple is compared only when the case gives a kind.
    if (!c.failure.kind.empty()) EXPECT_EQ(failure, c.failure);
    const py::Ref exception = worker::raised(c.stop).take();
    py::Result<py::Ref> message = py::text(failure.message);
    py::Result<py::Ref> kind = py::text(failure.kind);
    ASSERT_TRUE(message && kind);
    // The receipt's failure and the exception agree; a defect's exception adds the prefix.
    EXPECT_EQ(embed::run("assert e.kind == k and e.retryable is r\n"
                         "assert str(e) == (('defect: ' + m) if k == 'defect' else m)\n" +
                             c.python,
                         {{"e", exception.get()},
                          {"m", message->get()},
                          {"k", kind->get()},
                          {"r", failure.retryable ? Py_True : Py_False}}),
              "");
  }
}

// The worker operations are the stop's own.
TEST(Raised, WorkerOperationsAreTheStops) {
  // `unaccounted` fills in facts only where none exist and the stop is not a core error.
  // `from("x")` gains the 8, `after` keeps its 3, and a core usage error stays without facts.
  EXPECT_EQ(worker::facts(Stop::after("x", facts_of(3)))->requests_sent, 3u);
  EXPECT_FALSE(worker::facts(Stop::from("x")));
  EXPECT_EQ(worker::facts(worker::unaccounted(Stop::from("x"), facts_of(8)))->requests_sent, 8u);
  EXPECT_EQ(worker::facts(worker::unaccounted(Stop::after("x", facts_of(3)), facts_of(8)))->requests_sent, 3u);
  EXPECT_FALSE(worker::facts(worker::unaccounted(Stop(Error::usage("x")), facts_of(8))));
}

}  // namespace
}  // namespace corvantis::binding::frame::stop
