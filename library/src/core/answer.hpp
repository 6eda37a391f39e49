// Answers: the probability distribution a backend gives for one question, the decoded answer,
// and the reading of an answer against the question's threshold into a plain value and a pile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/probability.hpp"
#include "core/threshold.hpp"

namespace corvantis::core::answer {

using probability::Probability;

struct Entry {
  std::string label;
  Probability probability;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The refusal of a distribution whose sum strays too far from one.
struct ToleranceError {
  double sum;
  std::size_t entries;
  double tolerance;
};

// An ordered list of (label, probability) entries with their sum, added in list order. For a
// score the order is the level order, lowest first: an entry's position is its level.
class Distribution {
 public:
  // Accepts unless |sum - 1| exceeds the tolerance.
  static std::expected<Distribution, ToleranceError> with_tolerance(std::vector<Entry> entries, double tolerance);

  const std::vector<Entry>& entries() const { return entries_; }
  double sum() const { return sum_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const Distribution&, const Distribution&) = default;

 private:
  Distribution(std::vector<Entry> entries, double sum) : entries_(std::move(entries)), sum_(sum) {}
  std::vector<Entry> entries_;
  double sum_ = 0.0;
};

// The decoded answer of one question, in one of four forms.
struct Shape {
  struct YesNo {
    Probability probability;  // of yes
    friend bool operator==(const YesNo&, const YesNo&) = default;
  };
  struct Choice {
    std::string pick;
    Distribution distribution;
    std::optional<double> confidence;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Tag {
    Distribution distribution;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  struct Score {
    std::string level;
    Distribution distribution;
    std::optional<double> confidence;
    friend bool operator==(const Score&, const Score&) = default;
  };

  std::variant<YesNo, Choice, Tag, Score> v;

  Shape(YesNo s) : v(std::move(s)) {}
  Shape(Choice s) : v(std::move(s)) {}
  Shape(Tag s) : v(std::move(s)) {}
  Shape(Score s) : v(std::move(s)) {}

  friend bool operator==(const Shape&, const Shape&) = default;
};

// The plain answer.
struct Value {
  struct Decision {
    std::optional<bool> yes;  // none: the band left it open
    friend bool operator==(const Decision&, const Decision&) = default;
  };
  struct Choice {
    std::optional<std::string> label;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Tags {
    std::vector<std::string> labels;
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  struct Score {
    double level;
    friend bool operator==(const Score&, const Score&) = default;
  };

  std::variant<Decision, Choice, Tags, Score> v;

  Value(Decision x) : v(std::move(x)) {}
  Value(Choice x) : v(std::move(x)) {}
  Value(Tags x) : v(std::move(x)) {}
  Value(Score x) : v(std::move(x)) {}

  friend bool operator==(const Value&, const Value&) = default;
};

// Where a read answer falls when records are sorted into piles.
enum class Pile : std::uint8_t { Yes, No, Undecided };

struct Answer {
  Shape shape;

  // The pick is the first label with the highest probability; none for an empty distribution.
  static std::optional<Answer> new_choice(Distribution distribution, std::optional<double> confidence);
  // The level is the first label with the highest probability; none for an empty distribution.
  static std::optional<Answer> new_score(Distribution distribution, std::optional<double> confidence);

  // A decision against the cut (0.5 without a threshold) or the band; a choice that is the sole
  // top entry and reaches the cut or the band's high side; the tags that reach the cut (0.5
  // without a threshold); a score as the expected level, rounded to 12 decimal places.
  std::pair<Value, Pile> read(const std::optional<threshold::Threshold>& threshold) const;

  friend bool operator==(const Answer&, const Answer&) = default;
};

// {"kind":"yes_no","probability":P}, {"kind":"choice","pick":L,"probabilities":{..}[,"confidence":C]},
// {"kind":"tag","probabilities":{..}}, {"kind":"score","level":L,"probabilities":{..}[,"confidence":C]}
void write_json(json::Writer& out, const Shape& shape);
// true, false or null; the label or null; an array of labels; a number, or null when not finite.
void write_json(json::Writer& out, const Value& value);

}  // namespace corvantis::core::answer
