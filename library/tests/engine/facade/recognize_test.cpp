/*
 * Tests how the recognize facade turns text into question plans and turns answers back into odds.
 * `window_plan` cuts evidence around a token window. `step_one` plans one place per token in
 * windows of forty and checks text size, kinds and profile option caps. `tag_row`, `odds` and
 * `pair_odds` read choice answers back. `step_two` plans kind and boundary questions for
 * recognized spans, grouped by window. The helpers resolve a backend and build fixed texts, so
 * each test checks only plans and answer parsing.
 */
#include "engine/facade/recognize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/recognize/questions.hpp"

namespace corvantis::engine::facade::recognize {
namespace {

using core::question::Label;
using core::question::Question;

// Aborts if resolving fails, since no test can run without a backend; `local` is the flag that
// `plain_descriptions` follows in the window plan.
core::backend::Backend backend(bool local = false) {
  auto resolved = core::backend::Backend::resolve("http://127.0.0.1:9", std::nullopt, "ozm-1.13.0");
  if (!resolved) std::abort();
  resolved->local = local;
  return *resolved;
}

// A profile named "narrow" with only the option cap set; the three `nullopt` limits are left unset
// so only option counts can refuse.
core::backend_profile::BackendProfile options_profile(std::uint64_t max_options) {
  return {core::backend_profile::ProfileName::make("narrow").value(), std::nullopt, std::nullopt, std::nullopt,
          max_options};
}

// Builds "w0 w1 … w{n-1}", one token per word, so token i reads "w" followed by i; for example,
// n=3 gives "w0 w1 w2".
std::string numbered_words(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

// Dereferences `if_string` unchecked, so it assumes every question text here is a JSON string.
const std::string& text_of(const Question& q) { return *q.text().if_string(); }

// Builds the step-one questions for the window of tokens 0 to 1 with no kinds, aborting if they
// cannot be built.
std::vector<Question> one_question(std::string_view text, std::span<const Piece> tokens) {
  auto asked = core::recognize::questions::step_one_questions(text, tokens, 0, 1, {});
  if (!asked) std::abort();
  return std::move(*asked);
}

// For the window of tokens 40 to 41 in sixty words, the evidence runs from w34 to w47, six tokens
// of context on each side; the local flag changes only `plain_descriptions`.
TEST(WindowPlan, EvidenceIsTheWindowWithItsContextAsWritten) {
  const std::string text = numbered_words(60);
  const auto tokens = core::recognize::pieces::pieces(text);
  for (bool local : {false, true}) {
    auto plan = window_plan(backend(local), text, tokens, 40, 41, one_question(text, tokens));
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan->evidence.if_text(), "w34 w35 w36 w37 w38 w39 w40 w41 w42 w43 w44 w45 w46 w47");
    EXPECT_EQ(plan->model, "ozm-1.13.0");
    EXPECT_EQ(plan->plain_descriptions, local);
    EXPECT_EQ(plan->questions.size(), 1u);
  }
  const std::string spaced = "  Acme hired\n\n Jo.  ";
  const auto few = core::recognize::pieces::pieces(spaced);
  auto plan = window_plan(backend(), spaced, few, 0, 3, one_question(spaced, few));
  ASSERT_TRUE(plan);
  // Outer white space is trimmed, but the white space inside the evidence is kept byte for byte.
  EXPECT_EQ(*plan->evidence.if_text(), "Acme hired\n\n Jo.");
}

TEST(WindowPlan, BlankWindowsAndEmptyQuestionListsAreDefects) {
  const std::string text = "a \xC2\xA0 b";
  const auto real = core::recognize::pieces::pieces(text);
  const std::vector<Piece> blank = {{1, 4, 1, 3}};  // white space only
  const std::vector<Piece> cut = {{0, 3, 0, 3}};    // ends inside U+00A0
  // One malformed window: its tokens, first and last token index, whether questions are supplied,
  // and the defect message expected.
  struct Case {
    std::span<const Piece> tokens;
    std::size_t first;
    std::size_t last;
    bool questions;
    std::string_view defect;
  };
  // `real` holds two tokens, so index 2 is out of range; the blank case without questions shows
  // the evidence check comes before the question check.
  const Case cases[] = {
      {blank, 0, 0, true, messages::kBlankWindow},
      {blank, 0, 0, false, messages::kBlankWindow},  // the evidence is checked first
      {cut, 0, 0, true, messages::kBlankWindow},
      {real, 2, 2, true, messages::kBlankWindow},  // no such token
      {{}, 0, 0, true, messages::kBlankWindow},
      {real, 0, 1, false, messages::kAsksNothing},
  };
  for (const Case& c : cases) {
    auto plan = window_plan(backend(), text, c.tokens, c.first, c.last,
                            c.questions ? one_question(text, real) : std::vector<Question>{});
    // Each case must fail with a `Defect` carrying its message, and the printed message prefixes
    // it with "defect: ".
    ASSERT_FALSE(plan) << c.defect;
    EXPECT_EQ(plan.error(), error::Error(error::Defect{c.defect}));
    EXPECT_EQ(error::message(plan.error()), "defect: " + std::string(c.defect));
  }
}

// Sizes 40, 41 and 81 cover one exact window, one token spilling into a second window, and one
// spilling into a third.
TEST(StepOne, OnePlacePerTokenInWindowsOfForty) {
  for (std::size_t n : {40u, 41u, 81u}) {
    const std::string text = numbered_words(n);
    auto step = step_one(backend(), std::nullopt, {}, text, kTextLimit);
    ASSERT_TRUE(step);
    ASSERT_EQ(step->tokens.size(), n);
    const each::Places& asks = step->asks;
    ASSERT_EQ(asks.places(), n);
    ASSERT_EQ(asks.inputs(), n);
    for (std::size_t t = 0; t < n; ++t) {
      // Places in token order, one ask each; the tokens of one window share one request state.
      const auto ask = asks.asks_of(t);
      ASSERT_TRUE(ask) << t;
      ASSERT_EQ(ask->size(), 1u);
      EXPECT_EQ(ask->front().question, *asks.question_of(t));
      EXPECT_NE(text_of(*ask->front().question).find("[[w" + std::to_string(t) + "]]"), std::string::npos) << t;
      // `t / 40 * 40` is the first token of t's window; for example, t=45 gives 40, so tokens 40
      // to 79 share the state of token 40.
      EXPECT_EQ(ask->front().state == asks.asks_of(t / 40 * 40)->front().state, true) << t;
      if (t >= 40) {
        // A token forty places back is in the previous window, so its request state must differ.
        EXPECT_NE(ask->front().state, asks.asks_of(t - 40)->front().state);
      }
    }
  }
  // The last window of 41 tokens asks about one token, with the six before it as context.
  const std::string text = numbered_words(41);
  auto step = step_one(backend(), std::nullopt, {}, text, kTextLimit);
  ASSERT_TRUE(step);
  EXPECT_TRUE(text_of(**step->asks.question_of(40)).ends_with("\n\nSnippet: w34 w35 w36 w37 w38 w39 [[w40]]"));
  // The request state starts at w34, the six-token context, and w33 is absent from it.
  EXPECT_NE(step->asks.asks_of(40)->front().state->text().find("w34 w35 w36 w37 w38 w39 w40"), std::string::npos);
  EXPECT_EQ(step->asks.asks_of(40)->front().state->text().find("w33"), std::string::npos);
}

TEST(StepOne, TextLimit) {
  // Six hundred thousand 'x' bytes form a single token, so exactly one place is planned at the
  // limit.
  auto at_limit = step_one(backend(), std::nullopt, {}, std::string(600'000, 'x'), kTextLimit);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->asks.places(), 1u);

  // The size is checked before anything else, white space included.
  for (char fill : {'x', ' '}) {
    // One byte over is refused for spaces too, even though white space alone would give no tokens;
    // this shows size is checked first.
    auto over = step_one(backend(), std::nullopt, {}, std::string(600'001, fill), kTextLimit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), error::Error(error::RecognizeTextTooLarge{600'001, 600'000}));
    EXPECT_EQ(error::message(over.error()), "the text is 600001 bytes, over recognize's limit of 600000");
  }
}

// Repeated kinds and the reserved label "none of these" are refused on real text. On empty or
// white-space-only text the step returns no tokens and no places, so the kinds are never checked.
TEST(StepOne, KindsAreTriedOnlyWhenThereAreTokens) {
  const std::vector<Label> repeated = {{"PERSON", std::nullopt}, {"PERSON", std::nullopt}};
  const std::vector<Label> reserved = {{"none of these", std::nullopt}};
  for (const auto& kinds : {repeated, reserved}) {
    auto refused = step_one(backend(), std::nullopt, kinds, "Ada met Acme.", kTextLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error::Error(error::RecognizeKinds{}));
    for (std::string_view nothing : {"", " \n\t\xE3\x80\x80"}) {
      auto empty = step_one(backend(), std::nullopt, kinds, nothing, kTextLimit);
      ASSERT_TRUE(empty);
      EXPECT_TRUE(empty->tokens.empty());
      EXPECT_EQ(empty->asks.places(), 0u);
    }
  }
}

// With two kinds, the kind question has three options, so cap 2 is refused at 3. Cap 4 passes that
// trial but the step-one questions need five. Cap 5 passes and plans one place per token of "Ada
// met Acme." (four).
TEST(StepOne, ProfileOptionLimitsRefuseBeforeSending) {
  const std::vector<Label> two = {{"PERSON", std::nullopt}, {"ORG", std::nullopt}};
  struct Case {
    std::vector<Label> kinds;
    std::uint64_t max_options;
    std::optional<std::uint64_t> refused_at;  // the option count refused
  };
  const Case cases[] = {
      {two, 2, 3},  // the kind question's three options, at the trial
      {two, 4, 5},  // the trial passes; the step-one questions' five options do not
      {{}, 4, 5},  {two, 5, std::nullopt}, {{}, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    auto step = step_one(backend(), options_profile(c.max_options), c.kinds, "Ada met Acme.", kTextLimit);
    if (!c.refused_at) {
      ASSERT_TRUE(step) << error::message(step.error());
      EXPECT_EQ(step->asks.places(), 4u);
      continue;
    }
    ASSERT_FALSE(step) << c.max_options;
    const auto* limit = step.error().get_if<error::ProfileLimit>();
    ASSERT_NE(limit, nullptr) << error::message(step.error());
    EXPECT_EQ(*limit, (error::ProfileLimit{"narrow", c.max_options, *c.refused_at, error::ProfileUnit::Options}));
  }
}

core::answer::Answer choice(std::vector<core::answer::Entry> entries) {
  // Tolerance 1.0 lets the test distributions through; the answer is only built if the
  // distribution is accepted, otherwise the test aborts.
  auto distribution = core::answer::Distribution::with_tolerance(std::move(entries), 1.0);
  if (!distribution) std::abort();
  return *core::answer::Answer::new_choice(std::move(*distribution), std::nullopt);
}

// A yes/no answer, used where a choice answer is required to provoke `RecognitionFailed`.
const core::answer::Answer kYesNo{core::answer::Shape::YesNo{0.8}};

TEST(Readers, TagRowsAndOdds) {
  // Labels in any order, the first of a repeated label counting, extra labels ignored.
  const auto answer = choice(
      {{"OUT", 0.05}, {"SINGLE", 0.1}, {"END", 0.15}, {"END", 0.9}, {"maybe", 0.0}, {"INSIDE", 0.2}, {"BEGIN", 0.5}});
  // The row is read by label in the order BEGIN, INSIDE, END, SINGLE, OUT, giving {0.5, 0.2, 0.15,
  // 0.1, 0.05}; the first END (0.15) wins over 0.9.
  EXPECT_EQ(tag_row(answer), (core::recognize::bilou::Row{0.5, 0.2, 0.15, 0.1, 0.05}));
  // `odds` keeps every entry as given, repeats and unknown labels included.
  EXPECT_EQ(odds(answer), (Odds{{"OUT", 0.05},
                                {"SINGLE", 0.1},
                                {"END", 0.15},
                                {"END", 0.9},
                                {"maybe", 0.0},
                                {"INSIDE", 0.2},
                                {"BEGIN", 0.5}}));

  const error::Error failed(error::RecognitionFailed{});
  EXPECT_EQ(error::message(failed), "the backend failed a question recognition requires");
  const core::answer::Answer tags{core::answer::Shape::Tag{*core::answer::Distribution::with_tolerance({}, 1.0)}};
  // Each of these fails: a yes/no shape, a tag shape, a choice lacking END, and a choice whose
  // "begin" is lowercase, so labels are matched case-sensitively.
  for (const auto& wrong : {kYesNo, tags, choice({{"BEGIN", 0.5}, {"INSIDE", 0.2}, {"SINGLE", 0.2}, {"OUT", 0.1}}),
                            choice({{"begin", 0.5}, {"INSIDE", 0.1}, {"END", 0.1}, {"SINGLE", 0.1}, {"OUT", 0.2}})}) {
    EXPECT_EQ(tag_row(wrong), std::unexpected(failed));
  }
  EXPECT_EQ(odds(kYesNo), std::unexpected(failed));
  EXPECT_EQ(odds(tags), std::unexpected(failed));
}

TEST(PairOdds, AnswersAreTakenKindFirstInCandidateOrder) {
  const std::string text = "Ada met Acme, today.";
  const auto tokens = core::recognize::pieces::pieces(text);
  const std::vector<Span> spans = {{0, 0}, {2, 2}, {4, 4}};
  // Each `Asked` lists candidate spans and whether a kind was asked. Answers are consumed kind
  // first, then a boundary answer when there is more than one candidate.
  const std::vector<Asked> asked = {{{{0, 0}}, true}, {{{2, 2}, {2, 3}}, true}, {{{4, 4}, {4, 5}}, false}};
  const auto kind_a = choice({{"PERSON", 0.8}, {"none of these", 0.2}});
  const auto kind_b = choice({{"PERSON", 0.1}, {"none of these", 0.9}});
  const auto edge_b = choice({{"Acme", 0.3}, {"Acme,", 0.7}});
  const auto edge_c = choice({{"today", 0.6}, {"today.", 0.4}});

  const std::vector<core::answer::Answer> answers = {kind_a, kind_b, edge_b, edge_c, kYesNo};  // one too many
  const auto paired = pair_odds(asked, answers, spans, tokens);
  ASSERT_TRUE(paired);
  // Trace: Ada takes `kind_a` only (one candidate). Acme takes `kind_b`, then `edge_b`. "today"
  // takes `edge_c` alone. Byte ranges are 0–3, 8–12 and 14–19, and the surplus `kYesNo` is
  // ignored.
  const std::vector<NameOdds> want = {{*odds(kind_a), std::nullopt, 0, 3},
                                      {*odds(kind_b), *odds(edge_b), 8, 12},
                                      {std::nullopt, *odds(edge_c), 14, 19}};
  EXPECT_EQ(*paired, want);

  const error::Error failed(error::RecognitionFailed{});
  const std::vector<core::answer::Answer> short_list(answers.begin(), answers.begin() + 3);
  // Three answers cannot cover the four needed, and a yes/no in Acme's kind slot is the wrong
  // shape; both fail.
  EXPECT_EQ(pair_odds(asked, short_list, spans, tokens), std::unexpected(failed));
  const std::vector<core::answer::Answer> yes_no = {kind_a, kYesNo, edge_b, edge_c};
  EXPECT_EQ(pair_odds(asked, yes_no, spans, tokens), std::unexpected(failed));
  EXPECT_EQ(pair_odds({}, {}, {}, tokens), std::vector<NameOdds>{});
}

TEST(StepTwo, PlacesStagesAndGroups) {
  const std::vector<Label> kinds = {{"PERSON", std::nullopt}, {"ORG", std::nullopt}};
  const std::string text = "Ada met Acme, today.";
  const auto tokens = core::recognize::pieces::pieces(text);
  const std::vector<Span> spans = {{0, 0}, {2, 2}};

  auto with_kinds = step_two(backend(), text, tokens, spans, kinds);
  ASSERT_TRUE(with_kinds) << error::message(with_kinds.error());
  EXPECT_EQ(with_kinds->asks.places(), 3u);
  // Ada has one candidate, so only its kind is asked. Acme has two candidates (with and without
  // the comma), so it gets a kind question and a boundary question: three places.
  EXPECT_EQ(with_kinds->stages, (std::vector<std::string_view>{"kind", "kind", "edge"}));
  EXPECT_EQ(with_kinds->asked, (std::vector<Asked>{{{{0, 0}}, true}, {{{2, 2}, {2, 3}}, true}}));
  EXPECT_NE(with_kinds->asks.asks().front().state->text().find(text), std::string::npos);

  // Without kinds only Acme's boundary is in doubt; with no names nothing is planned.
  auto plain_names = step_two(backend(), text, tokens, spans, {});
  ASSERT_TRUE(plain_names);
  EXPECT_EQ(plain_names->asks.places(), 1u);
  EXPECT_EQ(plain_names->stages, std::vector<std::string_view>{"edge"});
  // Ada alone without kinds asks nothing, yet `asked` still records its one entry.
  auto nothing = step_two(backend(), text, tokens, std::vector<Span>{{0, 0}}, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->asks.places(), 0u);
  EXPECT_TRUE(nothing->stages.empty());
  EXPECT_EQ(nothing->asked.size(), 1u);
  auto none = step_two(backend(), text, tokens, {}, kinds);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->asks.places(), 0u);
  EXPECT_TRUE(none->asked.empty());

  // Names whose first tokens are 39 and 40 fall in two groups, each with a plan of its own; 0
  // and 39 share one, whose evidence runs six tokens past the second name.
  const std::string many = numbered_words(60);
  const auto words = core::recognize::pieces::pieces(many);
  // Starts 39 and 40 fall in windows 0–39 and 40–79, so each has its own state. Starts 0 and 39
  // share one state whose evidence reaches w45, six past 39.
  auto apart = step_two(backend(), many, words, std::vector<Span>{{39, 39}, {40, 40}}, kinds);
  ASSERT_TRUE(apart);
  ASSERT_EQ(apart->asks.places(), 2u);
  EXPECT_NE(apart->asks.asks()[0].state, apart->asks.asks()[1].state);
  auto together = step_two(backend(), many, words, std::vector<Span>{{0, 0}, {39, 39}}, kinds);
  ASSERT_TRUE(together);
  ASSERT_EQ(together->asks.places(), 2u);
  EXPECT_EQ(together->asks.asks()[0].state, together->asks.asks()[1].state);
  const std::string& state = together->asks.asks()[0].state->text();
  EXPECT_NE(state.find("w0 w1"), std::string::npos);
  EXPECT_NE(state.find("w44 w45"), std::string::npos);
  EXPECT_EQ(state.find("w46"), std::string::npos);
}

TEST(StepTwo, AControlCharacterInABoundaryOptionIsADefect) {
  // U+0001 inside a word directly followed by a comma: two options, neither printable.
  const std::string text = "They met Ac\x01me, today.";
  const auto tokens = core::recognize::pieces::pieces(text);
  ASSERT_EQ(tokens.size(), 6u);
  for (const bool with_kinds : {false, true}) {
    const std::vector<Label> kinds = {{"ORG", std::nullopt}};
    auto step = step_two(backend(), text, tokens, std::vector<Span>{{2, 2}},
                         with_kinds ? std::span<const Label>(kinds) : std::span<const Label>());
    ASSERT_FALSE(step);
    EXPECT_EQ(error::message(step.error()), "defect: a step-two question has invalid labels");
  }
}

}  // namespace
}  // namespace corvantis::engine::facade::recognize
