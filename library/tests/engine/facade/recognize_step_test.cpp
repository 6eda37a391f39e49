// Recognize steps sent through the pipeline against the loopback backend, and the whole facade
// sequence of a recognize call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pack.hpp"
#include "core/recognize/bilou.hpp"
#include "core/recognize/names.hpp"
#include "engine/facade/recognize.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/recognize_script.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::facade::recognize {
namespace {

using core::question::Label;
using core::recognize::RecognizedName;
using core::recognize::bilou::Row;
using testing::Loopback;
using testing::Rule;
using testing::TempFolder;
namespace stages = core::recognize::stages;

constexpr std::string_view kModel = "ozm-1.13.0";
constexpr std::string_view kOtherModel = "ozm-1.13.1";

Engine engine_for(const Loopback& backend, Storage storage = {}, std::optional<std::uint8_t> throttle = std::nullopt) {
  return testing::test_engine(
      Settings{.backend = core::backend::Backend::resolve(backend.base(), std::nullopt, kModel).value(),
               .storage = std::move(storage),
               .throttle = throttle});
}

// The same folder serves for writing and for replay, so rows one execute call stores are read back
// by the next call on the same engine, as the third call in LiveAndCachedModels relies on.
Storage store_at(const TempFolder& folder) { return Storage{.write = folder.path(), .replay = folder.path()}; }

// Words are joined by single spaces with none before the first, so n = 3 gives "w0 w1 w2".
std::string numbered_words(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

// Plans step one with the engine's own backend and profile. A planning failure is reported with
// its error message but does not stop the test.
StepOne planned(const Engine& engine, std::string_view text, std::span<const Label> kinds = {}) {
  auto step = step_one(engine.backend, engine.profile, kinds, text, kTextLimit);
  EXPECT_TRUE(step) << error::message(step.error());
  return std::move(*step);
}

// execute takes one stage name per place, and the list's length must equal places(). This builds
// that list for a plan made only of step-one boundary questions.
std::vector<std::string_view> boundary_stages(const StepOne& step) {
  return std::vector<std::string_view>(step.asks.places(), stages::kBoundary);
}

// The places an observer saw, with their stages.
struct Seen {
  // Index in the order the observer was called, not a place number taken from the engine.
  std::uint64_t place;
  std::string_view stage;
  // Defaulted equality lets a whole vector of sightings be checked in one EXPECT_EQ.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// A wrong stage count fails with RecognitionFailed before anything else happens. Zero places with
// zero stages returns an empty result without opening the store. A real plan then reaches the
// store check, which fails before any request is sent.
TEST(Execute, StageCountsAndStepsWithoutPlaces) {
  Loopback backend;
  // A store folder that may not be opened: a private cache readable by others.
  TempFolder folder;
  // 0755 leaves the folder readable by group and others, which the private_folder setting below
  // makes the store refuse.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  Storage storage = store_at(folder);
  storage.private_folder = true;
  const Engine engine = engine_for(backend, storage);
  const StepOne step = planned(engine, "Ada met Acme.");
  // The stage lists below depend on this plan having four places.
  ASSERT_EQ(step.asks.places(), 4u);

  const error::Error failed(error::RecognitionFailed{});
  Aggregate aggregate;
  const std::vector<std::string_view> three(3, stages::kBoundary);
  // Three stages against four places is a mismatch, so the call fails.
  EXPECT_EQ(engine.execute(step.asks, {}, three, aggregate, {}, Cancel{}), std::unexpected(failed));
  const each::Asks empty;
  // The count must match even when there are no places at all.
  EXPECT_EQ(engine.execute(empty, {}, three, aggregate, {}, Cancel{}), std::unexpected(failed));

  // No places: nothing is opened, so the store's fault never shows.
  const auto nothing = engine.execute(empty, {}, {}, aggregate, {}, Cancel{});
  ASSERT_TRUE(nothing) << error::message(nothing.error());
  EXPECT_TRUE(nothing->empty());
  // Failed or empty calls leave the aggregate exactly as it was.
  EXPECT_EQ(aggregate, Aggregate{});
  EXPECT_EQ(backend.count(), 0u);

  const auto opened = engine.execute(step.asks, {}, boundary_stages(step), aggregate, {}, Cancel{});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<error::CacheNotPrivate>()) << error::message(opened.error());
  // The backend count stays at zero, so the privacy check runs before anything is sent.
  EXPECT_EQ(backend.count(), 0u);
}

TEST(Execute, AFailedAnswerOrAnObserverErrorEndsTheStepKeepingWhatWasRecorded) {
  Loopback backend;
  const Engine engine = engine_for(backend);
  const StepOne step = planned(engine, "Ada met Acme.");

  // The reply leaves out the second question's answer, which then fails on its own.
  backend.push({.drop = {"q2"}});
  Aggregate aggregate;
  const auto dropped = engine.execute(step.asks, {}, boundary_stages(step), aggregate, {}, Cancel{});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), error::Error(error::RecognitionFailed{}));
  // Only place 0's key is kept, because the collector stops at the place whose answer is missing.
  EXPECT_EQ(aggregate.question_keys, std::vector<core::pack::QuestionKey>{step.asks.asks_of(0)->front().key});
  EXPECT_EQ(aggregate.requests, 1u);  // the first place carries the request's share
  // live is set because place 0's answer came from the backend rather than the store.
  EXPECT_TRUE(aggregate.live);

  std::vector<std::uint64_t> observed;
  // Calls are expected in place order, so the call count doubles as the place index, checked
  // against the question's address. The second call is refused.
  const Observer stop_at_second = [&](std::string_view stage, const core::question::Question& question,
                                      const Answered& row) -> std::expected<void, error::Error> {
    EXPECT_EQ(stage, stages::kBoundary);
    EXPECT_EQ(row.reply.outcomes.size(), 1u);
    observed.push_back(observed.size());
    EXPECT_EQ(&question, step.asks.question_of(observed.back())->get());
    if (observed.size() == 2) return std::unexpected(error::Error(error::Defect{"observer refused"}));
    return {};
  };
  Aggregate second;
  const auto stopped = engine.execute(step.asks, {}, boundary_stages(step), second, stop_at_second, Cancel{});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), error::Error(error::Defect{"observer refused"}));
  EXPECT_EQ(observed, (std::vector<std::uint64_t>{0, 1}));
  // The refused place's key is not kept, so a row is recorded only after its observer accepts it.
  EXPECT_EQ(second.question_keys.size(), 1u);
  // One request per execute call: this four-place plan goes out whole in one request each time.
  EXPECT_EQ(backend.count(), 2u);
}

TEST(Execute, LiveAndCachedModels) {
  Loopback backend;
  // 41 words give 41 places. The counts below show the first window takes 40 of them and the
  // second takes 1.
  const std::string text = numbered_words(41);  // two windows, two requests

  // Two live replies naming different models.
  const Engine plain = engine_for(backend, {}, 1);
  const StepOne step = planned(plain, text);
  ASSERT_EQ(plain.backend.model.text(), kModel);
  // Only the first reply is scripted to name kOtherModel. That model becomes the live model, so
  // the next live reply is checked against it.
  backend.push({.model = std::string(kOtherModel)});
  Aggregate versions;
  const auto mixed = plain.execute(step.asks, {}, boundary_stages(step), versions, {}, Cancel{});
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().is<error::ModelVersions>()) << error::message(mixed.error());
  EXPECT_EQ(versions.models.live, std::string(kOtherModel));
  // The first window's 40 keys are recorded before the second window's model mismatch ends the
  // call.
  EXPECT_EQ(versions.question_keys.size(), 40u);
  EXPECT_EQ(backend.count(), 2u);

  // The first window is stored with another model's answers; the second request fails.
  TempFolder folder;
  const Engine stored = engine_for(backend, store_at(folder), 1);
  backend.push({.model = std::string(kOtherModel)});
  // The second request gets status 400, so only the first window's rows reach the store.
  backend.push({.status = 400});
  Aggregate first;
  ASSERT_FALSE(stored.execute(step.asks, {}, boundary_stages(step), first, {}, Cancel{}));
  EXPECT_EQ(backend.count(), 4u);

  // A cached row of another model next to live ones is no fault.
  Aggregate second;
  // The first window is replayed from the store with kOtherModel and the second is sent live with
  // kModel. Count 5 shows exactly one new request.
  const auto both = stored.execute(step.asks, {}, boundary_stages(step), second, {}, Cancel{});
  ASSERT_TRUE(both) << error::message(both.error());
  EXPECT_EQ(both->size(), 41u);
  EXPECT_EQ(second.models, (each::Models{std::string(kModel), std::string(kOtherModel)}));
  EXPECT_TRUE(second.live);
  EXPECT_EQ(second.requests, 1u);
  EXPECT_EQ(second.question_keys.size(), 41u);
  EXPECT_EQ(backend.count(), 5u);

  // Everything from the store: no live model, the first row's cached model, nothing sent.
  Aggregate third;
  // The previous call stored the second window, so now every row comes from the store and nothing
  // is sent.
  const auto cached = stored.execute(step.asks, {}, boundary_stages(step), third, {}, Cancel{});
  ASSERT_TRUE(cached) << error::message(cached.error());
  EXPECT_EQ(*cached, *both);
  // The cached model holds the first cached row's model, and the live model stays empty when
  // nothing was sent.
  EXPECT_EQ(third.models, (each::Models{std::nullopt, std::string(kOtherModel)}));
  EXPECT_FALSE(third.live);
  EXPECT_EQ(third.requests, 0u);
  EXPECT_EQ(third.question_keys, second.question_keys);
  EXPECT_EQ(backend.count(), 5u);
}

Answered row_of(std::vector<core::reply::AnswerOutcome> outcomes, bool cached, std::uint64_t requests,
                std::string model = std::string(kModel)) {
  // Each row carries usage {10, 1} and the fixed key "key". requests is that row's share of
  // requests and cached says whether it was replayed, so three rows sum to usage {30, 3}.
  return Answered{{core::reply::Usage{10, 1}, std::move(model), std::move(outcomes)}, "key", requests, cached};
}

core::answer::Answer yes(double p) { return core::answer::Answer{core::answer::Shape::YesNo{p}}; }

TEST(Collector, RecordsInOrderAndStopsAtItsErrors) {
  // The Collector is called directly, so this backend address is never contacted.
  const auto backend = core::backend::Backend::resolve("http://127.0.0.1:9", std::nullopt, kModel).value();
  auto step = step_one(backend, std::nullopt, {}, "Ada met Acme.", kTextLimit);
  ASSERT_TRUE(step);
  const std::vector<std::string_view> stages_of(3, stages::kBoundary);  // one short of the places
  const Observer none;
  const error::Error failed(error::RecognitionFailed{});

  // A failed second outcome: the first answer is collected, nothing is recorded.
  Aggregate aggregate;
  // kModel is passed as the model the live rows are checked against, as the expected live model
  // below shows.
  Collector collect(stages_of, step->asks, none, aggregate, kModel);
  // With a failed second outcome, the successful first answer is still collected but nothing
  // reaches the aggregate.
  EXPECT_EQ(collect(0, row_of({yes(0.1), core::reply::FailedValue{core::reply::BackendFailureCause::MissingAnswer}},
                              false, 1)),
            std::unexpected(failed));
  EXPECT_EQ(collect.answers(), std::vector<core::answer::Answer>{yes(0.1)});
  EXPECT_EQ(aggregate, Aggregate{});

  // Cached rows fill the cached model once; live rows are checked against each other.
  ASSERT_TRUE(collect(0, row_of({yes(0.2)}, true, 0, "cached-a")));
  ASSERT_TRUE(collect(1, row_of({yes(0.3)}, true, 0, "cached-b")));
  ASSERT_TRUE(collect(2, row_of({yes(0.4)}, false, 2)));
  EXPECT_EQ(aggregate.models, (each::Models{std::string(kModel), "cached-a"}));
  EXPECT_TRUE(aggregate.live);
  // Cached rows add zero requests, so only the live row's share of 2 counts, while usage sums all
  // three rows.
  EXPECT_EQ(aggregate.requests, 2u);
  EXPECT_EQ(aggregate.usage.usage, (core::reply::Usage{30, 3}));
  EXPECT_EQ(aggregate.question_keys.size(), 3u);
  // A live row naming "ozm-9" conflicts with the live model kModel already recorded.
  const auto other = collect(2, row_of({yes(0.5)}, false, 1, "ozm-9"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<error::ModelVersions>());

  // A place beyond the stages.
  EXPECT_EQ(collect(3, row_of({yes(0.6)}, false, 1)), std::unexpected(failed));

  // Requests that would overflow: the count stays, the key is not appended.
  aggregate.requests = std::numeric_limits<std::uint64_t>::max();
  const auto keys = aggregate.question_keys;
  EXPECT_EQ(collect(1, row_of({yes(0.7)}, false, 1)), std::unexpected(error::Error(error::TokenCountOverflow{})));
  EXPECT_EQ(aggregate.requests, std::numeric_limits<std::uint64_t>::max());
  // The keys are unchanged, so the overflow check runs before the key is appended.
  EXPECT_EQ(aggregate.question_keys, keys);
}

constexpr std::string_view kText = testing::kRecognizeText;
using testing::answer_by_snippet;

// The probability rows those answers give: 0.7 on the rule's tag, 0.3 shared by the others.
std::vector<Row> expected_rows() {
  const core::recognize::bilou::Tag tags[] = {
      core::recognize::bilou::Out,    core::recognize::bilou::Begin, core::recognize::bilou::End,
      core::recognize::bilou::Out,    core::recognize::bilou::Begin, core::recognize::bilou::Inside,
      core::recognize::bilou::Inside, core::recognize::bilou::End,   core::recognize::bilou::Out,
      core::recognize::bilou::Single, core::recognize::bilou::Out};
  std::vector<Row> rows;
  for (const auto tag : tags) {
    Row row;
    // The four other tags share 0.3, each getting 0.075, so 0.7 + 4 × 0.075 gives a row sum of 1.
    row.fill(0.3 / 4);
    row[tag] = 0.7;
    rows.push_back(row);
  }
  return rows;
}

struct Recognized {
  std::vector<Row> rows;
  std::vector<Span> spans;
  std::vector<RecognizedName> names;
  // One aggregate spans both steps, so its keys, requests and models total the whole recognize
  // call.
  Aggregate aggregate;
};

// The facade sequence of a recognize call, with the entity threshold 0.5.
std::expected<Recognized, error::Error> recognize(const Engine& engine, std::string_view text,
                                                  std::span<const Label> kinds, const Observer& observer = {}) {
  Recognized out;
  auto one = step_one(engine.backend, engine.profile, kinds, text, kTextLimit);
  if (!one) return std::unexpected(one.error());
  auto tagged = tag_rows(engine, one->asks, out.aggregate, observer, Cancel{});
  if (!tagged) return std::unexpected(tagged.error());
  out.rows = std::move(*tagged);
  // Spans come straight from the tag rows. For the expected rows, Begin/End at 1–2,
  // Begin/Inside/Inside/End at 4–7 and Single at 9 give {1,2}, {4,7} and {9,9}.
  out.spans = core::recognize::bilou::decode(out.rows);
  auto two = step_two(engine.backend, text, one->tokens, out.spans, kinds);
  if (!two) return std::unexpected(two.error());
  // Step two's questions run with their own stage list but the same aggregate and observer as step
  // one.
  auto answers = engine.execute(two->asks, {}, two->stages, out.aggregate, observer, Cancel{});
  if (!answers) return std::unexpected(answers.error());
  auto odds = pair_odds(two->asked, *answers, out.spans, one->tokens);
  if (!odds) return std::unexpected(odds.error());
  // 0.5 is the entity threshold that settle applies to the names it reports.
  out.names = core::recognize::settle(text, one->tokens, out.rows, 0.5, out.spans, two->asked, *odds);
  return out;
}

TEST(RecognizeSequence, NamesKindsPositionsAndStrengthsAsComputedByHand) {
  Loopback backend;
  answer_by_snippet(backend);
  const Engine engine = engine_for(backend);
  const std::vector<Label> kinds = {{"PERSON", std::nullopt}, {"ORG", std::nullopt}, {"PLACE", std::nullopt}};

  const std::vector<Row> rows = expected_rows();
  // Span probabilities come from the same rows the loopback answers produce, so the expected
  // strengths use the engine's own arithmetic.
  const core::recognize::bilou::SpanOdds odds(rows);
  const auto strength = [&](std::size_t first, std::size_t last, double weight) {
    // The result is rounded to four decimals, matching how a strength is compared: weight 0.7
    // times the span's odds, rounded.
    return std::round(weight * odds.span(first, last) * 1e4) / 1e4;
  };

  std::vector<Seen> seen;
  const Observer record = [&](std::string_view stage, const core::question::Question&,
                              const Answered&) -> std::expected<void, error::Error> {
    seen.push_back({seen.size(), stage});
    return {};
  };
  const auto with_kinds = recognize(engine, kText, kinds, record);
  ASSERT_TRUE(with_kinds) << error::message(with_kinds.error());
  EXPECT_EQ(with_kinds->rows, rows);
  // Token indices are inclusive, so {9,9} is the single-token span "London".
  EXPECT_EQ(with_kinds->spans, (std::vector<Span>{{1, 2}, {4, 7}, {9, 9}}));
  // A kind question's pick gets 0.7 of four options.
  const std::vector<RecognizedName> named = {
      {"Ada Lovelace", 10, 22, 12, "PERSON", strength(1, 2, 0.7)},
      {"Acme, Inc", 27, 36, 9, "ORG", strength(4, 7, 0.7)},
      {"London", 41, 47, 6, "PLACE", strength(9, 9, 0.7)},
  };
  EXPECT_EQ(with_kinds->names, named);
  for (const RecognizedName& name : named) EXPECT_GE(name.strength, 0.5) << name.text;

  // Every place observed once, in place order: eleven step-one places, then each name's kind
  // question and, for «Acme, Inc.» and «London» (a full stop against each), its boundary question.
  std::vector<Seen> places;
  // Step one asks one boundary question per token, eleven in all.
  for (std::uint64_t t = 0; t < 11; ++t) places.push_back({t, stages::kBoundary});
  for (const std::string_view stage : {stages::kKind, stages::kKind, stages::kEdge, stages::kKind, stages::kEdge}) {
    places.push_back({places.size(), stage});
  }
  EXPECT_EQ(seen, places);
  // 16 keys is the 11 step-one places plus the 5 step-two places.
  EXPECT_EQ(with_kinds->aggregate.question_keys.size(), 16u);
  // Two requests: one for each step's execute call.
  EXPECT_EQ(with_kinds->aggregate.requests, 2u);
  EXPECT_EQ(with_kinds->aggregate.models.live, std::string(kModel));
  EXPECT_EQ(backend.count(), 2u);

  // Without kinds every name is an entity at its span's own probability.
  const auto plain = recognize(engine, kText, {});
  ASSERT_TRUE(plain) << error::message(plain.error());
  // Without kinds the label is ENTITY and the weight is 1.0, so each strength is the span's
  // probability alone.
  EXPECT_EQ(plain->names, (std::vector<RecognizedName>{
                              {"Ada Lovelace", 10, 22, 12, "ENTITY", strength(1, 2, 1.0)},
                              {"Acme, Inc", 27, 36, 9, "ENTITY", strength(4, 7, 1.0)},
                              {"London", 41, 47, 6, "ENTITY", strength(9, 9, 1.0)},
                          }));
  // This second run sends two more requests, one per step.
  EXPECT_EQ(backend.count(), 4u);

  // An empty text sends nothing and finds nothing.
  const auto empty = recognize(engine, "", kinds);
  ASSERT_TRUE(empty) << error::message(empty.error());
  EXPECT_TRUE(empty->names.empty());
  EXPECT_EQ(empty->aggregate, Aggregate{});
  // An empty text plans no places, so the count stays at 4 and the aggregate stays empty.
  EXPECT_EQ(backend.count(), 4u);
}

}  // namespace
}  // namespace corvantis::engine::facade::recognize
