/*
 * Checks the many-record calls and the pieces they are built from. `selected_batch` and
 * `selected_set_batch` pick a batch size from the call options, the engine setting and the
 * question. `within_limit` caps how many records one call takes, and the shaping steps turn one
 * answer value into one row. `decide_many_with` and `details_many_with` return pull sources that
 * yield one item per record in order and stop after the first failed item. A check that fails
 * before the call becomes the source's only item, and no input is read. A loopback server answers
 * each request by matching text in the record.
 */
#include "api/bulk.hpp"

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

#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/set.hpp"
#include "api/settings.hpp"
#include "core/batch.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"

namespace corvantis::api::bulk {
namespace {

using options::CallOptions;
using results::Answer;
using Verdict = results::Judgment::Verdict;
using settings::Fields;
using testing::Loopback;
using testing::Rule;

// Public engine settings pointed at the loopback server's base address with the `/v1` path.
settings::Fields over(const Loopback& server) { return testing::public_fields(server.base() + "/v1"); }
engine::Engine built(Fields fields) { return testing::public_engine(std::move(fields)); }
question::Question question_of(std::string_view json) { return testing::public_question(json); }

// Every item of a source, in order.
template <class T>
std::vector<batch::Pulled<T>> drained(batch::Batch<T>& source) {
  std::vector<batch::Pulled<T>> items;
  while (auto item = source.pull()) items.push_back(std::move(*item));
  return items;
}

// The refusal for a question's own `batch` value; a question set uses different wording, as the
// next test shows.
constexpr std::string_view kQuestionRefusal = "`batch` in the question file takes max or a whole number of at least 1";

TEST(SelectedBatch, ReadsTheOptionsTheEngineAndTheQuestionInThatOrder) {
  struct Case {
    const char* name;
    std::string question;
    std::optional<std::size_t> options;
    std::optional<core::batch::Setting> engine;
    std::expected<Selected, std::string> selected;
  };
  const auto two = core::batch::Setting::records(2);
  const auto seven = core::batch::Setting::records(7);
  // The cases give this precedence: call options first, then the engine's setting, then the
  // question. A bad question value is only checked when it is reached, so the engine's 7 hides
  // `true`. The question takes only `max` or a whole number of at least 1, so 2.0, "2" and `true`
  // are refused. Options of 0 end the search with the default `Selected()`, not the engine's 2.
  const std::vector<Case> cases = {
      {"no setting", R"({"decide":"x"})", std::nullopt, std::nullopt, Selected()},
      {"max", R"({"decide":"x","batch":"max"})", std::nullopt, std::nullopt, Selected()},
      {"two", R"({"decide":"x","batch":2})", std::nullopt, std::nullopt, Selected(2)},
      {"zero", R"({"decide":"x","batch":0})", std::nullopt, std::nullopt,
       std::unexpected(std::string(kQuestionRefusal))},
      {"negative", R"({"decide":"x","batch":-1})", std::nullopt, std::nullopt,
       std::unexpected(std::string(kQuestionRefusal))},
      {"a fraction", R"({"decide":"x","batch":2.0})", std::nullopt, std::nullopt,
       std::unexpected(std::string(kQuestionRefusal))},
      {"a string of digits", R"({"decide":"x","batch":"2"})", std::nullopt, std::nullopt,
       std::unexpected(std::string(kQuestionRefusal))},
      {"a boolean", R"({"decide":"x","batch":true})", std::nullopt, std::nullopt,
       std::unexpected(std::string(kQuestionRefusal))},
      {"the engine's setting hides a bad one", R"({"decide":"x","batch":true})", std::nullopt, seven, Selected(7)},
      {"the engine's max", R"({"decide":"x","batch":2})", std::nullopt, core::batch::Setting::max(), Selected()},
      {"the options beat both", R"({"decide":"x","batch":true})", 3, two, Selected(3)},
      {"options of 0 are none", R"({"decide":"x","batch":2})", 0, two, Selected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallOptions options;
    options.batch = c.options;
    const auto got = selected_batch(question_of(c.question), options, c.engine);
    if (c.selected) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.selected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), error::Kind::Usage);
      EXPECT_EQ(got.error().message(), c.selected.error());
    }
  }
}

TEST(SelectedBatch, AQuestionSetHasItsOwnRefusal) {
  const auto set_of = [](std::string_view batch) {
    auto set = set::QuestionSet::from_json(R"({"version":1,"batch":)" + std::string(batch) +
                                           R"(,"questions":{"spam":{"decide":"is it spam?"}}})");
    if (!set) throw std::runtime_error(set.error().message());
    return std::move(*set);
  };
  // A set's 5 and `max` read like a question's. The engine's 4 hides the set's invalid 0.
  EXPECT_EQ(selected_set_batch(set_of("5"), {}, std::nullopt).value(), Selected(5));
  EXPECT_EQ(selected_set_batch(set_of("\"max\""), {}, std::nullopt).value(), Selected());
  EXPECT_EQ(selected_set_batch(set_of("0"), {}, core::batch::Setting::records(4)).value(), Selected(4));
  // With nothing to hide it, the set's 0 is refused with its own message, which does not mention
  // the question file.
  const auto refused = selected_set_batch(set_of("0"), {}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`batch` takes max or a whole number of at least 1");
}

TEST(WithinLimit, PassesTheLimitAndRefusesOneMore) {
  const std::vector<std::string> three = {"a", "b", "c"};
  // A limit of 3 passes three records unchanged, no limit passes any number, and a limit of 2
  // refuses with a usage error.
  const auto passed = within_limit(std::uint64_t{3}, three);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, three);
  EXPECT_TRUE(within_limit(std::nullopt, three));
  const auto refused = within_limit(std::uint64_t{2}, three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::Usage);
  EXPECT_EQ(refused.error().message(), "this engine answers at most 2 records in one call");
}

TEST(ShapingSteps, ReadTheValueOrRefuseIt) {
  const core::answer::Value yes{core::answer::Value::Decision{true}};
  const core::answer::Value open{core::answer::Value::Decision{std::nullopt}};
  const core::answer::Value choice{core::answer::Value::Choice{"red"}};

  // The step yields an expected optional row; an open decision becomes an undecided answer
  // carrying the 0.5 it was given.
  const auto row = shaping::DecisionRow{}(std::string("r"), open, 0.5);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->value, (Answer{0.5, Verdict::Undecided}));
  EXPECT_EQ(shaping::Filter{}(std::string("r"), yes, 0.9).value(), std::optional<std::string>("r"));
  // Filter keeps the record only on a yes; an open decision drops it as an empty optional.
  EXPECT_EQ(shaping::Filter{}(std::string("r"), open, 0.5).value(), std::optional<std::string>());
  // A choice value given to a decision step is refused as a failed backend question that is not
  // retryable.
  for (const auto& refused : {shaping::DecisionRow{}(std::string("r"), choice, 0.0).error(),
                              shaping::Filter{}(std::string("r"), choice, 0.0).error()}) {
    EXPECT_EQ(refused.kind(), error::Kind::Backend);
    EXPECT_EQ(refused.message(), "a backend question failed in a batch");
    EXPECT_FALSE(refused.retryable());
  }
  // Rank accepts a choice and carries the given 0.0 as the row's value.
  const auto ranked = shaping::Rank{}(std::string("r"), choice, 0.0);
  ASSERT_TRUE(ranked && *ranked);
  EXPECT_EQ((*ranked)->value, 0.0);
}

TEST(ManyCalls, KindGates) {
  const Loopback server;
  const engine::Engine engine = built(over(server));
  const std::vector<std::string> records = {"I was charged twice."};
  struct Case {
    std::string question;
    std::optional<std::string> refusal;  // none: passes decide_many
  };
  // `decide_many` takes only decide questions, while `details_many` takes all four kinds, as the
  // second half of the loop checks.
  const std::vector<Case> cases = {
      {R"({"decide":"Is this a complaint?","threshold":"0.3:0.7"})", std::nullopt},
      {R"({"choose":"Which tone?","options":["calm","angry"]})", "decide_many does not take a choose question"},
      {R"({"tag":"Which topics?","labels":["billing","shipping"]})", "decide_many does not take a tag question"},
      {R"({"score":"How angry?","levels":["calm","cross","furious"]})", "decide_many does not take a score question"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const question::Question question = question_of(c.question);
    auto decided = decide_many_with(engine, question, records, {});
    auto items = drained(decided);
    ASSERT_EQ(items.size(), 1U);
    if (!c.refusal) {
      EXPECT_TRUE(items[0]) << items[0].error().message();
    } else {
      // A kind refusal is the source's only item, and since no call ran, the source has no facts.
      ASSERT_FALSE(items[0]);
      EXPECT_EQ(items[0].error().message(), *c.refusal);
      EXPECT_EQ(decided.facts(), nullptr);
    }
    auto detailed = details_many_with(engine, question, records, {});
    auto rows = drained(detailed);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_TRUE(rows[0]) << rows[0].error().message();
  }
}

TEST(ManyCalls, DecideManyGivesRowsInOrderAndEndsOnABlankRecord) {
  Loopback server;
  // The loopback answers by substring: records containing these words get these probabilities.
  server.add_rule(Rule{.contains = "refund", .noul = 0.9});
  server.add_rule(Rule{.contains = "weather", .noul = 0.1});
  server.add_rule(Rule{.contains = "maybe", .noul = 0.5});
  const engine::Engine engine = built(over(server));
  const question::Question band = question_of(R"({"decide":"Is this a complaint?","threshold":"0.3:0.7"})");

  std::vector<std::string_view> records = {"I want a refund.", "Nice weather today.", "maybe later"};
  auto source = decide_many_with(engine, band, records, {});
  auto items = drained(source);
  ASSERT_EQ(items.size(), 3U);
  // Against the 0.3:0.7 band, 0.9 lies above it (yes), 0.1 below it (no), and 0.5 inside it
  // (undecided).
  const std::vector<std::pair<double, Verdict>> expected = {
      {0.9, Verdict::Yes}, {0.1, Verdict::No}, {0.5, Verdict::Undecided}};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(items[i]) << items[i].error().message();
    // Records given as string views come back pointing at the caller's own bytes.
    EXPECT_EQ(items[i]->record.data(), records[i].data()) << "a borrowed record stays borrowed";
    EXPECT_DOUBLE_EQ(items[i]->value.yes_probability, expected[i].first);
    EXPECT_EQ(items[i]->value.decision, expected[i].second);
  }
  // A call that ran leaves facts behind.
  EXPECT_NE(source.facts(), nullptr);

  auto blank = decide_many_with(engine, band, std::vector<std::string>{"I want a refund.", "  \n", "maybe later"}, {});
  auto ended = drained(blank);
  // Three records give two items: the first row, then the blank record's error. After that the
  // source ends without reaching `maybe later`.
  ASSERT_EQ(ended.size(), 2U);
  ASSERT_TRUE(ended[0]);
  EXPECT_EQ(ended[0]->record, "I want a refund.");
  ASSERT_FALSE(ended[1]);
  EXPECT_EQ(ended[1].error().message(), "evidence is text, not white space");
  // Facts remain, since the call ran for the first record.
  EXPECT_NE(blank.facts(), nullptr);

  auto empty = decide_many_with(engine, band, std::vector<std::string>{}, {});
  // With no records, the very first pull already returns nothing.
  EXPECT_FALSE(empty.pull());
}

TEST(ManyCalls, ChecksBeforeTheCallBecomeTheOneErrorSource) {
  Loopback server;
  const engine::Engine engine = built(over(server));
  const question::Question bad_batch = question_of(R"({"decide":"Is this a complaint?","batch":0})");
  const question::Question decide = question_of(R"({"decide":"Is this a complaint?"})");
  CallOptions blank;
  blank.context = " \t";
  struct Case {
    const char* name;
    const question::Question& question;
    CallOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a bad batch", bad_batch, {}, std::string(kQuestionRefusal)},
      {"a blank context", decide, blank, "evidence is text, not white space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool read = false;
    // Records whether the source ever asked for input; the checks must fail before that happens.
    auto input = [&read]() -> std::optional<std::string> {
      read = true;
      return std::nullopt;
    };
    auto decided = decide_many_with(engine, c.question, input, c.options);
    auto detailed = details_many_with(engine, c.question, input, c.options);
    // Expects exactly one failed item with the case's message, then the end, with no facts because
    // no call began.
    const auto one_error = [&](auto& source) {
      auto first = source.pull();
      ASSERT_TRUE(first && !*first);
      EXPECT_EQ(first->error().message(), c.message);
      EXPECT_FALSE(source.pull());
      EXPECT_EQ(source.facts(), nullptr);
    };
    one_error(decided);
    one_error(detailed);
    EXPECT_FALSE(read);
  }
  // The server received no request from either source.
  EXPECT_EQ(server.count(), 0U);
}

TEST(ManyCalls, ARankRowOfAnotherAnswerCarriesZero) {
  const Loopback server;
  const engine::Engine engine = built(over(server));
  const question::Question choose = question_of(R"({"choose":"Which tone?","options":["calm","angry"]})");
  // Assembles by hand what the many calls do. `begin` checks the question against the details gate
  // and yields the call, the asker and the address. `pull::start` then joins them with a listed
  // record source and a decisions step shaped by `Rank`.
  auto begun = begin(engine, choose, {}, engine::gates::kDetailsMany, false);
  ASSERT_TRUE(begun) << begun.error().message();
  auto source =
      pull::start(std::move(begun->call), std::move(begun->asker), listed(std::vector<std::string>{"Thanks a lot!"}),
                  decisions(choose.clone(), begun->url, shaping::Rank{}));
  auto items = drained(source);
  ASSERT_EQ(items.size(), 1U);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  EXPECT_EQ(items[0]->record, "Thanks a lot!");
  EXPECT_EQ(items[0]->value, 0.0);
}

TEST(ManyCalls, DetailsManyCarriesTheContextDigestOfTheExactText) {
  const Loopback server;
  const engine::Engine engine = built(over(server));
  const question::Question question = question_of(R"({"decide":"Does the record break the policy?"})");
  // The leading spaces and the trailing newline are part of the text the digest covers.
  const std::string context = "  Refunds within 30 days.\n";
  CallOptions options;
  options.context = context;
  auto source =
      details_many_with(engine, question, std::vector<std::string>{"Refund after 40 days.", "A refund."}, options);
  auto rows = drained(source);
  ASSERT_EQ(rows.size(), 2U);
  // The digest of the context's exact bytes must appear in every row's document.
  const std::string digest = core::digest::bytes_sha256(context);
  for (const auto& row : rows) {
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_NE(row->value.document.find(digest), std::string::npos) << row->value.document;
  }
  EXPECT_EQ(rows[0]->record, "Refund after 40 days.");
}

}  // namespace
}  // namespace corvantis::api::bulk
