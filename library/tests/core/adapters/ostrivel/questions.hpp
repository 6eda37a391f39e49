// Short builders of questions for the wire tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/question.hpp"
#include "core/text.hpp"

namespace wire_test {

using corvantis::core::json::Json;
using corvantis::core::question::Label;
using corvantis::core::question::LabelKind;
using corvantis::core::question::Labels;
using corvantis::core::question::Question;
using corvantis::core::text::Description;
using corvantis::core::text::QuestionText;

// value() throws when parsing fails, so a malformed literal stops the test at once instead of
// passing a bad value on.
inline Json parsed(std::string_view text) { return Json::parse(text).value(); }

// A text that QuestionText::make refuses throws from value() here.
inline QuestionText ask(Json text) { return QuestionText::make(std::move(text)).value(); }

// A label without a description.
inline Label plain(std::string name) { return Label{std::move(name), std::nullopt}; }
// A label whose description is the given JSON text.
inline Label described(std::string name, std::string_view json) {
  // The description goes through Description::make, which may refuse the parsed value; that
  // refusal throws from value().
  return Label{std::move(name), Description::make(parsed(json)).value()};
}

// Labels::checked validates the list for the given kind; a list it refuses throws from value() and
// never reaches a question.
inline Labels labels(std::vector<Label> list, LabelKind kind) { return Labels::checked(std::move(list), kind).value(); }

// An absent meaning stays absent. A present one is parsed and passed through Description::meaning,
// and a refusal throws from value().
inline std::optional<Description> meaning(std::optional<std::string_view> json) {
  if (!json) return std::nullopt;
  return Description::meaning(parsed(*json)).value();
}

// Both meanings default to absent, which gives a decision with no criteria on the wire.
inline Question decide(Json text, std::optional<std::string_view> yes = std::nullopt,
                       std::optional<std::string_view> no = std::nullopt) {
  return Question::Decide{ask(std::move(text)), meaning(yes), meaning(no)};
}
inline Question choose(Json text, std::vector<Label> options) {
  return Question::Choose{ask(std::move(text)), labels(std::move(options), LabelKind::Choose)};
}
inline Question tag(Json text, std::vector<Label> list) {
  return Question::Tag{ask(std::move(text)), labels(std::move(list), LabelKind::Tag)};
}
inline Question score(Json text, std::vector<Label> levels) {
  return Question::Score{ask(std::move(text)), labels(std::move(levels), LabelKind::Score)};
}

}  // namespace wire_test
