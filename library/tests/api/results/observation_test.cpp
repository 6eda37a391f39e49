/*
 * Tests the observation layer that turns one answered question into an event and a JSON line. The
 * first table builds an ObservedQuestion from a question, an optional threshold and profile, an
 * outcome and a made-up engine receipt. It wraps that in a QuestionEvent and compares the
 * QuestionJson text with an expected line, after swapping placeholders for the real digest and
 * request key. Later tests check that writing an ObservedQuestion over another equals building it
 * fresh, and that row events have no JSON form. They also check that observe_question numbers
 * positions per stage and stops the call when the observer throws, and how each answer value maps
 * to a Judgment.
 */
#include "api/results/observation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/pack.hpp"

namespace corvantis::api::results::observation {
namespace {

using core::answer::Answer;
using core::answer::Distribution;
using core::answer::Shape;
using core::question::Label;
using core::question::LabelKind;
using core::question::Labels;
using core::question::Question;
using core::reply::AnswerOutcome;
using core::reply::BackendFailureCause;
using core::reply::FailedValue;
using core::reply::Usage;
using core::threshold::Threshold;

// Appears only as the `url` member of each JSON line, so it must match the text inside `tail` in
// the first test.
constexpr std::string_view kUrl = "http://127.0.0.1:9";
// The model name the receipt carries; it must match the `model` member in `tail`.
constexpr std::string_view kModel = "ozm-1.13.0";
// Sixty-four characters, parsed by `key` into the request key; in expected JSON the placeholder K
// is replaced by this same text.
const std::string kKey(64, 'a');

// The request key written as `hex`.
core::pack::QuestionKey key(std::string_view hex) { return core::pack::QuestionKey::parse(hex).value(); }

// Dereferences the factory's result without a check, so every caller passes a fixed, non-empty
// question text.
core::text::QuestionText text_of(std::string_view text) { return *core::text::QuestionText::make(text); }

// Builds Labels of the given kind from bare names, each paired with an empty optional; the checked
// result is dereferenced, so the names must pass the checks for that kind.
Labels labels(std::vector<std::string> names, LabelKind kind) {
  std::vector<Label> list;
  // The vector is taken by value, so each name can be moved out of it into its Label.
  for (std::string& name : names) list.push_back(Label{std::move(name), std::nullopt});
  return *Labels::checked(std::move(list), kind);
}

// One fixture per question kind; a decide question carries only its text, with both optional parts
// left empty, while the other three carry their labels.
Question decide() { return Question::Decide{text_of("Is it a refund request?"), std::nullopt, std::nullopt}; }
Question choose() { return Question::Choose{text_of("Which colour?"), labels({"red", "blue"}, LabelKind::Choose)}; }
Question tag() { return Question::Tag{text_of("Topics?"), labels({"billing", "refund"}, LabelKind::Tag)}; }
Question score() { return Question::Score{text_of("Urgency?"), labels({"low", "mid", "high"}, LabelKind::Score)}; }

// Builds a Distribution through with_tolerance with 0.01 and dereferences it, so the entries must
// be accepted; every table here sums to exactly 1 (0.7+0.3, 0.8+0.2, 0.25+0.5+0.25).
Distribution dist(std::vector<core::answer::Entry> entries) {
  return *Distribution::with_tolerance(std::move(entries), 0.01);
}

// Wraps the outcomes in a Reply under kModel with request key kKey; the defaults (120 input and 1
// output token, one request sent, not cached) are what the `tail` and `usage` strings of the first
// test expect.
engine::facade::Answered receipt(std::vector<AnswerOutcome> outcomes, std::optional<Usage> usage = Usage{120, 1},
                                 std::uint64_t requests = 1, bool cached = false) {
  return engine::facade::Answered{core::reply::Reply{usage, std::string(kModel), std::move(outcomes)}, key(kKey), requests,
                                  cached};
}

// Replaces every occurrence; the next search starts after the inserted text, so a replacement that
// itself contains `from` is not scanned again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Each case pairs a question and outcome with the exact JSON line expected for its event.
TEST(QuestionJson, WrittenForEachKindOfAnswer) {
  struct Case {
    const char* name;
    Question question;
    std::optional<Threshold> threshold;
    std::optional<std::string_view> profile;
    AnswerOutcome outcome;
    std::optional<Usage> usage;
    std::uint64_t index;
    std::optional<std::string_view> member;
    std::optional<std::string_view> stage;
    std::uint64_t position;
    std::string json;  // D stands for the question digest, K for the request
  };
  // The part shared by every expected line: model, url, the one request key, requests_sent and
  // cached, as set by the `receipt` defaults.
  const std::string tail =
      R"("model":"ozm-1.13.0","url":"http://127.0.0.1:9","requests":["K"],"requests_sent":1,"cached":false,)";
  // Present only in cases whose usage is set; the "usage left out" case ends right after
  // `probabilities`.
  const std::string usage = R"("usage":{"input_tokens":120,"output_tokens":1})";
  // Traced from the expected text: a yes/no of 0.75 writes true and 0.25 writes false, but under
  // Band{0.3, 0.8} the 0.75 writes null. The score 1.0 equals the weighted mean of label positions
  // 0, 1, 2 (0×0.25 + 1×0.5 + 2×0.25). A failure replaces answer and probabilities with a `failed`
  // object and sets failed_questions to 1.
  const Case cases[] = {
      {"yes/no answered", decide(), std::nullopt, std::nullopt, Answer{Shape::YesNo{0.75}}, Usage{120, 1}, 0,
       std::nullopt, std::nullopt, 0,
       R"({"index":0,"position":0,"question_sha256":"D",)" + tail +
           R"("failed_questions":0,"answer":true,"probabilities":0.75,)" + usage + "}"},
      {"a band leaves yes/no open", decide(), Threshold{Threshold::Band{0.3, 0.8}}, std::nullopt,
       Answer{Shape::YesNo{0.75}}, Usage{120, 1}, 4, std::nullopt, std::nullopt, 0,
       R"({"index":4,"position":0,"question_sha256":"D",)" + tail +
           R"("failed_questions":0,"answer":null,"probabilities":0.75,)" + usage + "}"},
      {"choose with confidence, under a profile", choose(), std::nullopt, "small",
       *Answer::new_choice(dist({{"red", 0.7}, {"blue", 0.3}}), 0.9), Usage{120, 1}, 0, std::nullopt, std::nullopt, 0,
       R"({"index":0,"position":0,"question_sha256":"D",)" + tail +
           R"("failed_questions":0,"answer":"red","probabilities":[["red",0.7],["blue",0.3]],"confidence":0.9,)" +
           usage + "}"},
      {"tag", tag(), std::nullopt, std::nullopt, Answer{Shape::Tag{dist({{"billing", 0.8}, {"refund", 0.2}})}},
       Usage{120, 1}, 0, std::nullopt, std::nullopt, 0,
       R"({"index":0,"position":0,"question_sha256":"D",)" + tail +
           R"("failed_questions":0,"answer":["billing"],"probabilities":[["billing",0.8],["refund",0.2]],)" + usage +
           "}"},
      {"score", score(), std::nullopt, std::nullopt,
       *Answer::new_score(dist({{"low", 0.25}, {"mid", 0.5}, {"high", 0.25}}), 0.6), Usage{120, 1}, 0, std::nullopt,
       std::nullopt, 0,
       R"({"index":0,"position":0,"question_sha256":"D",)" + tail +
           R"("failed_questions":0,"answer":1.0,"probabilities":[["low",0.25],["mid",0.5],["high",0.25]],"confidence":0.6,)" +
           usage + "}"},
      {"a failed question", choose(), std::nullopt, std::nullopt, FailedValue{BackendFailureCause::InvalidProbability},
       Usage{120, 1}, 2, std::nullopt, std::nullopt, 0,
       R"({"index":2,"position":0,"question_sha256":"D",)" + tail +
           R"("failed_questions":1,"failed":{"kind":"backend","cause":"invalid_probability"},)" + usage + "}"},
      {"usage left out when not counted", decide(), std::nullopt, std::nullopt, Answer{Shape::YesNo{0.25}},
       std::nullopt, 0, std::nullopt, std::nullopt, 0,
       R"({"index":0,"position":0,"question_sha256":"D",)" + tail +
           R"("failed_questions":0,"answer":false,"probabilities":0.25})"},
      {"member and stage when set", decide(), std::nullopt, std::nullopt, Answer{Shape::YesNo{0.75}}, std::nullopt, 3,
       "topic", "kind", 2,
       R"({"index":3,"member":"topic","stage":"kind","position":2,"question_sha256":"D",)" + tail +
           R"("failed_questions":0,"answer":true,"probabilities":0.75})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome is passed both on its own and inside the receipt; here the two are always the
    // same.
    auto observed = ObservedQuestion::from_reply(c.question, c.threshold, c.profile, kUrl, c.outcome,
                                                 receipt({c.outcome}, c.usage));
    ASSERT_TRUE(observed);
    // The digest is computed separately from question, threshold and profile, so each case checks
    // that from_reply hashes exactly those three inputs.
    const std::optional<std::string> digest =
        core::digest::question_sha256_with_profile(c.question, c.threshold, c.profile);
    ASSERT_TRUE(digest);
    EXPECT_EQ(observed->question_sha256, *digest);
    std::string expected = c.json;
    // The quotes are part of the pattern, so only the whole JSON strings "D" and "K" are swapped,
    // never a letter inside other text.
    replace_all(expected, "\"D\"", "\"" + *digest + "\"");
    replace_all(expected, "\"K\"", "\"" + kKey + "\"");
    // Index, member, stage and position belong to the event, not to the observed question; member
    // and stage appear in the JSON only when set.
    const Observation event = QuestionEvent{*observed, c.index, c.member, c.stage, c.position};
    const auto json = QuestionJson::of(event);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->to_text(), expected);
  }
  // The profile enters the digest.
  EXPECT_NE(core::digest::question_sha256_with_profile(choose(), std::nullopt, "small"),
            core::digest::question_sha256_with_profile(choose(), std::nullopt, std::nullopt));
}

// A question written over another is the question written anew, whatever the other held: an
// answer over a failure and back, a longer or shorter list of probabilities, other texts.
TEST(ObservedQuestion, WrittenOverAnotherIsWrittenAnew) {
  // `key` is the one character repeated to form each case's request key, so every case differs in
  // key; urls of different lengths make overwrites change the string's size.
  struct Case {
    const char* name;
    Question question;
    std::optional<Threshold> threshold;
    AnswerOutcome outcome;
    std::optional<Usage> usage;
    std::uint64_t requests;
    bool cached;
    std::string_view url;
    char key;
  };
  const Case cases[] = {
      {"yes/no", decide(), std::nullopt, Answer{Shape::YesNo{0.75}}, Usage{120, 1}, 1, false, kUrl, 'a'},
      {"choose", choose(), std::nullopt, *Answer::new_choice(dist({{"red", 0.7}, {"blue", 0.3}}), 0.9), std::nullopt, 2,
       true, "https://backend.example/v1/a/longer/address", 'b'},
      {"score", score(), std::nullopt, *Answer::new_score(dist({{"low", 0.25}, {"mid", 0.5}, {"high", 0.25}}), 0.6),
       Usage{7, 0}, 1, false, kUrl, 'c'},
      {"tag", tag(), std::nullopt, Answer{Shape::Tag{dist({{"billing", 0.8}, {"refund", 0.2}})}}, Usage{1, 1}, 3, false,
       kUrl, 'd'},
      {"failed", choose(), std::nullopt, FailedValue{BackendFailureCause::InvalidProbability}, Usage{120, 1}, 1, false,
       kUrl, 'e'},
      {"banded", decide(), Threshold{Threshold::Band{0.3, 0.8}}, Answer{Shape::YesNo{0.5}}, std::nullopt, 1, true, kUrl,
       'f'},
  };
  // The profile is always absent here because with_digest and write_with_digest take the finished
  // digest rather than a profile.
  const auto digest = [](const Case& c) {
    return *core::digest::question_sha256_with_profile(c.question, c.threshold, std::nullopt);
  };
  // Replaces the default request key so each case's receipt carries its own key.
  const auto receipt_of = [](const Case& c) {
    engine::facade::Answered made = receipt({c.outcome}, c.usage, c.requests, c.cached);
    made.question_key = key(std::string(64, c.key));
    return made;
  };
  // The reference value: an ObservedQuestion built fresh from the case alone.
  const auto anew = [&](const Case& c) {
    return ObservedQuestion::with_digest(digest(c), c.threshold, c.url, c.outcome, receipt_of(c));
  };
  // Every ordered pair of the six cases, 36 in all, including each case written over itself.
  for (const Case& over : cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " over " + over.name);
      ObservedQuestion written = anew(over);
      // Writing in place must leave nothing of `over`, such as a longer probability list, a usage,
      // a failure, the cached flag or an old url.
      written.write_with_digest(digest(c), c.threshold, c.url, c.outcome, receipt_of(c));
      EXPECT_EQ(written, anew(c));
    }
  }
}

// A row event holds a pointer to a Judgment and an index, and it has no question to write.
TEST(QuestionJson, RowEventHasNone) {
  const Judgment judgment = Judgment::Decide{Judgment::Verdict::Yes};
  const auto json = QuestionJson::of(RowEvent{&judgment, 7});
  // QuestionJson::of reports an error value for row events rather than an empty line.
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "a row event has no JSON form");
  // The index is still readable through the Observation wrapper.
  EXPECT_EQ(Observation(RowEvent{&judgment, 7}).index(), 7u);
}

// A call whose observer keeps the stage and position of every event, and throws once told to.
struct Watched {
  // One (stage, position) pair per question event, in arrival order; "none" stands for an event
  // without a stage.
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  // When set, the observer throws before recording anything, so the failing event never reaches
  // `seen`.
  bool fail = false;
  // Declared after `seen` and `fail`, so both are initialised before the constructor calls begin
  // and the observer captures `this`.
  options::Stop stop;

  // Passing false gives a call with no observer at all.
  explicit Watched(bool observe = true) : stop(begin(observe)) {}

  // Installs the observer only when asked; `value()` throws if Stop::begin refuses the options.
  options::Stop begin(bool observe) {
    options::CallOptions options;
    if (observe) {
      // Checks that every event is a question event at index 0 with no member and exactly the one
      // request key from `receipt`; an ASSERT failure here returns from the lambda only.
      options.observer = std::make_shared<const options::Observer>([this](const Observation& event) {
        if (fail) throw std::runtime_error("observer failed");
        const QuestionEvent* question = event.if_question();
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->index, 0u);
        EXPECT_EQ(question->member, std::nullopt);
        EXPECT_EQ(question->question.requests, std::vector<core::pack::QuestionKey>{key(kKey)});
        seen.emplace_back(std::string(question->stage.value_or("none")), question->position);
      });
    }
    return std::move(options::Stop::begin(options).value());
  }
};

// Converts the engine error to the API error so its message, including the "defect: " prefix, can
// be compared as text.
std::string failure(const std::expected<void, engine::error::Error>& outcome) {
  return outcome ? "success" : error::Error(outcome.error()).message();
}

TEST(ObserveQuestion, CountsPositionsPerStage) {
  Watched call;
  // Compared below as four counts; the first two fields follow "boundary" and "kind", as the
  // result {3, 1, 0, 0} shows.
  StageCounters counters{};
  const auto answered = receipt({Answer{Shape::YesNo{0.75}}});
  // Positions are counted per stage: the three boundary calls get 0, 1 and 2, while kind starts at
  // its own 0.
  for (const std::string_view stage : {"boundary", "boundary", "kind", "boundary"}) {
    EXPECT_EQ(failure(observe_question(call.stop, kUrl, stage, decide(), answered, counters)), "success");
  }
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"boundary", 0}, {"boundary", 1}, {"kind", 0}, {"boundary", 2}};
  EXPECT_EQ(call.seen, expected);
  EXPECT_EQ(counters, (StageCounters{3, 1, 0, 0}));

  // An unknown stage is refused, and the check at the end of this block shows it leaves the
  // counters untouched.
  EXPECT_EQ(failure(observe_question(call.stop, kUrl, "entity", decide(), answered, counters)),
            "defect: an observed stage is unknown");
  const auto two = receipt({Answer{Shape::YesNo{0.75}}, Answer{Shape::YesNo{0.5}}});
  // Two answers are refused; the empty receipt below is refused with the same message, so the
  // check is "exactly one".
  EXPECT_EQ(failure(observe_question(call.stop, kUrl, "edge", decide(), two, counters)),
            "defect: an observed question has more than one answer");
  EXPECT_EQ(failure(observe_question(call.stop, kUrl, "edge", decide(), receipt({}), counters)),
            "defect: an observed question has more than one answer");
  // None of the three refusals reached the observer or advanced a counter.
  EXPECT_EQ(counters, (StageCounters{3, 1, 0, 0}));
  EXPECT_EQ(call.seen.size(), 4u);

  // A failed question is observed too.
  EXPECT_EQ(failure(observe_question(call.stop, kUrl, "relation", decide(),
                                     receipt({FailedValue{BackendFailureCause::MissingAnswer}}), counters)),
            "success");
  // The first relation event starts that stage at position 0 even though its outcome is a failure.
  EXPECT_EQ(call.seen.back(), (std::pair<std::string, std::uint64_t>{"relation", 0}));

  // The observer throws: the call stops, and the exception is held for the call's end.
  call.fail = true;
  // The throwing observer turns into a defect; the stop handle records the panic and its cancel
  // flag is set.
  EXPECT_EQ(failure(observe_question(call.stop, kUrl, "edge", decide(), answered, counters)),
            "defect: the question observer panicked");
  EXPECT_TRUE(call.stop.observer_panicked());
  EXPECT_TRUE(call.stop.cancel().stopped->load());
  // The last two counts are 1 after the relation call and the throwing edge call, so a position is
  // taken even when the observer fails.
  EXPECT_EQ(counters, (StageCounters{3, 1, 1, 1}));
}

// With no observer, neither the stage nor the answer count is checked and no counter moves.
TEST(ObserveQuestion, WithoutAnObserverNothingIsChecked) {
  Watched call(false);
  StageCounters counters{};
  const auto two = receipt({Answer{Shape::YesNo{0.75}}, Answer{Shape::YesNo{0.5}}});
  EXPECT_EQ(failure(observe_question(call.stop, kUrl, "no such stage", decide(), two, counters)), "success");
  EXPECT_EQ(counters, StageCounters{});
}

// Each Value maps to the same Judgment through Judgment::of and `bare`, and each Judgment has the
// given JSON text.
TEST(Judgment, FromEachValue) {
  using core::answer::Value;
  struct Case {
    Value value;
    Judgment judgment;
    std::string json;
  };
  // Absent values write null, for both an undecided verdict and no choice, while an empty tag list
  // writes `[]`.
  const Case cases[] = {
      {Value::Decision{true}, Judgment::Decide{Judgment::Verdict::Yes}, "true"},
      {Value::Decision{false}, Judgment::Decide{Judgment::Verdict::No}, "false"},
      {Value::Decision{std::nullopt}, Judgment::Decide{Judgment::Verdict::Undecided}, "null"},
      {Value::Choice{"red"}, Judgment::Choice{"red"}, "\"red\""},
      {Value::Choice{std::nullopt}, Judgment::Choice{std::nullopt}, "null"},
      {Value::Tags{{"billing", "refund"}}, Judgment::Tag{{"billing", "refund"}}, R"(["billing","refund"])"},
      {Value::Tags{{}}, Judgment::Tag{{}}, "[]"},
      {Value::Score{2.5}, Judgment::Score{2.5}, "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Judgment::of(c.value), c.judgment);
    EXPECT_EQ(bare(c.value), c.judgment);
    EXPECT_EQ(c.judgment.to_json().to_text(), c.json);
  }
}

}  // namespace
}  // namespace corvantis::api::results::observation
