// One row of a many-record call: its record with the answer read for it.
#pragma once

#include "api/results/judgment.hpp"

namespace corvantis::api::results {

// What a decision row carries: the answer's yes probability and its decision.
struct Answer {
  double yes_probability = 0.0;
  Judgment::Verdict decision = Judgment::Verdict::Undecided;

  friend bool operator==(const Answer&, const Answer&) = default;
};

// A record (a borrowed or owned text, or an indexed record) with its value: an `Answer`, the
// record's `Details`, or a rank score.
template <class Record, class Value>
struct Row {
  Record record;
  Value value;
};

}  // namespace corvantis::api::results
