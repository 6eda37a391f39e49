// Question files: one JSON document stating one question (its verb, its text and the members
// that go with the verb), read and checked into a `QuestionFile`, then resolved into the core
// question with its threshold, model, profile and `on` pointers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/pointer.hpp"
#include "core/question.hpp"
#include "core/text.hpp"
#include "core/threshold.hpp"
#include "core/variant_kind.hpp"

namespace corvantis::core::question_file {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kSyntax =
    "the question file is not valid JSON: the JSON at line {} column {} is not one";
inline constexpr std::string_view kUnreadable = "the question file is not JSON this tool reads: {}";
inline constexpr std::string_view kNotObject = "a question file is one JSON object";
inline constexpr std::string_view kNoVerb = "a question file holds one of `decide`, `choose`, `tag`, or `score`";
inline constexpr std::string_view kTwoVerbs = "a question file holds one question, and this one holds `{}` and `{}`";
inline constexpr std::string_view kUnknownKey = "a question file takes no key `{}`{}";
inline constexpr std::string_view kVersionHint =
    "; `version` belongs in a question set, a recognize file, or a relate file";
inline constexpr std::string_view kKeyOfOtherVerb = "a `{}` question file takes no key `{}`";
inline constexpr std::string_view kMemberType = "`{}` in the question file {}";
inline constexpr std::string_view kChooseBand = "`choose` takes a single cut and never a band";
inline constexpr std::string_view kTagBand = "`tag` takes a single cut and never a band";
// The prefix of a member's error, and of a pointer's (followed by the pointer).
inline constexpr std::string_view kMemberPrefix = "the question file's `{}`: ";
inline constexpr std::string_view kPointerPrefix = "the question file's `{}` ";
inline constexpr std::string_view kUnprintable = "<unprintable>";

// The expected forms of `MemberType`.
inline constexpr std::string_view kText = "is text, an object, or a list";
inline constexpr std::string_view kMeaning = "is text, an object, a list, or null";
inline constexpr std::string_view kLabelList = "is a list of labels, or a map from each label to its description";
inline constexpr std::string_view kLevelList =
    "is a list of levels, lowest first, or a map from each level to its description";
inline constexpr std::string_view kThreshold = "is a cut as a number, or a cut or a band as text";
inline constexpr std::string_view kPointers = "is a pointer, or a list of pointers";
inline constexpr std::string_view kModel = "is text";
inline constexpr std::string_view kProfile = "is a safe profile name";
}  // namespace messages

// The model a question goes to when its file names none.
inline constexpr std::string_view kDefaultModel = "ozm-1.13.0";

// The verb of a file is the kind of question it builds: one enum, so that no conversion
// between two orders of the same four verbs can swap them.
using Verb = question::Kind;

// "decide", "choose", "tag" or "score" (the question kind's word).
std::string_view display(Verb verb);

// The member that holds a verb's labels: `options`, `labels` or `levels`; empty for decide.
std::string_view labels_member(Verb verb);

// Where a member came from: the file, or nowhere (a default or nothing was used).
enum class Origin : std::uint8_t { File, Absent };

// One option, label or level as a file gives it: a name and an optional description.
struct FileLabel {
  std::string name;
  std::optional<json::Json> description;
  friend bool operator==(const FileLabel&, const FileLabel&) = default;
};

struct TopFile;

// Why a question file was refused. The message is what the user reads.
struct QuestionFileErrorKinds {
  struct Json {
    json::JsonError error;
    bool operator==(const Json&) const = default;
  };
  struct NotObject {
    bool operator==(const NotObject&) const = default;
  };
  struct NoVerb {
    bool operator==(const NoVerb&) const = default;
  };
  struct TwoVerbs {
    std::string first;
    std::string second;
    bool operator==(const TwoVerbs&) const = default;
  };
  struct UnknownKey {
    std::string key;
    bool operator==(const UnknownKey&) const = default;
  };
  struct KeyOfOtherVerb {
    std::string key;
    Verb verb;
    bool operator==(const KeyOfOtherVerb&) const = default;
  };
  struct MemberType {
    std::string member;
    std::string expected;  // the rule the member breaks, such as "is text"
    bool operator==(const MemberType&) const = default;
  };
  struct Blank {
    std::string member;
    text::BlankTextError error;
    Origin origin;
    bool operator==(const Blank&) const = default;
  };
  struct Threshold {
    threshold::ThresholdError error;
    bool operator==(const Threshold&) const = default;
  };
  struct ChooseBand {
    bool operator==(const ChooseBand&) const = default;
  };
  struct TagBand {
    bool operator==(const TagBand&) const = default;
  };
  struct Labels {
    std::string member;
    question::LabelsError error;
    Origin origin;
    bool operator==(const Labels&) const = default;
  };
  struct Pointer {
    std::string pointer;  // the refused text
    std::string member;
    pointer::PointerError error;
    bool operator==(const Pointer&) const = default;
  };

  using Variant = std::variant<Json, NotObject, NoVerb, TwoVerbs, UnknownKey, KeyOfOtherVerb, MemberType, Blank,
                               Threshold, ChooseBand, TagBand, Labels, Pointer>;

  // The variant's index, in declaration order.
  enum class Kind : std::uint8_t {
    Json,
    NotObject,
    NoVerb,
    TwoVerbs,
    UnknownKey,
    KeyOfOtherVerb,
    MemberType,
    Blank,
    Threshold,
    ChooseBand,
    TagBand,
    Labels,
    Pointer,
  };

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<Variant, Kind::Json, Json>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NotObject, NotObject>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NoVerb, NoVerb>);
  static_assert(variant_kind::names_alternative<Variant, Kind::TwoVerbs, TwoVerbs>);
  static_assert(variant_kind::names_alternative<Variant, Kind::UnknownKey, UnknownKey>);
  static_assert(variant_kind::names_alternative<Variant, Kind::KeyOfOtherVerb, KeyOfOtherVerb>);
  static_assert(variant_kind::names_alternative<Variant, Kind::MemberType, MemberType>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Blank, Blank>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Threshold, Threshold>);
  static_assert(variant_kind::names_alternative<Variant, Kind::ChooseBand, ChooseBand>);
  static_assert(variant_kind::names_alternative<Variant, Kind::TagBand, TagBand>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Labels, Labels>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Pointer, Pointer>);
  static_assert(variant_kind::names_every_alternative<Variant, Kind::Pointer>);
};

class QuestionFileError : public variant_kind::Kinded<QuestionFileErrorKinds> {
 public:
  using Kinded::Kinded;
  using Kinded::value;
  Variant& value() { return value_; }
  std::string message() const;
};

// A checked question file. Counts, blank names and repeats of labels are checked by `resolve`.
struct QuestionFile {
  Verb verb = Verb::Decide;
  text::QuestionText text;
  // What a yes or a no means; a JSON null is kept, and differs from an absent member.
  std::optional<json::Json> true_meaning;
  std::optional<json::Json> false_meaning;
  std::optional<std::vector<FileLabel>> labels;
  std::optional<threshold::Threshold> threshold;
  std::optional<std::vector<pointer::Pointer>> on;
  std::optional<text::ModelName> model;
  std::optional<std::string> profile;

  // Reads a document with the strict reader and checks it; `batch` is an unknown key here.
  static std::expected<QuestionFile, QuestionFileError> parse(std::string_view text);

  // As `parse`, but when the document is an object with exactly one verb key, a member named
  // `batch` is taken out before the check and handed back beside the file.
  static std::expected<TopFile, QuestionFileError> parse_top(std::string_view text);

  // Checks a value already read. The first failure, in a fixed order, is reported: the
  // value's kind, the verb, the member names in member order, then the text, `true`, `false`,
  // the labels, `threshold`, `on`, `model` and `profile`.
  static std::expected<QuestionFile, QuestionFileError> parsed(json::Json value);

  friend bool operator==(const QuestionFile&, const QuestionFile&) = default;
};

// A question file with the value of its top-level `batch` member, taken out unchecked.
struct TopFile {
  QuestionFile file;
  std::optional<json::Json> batch;
};

// What is given beside a file: a threshold text that stands in for the file's (a question
// set's shared threshold, for its decide questions without their own).
struct Typed {
  std::optional<std::string> threshold;
};

// A question file resolved into the core question with everything asked with it.
struct Resolved {
  question::Question question;
  text::QuestionText text;
  std::optional<threshold::Threshold> threshold;
  text::ModelName model;
  bool model_given = false;  // the file named the model
  std::optional<std::string> profile;
  std::vector<pointer::Pointer> on;  // empty when the file has none
};

// Resolves a file: the threshold given beside it, else the file's, else a cut of 0.5 for
// decide and tag and none for choose and score (a band is refused for choose and tag); the
// file's model or the default; the labels checked by their verb's bounds.
std::expected<Resolved, QuestionFileError> resolve(QuestionFile file, Typed typed = {});

// A cut given as a JSON number: finite, above zero and at most one.
std::expected<threshold::Threshold, threshold::ThresholdError> cut_of(const json::Number& number);

// A member name as it is written inside a JSON string (quotes and backslashes escaped by a
// backslash, control characters escaped), or "<unprintable>" for text that is not UTF-8.
std::string safe_key(std::string_view name);

// One or more of `a`-`z`, `0`-`9`, `_` and `-`.
bool is_safe_profile_name(std::string_view name);

}  // namespace corvantis::core::question_file
