/*
 * Installs loopback rules that answer each recognition question by the snippet or text its
 * instructions quote.
 */
#include "support/recognize_script.hpp"

#include <utility>

namespace corvantis::testing {

void answer_by_snippet(Loopback& backend) {
  const std::pair<const char*, const char*> rules[] = {
      {"Snippet: Yesterday [[Ada]]", "BEGIN"},
      {"Snippet: Yesterday Ada [[Lovelace]]", "END"},
      {"[[Acme]]", "BEGIN"},
      {"Acme[[,]]", "INSIDE"},
      {"[[Inc]]", "INSIDE"},
      {"Inc[[.]]", "END"},
      {"Snippet: met Acme, Inc. in [[London]]", "SINGLE"},
      {"Snippet: ", "OUT"},
      {"covers.\n\nText: Yesterday [[Ada Lovelace]]", "PERSON"},
      {"covers.\n\nText: Yesterday Ada Lovelace met [[Acme, Inc.]]", "ORG"},
      {"covers.\n\nText: met Acme, Inc. in [[London]]", "PLACE"},
      {"outside.\n\nText: Yesterday Ada Lovelace met [[Acme, Inc.]]", "Acme, Inc"},
  };
  // The first matching rule wins, so the specific snippets must stay ahead of the catch-all
  // "Snippet: " that answers OUT. Every rule matches only question instructions.
  for (const auto& [contains, choice] : rules) {
    backend.add_rule({.contains = contains, .where = Rule::Where::Question, .choice = choice});
  }
}

}  // namespace corvantis::testing
