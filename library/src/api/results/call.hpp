// What the caller learns about one call once it has ended: records finished, requests sent,
// answers from the cache, the token counts the backend reported, an estimated cost in US dollars,
// the answering model and the elapsed time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "engine/call_facts.hpp"

namespace corvantis::api::results::call {

// Input and output price of one million tokens, in millionths of a US dollar, in this order.
using Price = std::pair<std::uint64_t, std::uint64_t>;

struct Facts {
  std::uint64_t cache_answers = 0;
  // Whole dollars, a point and exactly six digits.
  std::optional<std::string> estimated_cost_usd;
  // Present together with output_tokens, or both absent.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::string> model;
  std::optional<std::uint64_t> output_tokens;
  std::uint64_t records = 0;
  std::uint64_t requests_sent = 0;
  double seconds = 0.0;

  // The facts of a call from its counters and the engine's price. The cost is given only with a
  // price and when every request sent came back with its token usage.
  static Facts of(corvantis::engine::call_facts::CallSnapshot snapshot, std::optional<Price> price);

  // One object with the members in declaration order; absent members are left out.
  core::json::Json to_json() const;

  friend bool operator==(const Facts&, const Facts&) = default;
};

}  // namespace corvantis::api::results::call
