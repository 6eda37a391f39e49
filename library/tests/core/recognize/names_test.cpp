/*
 * Tests the last step of name recognition. settle turns decoded spans, the record of what was
 * asked about each and the answers' odds into named byte ranges; step_two_questions builds the
 * kind and boundary questions for that step. A fixed nine-token sentence with hand-set BILOU rows
 * supplies the span odds, and each expected strength is recomputed here as the kind weight times
 * the span's odds, rounded to four decimals. Candidates bundle one decoded span with its Asked
 * record and NameOdds, and settled splits them into the parallel lists settle takes. The cases pin
 * dropping, kind and boundary choice, ties, merging of duplicates, sorting and the threshold.
 */
#include "core/recognize/names.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace corvantis::core::recognize {
namespace {

using question::Label;

// A row giving `tag` the probability p and sharing the rest among the other four tags.
bilou::Row row(bilou::Tag tag, double p) {
  bilou::Row r;
  // With p = 0.9 each other tag gets 0.025, so the row sums to 1.
  r.fill((1.0 - p) / 4);
  r[tag] = p;
  return r;
}

// «Ada Lovelace met Acme, Inc in London.»: tokens Ada 0, Lovelace 1, met 2, Acme 3, «,» 4,
// Inc 5, in 6, London 7, «.» 8.
struct Fixture {
  // Byte offsets: Ada Lovelace is 0 to 12, Acme 17 to 21, the comma 21 to 22, Inc ends at 26, and
  // London is 30 to 36.
  std::string text = "Ada Lovelace met Acme, Inc in London.";
  std::vector<Piece> tokens = pieces::pieces(text);
  // The rows favour Begin, End on Ada Lovelace; Begin, Inside, End on Acme, Inc; Single on London;
  // and Out elsewhere.
  std::vector<bilou::Row> rows = {row(bilou::Begin, 0.9), row(bilou::End, 0.85),   row(bilou::Out, 0.9),
                                  row(bilou::Begin, 0.6), row(bilou::Inside, 0.5), row(bilou::End, 0.6),
                                  row(bilou::Out, 0.95),  row(bilou::Single, 0.8), row(bilou::Out, 0.99)};
  bilou::SpanOdds span_odds{rows};

  // The strength of a decoded span with a kind weight, rounded apart from the code under test.
  double strength(Span span, double weight = 1.0) const {
    return std::round(weight * span_odds.span(span.first, span.last) * 1e4) / 1e4;
  }
};

// One decoded span, the boundary options and kind flag recorded in Asked for it, and the odds of
// the answers.
struct Candidate {
  Span decoded;
  Asked asked;
  NameOdds odds;
};

// A name as the test checks it.
struct Name {
  std::string text;
  std::uint64_t start;
  std::uint64_t end;
  std::string kind;
  double strength;
};

// plain offers the decoded span as its only option, asks no kind and has empty odds; kinded asks a
// kind with the given odds but offers no other boundary.
Candidate plain(Span decoded) { return {decoded, {{decoded}, false}, {}}; }
Candidate kinded(Span decoded, Odds kinds) { return {decoded, {{decoded}, true}, {kinds, std::nullopt}}; }

// Offsets are byte positions in the text, length must equal end minus start, and strength must
// match the value rounded by the fixture.
void expect_names(const std::vector<RecognizedName>& got, const std::vector<Name>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].end, want[i].end);
    EXPECT_EQ(got[i].length, want[i].end - want[i].start);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_DOUBLE_EQ(got[i].strength, want[i].strength);
  }
}

// Splits the candidates, index for index, into the three parallel lists settle takes; the
// threshold defaults to 0.
std::vector<RecognizedName> settled(const Fixture& f, const std::vector<Candidate>& candidates,
                                    double threshold = 0.0) {
  std::vector<Span> spans;
  std::vector<Asked> asked;
  std::vector<NameOdds> odds;
  for (const Candidate& c : candidates) {
    spans.push_back(c.decoded);
    asked.push_back(c.asked);
    odds.push_back(c.odds);
  }
  return settle(f.text, f.tokens, f.rows, threshold, spans, asked, odds);
}

TEST(Settle, KindBoundaryAndStrength) {
  const Fixture f;
  ASSERT_EQ(f.tokens.size(), 9u);
  const Span ada{0, 1};
  const Span acme{3, 3};
  const Span london{7, 7};
  // Acme may end at the comma, so the options are the decoded span 3..3 and 3..4.
  const Asked acme_options{{acme, {3, 4}}, true};

  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::vector<Name> names;
  };
  // A kind weight multiplies the span odds, so London as PLACE at 0.9 gets 0.9 of its odds. A
  // moved boundary changes the text and offsets to Acme, at 17 to 22, but the strength stays that
  // of the decoded span 3..3. The option 3..9 runs past the nine tokens and 4..3 is reversed, so
  // both of those names go.
  const std::vector<Case> cases = {
      {"no names", {}, {}},
      {"no kinds and single options",
       {plain(ada), plain(london)},
       {{"Ada Lovelace", 0, 12, "ENTITY", f.strength(ada)}, {"London", 30, 36, "ENTITY", f.strength(london)}}},
      {"none of these on top drops a strong name",
       {kinded(ada, {{"PERSON", 0.3}, {"none of these", 0.7}}),
        kinded(london, {{"PLACE", 0.9}, {"none of these", 0.1}})},
       {{"London", 30, 36, "PLACE", f.strength(london, 0.9)}}},
      {"empty kind odds drop the name",
       {kinded(ada, {}), plain(london)},
       {{"London", 30, 36, "ENTITY", f.strength(london)}}},
      {"equal tops pick the earlier kind and the found span",
       {{acme,
         acme_options,
         {Odds{{"PERSON", 0.1}, {"ORG", 0.4}, {"PLACE", 0.4}, {"none of these", 0.1}},
          Odds{{"Acme", 0.5}, {"Acme,", 0.5}}}}},
       {{"Acme", 17, 21, "ORG", f.strength(acme, 0.4)}}},
      {"a moved boundary keeps the decoded span's odds",
       {{acme, {{acme, {3, 4}}, false}, {std::nullopt, Odds{{"Acme", 0.2}, {"Acme,", 0.8}}}}},
       {{"Acme,", 17, 22, "ENTITY", f.strength(acme)}}},
      {"a boundary answer past the options keeps the decoded span",
       {{acme, {{acme, {3, 4}}, false}, {std::nullopt, Odds{{"Acme", 0.1}, {"Acme,", 0.1}, {"other", 0.8}}}}},
       {{"Acme", 17, 21, "ENTITY", f.strength(acme)}}},
      {"a boundary off the text drops the name",
       {{acme, {{acme, {3, 9}}, false}, {std::nullopt, Odds{{"Acme", 0.2}, {"Acme,", 0.8}}}},
        {acme, {{acme, {4, 3}}, false}, {std::nullopt, Odds{{"Acme", 0.2}, {"Acme,", 0.8}}}},
        plain(london)},
       {{"London", 30, 36, "ENTITY", f.strength(london)}}},
      {"sorted by start, then end, ties in list order",
       {plain(london), kinded({0, 1}, {{"B", 1.0}}), plain({0, 0}), kinded({0, 1}, {{"A", 1.0}})},
       {{"Ada", 0, 3, "ENTITY", f.strength({0, 0})},
        {"Ada Lovelace", 0, 12, "B", f.strength(ada)},
        {"Ada Lovelace", 0, 12, "A", f.strength(ada)},
        {"London", 30, 36, "ENTITY", f.strength(london)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_names(settled(f, c.candidates), c.names);
  }
}

TEST(Settle, OneNamePerBoundaryAndKindTheStrongerInTheFirstsPlace) {
  const Fixture f;
  const Span span{3, 5};
  // Three candidates over one span: ORG, then PERSON, then ORG again with the given weight.
  struct Case {
    double weight;
    double kept;  // the ORG name's weight
  };
  // The first candidate fixes where the ORG name sits in the output. A later ORG for the same span
  // replaces its weight only when it is strictly higher: 0.7 wins, while 0.5 and 0.4 leave 0.5.
  for (const Case& c : {Case{0.7, 0.7}, Case{0.5, 0.5}, Case{0.4, 0.5}}) {
    SCOPED_TRACE(c.weight);
    const auto names = settled(f, {kinded(span, {{"ORG", 0.5}, {"PERSON", 0.3}}), kinded(span, {{"PERSON", 0.6}}),
                                   kinded(span, {{"ORG", c.weight}, {"PERSON", 0.1}})});
    expect_names(names, {{"Acme, Inc", 17, 26, "ORG", f.strength(span, c.kept)},
                         {"Acme, Inc", 17, 26, "PERSON", f.strength(span, 0.6)}});
  }

  // The same boundary reached from two decoded spans: the stronger keeps it.
  const Asked grown{{{3, 3}, {3, 5}}, false};
  const Asked trimmed{{{3, 6}, {3, 5}}, false};
  const Odds second{{"first", 0.1}, {"second", 0.9}};
  // Decoded 3..3 grown and 3..6 trimmed both land on 3..5 through the second option's 0.9, giving
  // one name with the larger of the two decoded spans' strengths.
  const auto names = settled(f, {{{3, 3}, grown, {std::nullopt, second}}, {{3, 6}, trimmed, {std::nullopt, second}}});
  const double stronger = std::max(f.strength({3, 3}), f.strength({3, 6}));
  expect_names(names, {{"Acme, Inc", 17, 26, "ENTITY", stronger}});
}

TEST(Settle, TheThresholdIsComparedAfterRounding) {
  const Fixture f;
  const Span london{7, 7};
  const double odds = f.span_odds.span(7, 7);
  // A kind weight of raw / odds makes the weight times the span odds equal raw. 0.49996 rounds to
  // 0.5 and meets the 0.5 threshold; 0.49994 rounds to 0.4999 and falls short.
  for (const auto& [raw, kept] : {std::pair{0.49996, true}, std::pair{0.49994, false}}) {
    SCOPED_TRACE(raw);
    const auto names = settled(f, {kinded(london, {{"PLACE", raw / odds}, {"none of these", 0.0}})}, 0.5);
    if (kept) {
      expect_names(names, {{"London", 30, 36, "PLACE", 0.5}});
    } else {
      EXPECT_TRUE(names.empty());
    }
  }
  // A threshold one rounding step above London's strength drops it.
  EXPECT_TRUE(settled(f, {plain(london)}, f.strength(london) + 1e-4).empty());

  for (const auto& [raw, shown] : {std::pair{0.49996, 0.5}, std::pair{0.0, 0.0}, std::pair{1.0, 1.0},
                                   std::pair{0.123449, 0.1234}, std::pair{0.98765, 0.9877}}) {
    EXPECT_EQ(rounded_strength(raw), shown) << raw;
  }
}

TEST(StepTwoQuestions, KindBeforeBoundaryAndWhatWasAsked) {
  const std::string text = "Ada met Acme, today.";
  const auto tokens = pieces::pieces(text);
  // Tokens are Ada 0, met 1, Acme 2, the comma 3, today 4 and the full stop 5.
  const std::vector<Span> spans = {{0, 0}, {2, 2}};
  const std::vector<Label> kinds = {{"PERSON", std::nullopt}, {"ORG", std::nullopt}};

  // The range {0, 2} covers both spans. Ada gets only a kind question, whose text marks the name
  // as [[Ada]]. Acme gets a kind question, whose labels add none of these to the two kinds, and
  // then a boundary question between Acme and Acme,.
  const auto with_kinds = step_two_questions(text, tokens, spans, {0, 2}, kinds);
  ASSERT_TRUE(with_kinds);
  ASSERT_EQ(with_kinds->questions.size(), 3u);
  EXPECT_NE(with_kinds->questions[0].text().if_string()->find("[[Ada]]"), std::string::npos);
  EXPECT_EQ(with_kinds->questions[1].labels()->size(), 3u);  // PERSON, ORG, none of these
  EXPECT_EQ(with_kinds->questions[2].labels()->size(), 2u);  // Acme, Acme,
  EXPECT_EQ(with_kinds->asked, (std::vector<Asked>{{{{0, 0}}, true}, {{{2, 2}, {2, 3}}, true}}));

  // Without kinds only the doubtful boundary is asked; a group range is kept to.
  const auto plain_names = step_two_questions(text, tokens, spans, {1, 2}, {});
  ASSERT_TRUE(plain_names);
  ASSERT_EQ(plain_names->questions.size(), 1u);
  EXPECT_EQ(plain_names->asked, (std::vector<Asked>{{{{2, 2}, {2, 3}}, false}}));

  // An option whose label cannot be read leaves only the found span.
  const std::string short_text = "Acme,";
  // The second piece runs to byte 9 in a five-byte text, so the wider option's label cannot be cut
  // from it.
  const std::vector<Piece> broken = {{0, 4, 0, 4}, {4, 9, 4, 9}};
  const auto kept = step_two_questions(short_text, broken, std::vector<Span>{{0, 0}}, {0, 1}, {});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->questions.empty());
  EXPECT_EQ(kept->asked, (std::vector<Asked>{{{{0, 0}}, false}}));

  // A kind list with a repeated name makes the whole call fail.
  const std::vector<Label> repeated = {{"ORG", std::nullopt}, {"ORG", std::nullopt}};
  EXPECT_FALSE(step_two_questions(text, tokens, spans, {0, 2}, repeated));
}

}  // namespace
}  // namespace corvantis::core::recognize
