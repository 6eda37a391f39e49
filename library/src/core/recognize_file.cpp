/*
 * Reads recognize settings from JSON text, or builds them from given parts, and reports the first
 * failing check as one RecognizeConfigError. RecognizeSpec::parse parses the text and checks
 * member names against fixed lists. It then reads the kinds and validates them, reads the
 * relations and validates them against those kinds, then reads the two cuts, the model, the
 * profile and `on`, in that order, stopping at the first failure. from_parts runs the same two
 * validators and reads its cut texts through text_cut. The helper readers treat a null member
 * pointer as an absent member.
 */
#include "core/recognize_file.hpp"

#include <array>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/failure.hpp"
#include "core/panic.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::recognize_file {

namespace {

using Error = RecognizeConfigError;
using json::Json;
using relation::RelationRule;

// The only members a file's top-level object may have; any other name, compared byte for byte,
// makes the file NotClosedObject.
constexpr std::array<std::string_view, 7> kTopMembers = {"on",        "model",     "version",           "profile",
                                                         "recognize", "threshold", "relation_threshold"};
// The only members a relation object may have; any other name gives BadRelation.
constexpr std::array<std::string_view, 6> kRuleMembers = {"name", "source", "target", "reads", "either", "single"};
// Compared ignoring ASCII case, so a kind named "ANY" or "Entity" gives ReservedKind.
constexpr std::array<std::string_view, 3> kReservedKinds = {"any", "entity", "none of these"};
constexpr std::string_view kAnyWord = "any";
// The cut text from_parts uses when no threshold text is given; it still goes through text_cut.
constexpr std::string_view kDefaultCut = "0.5";

// Linear search with exact byte comparison, so "Model" is not "model"; the lists hold at most
// seven names.
template <std::size_t N>
bool known(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view known_name : names) {
    if (known_name == name) return true;
  }
  return false;
}

// A text member of a rule: missing, blank or with a control character is a bad rule; present
// but not a string is a file fault.
std::expected<std::string, Error> required_text(const Json* value) {
  if (value == nullptr) return std::unexpected(Error::BadRelation);
  const std::string* text = value->if_string();
  if (text == nullptr) return std::unexpected(Error::NotClosedObject);
  if (unicode::is_blank(*text) || unicode::has_control(*text)) return std::unexpected(Error::BadRelation);
  return *text;
}

// A rule side: `*` when absent; "any" in any ASCII case is `*`.
std::expected<std::string, Error> side(const Json* value) {
  // An absent side means any kind, so a rule without "target" relates its source to any found
  // name.
  if (value == nullptr) return std::string(relation::kAnyKind);
  auto text = required_text(value);
  // Errors from required_text pass through unchanged: a non-string side is NotClosedObject, a
  // blank one BadRelation.
  if (!text) return text;
  // For example "Any" or "ANY" becomes `*`, while "anything" is kept as written.
  if (unicode::equal_ignoring_ascii_case(*text, kAnyWord)) return std::string(relation::kAnyKind);
  return text;
}

// An absent flag is false; any non-boolean, even the string "true", gives BadRelation.
std::expected<bool, Error> flag(const Json* value) {
  if (value == nullptr) return false;
  const bool* b = value->if_bool();
  if (b == nullptr) return std::unexpected(Error::BadRelation);
  return *b;
}

// Only the Cut form of a threshold is accepted; text that reads as another form gives none, which
// callers turn into BadThreshold.
std::optional<threshold::Threshold> text_cut(std::string_view text) {
  auto read = threshold::Threshold::from_str(text);
  if (!read || !std::holds_alternative<threshold::Threshold::Cut>(read->v)) return std::nullopt;
  return *read;
}

// The version must be a JSON number that is unsigned and equal to 1; an absent version or the
// string "1" fails.
bool is_version_one(const Json* value) {
  if (value == nullptr) return false;
  const json::Number* n = value->if_number();
  return n != nullptr && n->is_unsigned() && n->unsigned_value() == 1;
}

}  // namespace

std::string_view message(RecognizeConfigError error) {
  switch (error) {
    case Error::NotClosedObject:
      return "a recognize question file is one closed version-one object";
    case Error::BadKinds:
      return "recognize takes 0 to 20 distinct, nonblank kinds";
    case Error::ReservedKind:
      return "recognize reserves the kind names none of these, ENTITY and ANY in any ASCII case";
    case Error::BadRelation:
      return "a recognize relation has a distinct name, source, target, optional reads, and optional either";
    case Error::UnknownKind:
      return "a relation source and target name a kind or explicit `*`";
    case Error::BadThreshold:
      return "recognize thresholds are single cuts above zero and at most one";
  }
  // Reached only for a value outside the six enumerators, such as an integer cast to the enum.
  core::panic("defect: a recognize settings error out of range");
}

std::expected<std::vector<Kind>, RecognizeConfigError> parse_kinds(const Json* value) {
  std::vector<Kind> kinds;
  // An absent `kinds` gives an empty list, which validate_kinds accepts.
  if (value == nullptr) return kinds;
  const Json::Object* members = value->if_object();
  if (members == nullptr) return std::unexpected(Error::BadKinds);
  kinds.reserve(members->size());
  for (const Json::Member& member : *members) {
    // Booleans and numbers are refused here, before the description is built from the value.
    if (member.value.is_bool() || member.value.is_number()) return std::unexpected(Error::BadKinds);
    // A blank string describes nothing, so it is refused like a missing kind name.
    auto description = text::Description::make(member.value);
    if (!description) return std::unexpected(Error::BadKinds);
    // The member name becomes the kind name and member order is kept; repeated names are caught
    // later by validate_kinds.
    kinds.push_back(Kind{member.name, std::move(*description)});
  }
  return kinds;
}

std::expected<void, RecognizeConfigError> validate_kinds(std::span<const Kind> kinds) {
  // No kinds pass at once, without building labels.
  if (kinds.empty()) return {};
  std::vector<question::Label> names;
  names.reserve(kinds.size());
  // Only the names are checked as labels here; the descriptions play no part.
  for (const Kind& kind : kinds) names.push_back(question::Label{kind.name, std::nullopt});
  if (!question::Labels::checked(std::move(names), question::LabelKind::Tag)) {
    return std::unexpected(Error::BadKinds);
  }
  // Runs after the label check, so a list that fails both reports BadKinds, not ReservedKind.
  for (const Kind& kind : kinds) {
    for (std::string_view reserved : kReservedKinds) {
      if (unicode::equal_ignoring_ascii_case(kind.name, reserved)) return std::unexpected(Error::ReservedKind);
    }
  }
  return {};
}

std::expected<RelationRule, RecognizeConfigError> parse_relation(const Json& value) {
  const Json::Object* members = value.if_object();
  if (members == nullptr) return std::unexpected(Error::BadRelation);
  // Unknown members are refused before any value is read, so a typo member gives BadRelation even
  // when the rule is otherwise well formed.
  for (const Json::Member& member : *members) {
    if (!known(kRuleMembers, member.name)) return std::unexpected(Error::BadRelation);
  }
  RelationRule rule;
  // The order name, source, target decides which error is reported when several members are wrong.
  auto name = required_text(value.member("name"));
  if (!name) return core::failure(name);
  rule.name = std::move(*name);
  auto source = side(value.member("source"));
  if (!source) return core::failure(source);
  rule.source = std::move(*source);
  auto target = side(value.member("target"));
  if (!target) return core::failure(target);
  rule.target = std::move(*target);
  if (const Json* reads = value.member("reads")) {
    const std::string* text = reads->if_string();
    // A present `reads` only has to be a string here; a blank one is refused later by
    // validate_relations.
    if (text == nullptr) return std::unexpected(Error::NotClosedObject);
    rule.reads = *text;
  } else {
    // Without `reads`, the name is used with underscores as spaces: "works_for" reads "works for".
    rule.reads = rule.name;
    for (char& c : rule.reads) {
      if (c == '_') c = ' ';
    }
  }
  auto either = flag(value.member("either"));
  if (!either) return core::failure(either);
  rule.either = *either;
  auto single = flag(value.member("single"));
  if (!single) return core::failure(single);
  rule.single = *single;
  return rule;
}

std::expected<std::vector<RelationRule>, RecognizeConfigError> parse_relations(const Json* value) {
  std::vector<RelationRule> rules;
  if (value == nullptr) return rules;
  const Json::Array* elements = value->if_array();
  if (elements == nullptr) return std::unexpected(Error::BadRelation);
  rules.reserve(elements->size());
  // Elements are read in order and the first failing one decides the error.
  for (const Json& element : *elements) {
    auto rule = parse_relation(element);
    if (!rule) return core::failure(rule);
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::expected<void, RecognizeConfigError> validate_relations(std::span<const Kind> kinds,
                                                             std::span<const RelationRule> rules) {
  std::unordered_set<std::string_view> kind_names;
  for (const Kind& kind : kinds) kind_names.insert(kind.name);
  // Computed once for all rules; of two rules named "x", only the first is flagged, so the first
  // one fails.
  std::vector<bool> repeated_later = repeated_later_names(rules);
  // `*` always passes; any other side must equal a kind name byte for byte, so with no kinds only
  // `*` passes.
  auto names_a_kind = [&](const std::string& kind_side) {
    if (kind_side == relation::kAnyKind) return true;
    return !kinds.empty() && kind_names.contains(kind_side);
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RelationRule& rule = rules[i];
    // The rule-shape checks run before the kind check for each rule, but an earlier rule's
    // UnknownKind still comes before a later rule's BadRelation.
    if (rule.single) return std::unexpected(Error::BadRelation);
    if (unicode::is_blank(rule.name) || unicode::is_blank(rule.reads)) return std::unexpected(Error::BadRelation);
    if (repeated_later[i]) return std::unexpected(Error::BadRelation);
    if (!names_a_kind(rule.source) || !names_a_kind(rule.target)) return std::unexpected(Error::UnknownKind);
  }
  return {};
}

std::vector<bool> repeated_later_names(std::span<const RelationRule> rules) {
  std::vector<bool> repeated(rules.size(), false);
  std::unordered_set<std::string_view> later;
  // Walks from the last rule back: a failed insert means the same name sits at a higher index. For
  // names a, b, a this gives true, false, false.
  for (std::size_t i = rules.size(); i-- > 0;) {
    repeated[i] = !later.insert(rules[i].name).second;
  }
  return repeated;
}

std::optional<threshold::Threshold> parse_json_cut(const Json* value) {
  // An absent cut is a single cut of 0.5.
  if (value == nullptr) return threshold::Threshold(threshold::Threshold::Cut{0.5});
  if (const json::Number* n = value->if_number()) {
    double c = n->as_f64();
    // For example 0 and -1 give none, 1 gives a cut of 1, and 1.5 gives none.
    if (!std::isfinite(c) || !(c > 0.0) || c > 1.0) return std::nullopt;
    return threshold::Threshold(threshold::Threshold::Cut{c});
  }
  // A string cut is read as threshold text, so "0.5" and 0.5 are both accepted.
  if (const std::string* text = value->if_string()) return text_cut(*text);
  return std::nullopt;
}

std::expected<std::optional<std::string_view>, RecognizeConfigError> optional_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->if_string();
  if (text == nullptr) return std::unexpected(Error::NotClosedObject);
  // The view points into the parsed JSON and stays valid only while that document lives; parse
  // uses it before `read` goes out of scope.
  return std::string_view(*text);
}

std::expected<std::vector<pointer::Pointer>, RecognizeConfigError> parse_on(const Json* value) {
  std::vector<pointer::Pointer> on;
  if (value == nullptr) return on;
  auto push = [&](const Json& element) {
    const std::string* text = element.if_string();
    if (text == nullptr) return false;
    auto pointer = pointer::Pointer::make(std::string_view(*text));
    if (!pointer) return false;
    on.push_back(std::move(*pointer));
    return true;
  };
  // A lone string is taken as a list of one pointer.
  if (value->is_string()) {
    if (!push(*value)) return std::unexpected(Error::NotClosedObject);
    return on;
  }
  const Json::Array* elements = value->if_array();
  if (elements == nullptr) return std::unexpected(Error::NotClosedObject);
  for (const Json& element : *elements) {
    // Any element that is not a string, or not a valid pointer text, gives NotClosedObject.
    if (!push(element)) return std::unexpected(Error::NotClosedObject);
  }
  return on;
}

std::expected<RecognizeSpec, RecognizeConfigError> RecognizeSpec::parse(std::string_view text) {
  auto read = Json::parse(text);
  // Any JSON syntax fault is reported as NotClosedObject.
  if (!read) return std::unexpected(Error::NotClosedObject);
  const Json& top = *read;
  const Json::Object* members = top.if_object();
  // An empty object is refused, even though every member is optional apart from `version` and
  // `recognize`.
  if (members == nullptr || members->empty()) return std::unexpected(Error::NotClosedObject);
  for (const Json::Member& member : *members) {
    if (!known(kTopMembers, member.name)) return std::unexpected(Error::NotClosedObject);
  }
  // Member names are checked before the version, so an unknown member wins over a wrong version.
  if (!is_version_one(top.member("version"))) return std::unexpected(Error::NotClosedObject);
  const Json* question = top.member("recognize");
  if (question == nullptr || !question->is_object()) return std::unexpected(Error::NotClosedObject);
  // `recognize` may hold only `kinds` and `relations`, and both may be absent.
  for (const Json::Member& member : *question->if_object()) {
    if (member.name != "kinds" && member.name != "relations") return std::unexpected(Error::NotClosedObject);
  }

  RecognizeSpec spec;
  auto kinds = parse_kinds(question->member("kinds"));
  if (!kinds) return core::failure(kinds);
  // The kinds are validated and stored before the relations are read, because validate_relations
  // checks each rule's sides against spec.kinds.
  if (auto valid = validate_kinds(*kinds); !valid) return core::failure(valid);
  spec.kinds = std::move(*kinds);
  auto rules = parse_relations(question->member("relations"));
  if (!rules) return core::failure(rules);
  if (auto valid = validate_relations(spec.kinds, *rules); !valid) return core::failure(valid);
  spec.relations = std::move(*rules);

  auto cut = parse_json_cut(top.member("threshold"));
  if (!cut) return std::unexpected(Error::BadThreshold);
  spec.threshold = *cut;
  auto relation_cut = parse_json_cut(top.member("relation_threshold"));
  if (!relation_cut) return std::unexpected(Error::BadThreshold);
  spec.relation_threshold = *relation_cut;

  auto model = optional_text(top.member("model"));
  if (!model) return core::failure(model);
  if (*model) {
    auto name = text::ModelName::make(**model);
    // A model or profile string that its type refuses is reported as NotClosedObject, not as a
    // separate error.
    if (!name) return std::unexpected(Error::NotClosedObject);
    spec.model = std::move(*name);
  }
  auto profile = optional_text(top.member("profile"));
  if (!profile) return core::failure(profile);
  if (*profile) {
    auto name = backend_profile::ProfileName::make(**profile);
    if (!name) return std::unexpected(Error::NotClosedObject);
    spec.profile = std::move(*name);
  }
  auto on = parse_on(top.member("on"));
  if (!on) return core::failure(on);
  spec.on = std::move(*on);
  return spec;
}

std::expected<RecognizeSpec, RecognizeConfigError> RecognizeSpec::from_parts(
    std::vector<Kind> kinds, std::vector<RelationRule> relations, std::optional<std::string_view> threshold,
    std::optional<std::string_view> relation_threshold) {
  // The parts go through the same validators as a file's, but the rules are taken as built,
  // without parse_relation's defaults for `reads` or sides.
  if (auto valid = validate_kinds(kinds); !valid) return core::failure(valid);
  if (auto valid = validate_relations(kinds, relations); !valid) return core::failure(valid);
  auto cut = text_cut(threshold.value_or(kDefaultCut));
  if (!cut) return std::unexpected(Error::BadThreshold);
  auto relation_cut = text_cut(relation_threshold.value_or(kDefaultCut));
  if (!relation_cut) return std::unexpected(Error::BadThreshold);
  RecognizeSpec spec;
  spec.threshold = *cut;
  spec.relation_threshold = *relation_cut;
  spec.kinds = std::move(kinds);
  spec.relations = std::move(relations);
  return spec;
}

}  // namespace corvantis::core::recognize_file
