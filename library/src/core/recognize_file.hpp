// The recognize question file: which entity kinds a recognition call looks for, which relations
// it asks between the names found, its two cuts, and optionally a model, a backend profile and
// the pointers that select a record's evidence. Read from JSON text or built from given parts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_profile.hpp"
#include "core/json.hpp"
#include "core/pointer.hpp"
#include "core/question.hpp"
#include "core/relation.hpp"
#include "core/text.hpp"
#include "core/threshold.hpp"

namespace corvantis::core::recognize_file {

// A fault of the recognize settings; its text is a fixed sentence.
enum class RecognizeConfigError : std::uint8_t {
  NotClosedObject,
  BadKinds,
  ReservedKind,
  BadRelation,
  UnknownKind,
  BadThreshold,
};

std::string_view message(RecognizeConfigError error);

// One entity kind: its name and its description, kept exactly as given.
using Kind = question::Label;

// What a recognition call asks. A plain value: copies share nothing.
struct RecognizeSpec {
  threshold::Threshold threshold{threshold::Threshold::Cut{0.5}};           // a single cut
  threshold::Threshold relation_threshold{threshold::Threshold::Cut{0.5}};  // a single cut
  std::vector<Kind> kinds;                                                  // 0 to 20, in order
  std::vector<relation::RelationRule> relations;
  std::vector<pointer::Pointer> on;
  std::optional<text::ModelName> model;
  std::optional<backend_profile::ProfileName> profile;

  // Reads the whole file text; the first failing check, in a fixed order, gives the error.
  static std::expected<RecognizeSpec, RecognizeConfigError> parse(std::string_view text);

  // The same value from given parts: the kinds and rules checked as a file's are, each cut
  // text ("0.5" when none) read as a threshold that must be a single cut. Empty `on`, no model
  // and no profile.
  static std::expected<RecognizeSpec, RecognizeConfigError> from_parts(
      std::vector<Kind> kinds, std::vector<relation::RelationRule> relations, std::optional<std::string_view> threshold,
      std::optional<std::string_view> relation_threshold);

  // An independent copy, for a call that must not read the spec it was given once it runs.
  RecognizeSpec clone() const { return *this; }

  friend bool operator==(const RecognizeSpec&, const RecognizeSpec&) = default;
};

// The steps of the reader, shared with the relate file's reader. A null `value` is an absent
// member.

// The `kinds` object: one kind per member, in member order. Not an object, or a value that is
// a boolean, a number or a blank string: BadKinds.
std::expected<std::vector<Kind>, RecognizeConfigError> parse_kinds(const json::Json* value);

// At most 20 names, none blank, none with a control character, no two byte-equal (BadKinds);
// none equal to a reserved name in any ASCII case (ReservedKind). No kinds pass.
std::expected<void, RecognizeConfigError> validate_kinds(std::span<const Kind> kinds);

// The `relations` array, each element read by `parse_relation`; absent gives no rules. Not an
// array: BadRelation.
std::expected<std::vector<relation::RelationRule>, RecognizeConfigError> parse_relations(const json::Json* value);

// One relation object. A member of the wrong shape gives BadRelation, except a `name`,
// `source`, `target` or `reads` that is present but not a string: NotClosedObject.
std::expected<relation::RelationRule, RecognizeConfigError> parse_relation(const json::Json& value);

// Per rule, in order: not single, nonblank name and reads, a name no later rule repeats
// (BadRelation); then each side other than `*` names one of the kinds byte for byte, and with
// no kinds both sides are `*` (UnknownKind).
std::expected<void, RecognizeConfigError> validate_relations(std::span<const Kind> kinds,
                                                             std::span<const relation::RelationRule> rules);

// For each rule, whether a later rule has a byte-equal name.
std::vector<bool> repeated_later_names(std::span<const relation::RelationRule> rules);

// A cut from a member: absent gives 0.5; a finite number above 0 and at most 1, or a string
// that reads as a single cut. None for anything else.
std::optional<threshold::Threshold> parse_json_cut(const json::Json* value);

// An optional text member: absent gives none; a string gives its text; any other type:
// NotClosedObject.
std::expected<std::optional<std::string_view>, RecognizeConfigError> optional_text(const json::Json* value);

// `on`: absent gives no pointers; one pointer text, or an array of pointer texts. Anything else:
// NotClosedObject.
std::expected<std::vector<pointer::Pointer>, RecognizeConfigError> parse_on(const json::Json* value);

}  // namespace corvantis::core::recognize_file
