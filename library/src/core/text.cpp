/*
 * Validates the small text types of questions: each factory returns its value or a BlankTextError
 * naming which text failed. Blankness is judged by decoding the UTF-8 and testing each character
 * as white space, so empty text counts as blank too. Model names are also trimmed and scanned for
 * control characters and for white space other than the plain space. The other types keep their
 * text unchanged. message turns each error into its sentence for people.
 */
#include "core/text.hpp"

#include "core/failure.hpp"
#include "core/panic.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::text {
namespace {

// True only for a string value that is empty or all white space; any other kind of JSON value
// counts as not blank.
bool blank_string(const json::Json& value) {
  const std::string* s = value.if_string();
  return s != nullptr && unicode::is_blank(*s);
}

// A character that may not stand inside a model name.
bool bad_in_model_name(char32_t c) { return unicode::is_control(c) || (c != U' ' && unicode::is_white_space(c)); }

// Returns a view into the caller's text, trimmed at both ends, so it is valid only while that text
// lives; inner plain spaces pass, and " a b " yields "a b".
std::expected<std::string_view, BlankTextError> check_model_name(std::string_view text) {
  std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(BlankTextError::ModelName);
  // A byte that starts no well-formed sequence decodes as U+FFFD of length 1, which is neither
  // control nor white space, so it does not stop the scan.
  for (std::size_t at = 0; at < trimmed.size();) {
    unicode::Decoded d = unicode::decode(trimmed, at);
    if (bad_in_model_name(d.c)) return std::unexpected(BlankTextError::ModelNameCharacter);
    at += d.length;
  }
  return trimmed;
}

}  // namespace

std::string_view message(BlankTextError error) {
  switch (error) {
    case BlankTextError::Question:
      return "a question is text, not white space";
    case BlankTextError::Evidence:
      return "the evidence is empty or blank";
    case BlankTextError::ModelName:
      return "a model name is text, not white space";
    case BlankTextError::ModelNameCharacter:
      return "a model name holds no control character or white space but a plain space";
    case BlankTextError::Url:
      return "a URL is text, not white space";
    case BlankTextError::Meaning:
      return "what yes or no means is text, not white space";
    case BlankTextError::Description:
      return "a description is text, not white space";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to the enum.
  core::panic("defect: a blank-text error out of range");
}

std::expected<QuestionText, BlankTextError> QuestionText::make(json::Json text) {
  // Arrays and objects pass whatever they hold, even when empty; a string passes only when it is
  // not blank.
  if (text.is_array() || text.is_object() || (text.is_string() && !blank_string(text))) {
    return QuestionText(std::move(text));
  }
  return std::unexpected(BlankTextError::Question);
}

std::expected<QuestionText, BlankTextError> QuestionText::make(std::string_view text) {
  if (unicode::is_blank(text)) return std::unexpected(BlankTextError::Question);
  return QuestionText(json::Json(text));
}

std::expected<Description, BlankTextError> Description::make(json::Json description) {
  if (blank_string(description)) return std::unexpected(BlankTextError::Description);
  return Description(std::move(description));
}

std::expected<Description, BlankTextError> Description::meaning(json::Json meaning) {
  if (blank_string(meaning)) return std::unexpected(BlankTextError::Meaning);
  return Description(std::move(meaning));
}

std::expected<Evidence, BlankTextError> Evidence::text(std::string text) {
  if (unicode::is_blank(text)) return std::unexpected(BlankTextError::Evidence);
  return Evidence(std::move(text));
}

std::expected<ModelName, BlankTextError> ModelName::make(std::string_view text) {
  auto trimmed = check_model_name(text);
  if (!trimmed) return core::failure(trimmed);
  return ModelName(std::string(*trimmed));
}

std::expected<ModelName, BlankTextError> ModelName::make(std::string&& text) {
  auto trimmed = check_model_name(text);
  if (!trimmed) return core::failure(trimmed);
  // When trimming removed nothing, the moved-in string is kept and no copy is made; otherwise the
  // trimmed view is copied out before text goes away.
  if (trimmed->size() == text.size()) return ModelName(std::move(text));
  return ModelName(std::string(*trimmed));
}

std::expected<Url, BlankTextError> Url::make(std::string text) {
  if (unicode::is_blank(text)) return std::unexpected(BlankTextError::Url);
  return Url(std::move(text));
}

// A URL is always written as a JSON string of its text.
void write_json(json::Writer& out, const Url& url) { out.string(url.text()); }

}  // namespace corvantis::core::text
