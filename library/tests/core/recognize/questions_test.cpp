/*
 * Tests the builders that turn a text and its pieces tokens into model questions. `marked` draws a
 * snippet with the chosen token range wrapped in [[ ]]. The step-one, kind and edge questions each
 * put one of those snippets under a fixed intro and offer a fixed or derived label set.
 * `name_groups` gathers nearby name spans. Most tokens come from `pieces::pieces`, and a few
 * hand-made token lists probe offsets that do not sit on the text. Many expectations match the
 * prompt text exactly, so any change to a prompt string in the library must be copied into the
 * constants here.
 */
#include "core/recognize/questions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace corvantis::core::recognize::questions {
namespace {

using json::Json;
using question::Label;
using question::Question;

// Builds "t0 t1 … t19": twenty one-space-separated word tokens, enough that snippets get cut to a
// window, for example six tokens on each side of the marked range.
std::string twenty() {
  std::string text;
  for (int i = 0; i < 20; ++i) text += (i ? " t" : "t") + std::to_string(i);
  return text;
}

// Dereferences `if_string()` without a check, so it is only called on questions whose text is a
// JSON string.
const std::string& text_of(const Question& q) { return *q.text().if_string(); }

TEST(Marked, SnippetsKeepTheSpacingAndTheContext) {
  const std::string text = "Acme hired  Jo.";
  const auto tokens = pieces::pieces(text);
  ASSERT_EQ(tokens.size(), 4u);
  // The marked stretch runs from the first token's byte_start to the last token's byte_end, and
  // the text around it is copied byte for byte, so the double space before "Jo." survives.
  EXPECT_EQ(marked(text, tokens, 1, 1, false), "Acme [[hired]]  Jo.");
  EXPECT_EQ(marked(text, tokens, 3, 3, false), "Acme hired  Jo[[.]]");
  EXPECT_EQ(marked(text, tokens, 0, 0, true), "[[Acme]] hired  Jo.");
  EXPECT_EQ(marked(text, tokens, 0, 3, true), "[[Acme hired  Jo.]]");

  const std::string long_text = twenty();
  const auto many = pieces::pieces(long_text);
  ASSERT_EQ(many.size(), 20u);
  struct Case {
    std::size_t first;
    std::size_t last;
    bool ellipsis;
    std::string snippet;
  };
  // Each case is traced against six tokens of context on each side. Token 6 reaches back to t0, so
  // it gets no leading "...", while token 7 drops t0 and gets one. Token 13 reaches t19 and has no
  // trailing "...", but token 12 stops at t18 and has one. The range 8..10 shows t2 to t16. With
  // ellipsis false the same window appears with no dots.
  const Case cases[] = {
      {0, 0, false, "[[t0]] t1 t2 t3 t4 t5 t6"},
      {19, 19, false, "t13 t14 t15 t16 t17 t18 [[t19]]"},
      {6, 6, true, "t0 t1 t2 t3 t4 t5 [[t6]] t7 t8 t9 t10 t11 t12..."},
      {7, 7, true, "...t1 t2 t3 t4 t5 t6 [[t7]] t8 t9 t10 t11 t12 t13..."},
      {7, 7, false, "t1 t2 t3 t4 t5 t6 [[t7]] t8 t9 t10 t11 t12 t13"},
      {13, 13, true, "...t7 t8 t9 t10 t11 t12 [[t13]] t14 t15 t16 t17 t18 t19"},
      {12, 12, true, "...t6 t7 t8 t9 t10 t11 [[t12]] t13 t14 t15 t16 t17 t18..."},
      {8, 10, true, "...t2 t3 t4 t5 t6 t7 [[t8 t9 t10]] t11 t12 t13 t14 t15 t16..."},
  };
  for (const Case& c : cases) EXPECT_EQ(marked(long_text, many, c.first, c.last, c.ellipsis), c.snippet) << c.first;
  // None of the last seven tokens' snippets ends with "...".
  for (std::size_t t = 13; t < 20; ++t) EXPECT_FALSE(marked(long_text, many, t, t, true).ends_with("...")) << t;
}

TEST(Marked, StretchesThatAreNotTextContributeNothing) {
  const std::string text = "ab \xC3\xA9 cd";
  const std::vector<pieces::Piece> tokens = {{0, 2, 0, 2}, {3, 5, 3, 4}, {6, 8, 5, 7}};
  // With first past last the marked stretch runs backwards from byte 6 to byte 5, so it adds
  // nothing and only an empty [[]] is left between the surrounding text.
  EXPECT_EQ(marked(text, tokens, 2, 1, false), "ab \xC3\xA9 [[]] cd");                // out of order
  // Token 1 now starts at byte 4, in the middle of the two-byte é, so the text before it would
  // also end mid-character; both are dropped, and only the context after the token is kept.
  const std::vector<pieces::Piece> cut = {{0, 2, 0, 2}, {4, 5, 3, 4}, {6, 8, 5, 7}};  // inside the é
  EXPECT_EQ(marked(text, cut, 1, 1, false), "[[]] cd");
  // Token 1 ends at byte 80, past the 8-byte text, so the context after "ab" reaches off the text
  // and adds nothing.
  const std::vector<pieces::Piece> past = {{0, 2, 0, 2}, {6, 80, 5, 7}};
  EXPECT_EQ(marked(text, past, 0, 0, false), "[[ab]]");
  EXPECT_EQ(marked(text, tokens, 3, 3, false), "[[]]");  // no such token
}

// The step-one intros written out whole.
constexpr std::string_view kAnyName =
    "Tokens are split at spaces and at each punctuation mark. Where does the [[ ]] token stand in a name? "
    "A name is the proper name of a particular person, organisation, place, product, work, event or other "
    "thing. Ordinary words, dates, numbers, and marks that are not part of a name's own spelling are OUT.";
// With kinds the intro lists only their names, in the order given; a kind's description does not
// appear in it.
constexpr std::string_view kTwoKinds =
    "Tokens are split at spaces and at each punctuation mark. Where does the [[ ]] token stand in a name of "
    "one of these kinds: PERSON, ORG? Other names, ordinary words, dates, numbers, and marks that are not "
    "part of a name's own spelling are OUT.";

TEST(StepOneQuestions, ExactTextsAndOptions) {
  const std::string text = "Ada met Acme.";
  const auto tokens = pieces::pieces(text);
  // The token range here is half-open: (2,3) asks about "Acme" alone, (0,4) asks one question per
  // token of the four, and (2,2) asks none but still succeeds.
  auto plain = step_one_questions(text, tokens, 2, 3, {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  // A question's text is the intro, a blank line, then "Snippet: " and the marked snippet of that
  // one token.
  EXPECT_EQ(text_of((*plain)[0]), std::string(kAnyName) + "\n\nSnippet: Ada met [[Acme]].");

  const std::vector<Label> kinds = {{"PERSON", *text::Description::make(Json("a person"))}, {"ORG", std::nullopt}};
  auto with_kinds = step_one_questions(text, tokens, 0, 4, kinds);
  ASSERT_TRUE(with_kinds);
  ASSERT_EQ(with_kinds->size(), 4u);
  EXPECT_EQ(text_of((*with_kinds)[0]), std::string(kTwoKinds) + "\n\nSnippet: [[Ada]] met Acme.");
  EXPECT_EQ(text_of((*with_kinds)[3]), std::string(kTwoKinds) + "\n\nSnippet: Ada met Acme[[.]]");

  const Question& q = (*with_kinds)[1];
  ASSERT_EQ(q.kind(), question::Kind::Choose);
  // Every step-one question is a Choose over these five position labels, always in this order and
  // each with its description.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"BEGIN", "first token of a name of two or more tokens"},
      {"INSIDE", "a middle token of a name"},
      {"END", "last token of a name of two or more tokens"},
      {"SINGLE", "a one-token name"},
      {"OUT", "not part of a name"},
  };
  const question::Labels& options = *q.labels();
  ASSERT_EQ(options.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(options[i].name, expected[i].first);
    ASSERT_TRUE(options[i].description);
    EXPECT_EQ(options[i].description->json(), Json(expected[i].second));
  }
  auto none = step_one_questions(text, tokens, 2, 2, kinds);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(KindQuestion, OptionsAreTheKindsThenNoneOfThese) {
  const std::string text = "Yesterday Ada Lovelace met Acme.";
  const auto tokens = pieces::pieces(text);
  const std::vector<Label> kinds = {{"PERSON", *text::Description::make(Json("a person"))},
                                    {"ORG", *text::Description::make(Json(nullptr))},
                                    {"PLACE", std::nullopt}};
  // Unlike step_one_questions, this range is inclusive: tokens 1 through 2 are "Ada Lovelace".
  auto q = kind_question(text, tokens, 1, 2, kinds);
  ASSERT_TRUE(q);
  EXPECT_EQ(text_of(*q),
            "In the text below, some words are wrapped in [[ ]]. Going by what they refer to in this text, which "
            "listed kind of name are they? Choose none of these when they are not a proper name, or when they name "
            "something that no listed kind covers.\n\nText: Yesterday [[Ada Lovelace]] met Acme.");
  const question::Labels& options = *q->labels();
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0], kinds[0]);
  EXPECT_EQ(options[1], kinds[1]);  // a null description stays null
  EXPECT_EQ(options[2], kinds[2]);
  // "none of these" is always added after the given kinds, with a fixed description.
  EXPECT_EQ(options[3].name, "none of these");
  EXPECT_EQ(options[3].description->json(),
            Json("They are not a proper name, or no listed kind covers what they name."));

  struct Bad {
    std::vector<Label> kinds;
    question::LabelsError error;
  };
  // The kinds are checked as option labels. A repeat is refused, and so is a kind called "none of
  // these", because it meets the appended option. A blank name is refused, and so is a name
  // holding a control character. Each refusal comes back as Failure of its LabelsError.
  const Bad bad[] = {
      {{{"PERSON", std::nullopt}, {"PERSON", std::nullopt}}, question::LabelsError::OptionRepeated},
      {{{"none of these", std::nullopt}}, question::LabelsError::OptionRepeated},
      {{{" ", std::nullopt}}, question::LabelsError::OptionBlank},
      {{{"A\x01", std::nullopt}}, question::LabelsError::OptionNotPrintable},
  };
  for (const Bad& b : bad) {
    auto refused = kind_question(text, tokens, 0, 0, b.kinds);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Failure(b.error));
  }
}

// Labels of each option, in option order.
std::vector<std::string> option_labels(std::string_view text, std::size_t first, std::size_t last) {
  const auto tokens = pieces::pieces(text);
  std::vector<std::string> labels;
  // Each option is a Span of token indices; `edge_label` writes the text it covers.
  for (const Span& option : edge_options(text, tokens, {first, last}))
    labels.push_back(edge_label(text, tokens, option));
  return labels;
}

TEST(EdgeOptions, MarksWrittenAgainstTheNameGrowOrTrimIt) {
  struct Case {
    const char* text;
    std::size_t first;
    std::size_t last;
    std::vector<std::string> labels;
  };
  // The given span comes first, then variants that take in or trim marks written directly against
  // the name. In "(Acme)" the right mark is trimmed before the left one, and in "\"Acme\"" the
  // quote on the right is taken in before the one on the left. The last two rows show that any run
  // of white space, including a newline, U+00A0 or U+2003, becomes one space in the label.
  const Case cases[] = {
      {"Ada met Acme, then left.", 2, 2, {"Acme", "Acme,"}},
      {"Ada met (Acme) today.", 2, 4, {"(Acme)", "(Acme", "Acme)"}},
      // A mark separated by white space is never taken in.
      {"Ada met ( Acme ) today.", 3, 3, {"Acme"}},
      {"Ada met \"Acme\" today.", 3, 3, {"Acme", "Acme\"", "\"Acme"}},
      {"--", 0, 1, {"--", "-", "-"}},
      // A one-token name is never trimmed, even when it is a mark.
      {"x -y", 1, 1, {"-"}},
      {"New \n York", 0, 1, {"New York"}},
      {"A\xC2\xA0\xE2\x80\x83 B", 0, 1, {"A B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(option_labels(c.text, c.first, c.last), c.labels);
  }

  const std::string text = "Acme";
  const auto tokens = pieces::pieces(text);
  // Span {0,1} reaches past the single token, and {1,0} runs backwards; both give an empty label.
  EXPECT_EQ(edge_label(text, tokens, {0, 1}), "");  // off the tokens
  EXPECT_EQ(edge_label(text, tokens, {1, 0}), "");
  // A span reaching past the tokens is still returned as the only option, with nothing added.
  EXPECT_EQ(edge_options(text, tokens, {0, 3}), (std::vector<Span>{{0, 3}}));
}

TEST(EdgeQuestion, NamesRepeatWithASpaceAndDescriptionsAreSnippets) {
  const std::string text = "--";
  const auto tokens = pieces::pieces(text);
  const auto options = edge_options(text, tokens, {0, 1});
  // Repeated label names are told apart by trailing spaces, and each option's description is its
  // own marked snippet. The question text is kEdgeQuestion, a blank line and "Text: " with the
  // first option marked.
  const auto question = edge_question(text, tokens, options);
  ASSERT_TRUE(question);
  const auto* labels = question->labels();
  ASSERT_EQ(labels->size(), 3u);
  EXPECT_EQ((*labels)[0].name, "--");
  EXPECT_EQ((*labels)[1].name, "-");
  EXPECT_EQ((*labels)[2].name, "- ");
  EXPECT_EQ((*labels)[1].description->json(), Json("[[-]]-"));
  EXPECT_EQ((*labels)[2].description->json(), Json("-[[-]]"));
  EXPECT_EQ(text_of(*question), std::string(texts::kEdgeQuestion) + "\n\nText: [[--]]");
  EXPECT_TRUE(text_of(*question).starts_with("In the text below, a name was found at the words wrapped in [[ ]]."));

  // A name repeated twice over: "a", "a " and "a  " (the third meets "a" and then "a ").
  const std::string thrice = "a a a";
  const auto three = pieces::pieces(thrice);
  const std::vector<Span> same = {{0, 0}, {1, 1}, {2, 2}};
  const auto repeated = edge_question(thrice, three, same);
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated->labels())[2].name, "a  ");

  // Descriptions carry the ellipsis; the question's own snippet does not.
  const std::string long_text = twenty();
  const auto many = pieces::pieces(long_text);
  // The first option, {10,11}, gives the question its snippet: six tokens on each side, so t4 to
  // t17.
  const std::vector<Span> far = {{10, 11}, {10, 10}};
  const auto ellipsis = edge_question(long_text, many, far);
  ASSERT_TRUE(ellipsis);
  EXPECT_EQ((*ellipsis->labels())[0].description->json(),
            Json("...t4 t5 t6 t7 t8 t9 [[t10 t11]] t12 t13 t14 t15 t16 t17..."));
  EXPECT_TRUE(text_of(*ellipsis).ends_with("\n\nText: t4 t5 t6 t7 t8 t9 [[t10 t11]] t12 t13 t14 t15 t16 t17"));

  // One option, or a label holding a control character, is refused.
  EXPECT_EQ(edge_question(long_text, many, std::vector<Span>{{1, 1}}).error(),
            Failure(question::LabelsError::OptionCount));
  // The pieces tests treat control characters as word characters, so "Ac\x01me" is one token, and
  // its label is refused as not printable.
  const std::string control = "Ac\x01me, Inc";
  const auto cut = pieces::pieces(control);
  EXPECT_EQ(edge_question(control, cut, edge_options(control, cut, {0, 0})).error(),
            Failure(question::LabelsError::OptionNotPrintable));
}

TEST(NameGroups, NamesShareAGroupWithinTheWindowOfTheGroupsFirstName) {
  struct Case {
    std::vector<Span> spans;
    std::vector<Group> groups;
  };
  // A Group is a half-open range of indices into spans, so {0,2} holds both names. The cases show
  // that 39 and 40 fall into different groups, while 0 and 39 share one, and so do 60 and 79. Name
  // {38,50} ending past 39 does not make {60,60} join.
  const Case cases[] = {
      {{}, {}},
      {{{39, 39}, {40, 41}}, {{0, 1}, {1, 2}}},
      {{{0, 2}, {39, 45}}, {{0, 2}}},
      // Joining depends on the group's first name only, not on the latest one.
      {{{0, 0}, {38, 50}, {60, 60}, {79, 79}, {80, 80}}, {{0, 2}, {2, 4}, {4, 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(name_groups(c.spans), c.groups);
}

}  // namespace
}  // namespace corvantis::core::recognize::questions
