// Per-question settings: the one JSON object a caller may give beside a question, mixing call
// settings (`batch`, `context`, `deadline_ms`, `none`) with question members (`true`, `false`,
// `model`, `threshold`, `options`, `labels`, `levels`), checked on its own and against the
// verb of the question being built, and turned into the text of a question file.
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

#include "core/batch.hpp"
#include "core/json.hpp"
#include "core/question.hpp"
#include "core/variant_kind.hpp"

namespace corvantis::core::settings {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kNotObject = "the settings argument is one JSON object";
inline constexpr std::string_view kUnknownKey = "the settings key `{}` does not exist";
inline constexpr std::string_view kNotThisVerb = "the settings key `{}` does not belong to this verb";
inline constexpr std::string_view kBoth = "the settings hold both `{}` and `{}`";
inline constexpr std::string_view kContext = "`context` is text that is not blank";
inline constexpr std::string_view kBatch = "`batch` is `max` or a whole number of at least 1";
inline constexpr std::string_view kDeadlineType = "`deadline_ms` is a whole number of milliseconds";
inline constexpr std::string_view kDeadlineRange = "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds";
inline constexpr std::string_view kNone = "`none` is true or false";
inline constexpr std::string_view kUnwritable = "the settings could not be written as JSON";
// The question text of the object that checks the question members.
inline constexpr std::string_view kValidationText = "settings validation";
}  // namespace messages

// The largest deadline in milliseconds; -1 stands for none.
inline constexpr std::int64_t kMaxDeadlineMs = 4294967295000;

// The verb of the question being built, as the callers number them. The numbering differs from
// the order of `question::Kind`: convert with `kind_of`, never by a cast.
enum class VerbKind : std::uint8_t { Decide = 0, Choose = 1, Score = 2, Tag = 3 };

// The question kind of the same name.
question::Kind kind_of(VerbKind kind);

// "decide", "choose", "score" or "tag".
std::string_view verb_name(VerbKind kind);

// Why the settings were refused. Key names are shown as they are written inside a JSON string.
struct SettingsErrorKinds {
  struct Json {
    std::string sentence;  // the reader's
    bool operator==(const Json&) const = default;
  };
  struct NotObject {
    bool operator==(const NotObject&) const = default;
  };
  struct UnknownKey {
    std::string name;
    bool operator==(const UnknownKey&) const = default;
  };
  struct NotThisVerb {
    std::string name;
    bool operator==(const NotThisVerb&) const = default;
  };
  struct Both {
    std::string first;
    std::string second;
    bool operator==(const Both&) const = default;
  };
  struct Context {
    bool operator==(const Context&) const = default;
  };
  struct Batch {
    bool operator==(const Batch&) const = default;
  };
  struct DeadlineType {
    bool operator==(const DeadlineType&) const = default;
  };
  struct DeadlineRange {
    bool operator==(const DeadlineRange&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Question {
    std::string sentence;  // the question file's refusal, or the writer's failure
    bool operator==(const Question&) const = default;
  };

  using Variant = std::variant<Json, NotObject, UnknownKey, NotThisVerb, Both, Context, Batch, DeadlineType,
                               DeadlineRange, None, Question>;

  // The variant's index, in declaration order.
  enum class Kind : std::uint8_t {
    Json,
    NotObject,
    UnknownKey,
    NotThisVerb,
    Both,
    Context,
    Batch,
    DeadlineType,
    DeadlineRange,
    None,
    Question,
  };

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<Variant, Kind::Json, Json>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NotObject, NotObject>);
  static_assert(variant_kind::names_alternative<Variant, Kind::UnknownKey, UnknownKey>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NotThisVerb, NotThisVerb>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Both, Both>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Context, Context>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Batch, Batch>);
  static_assert(variant_kind::names_alternative<Variant, Kind::DeadlineType, DeadlineType>);
  static_assert(variant_kind::names_alternative<Variant, Kind::DeadlineRange, DeadlineRange>);
  static_assert(variant_kind::names_alternative<Variant, Kind::None, None>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Question, Question>);
  static_assert(variant_kind::names_every_alternative<Variant, Kind::Question>);
};

class SettingsError : public variant_kind::Kinded<SettingsErrorKinds> {
 public:
  using Kinded::Kinded;
  std::string message() const;
};

// The parsed settings.
struct Settings {
  std::optional<batch::Setting> batch;
  std::optional<std::int64_t> deadline_ms;  // -1, or 0 to 4294967295000
  // The question members, unchecked, in document order.
  std::vector<json::Json::Member> members;
  std::optional<std::string> context;  // not blank, kept as written
  std::optional<bool> none;

  // Reads the settings text; the first refused member, in document order, is reported.
  static std::expected<Settings, SettingsError> parse(std::string_view text);

  // Checks the settings against a verb: `none` belongs to no question verb, a label list only
  // to its own verb, and the question members must make a valid question file.
  std::expected<void, SettingsError> check(VerbKind kind) const;

  // The compact text of the question file {VERB: TEXT, members...}, after `check`.
  std::expected<std::string, SettingsError> question_json(VerbKind kind, std::string_view text) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace corvantis::core::settings
