// The verdict of one decided question as the public API hands it out: a decision (yes, no, or
// undecided when a band left the probability between its ends), a choice, tags or a score.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/answer.hpp"
#include "core/json.hpp"

namespace corvantis::api::results {

struct Judgment {
  enum class Verdict : std::uint8_t { Yes, No, Undecided };

  struct Decide {
    Verdict verdict = Verdict::Undecided;
    friend bool operator==(const Decide&, const Decide&) = default;
  };
  struct Choice {
    std::optional<std::string> label;  // none: no option was chosen
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Tag {
    std::vector<std::string> labels;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  struct Score {
    double score = 0.0;
    friend bool operator==(const Score&, const Score&) = default;
  };

  std::variant<Decide, Choice, Tag, Score> v;

  Judgment(Decide j) : v(j) {}             // NOLINT: a judgment of any kind
  Judgment(Choice j) : v(std::move(j)) {}  // NOLINT
  Judgment(Tag j) : v(std::move(j)) {}     // NOLINT
  Judgment(Score j) : v(j) {}              // NOLINT

  // A yes/no value of true, false or none is a decision of yes, no or undecided; a choice, tags
  // or a score are carried over as they are.
  static Judgment of(core::answer::Value value);

  // true, false or null; the label or null; an array of labels; a number (null when not finite).
  core::json::Json to_json() const;

  friend bool operator==(const Judgment&, const Judgment&) = default;
};

}  // namespace corvantis::api::results
