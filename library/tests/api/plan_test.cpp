/*
 * Tests plan_with, which sizes a call without sending it. It reports how many present records the
 * call holds, how many requests it would send, their estimated bytes and token range, and the
 * first request body. Most engines here are built from fields pointing at an address the plan
 * never contacts. The last test instead compares the plan with what a loopback server receives
 * from a real bulk call. Refusals are checked as Usage errors with a message prefix and no facts.
 */
#include "api/plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/bulk.hpp"
#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/settings.hpp"
#include "core/batch.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"

namespace corvantis::api::plan {
namespace {

using options::CallOptions;
using settings::Fields;
using testing::Loopback;

// An engine whose backend is never reached: a plan sends nothing.
Fields fields(std::string base = "http://127.0.0.1:9/v1") { return testing::public_fields(std::move(base)); }
// Builds the public engine from fields; the refusal tests vary max_requests and max_request_bytes
// through it.
engine::Engine built(Fields fields) { return testing::public_engine(std::move(fields)); }
question::Question question_of(std::string_view json) { return testing::public_question(json); }

// A function-local static, so the question is parsed on first use and then shared by every test.
const question::Question& decide() {
  static const question::Question question = question_of(R"({"decide":"Is this a complaint?"})");
  return question;
}

// A default CallOptions except for batch, the number of records per request; batch_of(1) sends
// each record alone.
CallOptions batch_of(std::size_t batch) {
  CallOptions options;
  options.batch = batch;
  return options;
}

TEST(Plan, CountsRecordsRequestsAndBytes) {
  const engine::Engine engine = built(fields());
  using Optional = std::vector<std::optional<std::string>>;

  // An empty list and a list of only missing rows both plan as a default PlanReport.
  for (const auto& none : {plan_with(engine, decide(), std::vector<std::string>{}, {}),
                           plan_with(engine, decide(), Optional{std::nullopt, std::nullopt}, {})}) {
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, PlanReport{});
  }

  const auto once = plan_with(engine, decide(), std::vector<std::string>{"I was charged twice."}, {});
  // Missing rows are skipped and the repeated text still counts as a second record, yet the body
  // and its bytes match the single-record plan.
  const auto twice =
      plan_with(engine, decide(), Optional{"I was charged twice.", std::nullopt, "I was charged twice."}, {});
  ASSERT_TRUE(once && twice);
  EXPECT_EQ(once->records, 1U);
  EXPECT_EQ(twice->records, 2U);
  EXPECT_EQ(twice->requests, 1U);
  EXPECT_EQ(twice->estimated_bytes, once->estimated_bytes);
  EXPECT_EQ(twice->first_body, once->first_body);
  EXPECT_GT(once->estimated_bytes, 0U);
  ASSERT_TRUE(once->first_body);
  // With one request, the estimate is exactly that request's body length.
  EXPECT_EQ(once->first_body->size(), once->estimated_bytes);
  EXPECT_FALSE(once->upper_bound);

  const std::vector<std::string> three = {"First record.", "Second record.", "Third record."};
  const auto packed = plan_with(engine, decide(), three, {});
  // The same three records, one per request instead of all in one shared request.
  const auto apart = plan_with(engine, decide(), three, batch_of(1));
  ASSERT_TRUE(packed && apart);
  EXPECT_EQ(packed->requests, 1U);
  EXPECT_EQ(apart->requests, 3U);
  EXPECT_EQ(apart->records, 3U);
  EXPECT_GT(apart->estimated_bytes, packed->estimated_bytes) << "every request repeats its envelope";
}

TEST(Plan, EstimatesTokensFromTheBodyBytes) {
  const engine::Engine engine = built(fields());
  // A record of plain letters grows the body byte for byte.
  const auto bytes_of = [&](std::size_t letters) {
    const auto report = plan_with(engine, decide(), std::vector<std::string>{std::string(letters, 'a')}, {});
    if (!report) throw std::runtime_error(report.error().message());
    return *report;
  };
  // base is the envelope's size: the one-letter body less its letter. For example, if a one-letter
  // body were 200 bytes, base would be 199, and a record of 801 letters would give exactly 1000
  // bytes.
  const std::uint64_t base = bytes_of(1).estimated_bytes - 1;
  // Guards the subtraction below: 1000 - base must leave at least one letter.
  ASSERT_LT(base, 1000U);
  const PlanReport thousand = bytes_of(1000 - base);
  const PlanReport more = bytes_of(1001 - base);
  ASSERT_EQ(thousand.estimated_bytes, 1000U);
  ASSERT_EQ(more.estimated_bytes, 1001U);
  // At 1000 bytes the range is 516 to 908 tokens; one more byte raises only the high end, to 909.
  EXPECT_EQ(thousand.low_estimate, 516U);
  EXPECT_EQ(thousand.high_estimate, 908U);
  EXPECT_EQ(more.low_estimate, 516U);
  EXPECT_EQ(more.high_estimate, 909U);
  EXPECT_FALSE(more.upper_bound);
}

TEST(Plan, Refusals) {
  // engine caps a call at 3 records; tight caps each request body at 200 bytes.
  Fields limited = fields();
  limited.max_requests = 3;
  const engine::Engine engine = built(std::move(limited));
  Fields small = fields();
  small.max_request_bytes = 200;
  const engine::Engine tight = built(std::move(small));
  using Optional = std::vector<std::optional<std::string>>;

  CallOptions large;
  large.context = std::string(500, 'c');
  CallOptions blank;
  blank.context = "  ";
  // A rank question, a kind plan refuses.
  const auto rank = question::Question::rank("Most urgent first");
  ASSERT_TRUE(rank);
  // batch is given as a JSON string, not max or a number, so planning with this question is
  // refused.
  const question::Question bad_batch = question_of(R"({"decide":"Is this a complaint?","batch":"2"})");

  // Three present records pass a limit of 3 however many rows are missing.
  EXPECT_TRUE(plan_with(engine, decide(), Optional{"a", std::nullopt, "b", std::nullopt, "c"}, {}));

  // The engine and question are held by reference; both outlive the loop over the cases.
  struct Case {
    const char* name;
    const engine::Engine& engine;
    const question::Question& question;
    Optional records;
    CallOptions options;
    error::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"four present records over a limit of 3",
       engine,
       decide(),
       Optional{"a", "b", std::nullopt, "c", "d"},
       {},
       error::Kind::Usage,
       "this engine answers at most 3 records in one call"},
      {"a blank record",
       engine,
       decide(),
       Optional{"a", " \n"},
       {},
       error::Kind::Usage,
       "evidence is text, not white space"},
      {"a blank context", engine, decide(), Optional{"a"}, blank, error::Kind::Usage,
       "evidence is text, not white space"},
      // The blank record would be refused if it were read.
      {"a context over the request limit", tight, decide(), Optional{" "}, large, error::Kind::Usage,
       "the context's request passes its limit of 200 request bytes: "},
      {"a rank question", engine, *rank, Optional{"a"}, {}, error::Kind::Usage, "plan does not take a rank question"},
      {"a bad batch",
       engine,
       bad_batch,
       Optional{"a"},
       {},
       error::Kind::Usage,
       "`batch` in the question file takes max or a whole number of at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = plan_with(c.engine, c.question, c.records, c.options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    // Only the start of the message is compared, so the context case may go on after its colon
    // with detail the test does not fix.
    EXPECT_EQ(refused.error().message().substr(0, c.message.size()), c.message) << refused.error().message();
    // A refusal from plan carries no call facts.
    EXPECT_EQ(refused.error().facts(), nullptr);
  }
}

TEST(Plan, TheFirstBodyIsTheFirstRequestACallSends) {
  // A real loopback server, so the bulk call below can be compared with the plan byte for byte.
  const Loopback server;
  const engine::Engine engine = built(fields(server.base() + "/v1"));
  const std::vector<std::string> records = {"I was charged twice.", "Where is my parcel?"};
  const auto planned = plan_with(engine, decide(), records, batch_of(1));
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_TRUE(planned->first_body);
  EXPECT_EQ(server.count(), 0U) << "a plan sends nothing";

  // Runs the same records through an actual bulk call and pulls every item, so all requests are
  // sent before they are inspected.
  auto source = bulk::decide_many_with(engine, decide(), records, batch_of(1));
  while (auto item = source.pull()) ASSERT_TRUE(*item) << item->error().message();
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), planned->requests);
  EXPECT_EQ(sent[0].body, *planned->first_body);
  // Two records at one per request: the two bodies' sizes together equal the planned bytes.
  EXPECT_EQ(sent[0].body.size() + sent[1].body.size(), planned->estimated_bytes);
}

}  // namespace
}  // namespace corvantis::api::plan
