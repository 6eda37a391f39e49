// Names from per-token tag probabilities: the most probable consistent BILOU tagging of a text
// (a Viterbi search), and the probability that a given stretch of tokens is exactly one name
// (forward and backward passes over the same tag chain, in log space).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvantis::core::recognize::bilou {

// The tags in their fixed order, which is also the order of the values in a probability row.
enum Tag : std::uint8_t { Begin = 0, Inside = 1, End = 2, Single = 3, Out = 4 };
inline constexpr std::size_t kTags = 5;

// One token's probabilities of the five tags, in tag order.
using Row = std::array<double, kTags>;

// The tokens first..last, both included.
struct Span {
  std::size_t first = 0;
  std::size_t last = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The lowest probability a tag is given, so that no allowed tagging has weight zero.
inline constexpr double kFloor = 1e-6;

// The names of the most probable allowed tagging, in text order. A tagging's weight is the
// product of its tags' probabilities, each floored at 10^-6; BEGIN, SINGLE and OUT follow END,
// SINGLE or OUT (or start the text), INSIDE and END follow BEGIN or INSIDE, and the text ends on
// END, SINGLE or OUT. Ties go to BEGIN over INSIDE and END over SINGLE; OUT wins only when
// strictly more probable.
std::vector<Span> decode(std::span<const Row> rows);

// The probability, under the same weights, that a stretch of tokens is exactly one name.
class SpanOdds {
 public:
  // Borrows the rows: they must outlive this object.
  explicit SpanOdds(std::span<const Row> rows);

  // The probability that exactly the tokens first..last form one name, in [0, 1]; 0 with no
  // rows, for a stretch past the rows, or with first > last.
  double span(std::size_t first, std::size_t last) const;

 private:
  double emission(std::size_t t, Tag k) const;

  std::vector<Row> forward_;   // log weight of the taggings of 0..t giving t the tag
  std::vector<Row> backward_;  // log weight of the taggings of t+1..n-1 that may follow the tag at t
  std::span<const Row> rows_;
  std::size_t n_ = 0;
  double log_total_;
};

}  // namespace corvantis::core::recognize::bilou
