// The relate question file: which relations a relate call asks among the caller's entities,
// where a record holds an entity's name and kind, the cut, and optionally a model and a backend
// profile; and the admission of a caller's entity set against such a file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend_profile.hpp"
#include "core/json.hpp"
#include "core/pointer.hpp"
#include "core/relation.hpp"
#include "core/text.hpp"
#include "core/threshold.hpp"

namespace corvantis::core::relate_file {

// A fault of the relate settings; its text is a fixed sentence.
enum class RelateConfigError : std::uint8_t {
  NotClosedObject,
  NoRules,
  BadRule,
  BadFields,
  BadThreshold,
  OtherCommand,
  SingleEither,
};

std::string_view message(RelateConfigError error);

// A fault of a caller's entity set; its text is a fixed sentence.
enum class EntitySetError : std::uint8_t {
  TooMany,
  BlankEntity,
  Duplicate,
  AbsentKind,
};

std::string_view message(EntitySetError error);

// The most entities one relate call takes.
inline constexpr std::size_t kMaxEntities = 255;

// Where a record holds an entity's name and kind.
struct RelateFields {
  pointer::Pointer name;
  pointer::Pointer kind;

  // "/name" and "/kind".
  static RelateFields defaults();

  friend bool operator==(const RelateFields&, const RelateFields&) = default;
};

// The closed shapes of a relate file, read from a JSON value already read strictly. Each refuses
// an unknown member, a missing required member and a value of the wrong type. A shape may also
// be written as an array of its members' values in the order listed. Borrowed values point into
// the value read.
struct FieldsShape {
  std::string_view name;
  std::string_view kind;

  static std::optional<FieldsShape> read(const json::Json& value);
};

struct RelateShape {
  std::optional<FieldsShape> fields;      // none when absent or null
  const json::Json* relations = nullptr;  // any value; none in the array form

  static std::optional<RelateShape> read(const json::Json& value);
};

struct FileShape {
  std::uint8_t version = 0;
  RelateShape relate;
  const json::Json* threshold = nullptr;    // any value; none when absent
  std::optional<std::string_view> model;    // none when absent or null
  std::optional<std::string_view> profile;  // none when absent or null

  static std::optional<FileShape> read(const json::Json& value);
};

// What a relate call asks.
struct RelateSpec {
  threshold::Threshold threshold{threshold::Threshold::Cut{0.5}};  // a single cut
  RelateFields fields = RelateFields::defaults();
  std::vector<relation::RelationRule> relations;  // at least one, names unique
  std::optional<text::ModelName> model;
  std::optional<backend_profile::ProfileName> profile;

  // Reads the whole file text; the first failing check, in a fixed order, gives the error.
  static std::expected<RelateSpec, RelateConfigError> parse(std::string_view text);

  // The caller's (name, kind) pairs as relation entities, in input order: at most 255, none
  // blank, no pair twice, and with any entities, every rule side other than `*` the kind of
  // some entity.
  std::expected<std::vector<relation::RelationEntity>, EntitySetError> admit(
      std::span<const std::pair<std::string, std::string>> entities) const;

  friend bool operator==(const RelateSpec&, const RelateSpec&) = default;
};

}  // namespace corvantis::core::relate_file
