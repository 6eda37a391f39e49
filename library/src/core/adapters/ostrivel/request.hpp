// The ostrivel request body. A record's plan is written once into its parts (the shared
// state, the model as JSON, one text per wire question); bodies are then joined from those
// texts without writing any question again, so that sizes, digests and keys are computed
// over the same bytes that are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvantis::core::adapters::ostrivel::request {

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
