// Backend profiles: a named set of request limits for one backend, read from a small JSON
// document (`corvantis.backend-profile/1`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace corvantis::core::backend_profile {

inline constexpr std::string_view kSchemaName = "corvantis.backend-profile/1";

// What a profile limit (or a call's own request cap) counts, in the order of a profile's limits.
enum class ProfileUnit : std::uint8_t { EvidenceBytes = 0, RequestBytes = 1, Questions = 2, Options = 3 };

// The unit's words: "evidence bytes", "request bytes", "questions", "options".
std::string_view unit_word(ProfileUnit unit);

// The fragments of a refused profile: the caller writes them after "the profile file ".
namespace messages {
inline constexpr std::string_view kNotJson = "is not valid JSON";
inline constexpr std::string_view kNotObject = "is one JSON object";
inline constexpr std::string_view kSchema = "has schema `corvantis.backend-profile/1`";
inline constexpr std::string_view kName =
    "has a nonempty lowercase name using letters, digits, hyphens, or underscores";
inline constexpr std::string_view kUnknownKey = "holds no unknown keys";
inline constexpr std::string_view kLimit = "has a positive integer `{}`";  // with the member name
inline constexpr std::string_view kNoLimit = "names at least one limit";
// The words of the units, by index.
inline constexpr std::string_view kUnitWords[] = {"evidence bytes", "request bytes", "questions", "options"};
}  // namespace messages

class ProfileError {
 public:
  enum class Kind : std::uint8_t { NotJson, NotObject, Schema, Name, UnknownKey, Limit, NoLimit };

  static ProfileError of(Kind kind) { return ProfileError(kind); }
  static ProfileError not_json(json::JsonError error);
  static ProfileError limit(std::string_view member);

  Kind kind() const { return kind_; }
  // The reader's error (NotJson only); the message does not show it.
  const std::optional<json::JsonError>& json_error() const { return json_; }
  // The refused limit's member name (Limit only).
  const std::string& member() const { return member_; }
  std::string message() const;

  friend bool operator==(const ProfileError&, const ProfileError&) = default;

 private:
  explicit ProfileError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<json::JsonError> json_;
  std::string member_;
};

// A profile's name: one or more of a-z, 0-9, `_` and `-`; upper case is refused, not lowered.
class ProfileName {
 public:
  static std::expected<ProfileName, ProfileError> make(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const ProfileName&, const ProfileName&) = default;

 private:
  explicit ProfileName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A named set of request limits; an absent limit is no limit, and at least one is present.
struct BackendProfile {
  ProfileName name;
  std::optional<std::uint64_t> max_evidence_bytes;
  std::optional<std::uint64_t> max_request_bytes;
  std::optional<std::uint64_t> max_questions;
  std::optional<std::uint64_t> max_options;

  // Reads a profile document with the strict JSON reader.
  static std::expected<BackendProfile, ProfileError> parse(std::string_view text);

  friend bool operator==(const BackendProfile&, const BackendProfile&) = default;
};

// One limit of a parsed profile object: absent, or a whole number of at least 1 in the
// reader's unsigned form; anything else is refused naming the member.
std::expected<std::optional<std::uint64_t>, ProfileError> limit(const json::Json& object, std::string_view member);

}  // namespace corvantis::core::backend_profile
