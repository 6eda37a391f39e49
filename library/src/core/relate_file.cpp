/*
 * Parses a relate question file into a RelateSpec and checks a caller's entity set against it.
 * Parsing runs in layers. Strict JSON comes first. The closed shapes FileShape, RelateShape and
 * FieldsShape then check only members and types, keeping views into the parsed value. Those views
 * are then turned into pointers, rules, a cut and names, and each step maps its failure to one
 * RelateConfigError. Rules come from recognize_file's parser and are then checked here for their
 * reads text, the single and either pair, and distinct names. admit runs after parsing and uses
 * the parsed relations to test that every concrete rule kind is present.
 */
#include "core/relate_file.hpp"

#include <unordered_set>

#include "core/failure.hpp"
#include "core/panic.hpp"
#include "core/question_file.hpp"
#include "core/recognize_file.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::relate_file {

namespace {

using Error = RelateConfigError;
using json::Json;
using recognize_file::RecognizeConfigError;
using relation::RelationRule;

// Default pointers for the record fields; RelateFields::defaults dereferences their parse results
// without a check.
constexpr std::string_view kNamePointer = "/name";
constexpr std::string_view kKindPointer = "/kind";

// The members of an object, when the value is one whose every member name is among `known`.
template <std::size_t N>
const Json::Object* closed_object(const Json& value, const std::string_view (&known)[N]) {
  const Json::Object* members = value.if_object();
  if (members == nullptr) return nullptr;
  // An empty object passes because there is no member to refuse; callers check the required
  // members themselves.
  for (const Json::Member& member : *members) {
    bool found = false;
    for (std::string_view name : known) found = found || name == member.name;
    if (!found) return nullptr;
  }
  return members;
}

// The elements of an array form of a shape with `count` members.
const Json::Array* array_form(const Json& value, std::size_t count) {
  const Json::Array* elements = value.if_array();
  // The array form must have exactly the member count, so a one-element or three-element list is
  // refused for a two-member shape.
  if (elements == nullptr || elements->size() != count) return nullptr;
  return elements;
}

// A text, or null counted as absent; any other type refuses the shape.
std::optional<std::optional<std::string_view>> text_or_null(const Json* value) {
  // Two levels: an empty outer value means the wrong type and refuses the shape, while an empty
  // inner value means absent or null. For example, a missing member gives an empty inner value,
  // "m" gives "m", and 3 gives an empty outer value.
  if (value == nullptr || value->is_null()) return std::optional<std::string_view>();
  const std::string* text = value->if_string();
  if (text == nullptr) return std::nullopt;
  return std::optional<std::string_view>(*text);
}

// The fields of a relate shape: null counts as absent.
std::optional<std::optional<FieldsShape>> fields_or_null(const Json* value) {
  // Same two levels as text_or_null: absent or null fields yield an empty inner value, so the spec
  // keeps its default pointers.
  if (value == nullptr || value->is_null()) return std::optional<FieldsShape>();
  auto fields = FieldsShape::read(*value);
  if (!fields) return std::nullopt;
  return fields;
}

std::expected<void, RelateConfigError> validate_relations(std::span<const RelationRule> rules) {
  // An empty rule list is refused with NoRules, the same error as a repeated name.
  if (rules.empty()) return std::unexpected(Error::NoRules);
  std::vector<bool> repeated_later = recognize_file::repeated_later_names(rules);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RelationRule& rule = rules[i];
    // Rules are checked in order and the first offending rule decides the error; a reads text that
    // is blank or holds a control character is BadRule.
    if (unicode::is_blank(rule.reads) || unicode::has_control(rule.reads)) return std::unexpected(Error::BadRule);
    // A rule marked both single and either is refused before its name is checked.
    if (rule.single && rule.either) return std::unexpected(Error::SingleEither);
    // A rule that repeated_later_names flags means the rules are not distinct, which is reported
    // as NoRules.
    if (repeated_later[i]) return std::unexpected(Error::NoRules);
  }
  return {};
}

// The identity of an entity as one text: the name's length, then name and kind.
std::string identity(const relation::RelationEntity& entity) {
  // The length prefix keeps identities apart when name and kind split differently: ("ab","c")
  // gives 2:abc while ("a","bc") gives 1:abc.
  std::string key = std::to_string(entity.name.size());
  key += ':';
  key += entity.name;
  key += entity.kind;
  return key;
}

}  // namespace

std::string_view message(RelateConfigError error) {
  // Every enumerator returns a fixed sentence, so the panic after the switch is reached only for a
  // value outside the enum.
  switch (error) {
    case RelateConfigError::NotClosedObject:
      return "a relate question file is one closed version-one object";
    case RelateConfigError::NoRules:
      return "relate takes one or more distinct relation rules";
    case RelateConfigError::BadRule:
      return "a relate relation is NAME=SOURCE_KIND:TARGET_KIND, or a bare NAME";
    case RelateConfigError::BadFields:
      return "relate fields are RFC 6901 pointers named `name` and `kind`";
    case RelateConfigError::BadThreshold:
      return "the relate threshold is one cut above zero and at most one";
    case RelateConfigError::OtherCommand:
      return "the question file holds another command's question";
    case RelateConfigError::SingleEither:
      return "a single-answer relation is directed, so `single` and `either` do not mix";
  }
  core::panic("defect: a relate settings error out of range");
}

std::string_view message(EntitySetError error) {
  switch (error) {
    case EntitySetError::TooMany:
      return "relate takes at most 255 entities";
    case EntitySetError::BlankEntity:
      return "an entity name and kind are nonempty strings";
    case EntitySetError::Duplicate:
      return "the complete entity set contains no duplicate name-and-kind identity";
    case EntitySetError::AbsentKind:
      return "a concrete relation kind is absent from the complete entity set";
  }
  core::panic("defect: an entity set error out of range");
}

RelateFields RelateFields::defaults() {
  return RelateFields{*pointer::Pointer::make(kNamePointer), *pointer::Pointer::make(kKindPointer)};
}

std::optional<FieldsShape> FieldsShape::read(const Json& value) {
  const Json* name = nullptr;
  const Json* kind = nullptr;
  static constexpr std::string_view kMembers[] = {"name", "kind"};
  // The array form [name, kind] is tried first, then a closed object. Both members must be present
  // strings, so {"name":"/n"} alone is refused.
  if (const Json::Array* elements = array_form(value, 2)) {
    name = &(*elements)[0];
    kind = &(*elements)[1];
  } else if (closed_object(value, kMembers) != nullptr) {
    name = value.member("name");
    kind = value.member("kind");
  }
  if (name == nullptr || kind == nullptr || !name->is_string() || !kind->is_string()) return std::nullopt;
  // The views point into the parsed value, which must outlive the shape.
  return FieldsShape{*name->if_string(), *kind->if_string()};
}

std::optional<RelateShape> RelateShape::read(const Json& value) {
  static constexpr std::string_view kMembers[] = {"fields", "relations"};
  // In the array form only the first element, fields, is read, and relations stays null.
  if (const Json::Array* elements = array_form(value, 2)) {
    auto fields = fields_or_null(&(*elements)[0]);
    if (!fields) return std::nullopt;
    return RelateShape{*fields, nullptr};
  }
  if (closed_object(value, kMembers) == nullptr) return std::nullopt;
  const Json* relations = value.member("relations");
  // In the object form relations is required, while fields may be absent or null.
  if (relations == nullptr) return std::nullopt;
  auto fields = fields_or_null(value.member("fields"));
  if (!fields) return std::nullopt;
  return RelateShape{*fields, relations};
}

std::optional<FileShape> FileShape::read(const Json& value) {
  static constexpr std::string_view kMembers[] = {"version", "relate", "threshold", "model", "profile"};
  // Unknown members refuse the file; version and relate are required, while threshold, model and
  // profile are optional.
  if (closed_object(value, kMembers) == nullptr) return std::nullopt;
  FileShape shape;
  const Json* version = value.member("version");
  if (version == nullptr) return std::nullopt;
  const json::Number* number = version->if_number();
  // version must be an unsigned number no larger than 255 so it fits the byte; whether it equals
  // one is checked in parse, so 2 passes here and fails there.
  if (number == nullptr || !number->is_unsigned() || number->unsigned_value() > 255) return std::nullopt;
  shape.version = static_cast<std::uint8_t>(number->unsigned_value());
  const Json* relate = value.member("relate");
  if (relate == nullptr) return std::nullopt;
  auto relate_shape = RelateShape::read(*relate);
  if (!relate_shape) return std::nullopt;
  shape.relate = *relate_shape;
  // The threshold is kept as a raw pointer, null when absent, and is interpreted later by
  // recognize_file::parse_json_cut.
  shape.threshold = value.member("threshold");
  auto model = text_or_null(value.member("model"));
  if (!model) return std::nullopt;
  shape.model = *model;
  auto profile = text_or_null(value.member("profile"));
  if (!profile) return std::nullopt;
  shape.profile = *profile;
  return shape;
}

std::expected<RelateSpec, RelateConfigError> RelateSpec::parse(std::string_view text) {
  auto read = Json::parse(text);
  // Anything that is not a JSON object, including malformed JSON, is NotClosedObject.
  if (!read || !read->is_object()) return std::unexpected(Error::NotClosedObject);
  // Only a file without a relate member is tried as another command's file, so a well-formed
  // question or recognize file gets OtherCommand instead of a shape error.
  if (read->member("relate") == nullptr) {
    if (question_file::QuestionFile::parse_top(text)) return std::unexpected(Error::OtherCommand);
    if (recognize_file::RecognizeSpec::parse(text)) return std::unexpected(Error::OtherCommand);
  }
  auto shape = FileShape::read(*read);
  // Shape failures and any version other than one both report NotClosedObject.
  if (!shape || shape->version != 1) return std::unexpected(Error::NotClosedObject);

  RelateSpec spec;
  // Without fields the spec keeps the /name and /kind defaults; if either pointer fails to parse,
  // the result is BadFields.
  if (shape->relate.fields) {
    auto name = pointer::Pointer::make(shape->relate.fields->name);
    if (!name) return std::unexpected(Error::BadFields);
    auto kind = pointer::Pointer::make(shape->relate.fields->kind);
    if (!kind) return std::unexpected(Error::BadFields);
    spec.fields = RelateFields{std::move(*name), std::move(*kind)};
  }
  auto rules = recognize_file::parse_relations(shape->relate.relations);
  if (!rules) {
    // Only the recognize parser's NotClosedObject passes through; every other rule error becomes
    // BadRule.
    return std::unexpected(rules.error() == RecognizeConfigError::NotClosedObject ? Error::NotClosedObject
                                                                                  : Error::BadRule);
  }
  // validate_relations runs only on rules that parsed, so its checks see well-formed rules.
  if (auto valid = validate_relations(*rules); !valid) return core::failure(valid);
  spec.relations = std::move(*rules);
  // parse_json_cut receives the raw threshold value or null; a refused cut is BadThreshold.
  auto cut = recognize_file::parse_json_cut(shape->threshold);
  if (!cut) return std::unexpected(Error::BadThreshold);
  spec.threshold = *cut;
  if (shape->model) {
    // A model or profile text that is not a valid name refuses the file as NotClosedObject rather
    // than as a separate error.
    auto model = text::ModelName::make(*shape->model);
    if (!model) return std::unexpected(Error::NotClosedObject);
    spec.model = std::move(*model);
  }
  if (shape->profile) {
    auto profile = backend_profile::ProfileName::make(*shape->profile);
    if (!profile) return std::unexpected(Error::NotClosedObject);
    spec.profile = std::move(*profile);
  }
  return spec;
}

std::expected<std::vector<relation::RelationEntity>, EntitySetError> RelateSpec::admit(
    std::span<const std::pair<std::string, std::string>> entities) const {
  // The count is checked before any entity, so 256 entities fail with TooMany even when some are
  // blank.
  if (entities.size() > kMaxEntities) return std::unexpected(EntitySetError::TooMany);
  std::vector<relation::RelationEntity> admitted;
  admitted.reserve(entities.size());
  std::unordered_set<std::string> identities;
  for (const auto& [name, kind] : entities) {
    auto entity = relation::RelationEntity::make(name, kind);
    if (!entity) return std::unexpected(EntitySetError::BlankEntity);
    // Duplicates are found by identity text, and the first repeat stops the walk.
    if (!identities.insert(identity(*entity)).second) return std::unexpected(EntitySetError::Duplicate);
    admitted.push_back(std::move(*entity));
  }
  // With no entities the kind check is skipped, so an empty set is admitted as an empty list.
  if (!admitted.empty()) {
    // The set borrows kinds from admitted, which does not change after this point, so the views
    // stay valid.
    std::unordered_set<std::string_view> kinds;
    for (const relation::RelationEntity& entity : admitted) kinds.insert(entity.kind);
    // The any-kind side needs no entity; for example, a rule from person to `*` needs only some
    // entity of kind person.
    auto present = [&](const std::string& side) { return side == relation::kAnyKind || kinds.contains(side); };
    for (const RelationRule& rule : relations) {
      if (!present(rule.source) || !present(rule.target)) return std::unexpected(EntitySetError::AbsentKind);
    }
  }
  return admitted;
}

}  // namespace corvantis::core::relate_file
