#include "api/results/call.hpp"

#include <chrono>

#include <fmt/format.h>

namespace corvantis::api::results::call {

namespace {

using u128 = unsigned __int128;

// A 128-bit count in decimal.
std::string decimal(u128 value) {
  char digits[40];
  char* start = digits + sizeof digits;
  do {
    *--start = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(start, digits + sizeof digits);
}

// The cost of the token sums at the price, rounded to the nearest millionth of a dollar (a half
// rounding up), as "D.FFFFFF"; none when the sum cannot be rounded within 128 bits.
std::optional<std::string> cost_text(std::uint64_t input, std::uint64_t output, const Price& price) {
  // In units of 10^-12 dollars: tokens times millionths of a dollar per million tokens.
  const u128 in = static_cast<u128>(input) * price.first;
  const u128 out = static_cast<u128>(output) * price.second;
  const u128 total = in + out;
  if (total < in) return std::nullopt;
  constexpr u128 half = 500'000;
  if (total > ~static_cast<u128>(0) - half) return std::nullopt;
  const u128 rounded = total + half;
  constexpr u128 micro = 1'000'000;
  const u128 whole = rounded / (micro * micro);
  const auto fraction = static_cast<std::uint64_t>((rounded / micro) % micro);
  return fmt::format("{}.{:06}", decimal(whole), fraction);
}

}  // namespace

Facts Facts::of(corvantis::engine::call_facts::CallSnapshot snapshot, std::optional<Price> price) {
  Facts facts;
  if (snapshot.tokens) {
    facts.input_tokens = snapshot.tokens->input;
    facts.output_tokens = snapshot.tokens->output;
  }
  if (price && snapshot.tokens_complete) {
    const corvantis::engine::call_facts::Tokens sums =
        snapshot.tokens.value_or(corvantis::engine::call_facts::Tokens{});
    facts.estimated_cost_usd = cost_text(sums.input, sums.output, *price);
  }
  facts.model = std::move(snapshot.answered_by);
  facts.records = snapshot.finished_records;
  facts.requests_sent = snapshot.sent;
  facts.cache_answers = snapshot.cache_answers;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(snapshot.elapsed);
  const auto nanos = snapshot.elapsed - whole;
  facts.seconds = static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(whole.count());
  return facts;
}

core::json::Json Facts::to_json() const {
  core::json::Json::Object members;
  members.push_back({"cache_answers", cache_answers});
  if (estimated_cost_usd) members.push_back({"estimated_cost_usd", *estimated_cost_usd});
  if (input_tokens) members.push_back({"input_tokens", *input_tokens});
  if (model) members.push_back({"model", *model});
  if (output_tokens) members.push_back({"output_tokens", *output_tokens});
  members.push_back({"records", records});
  members.push_back({"requests_sent", requests_sent});
  members.push_back({"seconds", seconds});
  return core::json::Json(std::move(members));
}

}  // namespace corvantis::api::results::call
