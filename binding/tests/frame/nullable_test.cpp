// Null-row alignment with synthetic row operations: the present rows a column splits into, the
// rewrite of the events' row numbers, `aligned` and its count checks, and `present` on its
// success and failure paths, with which facts and events each result carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/results/observation.hpp"
#include "core/json.hpp"
#include "frame/nullable.hpp"
#include "stop_probe.hpp"

namespace corvantis::binding::frame {
namespace {

using api::options::CallOptions;
using core::json::Json;
using nullable::Rows;
using nullable::Texts;
using result::Completed;
using result::Facts;
using result::Observations;
using stop::Stop;
using Row = arrow::Row;

// Sets `requests_sent` and `records` to the same number. One argument then identifies which facts
// a result carries when results are compared.
Facts facts_sent(std::uint64_t requests) {
  Facts facts;
  facts.requests_sent = requests;
  facts.records = requests;
  return facts;
}

// An event as the observer records it, with the given `index` value.
Json event(Json index, std::string_view model = "m") {
  // The default model "m" lets the tests check that members other than `index` survive a rewrite,
  // and tell an operation's "own" events from observed ones.
  return Json(Json::Object{{"index", std::move(index)}, {"model", Json(std::string(model))}});
}

// Reads `index` as an unsigned 64-bit value. It is only used on events the test expects to carry
// such an index.
std::uint64_t index_of(const result::Event& event) { return *event.to_json().member("index")->if_number()->as_u64(); }

// Reports a question event for text `index` through the options' observer.
void observe(const CallOptions& options, std::uint64_t index) {
  // The index passed here is the text's position among the present texts, which `present` later
  // maps back to a row number.
  static const api::results::observation::ObservedQuestion question{};
  (*options.observer)(
      api::results::observation::Observation(api::results::observation::QuestionEvent{question, index}));
}

// Rows 0 and 2 are null, so the present texts are "a" at row 1 and "b" at row 3. Positions {1, 3}
// follow from this throughout the file.
const std::vector<Row> kFourRows = {std::nullopt, Row("a"), std::nullopt, Row("b")};

TEST(Split, KeepsPresentRowsWithTheirPositions) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::uint64_t> positions;
    std::vector<std::string_view> texts;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, {}, {}},
      {"all null", {std::nullopt, std::nullopt}, {}, {}},
      {"no null", {Row("x"), Row("y"), Row("z")}, {0, 1, 2}, {"x", "y", "z"}},
      {"first and third null", kFourRows, {1, 3}, {"a", "b"}},
      {"an empty text is present", {Row(""), std::nullopt}, {0}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only `nullopt` counts as null, so an empty string is kept as a present text.
    const nullable::Split split = nullable::split(c.rows);
    EXPECT_EQ(split.positions, c.positions);
    EXPECT_EQ(split.texts, c.texts);
    for (std::size_t k = 0; k < split.texts.size(); ++k) {
      // The views must point into `c.rows` itself, so `split` copies no text. Its views stay valid
      // only while the rows live.
      EXPECT_EQ(split.texts[k].data(), c.rows[split.positions[k]]->data()) << "the texts are borrowed";
    }
  }
}

TEST(Reindexed, AcceptsOnlyAnUnsignedIndexOfAPresentText) {
  // Present index 0 maps to row 1, and present index 1 maps to row 3.
  const std::vector<std::uint64_t> positions = {1, 3};
  struct Case {
    const char* name;
    Json event;
    std::optional<std::string_view> failure;
    std::uint64_t index = 0;
  };
  // Only an unsigned integer JSON number is accepted as an index. A negative number, a fraction,
  // the whole double 1.0, a string, null, a missing member or a non-object all give `kNoIndex`. An
  // index of `positions.size()` or more gives `kOutside`.
  const std::vector<Case> cases = {
      {"the first text", event(Json(0)), std::nullopt, 1},
      {"the second text", event(Json(1)), std::nullopt, 3},
      {"past the present texts", event(Json(2)), nullable::text::kOutside},
      {"far past", event(Json(UINT64_MAX)), nullable::text::kOutside},
      {"negative", event(Json(std::int64_t{-1})), nullable::text::kNoIndex},
      {"fractional", event(Json(0.5)), nullable::text::kNoIndex},
      {"a whole double", event(Json(1.0)), nullable::text::kNoIndex},
      {"a string", event(Json("1")), nullable::text::kNoIndex},
      {"null", event(Json()), nullable::text::kNoIndex},
      {"no index member", Json(Json::Object{{"model", Json("m")}}), nullable::text::kNoIndex},
      {"not an object", Json(Json::Array{Json(0)}), nullable::text::kNoIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json edited = c.event;
    // Edits the event in place: `index` becomes `positions[index]`, and the object keeps its two
    // members.
    const auto rewritten = nullable::reindexed(edited, positions);
    if (c.failure) {
      ASSERT_FALSE(rewritten);
      EXPECT_EQ(rewritten.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(index_of(edited), c.index);
    EXPECT_EQ(edited.member("model")->if_string()->c_str(), std::string("m")) << "other members stay";
    EXPECT_EQ(edited.if_object()->size(), 2U);
  }

  // A walk stops at the first failing event: the later ones are left as they were.
  result::Events events = {event(Json(0)), event(Json(5)), event(Json(1))};
  // Events are handled in order. Event 0 goes from 0 to 1, event 1 with index 5 fails, and event 2
  // keeps index 1 instead of becoming 3.
  const auto walked = nullable::reindexed(events, positions);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), nullable::text::kOutside);
  EXPECT_EQ(index_of(events[0]), 1U);
  EXPECT_EQ(index_of(events[2]), 1U);
}

TEST(Aligned, PutsResultsBackAtTheirRows) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<int> results;
    std::vector<std::optional<int>> placed;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, {}, {}},
      {"all null", {std::nullopt, std::nullopt}, {}, {std::nullopt, std::nullopt}},
      {"no null", {Row("x"), Row("y")}, {10, 20}, {10, 20}},
      {"first and third null", kFourRows, {10, 20}, {std::nullopt, 10, std::nullopt, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Facts and one event with index 0 are passed in, so the test can show that `aligned` forwards
    // both untouched.
    Completed<std::vector<int>> completed{facts_sent(2), c.results, {event(Json(0))}};
    // The k-th result goes to the k-th non-null row and null rows get `nullopt`. For example,
    // `kFourRows` with {10, 20} gives {nullopt, 10, nullopt, 20}.
    auto aligned = nullable::aligned(Rows(c.rows), std::move(completed));
    ASSERT_TRUE(aligned);
    EXPECT_EQ(aligned->value, c.placed);
    // The output is sized exactly to the row count, with no spare capacity.
    EXPECT_EQ(aligned->value.capacity(), c.rows.size());
    EXPECT_EQ(aligned->facts, facts_sent(2));
    ASSERT_EQ(aligned->details.size(), 1U);
    EXPECT_EQ(index_of(aligned->details[0]), 0U) << "aligned leaves the events alone";
  }
}

TEST(Aligned, CountFaultsAreDefectsWithTheFacts) {
  struct Case {
    const char* name;
    std::vector<int> results;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"one result fewer", {10}, nullable::text::kOmitted},
      {"no result", {}, nullable::text::kOmitted},
      {"one result more", {10, 20, 30}, nullable::text::kAdded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `kFourRows` has two present rows. One result or none gives `kOmitted`, three give `kAdded`,
    // and either fault keeps the completed facts.
    auto aligned = nullable::aligned(Rows(kFourRows), Completed<std::vector<int>>{facts_sent(4), c.results, {}});
    ASSERT_FALSE(aligned);
    probe::expect_fault(aligned.error(), c.message, facts_sent(4));
  }
}

TEST(Spread, NullRowsTakeTheNullValueAndCountsAreChecked) {
  // Values are placed at rows 1 and 3, and each null row gets `nullable::kNullRow`, which the
  // expected vector shows as 3.
  const auto placed = nullable::spread<std::uint8_t>(Rows(kFourRows), {0, 2}, nullable::kNullRow, facts_sent(1));
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, (std::vector<std::uint8_t>{3, 0, 3, 2}));
  const auto fewer = nullable::spread<std::uint8_t>(Rows(kFourRows), {0}, nullable::kNullRow, facts_sent(1));
  ASSERT_FALSE(fewer);
  probe::expect_fault(fewer.error(), nullable::text::kOmitted, facts_sent(1));
  const auto more = nullable::spread<std::uint8_t>(Rows(kFourRows), {0, 1, 2}, nullable::kNullRow, facts_sent(1));
  ASSERT_FALSE(more);
  probe::expect_fault(more.error(), nullable::text::kAdded, facts_sent(1));
}

// --- present ---------------------------------------------------------------------------------

using Value = std::vector<std::string>;
using Outcome = Result<Completed<Value>>;

TEST(Present, RunsOverThePresentTextsAndRewritesTheObservedEvents) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string_view> texts;
    std::vector<std::uint64_t> indices;  // of the events, after the rewrite
  };
  const std::vector<Case> cases = {
      {"no rows", {}, {}, {}},
      {"all null", {std::nullopt, std::nullopt, std::nullopt}, {}, {}},
      {"no null", {Row("x"), Row(""), Row("z")}, {"x", "", "z"}, {0, 1, 2}},
      {"first and third null", kFourRows, {"a", "b"}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallOptions options;
    bool replaced = false;
    // The caller's observer must never fire, because `present` gives the body options with its own
    // observer.
    options.observer = std::make_shared<const api::options::Observer>(
        [&replaced](const api::results::observation::Observation&) { replaced = true; });
    std::vector<std::string_view> seen;
    const Outcome outcome = nullable::present(Rows(c.rows), std::move(options), [&](Texts texts, CallOptions with) {
      seen.assign(texts.begin(), texts.end());
      // Reports one event per present text, numbered by its position among the present texts.
      for (std::uint64_t k = 0; k < texts.size(); ++k) observe(with, k);
      return Outcome(Completed<Value>::of(Value(texts.begin(), texts.end()), facts_sent(texts.size())));
    });
    EXPECT_FALSE(replaced) << "the work body's observer is replaced";
    EXPECT_EQ(seen, c.texts);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value, Value(c.texts.begin(), c.texts.end()));
    EXPECT_EQ(outcome->facts, facts_sent(c.texts.size()));
    // `Completed::of` sets no details here, so the details checked are the observed events after
    // their indices are rewritten to rows.
    ASSERT_EQ(outcome->details.size(), c.indices.size());
    for (std::size_t k = 0; k < c.indices.size(); ++k) EXPECT_EQ(index_of(outcome->details[k]), c.indices[k]);
  }
}

TEST(Present, ChoosesTheOperationsOwnDetailsOverTheObservedOnes) {
  // The observed event with index 0 is discarded. The two own events keep their order and are
  // rewritten from 1 to 3 and from 0 to 1.
  const Outcome outcome = nullable::present(Rows(kFourRows), {}, [](Texts, CallOptions with) {
    observe(with, 0);
    Completed<Value> done = Completed<Value>::of({}, facts_sent(1));
    done.details = {event(Json(1), "own"), event(Json(0), "own")};
    return Outcome(std::move(done));
  });
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->details.size(), 2U);
  EXPECT_EQ(*outcome->details[0].to_json().member("model"), Json("own"));
  EXPECT_EQ(index_of(outcome->details[0]), 3U);
  EXPECT_EQ(index_of(outcome->details[1]), 1U);
}

TEST(Present, AnEventWithoutAUsableIndexFailsTheWholeCall) {
  // On the success path the defect carries the call's facts, although every row was answered.
  struct Case {
    const char* name;
    Json event;
    std::string_view message;
  };
  // With two present texts, index 2 is one past the last valid index and so falls outside.
  const std::vector<Case> cases = {
      {"no index", Json(Json::Object{{"model", Json("m")}}), nullable::text::kNoIndex},
      {"index equal to the present rows", event(Json(2)), nullable::text::kOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = nullable::present(Rows(kFourRows), {}, [&](Texts, CallOptions) {
      Completed<Value> done = Completed<Value>::of({"a", "b"}, facts_sent(2));
      done.details = {event(Json(0)), c.event};
      return Outcome(std::move(done));
    });
    ASSERT_FALSE(outcome);
    // The fault carries the facts of the completed result, facts_sent(2).
    probe::expect_fault(outcome.error(), c.message, facts_sent(2));
  }
}

// One row per line of the failure table: what the row operation ends with, and what `present`
// makes of it.
TEST(Present, FailuresKeepTheirFactsAndGainTheEvents) {
  const api::error::Error usage = api::error::Error::usage("bad input");
  // `usage` has no facts and `cancelled` has facts_sent(5). This difference selects between the
  // two public-error rows below.
  const api::error::Error cancelled = api::error::Error::cancelled().with_facts(facts_sent(5));

  {
    SCOPED_TRACE("a message stop is returned unchanged");
    const Outcome outcome = nullable::present(Rows(kFourRows), {}, [](Texts, CallOptions with) {
      observe(with, 0);
      // The observed event is not attached, and the message stop comes back with its own facts.
      return Outcome(std::unexpect, Stop::after("a door message", facts_sent(1)));
    });
    ASSERT_FALSE(outcome);
    probe::expect_message(outcome.error(), "a door message", facts_sent(1));
  }
  {
    SCOPED_TRACE("an EventsLost stop is returned unchanged");
    const Outcome outcome = nullable::present(Rows(kFourRows), {}, [](Texts, CallOptions with) {
      observe(with, 0);
      return Outcome(std::unexpect, Stop::events_lost(facts_sent(3)));
    });
    ASSERT_FALSE(outcome);
    probe::expect_events_lost(outcome.error(), facts_sent(3));
  }
  {
    SCOPED_TRACE("a public error without facts is returned unchanged");
    const Outcome outcome = nullable::present(Rows(kFourRows), {}, [&](Texts, CallOptions with) {
      observe(with, 0);
      return Outcome(std::unexpect, Stop(usage));
    });
    ASSERT_FALSE(outcome);
    probe::expect_core(outcome.error(), usage);
  }
  {
    SCOPED_TRACE("a public error with facts becomes Accounted with the observed events");
    const Outcome outcome = nullable::present(Rows(kFourRows), {}, [&](Texts, CallOptions with) {
      observe(with, 0);
      observe(with, 1);
      // The observed indices 0 and 1 become rows 1 and 3. They are attached with the error's own
      // facts to a new Accounted failure.
      return Outcome(std::unexpect, Stop(cancelled));
    });
    ASSERT_FALSE(outcome);
    const stop::AccountedFailure* accounted = probe::accounted(outcome.error());
    ASSERT_NE(accounted, nullptr);
    EXPECT_EQ(accounted->facts, facts_sent(5));
    EXPECT_EQ(accounted->error.message(), "the call was cancelled");
    EXPECT_EQ(accounted->error.kind(), api::error::Kind::Cancelled);
    ASSERT_EQ(accounted->details.size(), 2U);
    EXPECT_EQ(index_of(accounted->details[0]), 1U);
    EXPECT_EQ(index_of(accounted->details[1]), 3U);
  }
  {
    SCOPED_TRACE("an Accounted stop keeps its own facts and events, rewritten");
    const Outcome outcome = nullable::present(Rows(kFourRows), {}, [&](Texts, CallOptions with) {
      observe(with, 0);
      // The stop's own event, index 1, is rewritten to row 3, and the observed event with index 0
      // is not used.
      return Outcome(std::unexpect, Stop::accounted(facts_sent(7), cancelled, {event(Json(1), "own")}));
    });
    ASSERT_FALSE(outcome);
    const stop::AccountedFailure* accounted = probe::accounted(outcome.error());
    ASSERT_NE(accounted, nullptr);
    EXPECT_EQ(accounted->facts, facts_sent(7));
    ASSERT_EQ(accounted->details.size(), 1U);
    EXPECT_EQ(*accounted->details[0].to_json().member("model"), Json("own"));
    EXPECT_EQ(index_of(accounted->details[0]), 3U);
  }
  {
    SCOPED_TRACE("a failed rewrite of a failure's events is a defect without facts");
    const Outcome from_core = nullable::present(Rows(kFourRows), {}, [&](Texts, CallOptions with) {
      // Index 2 lies outside the two present texts. The failed rewrite replaces the cancellation
      // and its facts with a fault that has no facts.
      observe(with, 2);
      return Outcome(std::unexpect, Stop(cancelled));
    });
    ASSERT_FALSE(from_core);
    probe::expect_fault(from_core.error(), nullable::text::kOutside, std::nullopt);
    const Outcome from_accounted = nullable::present(Rows(kFourRows), {}, [&](Texts, CallOptions) {
      // An empty object has no `index` member, so the rewrite fails with `kNoIndex`.
      return Outcome(std::unexpect, Stop::accounted(facts_sent(7), cancelled, {Json(Json::Object{})}));
    });
    ASSERT_FALSE(from_accounted);
    probe::expect_fault(from_accounted.error(), nullable::text::kNoIndex, std::nullopt);
  }
}

TEST(Present, ABrokenObservationListLosesTheEvents) {
  const std::vector<std::uint64_t> positions = {1, 3};
  Observations broken;
  broken.record(event(Json(0)));
  // After this `nullopt` record, `events_after` and `settled` below treat the list's events as
  // lost.
  broken.record(std::nullopt);

  // On success, whatever the details: the value is dropped for `EventsLost` with the facts.
  auto lost = nullable::events_after(facts_sent(2), {event(Json(0))}, broken, positions);
  ASSERT_FALSE(lost);
  probe::expect_events_lost(lost.error(), facts_sent(2));

  // On failure: a public error with facts gives `EventsLost` with those facts, the error dropped.
  const Stop settled =
      nullable::settled(Stop(api::error::Error::cancelled().with_facts(facts_sent(4))), broken, positions);
  // The cancellation itself is dropped, and only its facts, facts_sent(4), remain in the
  // EventsLost stop.
  probe::expect_events_lost(settled, facts_sent(4));

  // A public error without facts and a message stop never look at the list.
  const api::error::Error usage = api::error::Error::usage("bad input");
  probe::expect_core(nullable::settled(Stop(usage), broken, positions), usage);
  probe::expect_message(nullable::settled(Stop::after("x", facts_sent(1)), broken, positions), "x", facts_sent(1));
}

}  // namespace
}  // namespace corvantis::binding::frame
