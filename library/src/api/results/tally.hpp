// Running totals over any number of calls: records, requests sent, cache answers, token counts,
// the estimated cost, the answering model and the time from the first start to the last end.
// A tally is fed one finished call at a time, possibly from several threads at once, and read
// back as one `Facts` record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "api/results/call.hpp"

namespace corvantis::api::results::tally {

// The fixed texts of the tally.
namespace messages {
inline constexpr std::string_view kRecordOverflow = "tally record count overflowed";
inline constexpr std::string_view kRequestOverflow = "tally request count overflowed";
inline constexpr std::string_view kCacheOverflow = "tally cache count overflowed";
inline constexpr std::string_view kTokenOverflow = "tally token count overflowed";
}  // namespace messages

using Clock = std::chrono::steady_clock;
using Facts = call::Facts;

// The totals. The three flags only ever go from false to true.
struct State {
  bool input_known = false;
  std::uint64_t input_tokens = 0;
  bool output_known = false;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> model;
  std::optional<Clock::time_point> first_start;
  std::optional<Clock::time_point> last_end;
  std::uint64_t records = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t cache_answers = 0;
  // Millionths of a US dollar.
  std::uint64_t cost = 0;
  // Some finished call lacked its input or output token count.
  bool tokens_missing = false;
  // The finished calls cannot be named by one model.
  bool model_mixed = false;
  // Some finished call had no readable cost.
  bool cost_unknown = false;
};

class TallyStart;

// A shared handle to one tally: copies share the totals.
class Tally {
 public:
  // A fresh tally: nothing counted.
  Tally();

  // The start of one call, now.
  TallyStart start() const;

  // The totals as one facts record: tokens only while every call counted both, the cost only
  // once a call finished and while every cost was readable, the model unless the calls named
  // several (or one named none), and the seconds from the first start to the last end.
  Facts facts() const;

 private:
  friend class TallyStart;
  struct Shared {
    std::mutex mutex;
    State state;
  };
  std::shared_ptr<Shared> shared_;
};

// One call between its start and its end. It does not keep the tally alive: the caller does.
class TallyStart {
 public:
  // Adds the finished call with its facts: every sum is checked before anything is stored, and
  // an overflow leaves the tally as it was (the defect names the count).
  std::expected<void, error::Error> finish(const Facts& facts) const;

  Clock::time_point started() const { return started_; }

 private:
  friend class Tally;
  TallyStart(Tally::Shared* shared, Clock::time_point started) : shared_(shared), started_(started) {}

  Tally::Shared* shared_;
  Clock::time_point started_;
};

}  // namespace corvantis::api::results::tally
