/*
 * Reads a backend profile document into a BackendProfile, or refuses it with a ProfileError whose
 * kind picks the message fragment. BackendProfile::parse checks in a fixed order: the text is
 * JSON, it is a nonempty object, every member is known, the schema matches exactly, the name
 * passes ProfileName::make, each of the four limits passes limit, and at least one limit is
 * present. The first failed check decides the error, so a document that breaks several rules
 * reports only the earliest.
 */
#include "core/backend_profile.hpp"

#include <array>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "core/panic.hpp"

namespace corvantis::core::backend_profile {

namespace {

// Kept in the order of ProfileUnit and of the BackendProfile fields, because parse fills limits[0]
// to limits[3] by this index.
constexpr std::array<std::string_view, 4> kLimits = {"max_evidence_bytes", "max_request_bytes", "max_questions",
                                                     "max_options"};

// Accepts "name", "schema" and the four limit members only.
bool known_member(std::string_view name) {
  if (name == "name" || name == "schema") return true;
  for (std::string_view limit : kLimits) {
    if (name == limit) return true;
  }
  return false;
}

}  // namespace

ProfileError ProfileError::not_json(json::JsonError error) {
  ProfileError e(Kind::NotJson);
  e.json_ = std::move(error);
  return e;
}

ProfileError ProfileError::limit(std::string_view member) {
  ProfileError e(Kind::Limit);
  e.member_ = member;
  return e;
}

std::string_view unit_word(ProfileUnit unit) {
  const auto index = static_cast<std::size_t>(unit);
  // A unit value cast from outside the enumerators would index past kUnitWords, so it panics
  // instead.
  if (index >= std::size(messages::kUnitWords)) core::panic("defect: a limit unit out of range");
  return messages::kUnitWords[index];
}

std::string ProfileError::message() const {
  switch (kind_) {
    case Kind::NotJson:
      return std::string(messages::kNotJson);
    case Kind::NotObject:
      return std::string(messages::kNotObject);
    case Kind::Schema:
      return std::string(messages::kSchema);
    case Kind::Name:
      return std::string(messages::kName);
    case Kind::UnknownKey:
      return std::string(messages::kUnknownKey);
    case Kind::Limit:
      // Only Limit fills a detail in, the refused member's name; NotJson never shows the reader's
      // error.
      return fmt::format(fmt::runtime(messages::kLimit), member_);
    case Kind::NoLimit:
      return std::string(messages::kNoLimit);
  }
  return {};
}

std::expected<ProfileName, ProfileError> ProfileName::make(std::string_view text) {
  // Empty text and any character outside a-z, 0-9, `_` and `-` are both refused as Name;
  // "Backend-1" fails on its "B".
  if (text.empty()) return std::unexpected(ProfileError::of(ProfileError::Kind::Name));
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected(ProfileError::of(ProfileError::Kind::Name));
  }
  return ProfileName(std::string(text));
}

std::expected<std::optional<std::uint64_t>, ProfileError> limit(const json::Json& object, std::string_view member) {
  const json::Json* value = object.member(member);
  // An absent member is no limit, not an error.
  if (value == nullptr) return std::optional<std::uint64_t>();
  const json::Number* number = value->if_number();
  // 0, -3, 1.5 and "10" are all refused here, naming the member.
  if (number == nullptr || !number->is_unsigned() || number->unsigned_value() == 0) {
    return std::unexpected(ProfileError::limit(member));
  }
  return std::optional<std::uint64_t>(number->unsigned_value());
}

std::expected<BackendProfile, ProfileError> BackendProfile::parse(std::string_view text) {
  using Kind = ProfileError::Kind;
  auto document = json::Json::parse(text);
  if (!document) return std::unexpected(ProfileError::not_json(std::move(document.error())));
  const json::Json::Object* object = document->if_object();
  if (object == nullptr) return std::unexpected(ProfileError::of(Kind::NotObject));
  // An empty object is reported as lacking the schema, ahead of NoLimit.
  if (object->empty()) return std::unexpected(ProfileError::of(Kind::Schema));
  // Unknown keys are checked before the schema, so a wrong schema beside an extra key reports
  // UnknownKey.
  for (const json::Json::Member& member : *object) {
    if (!known_member(member.name)) return std::unexpected(ProfileError::of(Kind::UnknownKey));
  }
  const json::Json* schema = document->member("schema");
  if (schema == nullptr || schema->if_string() == nullptr || *schema->if_string() != kSchemaName) {
    return std::unexpected(ProfileError::of(Kind::Schema));
  }
  const json::Json* name = document->member("name");
  if (name == nullptr || name->if_string() == nullptr) return std::unexpected(ProfileError::of(Kind::Name));
  auto profile_name = ProfileName::make(*name->if_string());
  // The Name error from make passes through unchanged.
  if (!profile_name) return core::failure(profile_name);

  std::array<std::optional<std::uint64_t>, 4> limits;
  for (std::size_t i = 0; i < kLimits.size(); ++i) {
    auto value = limit(*document, kLimits[i]);
    if (!value) return core::failure(value);
    limits[i] = *value;
  }
  // {"schema": ..., "name": "a"} with no limit members is refused here.
  if (!limits[0] && !limits[1] && !limits[2] && !limits[3]) return std::unexpected(ProfileError::of(Kind::NoLimit));
  return BackendProfile{std::move(*profile_name), limits[0], limits[1], limits[2], limits[3]};
}

}  // namespace corvantis::core::backend_profile
