/*
 * Tests the BILOU decoder and SpanOdds against an oracle that enumerates every tagging of short
 * token sequences. Each Row gives five tag probabilities for one token. The oracle multiplies
 * them, floored at 1e-6, over each tagging the transition rules allow, and records the total, the
 * two heaviest weights and, per span, the weight of the taggings that contain it. decode must
 * reach the heaviest weight, and its names when that weight is unique; SpanOdds must equal span
 * weight over total. Further tests pin tie-breaking, a worked two-token example, spans outside the
 * rows and numeric range over 200 000 tokens.
 */
#include "core/recognize/bilou.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace corvantis::core::recognize::bilou {
namespace {

// Floors a probability at 1e-6 before it enters a tagging's weight, so rows with exact zeros still
// give every allowed tagging a positive weight.
double floored(double p) { return p >= 1e-6 ? p : 1e-6; }

// Names read off a tagging, as the decoder reads them.
std::vector<Span> names_of(const std::vector<Tag>& tags) {
  std::vector<Span> names;
  std::size_t begin = 0;
  for (std::size_t t = 0; t < tags.size(); ++t) {
    // Begin only records a start; the span is emitted at its End, and Single emits a one-token
    // span.
    if (tags[t] == Begin) begin = t;
    if (tags[t] == End) names.push_back({begin, t});
    if (tags[t] == Single) names.push_back({t, t});
  }
  return names;
}

// A tagging is allowed when it neither starts with Inside or End nor ends with Begin or Inside,
// each Begin or Inside is followed by Inside or End, and every other tag is followed by Begin,
// Single or Out.
bool allowed(const std::vector<Tag>& tags) {
  auto open = [](Tag t) { return t == Begin || t == Inside; };
  auto continues = [](Tag t) { return t == Inside || t == End; };
  if (continues(tags.front()) || open(tags.back())) return false;
  for (std::size_t t = 1; t < tags.size(); ++t) {
    if (open(tags[t - 1]) != continues(tags[t])) return false;
  }
  return true;
}

// Every allowed tagging of the rows, with its weight.
struct Oracle {
  // The summed weight of all allowed taggings, the denominator of every span's odds.
  double total = 0;
  double best = 0;
  double second = 0;  // the weight of the second heaviest tagging
  std::vector<Span> best_names;
  // For each (first, last) pair, the summed weight of the allowed taggings that name exactly that
  // span.
  std::map<std::pair<std::size_t, std::size_t>, double> span_weight;

  explicit Oracle(const std::vector<Row>& rows) {
    const std::size_t n = rows.size();
    std::vector<Tag> tags(n, Begin);
    while (true) {
      if (allowed(tags)) {
        double w = 1;
        for (std::size_t t = 0; t < n; ++t) w *= floored(rows[t][tags[t]]);
        total += w;
        const std::vector<Span> names = names_of(tags);
        for (const Span& s : names) span_weight[{s.first, s.last}] += w;
        // Only a strictly heavier tagging becomes best, so two equal heaviest weights leave second
        // equal to best, which marks a tie.
        if (w > best) {
          second = best;
          best = w;
          best_names = names;
        } else if (w > second) {
          second = w;
        }
      }
      // Steps through all 5^n taggings like an odometer: leading Out tags wrap to Begin and carry
      // into the next position, and the loop ends once every position has wrapped. This needs
      // Begin to be the first tag value and Out the last.
      std::size_t i = 0;
      while (i < n && tags[i] == Out) tags[i++] = Begin;
      if (i == n) break;
      tags[i] = static_cast<Tag>(tags[i] + 1);
    }
  }

  // Rebuilds the tagging that a list of decoded spans stands for and returns its floored weight,
  // or -1 when that tagging is not allowed or does not read back as the same spans, as happens
  // with overlapping spans.
  double weight_of(const std::vector<Span>& names, const std::vector<Row>& rows) const {
    std::vector<Tag> tags(rows.size(), Out);
    for (const Span& s : names) {
      if (s.first == s.last) {
        tags[s.first] = Single;
        continue;
      }
      tags[s.first] = Begin;
      for (std::size_t t = s.first + 1; t < s.last; ++t) tags[t] = Inside;
      tags[s.last] = End;
    }
    if (!allowed(tags) || names_of(tags) != names) return -1;
    double w = 1;
    for (std::size_t t = 0; t < rows.size(); ++t) w *= floored(rows[t][tags[t]]);
    return w;
  }
};

std::vector<Row> random_rows(std::mt19937_64& rng, std::size_t n) {
  // Values drawn from a short list give exact zeros and ties; the rest are uniform.
  const double values[] = {0.0, 0.0, 0.1, 0.2, 0.2, 0.25, 0.5, 1.0, 1e-7};
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<Row> rows(n);
  for (Row& row : rows) {
    // A quarter of the rows are uniform, a quarter are all 0.2, and half are drawn from the list.
    const auto mode = rng() % 4;
    for (double& p : row) {
      p = mode == 0 ? uniform(rng) : mode == 3 ? 0.2 : values[rng() % std::size(values)];
    }
  }
  return rows;
}

TEST(Bilou, AgreesWithEveryTaggingEnumerated) {
  std::mt19937_64 rng(7);
  for (std::size_t n = 1; n <= 7; ++n) {
    // Seven tokens mean 5^7 = 78 125 taggings per round, so the longer inputs get fewer rounds.
    const int rounds = n <= 5 ? 400 : 40;
    for (int round = 0; round < rounds; ++round) {
      const std::vector<Row> rows = random_rows(rng, n);
      const Oracle oracle(rows);
      const auto names = decode(rows);
      const double w = oracle.weight_of(names, rows);
      ASSERT_GE(w, oracle.best * (1 - 1e-9)) << "n=" << n << " round " << round;
      // Names are compared only when the best weight is unique, since a tie allows more than one
      // correct answer.
      if (oracle.second < oracle.best * (1 - 1e-9)) {
        ASSERT_EQ(names, oracle.best_names) << "n=" << n;
      }

      const SpanOdds odds(rows);
      for (std::size_t first = 0; first < n; ++first) {
        for (std::size_t last = first; last < n; ++last) {
          const double expected = oracle.span_weight.at({first, last}) / oracle.total;
          const double got = odds.span(first, last);
          ASSERT_NEAR(got, expected, 1e-9 * expected) << "n=" << n << " span " << first << ".." << last;
          ASSERT_GT(got, 0.0);
          ASSERT_LT(got, 1.0);
        }
      }
    }
  }
}

TEST(Bilou, TiesAndTheWorkedExample) {
  struct Case {
    std::size_t tokens;
    std::vector<Span> names;
  };
  // With all five probabilities equal, every allowed tagging weighs the same, so these lists pin
  // the decoder's choice among ties: one single first when the token count is odd, then two-token
  // spans.
  const Case ties[] = {
      {1, {{0, 0}}},
      {2, {{0, 1}}},
      {3, {{0, 0}, {1, 2}}},
      {4, {{0, 1}, {2, 3}}},
  };
  for (const Case& c : ties) {
    for (double p : {0.2, 0.0, 1.0}) {
      const std::vector<Row> rows(c.tokens, Row{p, p, p, p, p});
      EXPECT_EQ(decode(rows), c.names) << c.tokens << " tokens of " << p;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A row of NaNs still decodes to one name rather than none.
  EXPECT_EQ(decode(std::vector<Row>{Row{nan, nan, nan, nan, nan}}), (std::vector<Span>{{0, 0}}));
  EXPECT_TRUE(decode({}).empty());

  // Reading entries as Begin, Inside, End, Single, Out, the allowed taggings weigh 0.42 (Single,
  // Out), 0.07 (Single, Single), 0.06 (Out, Out), 0.01 (Begin, End) and 0.01 (Out, Single), 0.57
  // in all, so span 0..0 has (0.42 + 0.07) / 0.57 ≈ 0.859649.
  const std::vector<Row> rows = {Row{0.1, 0.05, 0.05, 0.7, 0.1}, Row{0.1, 0.1, 0.1, 0.1, 0.6}};
  EXPECT_EQ(decode(rows), (std::vector<Span>{{0, 0}}));
  const SpanOdds odds(rows);
  EXPECT_NEAR(odds.span(0, 0), 0.859649, 1e-6);
  EXPECT_NEAR(odds.span(0, 1), 0.01 / 0.57, 1e-12);
  EXPECT_NEAR(odds.span(1, 1), (0.07 + 0.01) / 0.57, 1e-12);
}

TEST(Bilou, SpansOutsideTheRowsHaveNoOdds) {
  const SpanOdds none({});
  EXPECT_EQ(none.span(0, 0), 0.0);
  const std::vector<Row> rows(3, Row{0.2, 0.2, 0.2, 0.2, 0.2});
  const SpanOdds odds(rows);
  EXPECT_EQ(odds.span(2, 3), 0.0);
  EXPECT_EQ(odds.span(5, 5), 0.0);
  // A reversed span is treated like one outside the rows.
  EXPECT_EQ(odds.span(2, 1), 0.0);
  // A span that is certain stays at most 1 whatever the rounding.
  const std::vector<Row> sure = {Row{0, 0, 0, 1, 0}};
  EXPECT_LE(SpanOdds(sure).span(0, 0), 1.0);
  EXPECT_GT(SpanOdds(sure).span(0, 0), 0.999);
}

TEST(Bilou, LongTextsStayFinite) {
  std::mt19937_64 rng(11);
  // Each tagging's weight here is a product of 200 000 factors no greater than 1, many far
  // smaller, which lies below the smallest positive double, so this checks that decoding and odds
  // still come out finite and within range.
  const std::vector<Row> rows = random_rows(rng, 200'000);
  const auto names = decode(rows);
  ASSERT_FALSE(names.empty());
  const SpanOdds odds(rows);
  for (const Span& s : names) {
    const double p = odds.span(s.first, s.last);
    ASSERT_TRUE(std::isfinite(p));
    ASSERT_GT(p, 0.0) << s.first << ".." << s.last;
    ASSERT_LE(p, 1.0);
  }
  // Samples spans of one to three tokens starting every 997 tokens; these need not be decoded
  // names, so zero odds are allowed.
  for (std::size_t first = 0; first + 3 < rows.size(); first += 997) {
    for (std::size_t last = first; last < first + 3; ++last) {
      const double p = odds.span(first, last);
      ASSERT_TRUE(std::isfinite(p));
      ASSERT_GE(p, 0.0);
      ASSERT_LE(p, 1.0);
    }
  }
}

}  // namespace
}  // namespace corvantis::core::recognize::bilou
