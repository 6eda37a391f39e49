// Question sets: named questions asked together about each record, in set order, read from
// their JSON document or built in code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/pointer.hpp"
#include "core/question.hpp"
#include "core/question_file.hpp"
#include "core/threshold.hpp"
#include "core/variant_kind.hpp"

namespace corvantis::core::question_set {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kJsonSyntax =
    "the question set is not valid JSON: the JSON at line {} column {} is not one";
inline constexpr std::string_view kJsonTooDeep = "the question set is not JSON this tool reads: {}";
inline constexpr std::string_view kDuplicate = "`{}` appears more than once in the question set";
inline constexpr std::string_view kNotObject = "the question set is one JSON object";
inline constexpr std::string_view kNoQuestions = "the question set is missing its `questions` object";
inline constexpr std::string_view kUnknownKey = "the question set holds no key `{}`";
inline constexpr std::string_view kMemberType = "`{}` {}";
inline constexpr std::string_view kEmptyQuestions = "`questions` holds at least one named question";
inline constexpr std::string_view kBadName =
    "`questions.{}` uses lowercase letters, digits, and underscores, and is not empty";
inline constexpr std::string_view kQuestion = "`questions.{}`: {}";
inline constexpr std::string_view kMember = "`{}`: {}";
inline constexpr std::string_view kPointerClash =
    "`questions.{}.on`: two pointers end in `{}`, and one evidence object holds each name once";
inline constexpr std::string_view kThreshold = "`threshold`: {}";
inline constexpr std::string_view kUnwritable = "the resolved question set could not be written as JSON";
// The message of a member that belongs to another verb's question.
inline constexpr std::string_view kOtherVerb = "a `{}` question takes no such key";
// The group of an annotation call named a question the set does not have.
inline constexpr std::string_view kGroupOutside = "a group points outside its set";

// The path of a question, and of one of its members.
inline constexpr std::string_view kQuestionPath = "questions.{}";
inline constexpr std::string_view kMemberPath = "questions.{}.{}";

// The expected forms of `MemberType`.
inline constexpr std::string_view kFinite = "is finite";
inline constexpr std::string_view kVersion = "is the number 1";
inline constexpr std::string_view kCutOrBand = "is a cut or band";
inline constexpr std::string_view kProfile = "is a safe profile name";
inline constexpr std::string_view kObject = "is an object";
inline constexpr std::string_view kQuestionObject = "is one question object";
}  // namespace messages

// Why a question set was refused. Paths and names are shown as they are written inside a
// JSON string.
struct QuestionSetErrorKinds {
  struct JsonSyntax {
    std::uint64_t line;
    std::uint64_t column;
    bool operator==(const JsonSyntax&) const = default;
  };
  struct JsonTooDeep {
    bool operator==(const JsonTooDeep&) const = default;
  };
  struct Duplicate {
    std::string path;  // a reader's path, or a name given twice to the builder
    bool operator==(const Duplicate&) const = default;
  };
  struct NotObject {
    bool operator==(const NotObject&) const = default;
  };
  struct NoQuestions {
    bool operator==(const NoQuestions&) const = default;
  };
  struct UnknownKey {
    std::string key;  // a top-level name, or the path of a question's member
    bool operator==(const UnknownKey&) const = default;
  };
  struct MemberType {
    std::string path;
    std::string expected;
    bool operator==(const MemberType&) const = default;
  };
  struct EmptyQuestions {
    bool operator==(const EmptyQuestions&) const = default;
  };
  struct BadName {
    std::string name;
    bool operator==(const BadName&) const = default;
  };
  struct Question {
    std::string name;
    question_file::QuestionFileError error;
    bool operator==(const Question&) const = default;
  };
  struct Member {
    std::string path;
    std::string message;
    bool operator==(const Member&) const = default;
  };
  struct PointerClash {
    std::string name;
    std::string token;  // the last token both pointers end in
    bool operator==(const PointerClash&) const = default;
  };
  struct Threshold {
    threshold::ThresholdError error;
    bool operator==(const Threshold&) const = default;
  };
  struct Unwritable {
    bool operator==(const Unwritable&) const = default;
  };

  using Variant = std::variant<JsonSyntax, JsonTooDeep, Duplicate, NotObject, NoQuestions, UnknownKey, MemberType,
                               EmptyQuestions, BadName, Question, Member, PointerClash, Threshold, Unwritable>;

  // The variant's index, in declaration order.
  enum class Kind : std::uint8_t {
    JsonSyntax,
    JsonTooDeep,
    Duplicate,
    NotObject,
    NoQuestions,
    UnknownKey,
    MemberType,
    EmptyQuestions,
    BadName,
    Question,
    Member,
    PointerClash,
    Threshold,
    Unwritable,
  };

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<Variant, Kind::JsonSyntax, JsonSyntax>);
  static_assert(variant_kind::names_alternative<Variant, Kind::JsonTooDeep, JsonTooDeep>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Duplicate, Duplicate>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NotObject, NotObject>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NoQuestions, NoQuestions>);
  static_assert(variant_kind::names_alternative<Variant, Kind::UnknownKey, UnknownKey>);
  static_assert(variant_kind::names_alternative<Variant, Kind::MemberType, MemberType>);
  static_assert(variant_kind::names_alternative<Variant, Kind::EmptyQuestions, EmptyQuestions>);
  static_assert(variant_kind::names_alternative<Variant, Kind::BadName, BadName>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Question, Question>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Member, Member>);
  static_assert(variant_kind::names_alternative<Variant, Kind::PointerClash, PointerClash>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Threshold, Threshold>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Unwritable, Unwritable>);
  static_assert(variant_kind::names_every_alternative<Variant, Kind::Unwritable>);
};

class QuestionSetError : public variant_kind::Kinded<QuestionSetErrorKinds> {
 public:
  using Kinded::Kinded;
  std::string message() const;
};

// One question of a set with its name and the parts of a record it reads.
struct NamedQuestion {
  std::optional<threshold::Threshold> threshold;  // its own, the set's, or its verb's default
  std::string name;
  // Never empty: a question that names no part reads the whole record (the empty pointer).
  std::vector<pointer::Pointer> on;
  question::Question question;

  friend bool operator==(const NamedQuestion&, const NamedQuestion&) = default;
};

// A part given to `QuestionSet::from_parts`.
struct Part {
  std::string name;
  question::Question question;
  std::optional<threshold::Threshold> threshold;
};

// Named questions in set order, with the set's profile and its raw `batch` member. A copy is a
// deep copy.
struct QuestionSet {
  std::vector<NamedQuestion> questions;  // never empty
  std::optional<std::string> profile;
  std::optional<json::Json> batch;  // unchecked; read as a batch setting by the calls

  // Reads a set document: `version` 1, the `questions` object, an optional shared `threshold`
  // (given to each decide question without its own), `profile` and `batch`.
  static std::expected<QuestionSet, QuestionSetError> parse(std::string_view text);

  // A set of the given parts in order, each reading the whole record; no profile, no batch.
  static std::expected<QuestionSet, QuestionSetError> from_parts(std::vector<Part> parts);

  // Copies of the questions at the group's indexes, in group order; none when an index is at
  // or past the number of questions (the calls report `messages::kGroupOutside`).
  std::optional<std::vector<question::Question>> group(std::span<const std::size_t> indexes) const;

  friend bool operator==(const QuestionSet&, const QuestionSet&) = default;
};

// One or more of `a`-`z`, `0`-`9` and `_`.
std::expected<void, QuestionSetError> check_name(std::string_view name);

// The last token that the first clashing pair of pointers ends in, comparing each pointer with
// every later one; a pointer without tokens ends in the empty token. None without a clash.
std::optional<std::string> clashing_token(std::span<const pointer::Pointer> pointers);

// The clash of a question's pointers, reported for the question `name`.
std::optional<QuestionSetError> pointer_clash(std::string_view name, std::span<const pointer::Pointer> pointers);

// How a question's file error is reported inside the set named `name`.
QuestionSetError nested(std::string_view name, question_file::QuestionFileError error);

// The set's shared threshold member: a cut as a number, or a cut or band as text.
std::expected<threshold::Threshold, QuestionSetError> threshold(const json::Json& value);

// The set's profile member: a safe profile name.
std::expected<std::string, QuestionSetError> profile(const json::Json& value);

}  // namespace corvantis::core::question_set
