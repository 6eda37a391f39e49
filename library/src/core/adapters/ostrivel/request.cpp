#include "core/adapters/ostrivel/request.hpp"

#include <charconv>

namespace corvantis::core::adapters::ostrivel::request {

namespace detail {

void open_body(std::string& body, std::string_view state, std::string_view model) {
  body.reserve(state.size() + model.size() + 64);
  body += R"({"state":)";
  body += state;
  body += R"(,"model":)";
  body += model;
  body += R"(,"questions":{)";
}

void append_question(std::string& body, std::uint64_t position, std::string_view question) {
  if (position > 0) body += ',';
  // The wire name "q" + (position + 1), formatted straight into the body.
  char number[24];
  auto [end, ec] = std::to_chars(number, number + sizeof number, position + 1);
  body += "\"q";
  body.append(number, end);
  body += "\":";
  body += question;
}

void close_body(std::string& body) { body += "}}"; }

}  // namespace detail

}  // namespace corvantis::core::adapters::ostrivel::request
