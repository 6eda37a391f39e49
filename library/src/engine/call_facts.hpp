// The per-call counters from which a call's reported facts are made: requests sent, live replies,
// token sums, cache answers, the answering model, finished records and the elapsed time. Copies
// of a CallFacts share one record guarded by its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvantis::engine::call_facts {

// Input and output token counts, in this order.
struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// A copy of the counters at one moment.
struct CallSnapshot {
  std::optional<Tokens> tokens;  // none unless every live reply so far carried usage
  std::optional<std::string> answered_by;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t finished_records = 0;
  std::uint64_t sent = 0;
  std::uint64_t cache_answers = 0;
  // Every request committed to the wire came back with usage and no sum overflowed.
  bool tokens_complete = true;
};

class CallFacts {
 public:
  // Fresh counters; the start is now.
  CallFacts();

  // One live reply, with the token usage it reported (none when it reported none).
  void live_reply(std::optional<Tokens> usage) const;
  // The model named by a reply; the first one is kept.
  void answered_by(std::string_view model) const;
  void cache_answer() const;
  void finished_records(std::uint64_t count) const;
  // One request committed to the wire.
  void sent() const;
  // Fixes the elapsed time; later calls keep the first.
  void finish() const;
  CallSnapshot snapshot() const;

 private:
  struct State {
    std::optional<Tokens> tokens;
    std::optional<std::string> answered_by;
    std::chrono::steady_clock::time_point start;
    std::optional<std::chrono::nanoseconds> elapsed;
    std::uint64_t finished_records = 0;
    std::uint64_t sent = 0;
    std::uint64_t cache_answers = 0;
    std::uint64_t live_replies = 0;
    bool tokens_missing = false;
    bool tokens_fit = true;
  };
  struct Shared {
    std::mutex mutex;
    State state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvantis::engine::call_facts
