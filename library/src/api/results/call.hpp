// What the caller learns about one call once it has ended: records finished, requests sent,
// answers from the cache, the token counts the backend reported, an estimated cost in US dollars,
// the answering model and the elapsed time; and a finished call's value together with them.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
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

// An error that can carry a call's facts (the public error does).
template <class E>
concept CarriesFacts = requires(E error, Facts facts) {
  { std::move(error).with_facts(std::move(facts)) } -> std::same_as<E>;
};

// A finished call: its value with the call's priced facts.
template <class T>
struct Call {
  T value;
  Facts facts;

  // Maps the value by a fallible step (the value to `std::expected<U, E>`), consuming the call.
  // Success gives a call of the new value with the same facts; failure gives the step's error
  // with the call's facts attached in place of any it held.
  template <class Step>
    requires std::invocable<Step, T&&>
  auto try_map(Step&& step) && {
    using Mapped = std::invoke_result_t<Step, T&&>;
    using U = typename Mapped::value_type;
    using E = typename Mapped::error_type;
    static_assert(CarriesFacts<E>, "a mapping step fails with an error that carries facts");
    using Result = std::expected<Call<U>, E>;
    Mapped mapped = std::invoke(std::forward<Step>(step), std::move(value));
    if (!mapped) return Result(std::unexpect, std::move(mapped).error().with_facts(std::move(facts)));
    return Result(Call<U>{std::move(*mapped), std::move(facts)});
  }
};

}  // namespace corvantis::api::results::call
