// The probabilities of one answer as the public API hands them out: the probability of yes for
// a yes/no answer, else one (label, probability) pair per entry of the answer's distribution,
// in distribution order.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/answer.hpp"
#include "core/json.hpp"

namespace corvantis::api::results {

struct Probabilities {
  using Pairs = std::vector<std::pair<std::string, double>>;

  std::variant<double, Pairs> v;

  static Probabilities of(const core::answer::Shape& shape);
  // The probabilities of `shape` written over these: a list keeps the room of its entries and
  // their labels.
  void write(const core::answer::Shape& shape);

  // A number, or an array of [label, probability] arrays (a probability that is not finite is
  // written null).
  core::json::Json to_json() const;

  friend bool operator==(const Probabilities&, const Probabilities&) = default;
};

}  // namespace corvantis::api::results
