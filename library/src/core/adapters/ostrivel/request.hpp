// The ostrivel request body. A record's plan is written once into its parts (the shared
// state, the model as JSON, one text per wire question); bodies are then joined from those
// texts without writing any question again, so that sizes, digests and keys are computed
// over the same bytes that are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/text.hpp"

namespace corvantis::core::adapters::ostrivel::request {

using json::Json;

// The fixed texts of the request writer.
namespace messages {
// The tag expansion's text form: the sentence after the question's text names the label.
inline constexpr std::string_view kLabelPrompt = "\n\nDetermine whether the label ";
inline constexpr std::string_view kLabelPromptEnd = " applies to this item.";
inline constexpr std::string_view kUnframed = "a question written as JSON has no text to write a frame around";
}  // namespace messages

// What a yes and a no mean on the wire; at least one side is present.
struct NoulCriteria {
  std::optional<Json> yes;  // written "true"
  std::optional<Json> no;   // written "false"

  // Copies of the present sides (JSON null counts as absent); none when both are absent.
  static std::optional<NoulCriteria> described(const Json* yes, const Json* no);

  friend bool operator==(const NoulCriteria&, const NoulCriteria&) = default;
};

// A record's request, written once: the evidence as compact JSON, the model name as a JSON
// string, and one compact JSON text per wire question, in wire order.
struct Parts {
  std::string state;
  std::string model;
  std::vector<std::string> questions;
  friend bool operator==(const Parts&, const Parts&) = default;
};

// Writes a plan's parts. Each decide, choose and score question gives one wire question; a
// tag question gives one yes/no wire question per label, in label order:
// {"type":"noul","instructions":I[,"criteria":{["true":Y][,"false":N]}]},
// {"type":"choice","instructions":I,"criteria":{OPTION:D|null,...}},
// {"type":"score","instructions":I,"criteria":[...]}
std::expected<Parts, std::string> parts(const plan::Plan& plan);

// One wire question written around its question's text, a string: with any text T in that
// text's place, the wire question `parts` writes is `head`, T's characters escaped as inside a
// JSON string (`json::append_escaped`), then `tail`.
struct Frame {
  std::string head;
  std::string tail;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The frames of one question's wire questions, in wire order (one per label of a tag question),
// cut by the writer where it writes the question's text. A question written as JSON has no text
// inside a string to cut at and gives the text `messages::kUnframed`; otherwise only a writer
// failure fails.
std::expected<std::vector<Frame>, std::string> frames(const question::Question& question, bool plain_descriptions);

// The compact text of one value.
std::expected<std::string, std::string> written(const Json& value);

// The description as it goes on the wire. Plain descriptions (for a local backend) are text:
// null and empty objects are left out, an object's non-blank "what" string stands for it, and
// any other value is sent as its compact JSON text.
std::expected<std::optional<Json>, std::string> sent(const text::Description* description, bool plain_descriptions);

namespace detail {
void open_body(std::string& body, std::string_view state, std::string_view model);
void append_question(std::string& body, std::uint64_t position, std::string_view question);
void close_body(std::string& body);
}  // namespace detail

// The request body: {"state":S,"model":M,"questions":{"q1":Q1,...}}. The texts are JSON
// already and are copied byte for byte; the questions are named by their position. `items` is
// any range; `text` gives the question text of one item (the item itself by default).
template <class Items, class Text = std::identity>
std::string join(std::string_view state, std::string_view model, Items&& items, Text text = {}) {
  std::string body;
  detail::open_body(body, state, model);
  std::uint64_t position = 0;
  for (auto&& item : items) {
    detail::append_question(body, position, std::string_view(std::invoke(text, item)));
    ++position;
  }
  detail::close_body(body);
  return body;
}

}  // namespace corvantis::core::adapters::ostrivel::request
