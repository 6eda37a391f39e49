/*
 * Counts one call's facts in a single record that every copy of a CallFacts shares, so workers on
 * several threads add to the same totals under one mutex and snapshot reads them together. Token
 * usage is summed across live replies only while each of them reported usage; a reply without
 * usage or an overflowing sum keeps the sum out of every later snapshot. The elapsed time runs
 * from construction until the first finish, and snapshots taken before that use the current clock.
 */
#include "engine/call_facts.hpp"

#include <fmt/format.h>

#include "core/panic.hpp"

namespace corvantis::engine::call_facts {

namespace {

// Counts that pass the largest 64-bit value are an internal fault.
void add_count(std::uint64_t& count, std::uint64_t more, const char* name) {
  std::uint64_t sum = 0;
  // A count that would pass 2^64-1 panics with the counter's name instead of wrapping round to a
  // small number.
  if (__builtin_add_overflow(count, more, &sum)) {
    core::panic(fmt::format("the call's {} count overflowed", name));
  }
  count = sum;
}

}  // namespace

CallFacts::CallFacts() : shared_(std::make_shared<Shared>()) {
  shared_->state.start = std::chrono::steady_clock::now();
}

void CallFacts::live_reply(std::optional<Tokens> usage) const {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  add_count(s.live_replies, 1, "live reply");
  if (!usage) {
    s.tokens_missing = true;
    return;
  }
  if (s.tokens) {
    Tokens sum;
    // Both sums go into a temporary first, so the stored sum is replaced only when input and
    // output both fit.
    const bool input_over = __builtin_add_overflow(s.tokens->input, usage->input, &sum.input);
    const bool output_over = __builtin_add_overflow(s.tokens->output, usage->output, &sum.output);
    if (input_over || output_over) {
      s.tokens.reset();
      s.tokens_fit = false;
      s.tokens_missing = true;
    } else {
      s.tokens = sum;
    }
  } else if (!s.tokens_missing) {
    s.tokens = usage;
  }
}

void CallFacts::answered_by(std::string_view model) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->state.answered_by) shared_->state.answered_by = std::string(model);
}

void CallFacts::cache_answer() const {
  std::lock_guard lock(shared_->mutex);
  add_count(shared_->state.cache_answers, 1, "cache answer");
}

void CallFacts::finished_records(std::uint64_t count) const {
  std::lock_guard lock(shared_->mutex);
  add_count(shared_->state.finished_records, count, "finished record");
}

void CallFacts::sent() const {
  std::lock_guard lock(shared_->mutex);
  add_count(shared_->state.sent, 1, "sent request");
}

void CallFacts::finish() const {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  if (!s.elapsed) s.elapsed = std::chrono::steady_clock::now() - s.start;
}

CallSnapshot CallFacts::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  const State& s = shared_->state;
  CallSnapshot snap;
  snap.elapsed = s.elapsed ? *s.elapsed : std::chrono::steady_clock::now() - s.start;
  // With no live reply yet (for example, only cache answers), tokens stay none even though nothing
  // is missing.
  if (!s.tokens_missing && s.live_replies != 0) snap.tokens = s.tokens;
  // Completeness also needs a live reply for each sent request: 3 sent with 2 replies gives false
  // even if both replies carried usage.
  snap.tokens_complete = !s.tokens_missing && s.tokens_fit && s.live_replies == s.sent;
  snap.answered_by = s.answered_by;
  snap.finished_records = s.finished_records;
  snap.sent = s.sent;
  snap.cache_answers = s.cache_answers;
  return snap;
}

}  // namespace corvantis::engine::call_facts
