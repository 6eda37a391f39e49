/*
 * Tests how list-shaped results are gathered and turned into Python values. `collected` drains a
 * batch source into its items and facts; it stops at the first error and panics when a successful
 * source ends without facts. `many_value`, `label_value`, `order_value` and `plan::named` build
 * Python values, which are checked through their repr. `operations::many` and `operations::order`
 * must refuse bad input before anything reaches the loopback server, which is checked by its
 * request count.
 */
#include "handle/lists.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "embed/embed.hpp"
#include "handle/many.hpp"
#include "shared/collected.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"

namespace corvantis::binding::handle {
namespace {

namespace embed = testing::embed;
using api::results::Judgment;
using operations::Many;
using Verdict = Judgment::Verdict;

// `repr` of a Python value, or the error's description.
std::string shown(py::Result<py::Ref> value) {
  // Both paths yield a string, so a failure shows up as a readable mismatch in EXPECT_EQ.
  if (!value) return embed::describe(value.error());
  py::Result<py::Ref> text = py::checked(PyObject_Repr(value->get()));
  if (!text) return embed::describe(text.error());
  return std::string(*py::utf8(text->get()));
}

// A source that yields its items in order, then ends with the facts it was given.
class Scripted final : public api::batch::Source<int> {
 public:
  Scripted(std::vector<api::batch::Pulled<int>> items, std::optional<api::batch::Facts> facts, int* pulls)
      : items_(std::move(items)), facts_(std::move(facts)), pulls_(pulls) {}

  std::optional<api::batch::Pulled<int>> pull() override {
    ++*pulls_;
    // Once past the last item, `pull` reports the end on every later call.
    if (next_ == items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }
  // Facts exist only after every item has been handed out and only if facts were given. Otherwise
  // this returns nullptr.
  const api::batch::Facts* facts() const override { return next_ == items_.size() && facts_ ? &*facts_ : nullptr; }

 private:
  std::vector<api::batch::Pulled<int>> items_;
  std::optional<api::batch::Facts> facts_;
  int* pulls_;
  std::size_t next_ = 0;
};

// `pulls` must outlive the batch, since the source increments it on each pull.
api::batch::Batch<int> scripted(std::vector<api::batch::Pulled<int>> items, std::optional<api::batch::Facts> facts,
                                int* pulls) {
  return api::batch::Batch<int>(std::make_unique<Scripted>(std::move(items), std::move(facts), pulls));
}

api::batch::Facts facts_of(std::uint64_t records) {
  api::batch::Facts facts;
  facts.records = records;
  return facts;
}

TEST(Collected, GathersEveryItemWithTheFacts) {
  int pulls = 0;
  auto drained = collected(scripted({1, 2, 3}, facts_of(3), &pulls));
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_EQ(drained->value, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drained->facts.records, 3u);
}

// After the second item fails, `pulls` is 2: the third and fourth items are never pulled, even
// though the fourth would succeed.
TEST(Collected, TheFirstErrorEndsTheDrainEvenWhenLaterItemsSucceed) {
  int pulls = 0;
  std::vector<api::batch::Pulled<int>> items;
  items.emplace_back(1);
  items.emplace_back(std::unexpect, api::error::Error::usage("second failed"));
  items.emplace_back(std::unexpect, api::error::Error::usage("third failed"));
  items.emplace_back(4);
  auto drained = collected(scripted(std::move(items), facts_of(4), &pulls));
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message(), "second failed");
  EXPECT_EQ(pulls, 2);
}

TEST(Collected, ASourceEndingWithoutFactsIsAPanic) {
  int pulls = 0;
  try {
    (void)collected(scripted({1}, std::nullopt, &pulls));
    FAIL() << "no panic";
  } catch (const core::Panic& panic) {
    EXPECT_STREQ(panic.what(), "successful batch facts");
  }
  // The one-error source of a refused call gives its error and never reaches the facts.
  auto refused = collected(api::batch::one_error<int>(api::error::Error::usage("refused")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_FALSE(refused.error().facts());
}

TEST(ListValues, EachManyVariantHasItsList) {
  // The expected repr includes the é, so non-ASCII text passes through intact.
  EXPECT_EQ(shown(many_value(Many{Many::Kept{{"a", "é"}}})), "['a', 'é']");
  EXPECT_EQ(shown(many_value(Many{Many::Decided{{Verdict::Yes, Verdict::No, Verdict::Undecided}}})),
            "[True, False, None]");
  // Choice with no value and an undecided verdict both become None. The score stays a float and
  // the tag becomes a list.
  const Many judged{Many::Judged{{Judgment{Judgment::Choice{std::nullopt}}, Judgment{Judgment::Score{2.5}},
                                  Judgment{Judgment::Tag{{"x"}}}, Judgment{Judgment::Decide{Verdict::Undecided}}}}};
  EXPECT_EQ(shown(many_value(judged)), "[None, 2.5, ['x'], None]");
  EXPECT_EQ(shown(label_value(judged)), "[None, 2.5, ['x'], None]");
  EXPECT_EQ(shown(many_value(Many{Many::Kept{}})), "[]");
}

// Asking `label_value` for labels from Decided results is a UsageError. The facts still show
// records 1, and `details` is an empty tuple because `of` adds no events.
TEST(ListValues, LabelsOfAnotherVariantAreRefusedWithTheCallsFactsAndEvents) {
  auto completed = result::Completed<Many>::of(Many{Many::Decided{{Verdict::Yes}}}, facts_of(1));
  auto call = result::converted(std::move(completed), label_value);
  ASSERT_FALSE(call);
  const std::string raised = embed::run(R"(
assert type(error).__name__ == "UsageError", type(error)
assert str(error) == "the question did not produce labels"
assert error.retryable is False
assert error.facts["records"] == 1
assert error.details == ()
)",
                                        {{"error", call.error().get()}});
  EXPECT_EQ(raised, "");
}

TEST(ListValues, OrderTuplesKeepTheirOrder) {
  const std::vector<operations::Placed> placed = {{1, "beta", 0.9}, {0, "alpha", 0.25}};
  // The tuples keep their input order: neither the index nor the score sorts them.
  EXPECT_EQ(shown(order_value(placed)), "[(1, 'beta', 0.9), (0, 'alpha', 0.25)]");
  EXPECT_EQ(shown(order_value({})), "[]");
}

TEST(PlanNamed, KeysInTheirOrderAndTheBodyAsBytes) {
  api::plan::PlanReport report;
  // The length 9 keeps the bytes after the NUL. The repr shows them as bytes, `\x00z`.
  report.first_body = std::string("{\"a\":1}\0z", 9);
  report.records = 3;
  report.requests = 2;
  report.estimated_bytes = 100;
  report.low_estimate = 51;
  report.high_estimate = 91;
  report.upper_bound = true;
  EXPECT_EQ(shown(plan::named(report)),
            "{'records': 3, 'requests': 2, 'estimated_bytes': 100, 'estimated_input_tokens': (51, 91), "
            "'upper_bound': True, 'first_body': b'{\"a\":1}\\x00z'}");
  // A default report gives zeros, False, and None for an empty first body.
  EXPECT_EQ(shown(plan::named(api::plan::PlanReport{})),
            "{'records': 0, 'requests': 0, 'estimated_bytes': 0, 'estimated_input_tokens': (0, 0), "
            "'upper_bound': False, 'first_body': None}");
}

TEST(ManyOperation, ARefusalBeforeTheCallIsTheErrorWithoutFactsAndNothingIsSent) {
  const testing::Loopback server;
  const api::engine::Engine engine = testing::public_engine(testing::public_fields(server.base() + "/v1"));
  const api::question::Question question = testing::public_question(R"({"decide":"Is it spam?"})");
  for (const bool filter : {true, false}) {
    api::options::CallOptions options;
    // A context made only of white space is refused by both the filter and the decide-many verb.
    options.context = " \n ";
    const operations::ManyVerb verb = filter ? operations::ManyVerb(operations::Filter{question})
                                             : operations::ManyVerb(operations::DecideMany{question});
    auto made = operations::many(engine, verb, {"first", "second"}, std::move(options));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "evidence is text, not white space");
    EXPECT_FALSE(made.error().facts());
  }
  const api::question::Question choose = testing::public_question(R"({"choose":"Which?","options":["a","b"]})");
  auto refused = operations::many(engine, operations::Filter{choose}, {"first"}, {});
  ASSERT_FALSE(refused);
  // Filter also refuses a choose question. Across the whole test, the server sees no requests.
  EXPECT_EQ(refused.error().message(), "filter does not take a choose question");
  EXPECT_EQ(server.count(), 0u);
}

TEST(OrderOperation, FindRefusesAContextAndARecordLimitBeforeSending) {
  const testing::Loopback server;
  api::settings::Fields fields = testing::public_fields(server.base() + "/v1");
  // With `max_requests` at 2, three records are too many for one call, for find and for rank
  // alike.
  fields.max_requests = 2;
  const api::engine::Engine engine = testing::public_engine(std::move(fields));
  const api::question::Question find = api::question::Question::find("The late one").value();
  api::options::CallOptions with_context;
  with_context.context = "shared";
  auto refused = operations::order(engine, true, find, {"a", "b"}, std::move(with_context));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "find does not take a shared context");
  auto too_many = operations::order(engine, true, find, {"a", "b", "c"}, {});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "this engine answers at most 2 records in one call");
  const api::question::Question rank = api::question::Question::rank("Most urgent").value();
  auto ranked_too_many = operations::order(engine, false, rank, {"a", "b", "c"}, {});
  ASSERT_FALSE(ranked_too_many);
  EXPECT_EQ(ranked_too_many.error().message(), "this engine answers at most 2 records in one call");
  EXPECT_EQ(server.count(), 0u);
}

}  // namespace
}  // namespace corvantis::binding::handle
