/*
 * Checks a question's kind against a verb's allowed kinds and builds the lower-cased usage error
 * for a refused kind.
 */
#include "api/gate.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace corvantis::api::engine {

std::expected<void, error::Error> only(const question::Question& question, std::span<const question::Kind> kinds,
                                       std::string_view verb) {
  if (std::ranges::find(kinds, question.kind()) != kinds.end()) return {};
  std::string message = fmt::format(fmt::runtime(messages::kKindRefused), verb, question::name(question.kind()));
  // Only ASCII 'A' to 'Z' are mapped, so the verb and the kind name are both lowered and every
  // other byte is kept.
  std::ranges::transform(message, message.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return std::unexpected(error::Error::usage(std::move(message)));
}

// Forwards the gate's own verb text and kind list.
std::expected<void, error::Error> only(const question::Question& question, const Gate& gate) {
  return only(question, gate.kinds, gate.verb);
}

}  // namespace corvantis::api::engine
