/*
 * Tests how an Answer turns its shape and an optional threshold into a Value and a Pile, for the
 * yes/no, choice, tag and score shapes. Helpers build thresholds from text, distributions with a
 * 0.01 sum tolerance, and JSON text through a Writer, so each case compares plain values or
 * strings. Further tests cover the Distribution tolerance check, the JSON written for shapes,
 * values and backend failures, and how share splits a total into parts.
 */
#include "core/answer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/reply.hpp"
#include "core/result.hpp"

namespace corvantis::core::answer {
namespace {

using threshold::Threshold;

// Null text stands for no threshold; any other text is parsed either as a single cut such as "0.7"
// or as a band such as "0.3:0.7".
std::optional<Threshold> th(const char* text) {
  if (text == nullptr) return std::nullopt;
  return *Threshold::from_str(text);
}

// Accepts sums within 0.01 of one and marks the test failed when the entries are refused.
Distribution dist(std::vector<Entry> entries) {
  auto d = Distribution::with_tolerance(std::move(entries), 0.01);
  EXPECT_TRUE(d);
  return *d;
}

template <class T>
std::string json_of(const T& value) {
  std::string out;
  json::Writer w(out);
  write_json(w, value);
  return out;
}

std::string annotated_json(const result::AnnotatedValue& value) {
  std::string out;
  json::Writer w(out);
  result::write_json(w, value);
  return out;
}

TEST(Answer, ReadYesNo) {
  struct Case {
    double p;
    const char* threshold;
    std::optional<bool> value;
    Pile pile;
  };
  // With no threshold, 0.5 already reads yes and 0.4999 reads no. A single cut reads yes at or
  // above it. The band 0.3:0.7 reads yes from 0.7 and no below 0.3, and it is undecided from 0.3
  // up to just under 0.7, so 0.0 inside the band 0:1 is undecided rather than no.
  const Case cases[] = {
      {0.5, nullptr, true, Pile::Yes},
      {0.4999, nullptr, false, Pile::No},
      {0.7, "0.7", true, Pile::Yes},
      {0.6999, "0.7", false, Pile::No},
      {0.7, "0.3:0.7", true, Pile::Yes},
      {0.3, "0.3:0.7", std::nullopt, Pile::Undecided},
      {0.5, "0.3:0.7", std::nullopt, Pile::Undecided},
      {0.2999, "0.3:0.7", false, Pile::No},
      {0.0, "0:1", std::nullopt, Pile::Undecided},
      {1.0, "0:1", true, Pile::Yes},
  };
  for (const Case& c : cases) {
    Answer a{Shape::YesNo{c.p}};
    auto [value, pile] = a.read(th(c.threshold));
    EXPECT_EQ(value, Value(Value::Decision{c.value})) << c.p << " " << (c.threshold ? c.threshold : "-");
    EXPECT_EQ(pile, c.pile);
  }
}

TEST(Answer, ReadChoiceCutAndTies) {
  struct Case {
    std::vector<Entry> entries;
    const char* threshold;
    std::optional<std::string> value;
  };
  // A choice reads as its top label only when that label is the unique highest and reaches the
  // cut. A band cuts at its high side, so 0.7 fails 0.2:0.8 while 0.8 passes. Every refusal reads
  // undecided, and every pick reads yes.
  const Case cases[] = {
      {{{"a", 0.5}, {"b", 0.5}}, nullptr, std::nullopt},  // a tie at the top
      {{{"a", 0.4}, {"b", 0.6}}, "0.7", std::nullopt},    // top below the cut
      {{{"a", 0.4}, {"b", 0.6}}, nullptr, "b"},
      {{{"a", 0.3}, {"b", 0.7}}, "0.7", "b"},
      {{{"a", 0.3}, {"b", 0.7}}, "0.2:0.8", std::nullopt},  // a band tests its high side
      {{{"a", 0.2}, {"b", 0.8}}, "0.2:0.8", "b"},
      {{{"a", 0.2}, {"b", 0.4}, {"c", 0.4}}, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    Answer a = *Answer::new_choice(dist(c.entries), std::nullopt);
    auto [value, pile] = a.read(th(c.threshold));
    EXPECT_EQ(value, Value(Value::Choice{c.value}));
    EXPECT_EQ(pile, c.value ? Pile::Yes : Pile::Undecided);
  }
  // The pick is the first label with the highest probability, even where reading refuses it.
  Answer tie = *Answer::new_choice(dist({{"a", 0.5}, {"b", 0.5}}), 0.9);
  EXPECT_EQ(std::get<Shape::Choice>(tie.shape.v).pick, "a");
  // A score picks its level the same way: of the two labels at 0.4, the first one, mid, is taken.
  Answer score = *Answer::new_score(dist({{"lo", 0.2}, {"mid", 0.4}, {"hi", 0.4}}), std::nullopt);
  EXPECT_EQ(std::get<Shape::Score>(score.shape.v).level, "mid");
  // An empty distribution makes no answer.
  auto empty = Distribution::with_tolerance({}, 1.0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(Answer::new_choice(*empty, std::nullopt), std::nullopt);
  EXPECT_EQ(Answer::new_score(*empty, std::nullopt), std::nullopt);
  // A choice built directly around an empty distribution still reads as no value and undecided,
  // whatever its pick says.
  Answer hollow{Shape::Choice{"a", *empty, std::nullopt}};
  EXPECT_EQ(hollow.read(std::nullopt), (std::pair<Value, Pile>(Value::Choice{std::nullopt}, Pile::Undecided)));
}

TEST(Answer, ReadTags) {
  struct Case {
    const char* threshold;
    std::vector<std::string> tags;
  };
  Answer a{Shape::Tag{dist({{"x", 0.5}, {"y", 0.49}, {"z", 0.01}})}};
  // With no threshold, x at 0.5 is kept and y at 0.49 is dropped, so a tag is kept when its
  // probability reaches the cut.
  const Case cases[] = {
      {nullptr, {"x"}},
      {"0.4", {"x", "y"}},
      {"0.3:0.49", {"x", "y"}},  // a band's high side is the cut
      {"0.6", {}},
  };
  for (const Case& c : cases) {
    auto [value, pile] = a.read(th(c.threshold));
    EXPECT_EQ(value, Value(Value::Tags{c.tags}));
    EXPECT_EQ(pile, Pile::Yes);  // also with no tag
  }
}

TEST(Answer, ReadScoreRoundsTheExpectedLevel) {
  struct Case {
    std::vector<Entry> entries;
    double level;
    std::string json;
  };
  // The level is the probability-weighted sum of the label indices divided by the probability sum:
  // 0.2·0 + 0.3·1 + 0.5·2 = 1.3, and equal thirds give (0+1+2)/3 = 1.0. The second case shows the
  // result rounded to twelve decimals, and whole numbers are still written with .0.
  const Case cases[] = {
      {{{"low", 0.2}, {"mid", 0.3}, {"high", 0.5}}, 1.3, "1.3"},
      // Sums to 1.005: the weighted sum 1.305 is divided by 1.005 before rounding.
      {{{"low", 0.2}, {"mid", 0.305}, {"high", 0.5}}, 1.298507462687, "1.298507462687"},
      {{{"low", 1.0}, {"high", 0.0}}, 0.0, "0.0"},
      {{{"a", 1.0 / 3}, {"b", 1.0 / 3}, {"c", 1.0 / 3}}, 1.0, "1.0"},
  };
  for (const Case& c : cases) {
    Answer a = *Answer::new_score(dist(c.entries), std::nullopt);
    // The threshold is ignored.
    for (const char* t : {static_cast<const char*>(nullptr), "0.9", "0.1:0.2"}) {
      auto [value, pile] = a.read(th(t));
      EXPECT_EQ(value, Value(Value::Score{c.level}));
      EXPECT_EQ(pile, Pile::Yes);
      EXPECT_EQ(json_of(value), c.json);
    }
  }
}

TEST(Distribution, Tolerance) {
  // A sum within the tolerance on either side of one is accepted: 1.005 lies within 0.01 of one,
  // but 0.98 does not. A refusal reports the sum, the entry count and the tolerance.
  auto accepted = Distribution::with_tolerance({{"a", 0.5}, {"b", 0.505}}, 0.01);
  ASSERT_TRUE(accepted);
  EXPECT_DOUBLE_EQ(accepted->sum(), 1.005);
  auto refused = Distribution::with_tolerance({{"a", 0.49}, {"b", 0.49}}, 0.01);
  ASSERT_FALSE(refused);
  EXPECT_DOUBLE_EQ(refused.error().sum, 0.98);
  EXPECT_EQ(refused.error().entries, 2u);
  EXPECT_EQ(refused.error().tolerance, 0.01);
  EXPECT_FALSE(Distribution::with_tolerance({}, 0.01));  // an empty list sums to 0
}

TEST(AnswerJson, ShapesValuesAndFailures) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string written;
    std::string json;
  };
  // Non-finite numbers are written as null. An absent confidence is left out, while a NaN
  // confidence is written as null. Label keys are escaped, and whole numbers keep their .0.
  const Case cases[] = {
      {json_of(Shape(Shape::YesNo{0.25})), R"({"kind":"yes_no","probability":0.25})"},
      {json_of(Shape(Shape::YesNo{inf})), R"({"kind":"yes_no","probability":null})"},
      {json_of(Shape(Shape::Choice{"b", dist({{"a", 0.4}, {"b", 0.6}}), 0.75})),
       R"({"kind":"choice","pick":"b","probabilities":{"a":0.4,"b":0.6},"confidence":0.75})"},
      {json_of(Shape(Shape::Choice{"a", dist({{"a", 1.0}}), std::nullopt})),
       R"({"kind":"choice","pick":"a","probabilities":{"a":1.0}})"},
      {json_of(Shape(Shape::Tag{dist({{"x\"", 1.0}, {"y", 0.0}})})),
       R"({"kind":"tag","probabilities":{"x\"":1.0,"y":0.0}})"},
      {json_of(Shape(Shape::Score{"hi", dist({{"lo", 0.1}, {"hi", 0.9}}), std::nan("")})),
       R"({"kind":"score","level":"hi","probabilities":{"lo":0.1,"hi":0.9},"confidence":null})"},
      {json_of(Value(Value::Decision{true})), "true"},
      {json_of(Value(Value::Decision{false})), "false"},
      {json_of(Value(Value::Decision{std::nullopt})), "null"},
      {json_of(Value(Value::Choice{"b"})), R"("b")"},
      {json_of(Value(Value::Choice{std::nullopt})), "null"},
      {json_of(Value(Value::Tags{{"x", "y"}})), R"(["x","y"])"},
      {json_of(Value(Value::Tags{})), "[]"},
      {json_of(Value(Value::Score{2.0})), "2.0"},
      {json_of(Value(Value::Score{std::nan("")})), "null"},
      {json_of(reply::FailedValue{reply::BackendFailureCause::MissingAnswer}),
       R"({"failed":{"kind":"backend","cause":"missing_answer"}})"},
      {annotated_json(result::AnnotatedValue(reply::FailedValue{reply::BackendFailureCause::UnexpectedProbability})),
       R"({"failed":{"kind":"backend","cause":"unexpected_probability"}})"},
      {annotated_json(result::AnnotatedValue(Value(Value::Choice{"a"}))), R"("a")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.json);

  using reply::BackendFailureCause;
  // Each backend failure cause is written as its snake_case name in quotes.
  const std::pair<BackendFailureCause, const char*> names[] = {
      {BackendFailureCause::MissingAnswer, "\"missing_answer\""},
      {BackendFailureCause::WrongKind, "\"wrong_kind\""},
      {BackendFailureCause::MissingProbability, "\"missing_probability\""},
      {BackendFailureCause::InvalidProbability, "\"invalid_probability\""},
      {BackendFailureCause::InvalidDistribution, "\"invalid_distribution\""},
      {BackendFailureCause::UnexpectedProbability, "\"unexpected_probability\""},
  };
  for (auto [cause, json] : names) EXPECT_EQ(json_of(cause), json);
}

TEST(Share, SplitsEvenlyWithTheRemainderFirst) {
  struct Case {
    std::uint64_t total, parts;
    std::vector<std::uint64_t> shares;
  };
  // Each share is total / parts, and the first total % parts shares get one more, so 10 over 3 is
  // 3 remainder 1, giving 4, 3, 3. With zero parts, index 0 takes the whole total, and UINT64_MAX
  // splits into halves without overflow.
  const Case cases[] = {
      {10, 3, {4, 3, 3}},
      {5, 0, {5}},
      {0, 4, {0, 0, 0, 0}},
      {3, 5, {1, 1, 1, 0, 0}},
      {UINT64_MAX, 2, {UINT64_MAX / 2 + 1, UINT64_MAX / 2}},
  };
  for (const Case& c : cases) {
    // Summing the shares checks that no part of the total is lost or counted twice.
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < c.shares.size(); ++i) {
      EXPECT_EQ(result::share(c.total, c.parts, i), c.shares[i]) << c.total << "/" << c.parts;
      sum += c.shares[i];
    }
    EXPECT_EQ(sum, c.total);
  }
}

}  // namespace
}  // namespace corvantis::core::answer
