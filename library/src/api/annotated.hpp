// The public results of annotation: each question's value for one record, and the annotated
// record with its named values and their one-line JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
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

// One annotated record: the input text (owned, or borrowed from the caller), its named values in
// set order and those values as one JSON line.
template <class Record>
struct AnnotatedRecordOf {
  Record record;
  std::vector<NamedAnnotation> annotations;
  std::string line;

  friend bool operator==(const AnnotatedRecordOf&, const AnnotatedRecordOf&) = default;
};

// An annotated record over an owned text.
using AnnotatedRecord = AnnotatedRecordOf<std::string>;

// The records' lines read back as JSON values, in order: an absent record gives an absent value.
// The first line that does not parse ends the walk with its parse error.
template <class Record>
std::expected<std::vector<std::optional<core::json::Json>>, core::json::JsonError> read_back(
    std::span<const std::optional<AnnotatedRecordOf<Record>>> records) {
  std::vector<std::optional<core::json::Json>> values;
  values.reserve(records.size());
  for (const auto& record : records) {
    if (!record) {
      values.emplace_back();
      continue;
    }
    auto value = core::json::Json::parse(record->line);
    if (!value) return core::failure(std::move(value));
    values.emplace_back(std::move(*value));
  }
  return values;
}

}  // namespace corvantis::api::annotated
