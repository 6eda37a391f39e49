// The public results of annotation: each question's value for one record, and the annotated
// record with its named values and their one-line JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/reply.hpp"
#include "core/result.hpp"

namespace corvantis::api::annotated {

// The value of one question of one record.
struct Annotated {
  // 0 yes, 1 no, 2 undecided.
  struct Decision {
    std::uint8_t value = 0;
    friend bool operator==(const Decision&, const Decision&) = default;
  };
  struct Choice {
    std::optional<std::string> option;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Score {
    double value = 0;
    friend bool operator==(const Score&, const Score&) = default;
  };
  struct Tags {
    std::vector<std::string> labels;
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  struct Failed {
    core::reply::BackendFailureCause cause;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Decision, Choice, Score, Tags, Failed> v;

  friend bool operator==(const Annotated&, const Annotated&) = default;
};

// One question's name and value.
struct NamedAnnotation {
  std::string name;
  Annotated value;

  // The public form of a member's core value.
  static NamedAnnotation of(std::pair<std::string, core::result::AnnotatedValue> member);

  friend bool operator==(const NamedAnnotation&, const NamedAnnotation&) = default;
};

// One annotated record: the input text, its named values in set order and those values as one
// JSON line.
struct AnnotatedRecord {
  std::string record;
  std::vector<NamedAnnotation> annotations;
  std::string line;

  friend bool operator==(const AnnotatedRecord&, const AnnotatedRecord&) = default;
};

}  // namespace corvantis::api::annotated
