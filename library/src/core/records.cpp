/*
 * Turns record bytes into a Record, picks the parts that a question's pointers select, and
 * converts those parts into evidence, reporting each failure as a RecordError. Reading::make
 * checks the pointers once. For each record, Reading::record reads its bytes, Reading::chosen
 * picks parts from the document, and Selected::evidence builds the final evidence. The local
 * helpers send every text outcome through text::Evidence::text, so a blank text becomes a Blank
 * error wherever it arises. RecordError::message maps each error kind to a fixed text in messages,
 * or to the nested error's own message.
 */
#include "core/records.hpp"

#include <fmt/format.h>

#include "core/question_set.hpp"
#include "core/render.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::records {
namespace {

using json::Json;

// Wraps an error so each failure path can return it directly as the unexpected side of any
// std::expected whose error type is RecordError.
std::unexpected<RecordError> fail(RecordError error) { return std::unexpected(std::move(error)); }

std::expected<text::Evidence, RecordError> text_evidence(std::string text) {
  auto evidence = text::Evidence::text(std::move(text));
  // Evidence::text refuses blank text; its error is kept inside Blank so message() can show the
  // text module's own sentence.
  if (!evidence) return fail(RecordError::Blank{evidence.error()});
  return *std::move(evidence);
}

std::expected<text::Evidence, RecordError> line_evidence(const Json& value) {
  std::optional<std::string> line = render::json_line(value);
  // render::json_line yields nothing when the value cannot be written, and that surfaces as
  // Unwritable.
  if (!line) return fail(RecordError::Unwritable{});
  return text_evidence(*std::move(line));
}

// A chosen value: arrays and objects stay structured, a string is its text, a scalar its JSON.
std::expected<text::Evidence, RecordError> chosen_evidence(Json value) {
  // Arrays and objects become document evidence without being written out, so a pointer to [1,2]
  // yields structured evidence rather than the text "[1,2]".
  if (value.is_array() || value.is_object()) return text::Evidence::document(std::move(value));
  // A string is moved out as its bare text, so "abc" becomes abc without quotes; numbers, booleans
  // and null fall through to their JSON text, so 42 becomes the text 42.
  if (std::string* s = std::get_if<std::string>(&value.value())) return text_evidence(std::move(*s));
  return line_evidence(value);
}

}  // namespace

bool is_utf8(std::string_view bytes) { return unicode::is_utf8(bytes); }

void write_json(json::Writer& out, const Record& record) {
  // A Record holds exactly one of its two alternatives, so when it is not a document the text
  // pointer is the one set.
  if (const Json* document = record.if_document()) {
    out.value(*document);
  } else {
    out.string(*record.if_text());
  }
}

std::string RecordError::message() const {
  // Each alternative picks its sentence at compile time. Those that carry a pointer, a position or
  // a question fill the {} slots of their message, and Json, Blank and Labels defer to the nested
  // error's message.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Utf8>) {
          return std::string(messages::kUtf8);
        } else if constexpr (std::is_same_v<T, TooLarge>) {
          return std::string(messages::kTooLarge);
        } else if constexpr (std::is_same_v<T, Json>) {
          return std::string(e.error.message());
        } else if constexpr (std::is_same_v<T, JsonSyntax>) {
          return fmt::format(fmt::runtime(messages::kJsonSyntax), e.line, e.column);
        } else if constexpr (std::is_same_v<T, Missing>) {
          return fmt::format(fmt::runtime(messages::kMissing), e.pointer);
        } else if constexpr (std::is_same_v<T, EntityNotText>) {
          return fmt::format(fmt::runtime(messages::kEntityNotText), e.pointer);
        } else if constexpr (std::is_same_v<T, EntityDocument>) {
          return std::string(messages::kEntityDocument);
        } else if constexpr (std::is_same_v<T, Reading>) {
          return std::string(messages::kReading);
        } else if constexpr (std::is_same_v<T, OnText>) {
          return fmt::format(fmt::runtime(messages::kOnText), e.question);
        } else if constexpr (std::is_same_v<T, Blank>) {
          return std::string(text::message(e.error));
        } else if constexpr (std::is_same_v<T, NotStructured>) {
          return std::string(messages::kNotStructured);
        } else if constexpr (std::is_same_v<T, Unwritable>) {
          return std::string(messages::kUnwritable);
        } else if constexpr (std::is_same_v<T, Options>) {
          return fmt::format(fmt::runtime(messages::kOptions), e.pointer);
        } else {
          // Labels is the last alternative, so an alternative added without its own branch lands
          // here and fails to compile.
          static_assert(std::is_same_v<T, Labels>);
          return std::string(question::message(e.error));
        }
      },
      value_);
}

std::string ReadingError::message() const { return fmt::format(fmt::runtime(messages::kClash), token); }

std::expected<text::Evidence, RecordError> Selected::evidence() && {
  return std::visit(
      [](auto&& s) -> std::expected<text::Evidence, RecordError> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Text>) {
          // Text records pass through as text but still face the blank check.
          return text_evidence(std::move(s.text));
        } else if constexpr (std::is_same_v<T, Whole>) {
          // Unlike One, a whole document that is an array or object is flattened to its compact
          // JSON line, so {"a":1} becomes text evidence rather than document evidence; a string
          // document becomes its bare text.
          if (std::string* text = std::get_if<std::string>(&s.value.value())) return text_evidence(std::move(*text));
          return line_evidence(s.value);
        } else if constexpr (std::is_same_v<T, One>) {
          return chosen_evidence(std::move(s.value));
        } else {
          static_assert(std::is_same_v<T, Built>);
          // Several pointers always build an object, so chosen_evidence keeps it as document
          // evidence.
          return chosen_evidence(std::move(s.object));
        }
      },
      std::move(v));
}

// Copies the selection and runs the moving overload on the copy, so both overloads share one
// conversion and the original stays intact.
std::expected<text::Evidence, RecordError> Selected::evidence() const& { return Selected(*this).evidence(); }

std::expected<Reading, ReadingError> Reading::make(bool document, std::vector<pointer::Pointer> pointers) {
  // Checked once when the reading is made, so every object later built from these pointers gets
  // distinct member names.
  if (std::optional<std::string> token = question_set::clashing_token(pointers)) {
    return std::unexpected(ReadingError{std::move(*token)});
  }
  return Reading{std::move(pointers), document};
}

std::expected<Record, RecordError> Reading::record(std::string_view bytes) const {
  // Only document readings trim. Example: "{}\r\n" becomes "{}", while "{}\n\n" loses only one LF;
  // a text reading without pointers keeps its trailing newline.
  if (document) {
    if (bytes.ends_with("\r\n")) {
      bytes.remove_suffix(2);
    } else if (bytes.ends_with('\n')) {
      bytes.remove_suffix(1);
    }
  }
  // The size limit applies after trimming, so a document of exactly 16 MiB plus one LF is still
  // accepted.
  if (bytes.size() > kMaxRecordBytes) return fail(RecordError::TooLarge{});
  if (!is_utf8(bytes)) return fail(RecordError::Utf8{});
  // A text reading with pointers has no text form: its records must parse as JSON for the pointers
  // to resolve.
  if (!document && pointers.empty()) return Record::text(std::string(bytes));
  auto value = Json::parse(bytes);
  if (!value) {
    const json::JsonError& e = value.error();
    // Only text readings report a bare syntax position; document readings, and JSON errors of
    // other kinds, keep the full JsonError.
    if (!document && e.kind() == json::JsonError::Kind::Syntax) {
      return fail(RecordError::JsonSyntax{e.line(), e.column()});
    }
    return fail(RecordError::Json{e});
  }
  return Record::document(*std::move(value));
}

std::expected<Selected, RecordError> Reading::chosen(std::span<const pointer::Pointer> pointers,
                                                     const json::Json& record) {
  // With no pointers the question reads the whole document, which is copied into Whole.
  if (pointers.empty()) return Selected{Selected::Whole{record}};
  if (pointers.size() == 1) {
    const Json* found = pointers[0].resolve(record);
    // The unresolved pointer is reported by its own text, for example `/a/b`.
    if (found == nullptr) return fail(RecordError::Missing{pointers[0].text()});
    return Selected{Selected::One{*found}};
  }
  auto built = pointer::select(pointers, record);
  // pointer::select names the pointer it could not resolve, and that name is carried into Missing.
  if (!built) return fail(RecordError::Missing{std::move(built.error().pointer)});
  return Selected{Selected::Built{*std::move(built)}};
}

}  // namespace corvantis::core::records
