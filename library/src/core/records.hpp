// Input records: reading one record from its text, choosing the parts of it that a question
// reads, and turning those parts into the evidence the question is asked about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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
#include "core/text.hpp"
#include "core/variant_kind.hpp"

namespace corvantis::core::records {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kUtf8 = "the record is not valid UTF-8";
inline constexpr std::string_view kTooLarge =
    "the record is over 16 MiB, which is far past what a backend reads in one request";
inline constexpr std::string_view kJsonSyntax = "the input is not valid JSON: the JSON at line {} column {} is not one";
inline constexpr std::string_view kMissing = "the record holds nothing at `{}`";
inline constexpr std::string_view kEntityNotText = "the entity value at `{}` is not a string";
inline constexpr std::string_view kEntityDocument = "the entity document is one JSON array";
inline constexpr std::string_view kReading = "--field: a text line has no members, so --lines takes no pointer";
inline constexpr std::string_view kOnText =
    "question `{}` reads `on`, and this record's evidence is text with no members";
inline constexpr std::string_view kNotStructured = "the structured evidence is not an object or a list";
inline constexpr std::string_view kUnwritable = "the document could not be written as JSON";
inline constexpr std::string_view kOptions =
    "the options at `{}` are a list of labels or a map from each label to its description";
inline constexpr std::string_view kClash =
    "--field: two pointers end in `{}`, and one evidence object holds each name once";
}  // namespace messages

// The most bytes one record may hold: 16 MiB.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} * 1024 * 1024;

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF); the same test as `unicode::is_utf8`.
bool is_utf8(std::string_view bytes);

// One input record: a JSON document, or a text.
class Record {
 public:
  static Record document(json::Json value) { return Record(std::move(value)); }
  static Record text(std::string text) { return Record(std::move(text)); }

  const json::Json* if_document() const { return std::get_if<json::Json>(&v_); }
  const std::string* if_text() const { return std::get_if<std::string>(&v_); }

  friend bool operator==(const Record&, const Record&) = default;

 private:
  explicit Record(json::Json value) : v_(std::move(value)) {}
  explicit Record(std::string text) : v_(std::move(text)) {}
  std::variant<json::Json, std::string> v_;
};

// A document as its value, a text as a JSON string.
void write_json(json::Writer& out, const Record& record);

// Why a record, or a part of it, could not be used.
struct RecordErrorKinds {
  struct Utf8 {
    bool operator==(const Utf8&) const = default;
  };
  struct TooLarge {
    bool operator==(const TooLarge&) const = default;
  };
  struct Json {
    json::JsonError error;
    bool operator==(const Json&) const = default;
  };
  struct JsonSyntax {
    std::uint64_t line;
    std::uint64_t column;
    bool operator==(const JsonSyntax&) const = default;
  };
  struct Missing {
    std::string pointer;
    bool operator==(const Missing&) const = default;
  };
  struct EntityNotText {
    std::string pointer;
    bool operator==(const EntityNotText&) const = default;
  };
  struct EntityDocument {
    bool operator==(const EntityDocument&) const = default;
  };
  struct Reading {
    bool operator==(const Reading&) const = default;
  };
  struct OnText {
    std::string question;
    bool operator==(const OnText&) const = default;
  };
  struct Blank {
    text::BlankTextError error;
    bool operator==(const Blank&) const = default;
  };
  struct NotStructured {
    bool operator==(const NotStructured&) const = default;
  };
  struct Unwritable {
    bool operator==(const Unwritable&) const = default;
  };
  struct Options {
    std::string pointer;
    bool operator==(const Options&) const = default;
  };
  struct Labels {
    question::LabelsError error;
    bool operator==(const Labels&) const = default;
  };

  using Variant = std::variant<Utf8, TooLarge, Json, JsonSyntax, Missing, EntityNotText, EntityDocument, Reading,
                               OnText, Blank, NotStructured, Unwritable, Options, Labels>;

  // The variant's index, in declaration order.
  enum class Kind : std::uint8_t {
    Utf8,
    TooLarge,
    Json,
    JsonSyntax,
    Missing,
    EntityNotText,
    EntityDocument,
    Reading,
    OnText,
    Blank,
    NotStructured,
    Unwritable,
    Options,
    Labels,
  };

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<Variant, Kind::Utf8, Utf8>);
  static_assert(variant_kind::names_alternative<Variant, Kind::TooLarge, TooLarge>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Json, Json>);
  static_assert(variant_kind::names_alternative<Variant, Kind::JsonSyntax, JsonSyntax>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Missing, Missing>);
  static_assert(variant_kind::names_alternative<Variant, Kind::EntityNotText, EntityNotText>);
  static_assert(variant_kind::names_alternative<Variant, Kind::EntityDocument, EntityDocument>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Reading, Reading>);
  static_assert(variant_kind::names_alternative<Variant, Kind::OnText, OnText>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Blank, Blank>);
  static_assert(variant_kind::names_alternative<Variant, Kind::NotStructured, NotStructured>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Unwritable, Unwritable>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Options, Options>);
  static_assert(variant_kind::names_alternative<Variant, Kind::Labels, Labels>);
  static_assert(variant_kind::names_every_alternative<Variant, Kind::Labels>);
};

class RecordError : public variant_kind::Kinded<RecordErrorKinds> {
 public:
  using Kinded::Kinded;
  std::string message() const;
};

// The refusal of a reading's pointers: two of them end in the same last token.
struct ReadingError {
  std::string token;
  std::string message() const;
  bool operator==(const ReadingError&) const = default;
};

// What a record yields for one question: a text record, the whole document, the value at the
// question's single pointer, or an object built from its several pointers.
struct Selected {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Whole {
    json::Json value;
    bool operator==(const Whole&) const = default;
  };
  struct One {
    json::Json value;
    bool operator==(const One&) const = default;
  };
  struct Built {
    json::Json object;
    bool operator==(const Built&) const = default;
  };

  std::variant<Text, Whole, One, Built> v;

  // The evidence the question is asked about: texts stay text; the whole document as its text
  // when it is a string, else as its compact JSON line; a chosen array or object stays JSON, a
  // chosen string is its text and any other chosen value its compact JSON. Text evidence is
  // never blank.
  std::expected<text::Evidence, RecordError> evidence() &&;
  std::expected<text::Evidence, RecordError> evidence() const&;

  bool operator==(const Selected&) const = default;
};

// How a call reads its records.
struct Reading {
  // The parts of each record that the call's questions read; may be empty.
  std::vector<pointer::Pointer> pointers;
  // Every record is a JSON document; otherwise a record is a text unless there are pointers.
  bool document = false;

  // Refuses two pointers that end in the same last token (the empty token for the empty
  // pointer), naming the earlier pointer's.
  static std::expected<Reading, ReadingError> make(bool document, std::vector<pointer::Pointer> pointers);

  // One record from its bytes: a document reading drops one trailing LF or CR LF; then at most
  // 16 MiB of valid UTF-8; a text reading without pointers keeps the text, anything else is
  // read as strict JSON.
  std::expected<Record, RecordError> record(std::string_view bytes) const;

  // The parts of a document that a question with these pointers reads.
  static std::expected<Selected, RecordError> chosen(std::span<const pointer::Pointer> pointers,
                                                     const json::Json& record);
};

}  // namespace corvantis::core::records
