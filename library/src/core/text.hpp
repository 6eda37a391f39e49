// The small text types of questions: question texts, descriptions, evidence, model names and
// base addresses, each refusing blank or malformed text with its own sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace corvantis::core::text {

// Which text was blank or malformed.
enum class BlankTextError : std::uint8_t {
  Question,
  Evidence,
  ModelName,
  ModelNameCharacter,
  Url,
  Meaning,
  Description,
};

std::string_view message(BlankTextError error);

// A question's text: a string that is not blank (kept as given, not trimmed), or a JSON array
// or object.
class QuestionText {
 public:
  // Any other JSON value (a blank string, a number, a boolean, null) is refused as a blank
  // question.
  static std::expected<QuestionText, BlankTextError> make(json::Json text);
  static std::expected<QuestionText, BlankTextError> make(std::string_view text);

  const json::Json& json() const { return json_; }
  // The text when the question is a plain string.
  const std::string* if_string() const { return json_.if_string(); }

  friend bool operator==(const QuestionText&, const QuestionText&) = default;

 private:
  explicit QuestionText(json::Json json) : json_(std::move(json)) {}
  json::Json json_;
};

// A label's description, or what a yes or a no means: any JSON value, stored unchanged; a
// string is never blank.
class Description {
 public:
  // A label's description; a blank string is refused with BlankTextError::Description.
  static std::expected<Description, BlankTextError> make(json::Json description);
  // What a yes or a no means; a blank string is refused with BlankTextError::Meaning.
  static std::expected<Description, BlankTextError> meaning(json::Json meaning);

  const json::Json& json() const { return json_; }

  friend bool operator==(const Description&, const Description&) = default;

 private:
  explicit Description(json::Json json) : json_(std::move(json)) {}
  json::Json json_;
};

// What a question is asked about: a JSON document, or a text line that is not read as JSON
// and is never blank.
class Evidence {
 public:
  static Evidence document(json::Json document) { return Evidence(std::move(document)); }
  static std::expected<Evidence, BlankTextError> text(std::string text);

  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  const std::string* if_text() const { return std::get_if<std::string>(&v_); }
  const json::Json* if_document() const { return std::get_if<json::Json>(&v_); }

  friend bool operator==(const Evidence&, const Evidence&) = default;

 private:
  explicit Evidence(json::Json document) : v_(std::move(document)) {}
  explicit Evidence(std::string text) : v_(std::move(text)) {}
  std::variant<json::Json, std::string> v_;
};

// A model name: trimmed, not empty, holding no control character and no white space but the
// plain space.
class ModelName {
 public:
  static std::expected<ModelName, BlankTextError> make(std::string_view text);
  static std::expected<ModelName, BlankTextError> make(std::string&& text);

  const std::string& text() const { return text_; }

  friend bool operator==(const ModelName&, const ModelName&) = default;

 private:
  explicit ModelName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A backend's base address: never blank, kept as given.
class Url {
 public:
  static std::expected<Url, BlankTextError> make(std::string text);

  const std::string& text() const { return text_; }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A JSON string of the address.
void write_json(json::Writer& out, const Url& url);

}  // namespace corvantis::core::text
