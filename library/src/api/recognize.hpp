// The recognize call's values and the pieces of a recognize spec: kinds, relation rules with the
// text check they share, the builder's kinds, rules and thresholds, and the recognized names with
// their relations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "api/question.hpp"
#include "core/recognize.hpp"
#include "core/recognize_file.hpp"
#include "core/relation.hpp"

namespace corvantis::api::recognize {

// The fixed texts of the recognize spec.
namespace messages {
// Followed by `kNotBlankSuffix`: "{what} is text with no control characters, not white space".
inline constexpr std::string_view kNotBlankSuffix = " is text with no control characters, not white space";
inline constexpr std::string_view kRelationName = "a relation name";
inline constexpr std::string_view kRelationSource = "a relation source";
inline constexpr std::string_view kRelationTarget = "a relation target";
inline constexpr std::string_view kKind = "a kind";
inline constexpr std::string_view kRepeatedRule = "each relation has its own name";
inline constexpr std::string_view kKinds = "recognize takes 0 to 20 distinct, nonblank kinds";
inline constexpr std::string_view kOn = "a library recognize reads its evidence whole, so it takes no `on`";
// What a recognize file is called in the reader's errors.
inline constexpr std::string_view kFileWord = "recognize file";
// The verb word of the shared-context refusal.
inline constexpr std::string_view kVerb = "recognize";
}  // namespace messages

// The most kinds one spec lists.
inline constexpr std::size_t kMaxKinds = 20;

// A relation between kinds: the core rule itself.
using RelationRule = core::relation::RelationRule;

// An owned copy of the text, kept untrimmed; the usage error "{what} is text with no control
// characters, not white space" when it is blank or holds a control character.
std::expected<std::string, error::Error> nonblank(std::string_view text, std::string_view what);

// A rule that holds one way: name, source and target checked in that order, `reads` the name
// with each underscore a space, neither `either` nor `single`.
std::expected<RelationRule, error::Error> one_way(std::string_view name, std::string_view source,
                                                  std::string_view target);
// The same rule holding both ways (`either`).
std::expected<RelationRule, error::Error> both_ways(std::string_view name, std::string_view source,
                                                    std::string_view target);

// Appends the rule unless one of the same name is there: then `kRepeatedRule`.
std::expected<void, error::Error> add_rule(std::vector<RelationRule>& rules, RelationRule rule);

// One entity kind.
struct Kind {
  std::string name;
  std::optional<question::Description> description;

  static std::expected<Kind, error::Error> make(std::string_view name,
                                                std::optional<question::Description> description);

  friend bool operator==(const Kind&, const Kind&) = default;
};

// A recognize spec: the core spec, read from JSON text or a file, or built by `RecognizeBuilder`.
// A library recognize reads the whole text it is given, so a spec here never carries an `on`
// pointer other than the whole document.
struct Recognize : core::recognize_file::RecognizeSpec {
  // The core reader's refusal text as a usage error; an `on` pointer other than the empty one is
  // `messages::kOn`.
  static std::expected<Recognize, error::Error> from_json(std::string_view text);
  // The file's text (at most 1 MiB of UTF-8) read as `from_json` reads it; a refused text is a
  // local error with the same message.
  static std::expected<Recognize, error::Error> load(std::filesystem::path path);
};

// A recognize spec being assembled; each operation consumes it and hands it back, a failure drops
// it.
struct RecognizeBuilder {
  std::optional<double> entity_cut;
  std::optional<double> relation_cut;
  std::vector<Kind> kinds;
  std::vector<RelationRule> rules;
  std::optional<std::string> model;

  // `kKinds` when 20 kinds are held or one has the same name (byte-exact).
  std::expected<RecognizeBuilder, error::Error> kind(Kind kind) &&;
  std::expected<RecognizeBuilder, error::Error> relation(RelationRule rule) &&;
  // The entity (or relation) threshold, after the cut check of the value.
  std::expected<RecognizeBuilder, error::Error> threshold(double value) &&;
  std::expected<RecognizeBuilder, error::Error> relation_threshold(double value) &&;
  // The spec the core constructor makes of the kinds, the rules and the thresholds (each written
  // in the shortest text that reads back as the same number); its refusal is a usage error with
  // the refusal's own text.
  std::expected<Recognize, error::Error> build() &&;
};

// The cut a call keeps answers by: the threshold's single cut, else 0.5.
double cut_of(const core::threshold::Threshold& threshold);

// One recognized name.
using RecognizedEntity = core::recognize::RecognizedName;

// One relation between two recognized names.
using Relation = core::relation::RelationEdge<RecognizedEntity>;

// The value of a recognize call: the names in the facade's order, the result's one-line JSON,
// and the relations exactly when the spec has a relation rule.
struct Recognized {
  std::vector<RecognizedEntity> entities;
  std::string json;
  std::optional<std::vector<Relation>> relations;

  // The value with its JSON line; the defect "a result could not be written as JSON" when the
  // line cannot be written.
  static std::expected<Recognized, error::Error> of(std::vector<RecognizedEntity> entities,
                                                    std::optional<std::vector<Relation>> relations);

  friend bool operator==(const Recognized&, const Recognized&) = default;
};

}  // namespace corvantis::api::recognize
