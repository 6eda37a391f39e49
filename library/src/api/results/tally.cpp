/*
 * Accumulates totals over finished calls under one mutex shared by every copy of a `Tally`.
 * `start` stamps the start time. `finish` computes each new count into locals, returns a defect on
 * the first overflow, and only then stores them, so that failure leaves the totals unchanged.
 * `facts` reads the totals back, withholding tokens, cost or model once any call made them
 * unknown.
 */
#include "api/results/tally.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/digits.hpp"

namespace corvantis::api::results::tally {

namespace {

// Millionths per US dollar.
constexpr std::uint64_t kMicro = 1'000'000;

// A cost text "D.FFFFFF" (a non-empty whole part of digits, a point and exactly six digits) in
// millionths of a US dollar; none for any other text or an amount past 64 bits.
std::optional<std::uint64_t> cost_micro(std::string_view text) {
  // For example "12.345678" splits at the point into "12" and "345678", giving 12 × 1,000,000 +
  // 345,678 = 12,345,678; "12.5" fails because its fraction is not six digits.
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const std::string_view fraction_text = text.substr(point + 1);
  if (fraction_text.size() != 6) return std::nullopt;
  const auto whole = corvantis::engine::digits::parse<std::uint64_t>(text.substr(0, point));
  const auto fraction = corvantis::engine::digits::parse<std::uint64_t>(fraction_text);
  if (!whole || !fraction) return std::nullopt;
  // The 128-bit product keeps a large whole part from wrapping before the range check.
  const unsigned __int128 micro = static_cast<unsigned __int128>(*whole) * kMicro + *fraction;
  if (micro > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(micro);
}

// One token count of a finished call folded into the tally's: the sum while both are known;
// unknown once a call lacks it; taken as it is while the tally's is unknown. False on overflow.
bool fold_tokens(bool& known, std::uint64_t& sum, const std::optional<std::uint64_t>& count) {
  // While the sum is unknown, the next call's count replaces it outright; for example an unknown
  // sum meeting a count of 50 becomes known with sum 50. `facts` still withholds tokens through
  // `tokens_missing`.
  if (known) {
    if (!count) {
      known = false;
      return true;
    }
    // On overflow the wrapped value lands only in `finish`'s local copy, which is then discarded.
    return !__builtin_add_overflow(sum, *count, &sum);
  }
  sum = count.value_or(0);
  known = count.has_value();
  return true;
}

error::Error overflowed(std::string_view text) { return error::Error::defect(text); }

}  // namespace

Tally::Tally() : shared_(std::make_shared<Shared>()) {}

TallyStart Tally::start() const { return TallyStart(shared_.get(), Clock::now()); }

std::expected<void, error::Error> TallyStart::finish(const Facts& facts) const {
  // The end time is read before taking the lock, so time spent waiting on other threads is not
  // counted.
  const Clock::time_point now = Clock::now();
  const std::lock_guard lock(shared_->mutex);
  State& state = shared_->state;

  std::uint64_t records = 0;
  std::uint64_t requests = 0;
  std::uint64_t cache = 0;
  // Sums go into locals; the state is written only after all four checks pass.
  if (__builtin_add_overflow(state.records, facts.records, &records)) {
    return std::unexpected(overflowed(messages::kRecordOverflow));
  }
  if (__builtin_add_overflow(state.requests_sent, facts.requests_sent, &requests)) {
    return std::unexpected(overflowed(messages::kRequestOverflow));
  }
  if (__builtin_add_overflow(state.cache_answers, facts.cache_answers, &cache)) {
    return std::unexpected(overflowed(messages::kCacheOverflow));
  }
  bool input_known = state.input_known;
  std::uint64_t input = state.input_tokens;
  bool output_known = state.output_known;
  std::uint64_t output = state.output_tokens;
  if (!fold_tokens(input_known, input, facts.input_tokens) || !fold_tokens(output_known, output, facts.output_tokens)) {
    return std::unexpected(overflowed(messages::kTokenOverflow));
  }

  state.records = records;
  state.requests_sent = requests;
  state.cache_answers = cache;
  state.input_known = input_known;
  state.input_tokens = input;
  state.output_known = output_known;
  state.output_tokens = output;
  // `tokens_missing` stays true once any call lacks either count.
  state.tokens_missing = state.tokens_missing || !facts.input_tokens || !facts.output_tokens;
  // `min` and `max` keep the earliest start and latest end, since calls on several threads may
  // finish out of order.
  state.first_start = state.first_start ? std::min(*state.first_start, started_) : started_;
  state.last_end = state.last_end ? std::max(*state.last_end, now) : now;

  std::optional<std::uint64_t> cost = facts.estimated_cost_usd ? cost_micro(*facts.estimated_cost_usd) : std::nullopt;
  std::uint64_t total = 0;
  // An unreadable cost or a cost sum that overflows marks the cost unknown rather than failing the
  // finish.
  if (!cost || __builtin_add_overflow(state.cost, *cost, &total)) {
    state.cost_unknown = true;
  } else {
    state.cost = total;
  }

  // Calls that neither sent requests nor got cache answers leave the model alone; a contributing
  // call with no model or a different one makes it mixed for good.
  if (facts.cache_answers != 0 || facts.requests_sent != 0) {
    if (!state.model) {
      if (!facts.model) {
        state.model_mixed = true;
      } else if (!state.model_mixed) {
        state.model = facts.model;
      }
    } else if (facts.model != state.model) {
      state.model_mixed = true;
    }
  }
  return {};
}

Facts Tally::facts() const {
  const std::lock_guard lock(shared_->mutex);
  const State& state = shared_->state;
  Facts facts;
  if (!state.tokens_missing) {
    if (state.input_known) facts.input_tokens = state.input_tokens;
    if (state.output_known) facts.output_tokens = state.output_tokens;
  }
  facts.records = state.records;
  facts.requests_sent = state.requests_sent;
  facts.cache_answers = state.cache_answers;
  // Every finish sets `first_start`, so its presence means at least one call finished.
  const bool finished = state.first_start.has_value();
  if (finished && !state.cost_unknown)
    facts.estimated_cost_usd = fmt::format("{}.{:06}", state.cost / kMicro, state.cost % kMicro);
  // Equal start and end leave `seconds` unset.
  if (finished && *state.last_end > *state.first_start) {
    const auto elapsed = *state.last_end - *state.first_start;
    // Whole seconds and the nanosecond rest are converted apart; 2.5 s elapsed gives 2 +
    // 500,000,000 / 1e9 = 2.5.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    facts.seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  if (!state.model_mixed) facts.model = state.model;
  return facts;
}

}  // namespace corvantis::api::results::tally
