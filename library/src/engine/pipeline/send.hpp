// Sending one job: what a worker thread does with one request the packer closed. It fetches the
// API key once per call, runs the usage-folder check and the store's write probe once, POSTs the
// body through the HTTP client (which retries), splits the reply into one raw answer per ask and
// counts its usage and model. A job the backend refuses as too large (status 413, or a 400 that
// reports its token limit exceeded) is sent again as two halves, each once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/split.hpp"
#include "core/pack/state.hpp"
#include "core/result/attempt.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/facade/facade.hpp"
#include "engine/http/client.hpp"
#include "engine/send_budget.hpp"
#include "engine/store/probe.hpp"
#include "engine/usage.hpp"

namespace corvantis::engine::pipeline::send {

using core::result::attempt::AttemptObservation;

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kKeyControl = http::messages::kKeyControl;
// A job without the request state its halves are written from.
inline constexpr std::string_view kNoState = "a job carries no request state";
}  // namespace messages

// One ask of a request with the number of the record that asked it.
struct Asked {
  core::pack::Ask ask;
  std::uint64_t record = 0;
};

// One request the packer closed.
struct Job {
  std::vector<Asked> asks;        // in wire order: question i of the body is ask i
  std::string body;               // exactly as the packer wrote it
  core::pack::SharedState state;  // the state of every ask; writes the bodies of halves
};

// A request's attempt observations, ordered by ordinal, one per ordinal.
using Attempts = std::shared_ptr<const std::vector<AttemptObservation>>;

// One answer of a split reply as the worker hands it on: its text with what it decoded to
// against its question (none when it did not decode), in one block that every row receiving the
// answer shares.
struct Held {
  std::string text;
  std::optional<core::reply::AnswerOutcome> decoded;
};

// The shared empty list of attempts.
Attempts no_attempts();

// The outcome of one request made for a job.
struct Done {
  // The reply split per ask, or why there is none.
  std::expected<core::pack::split::Split, error::Error> result;
  std::vector<Asked> asks;  // the asks the request carried, in its order
  Attempts attempts;        // empty unless the call collects attempts
  // The HTTP requests made for these asks (first attempt and retries); after halving, the first
  // half's count also holds the refused whole request's.
  std::uint64_t sent = 0;
  // Whole seconds since the Unix epoch when the POST returned; 0 when no POST was made.
  std::uint64_t answered_at = 0;
  // After `hold`: each answer's text and decoding moved into its block, one per ask (none where
  // the answer failed), the split keeping those answers' entries emptied. Empty before, or when
  // there was no reply to split.
  std::vector<std::shared_ptr<const Held>> held;
};

// Moves each answer of the done's split reply, with its decoding, into a block of its own
// (`Done::held`), so that every row receiving it shares the block; nothing when there is no split
// reply or it is held already. The worker does this before it hands the done on.
void hold(Done& done);

// The engine's key source: a copy of the API key chosen when the engine was built, or the
// engine error `NoKey` when none was found then. It sends nothing and gives the same outcome at
// every call.
using KeySource = facade::KeySource;

// A store's write probe: tests that the store folder can be written; run once per call.
using Probe = std::function<std::expected<void, error::Error>()>;

// The probe of a call's store (none for a read-only store or no store).
std::optional<Probe> probe_of(std::optional<store::probe::Probe> probe);

// The attempt sink of one request: keeps every observation it is given.
class Collector {
 public:
  Collector();

  // The observer to hand to the HTTP client. It may outlive the collector.
  const std::shared_ptr<const AttemptObserver>& sink() const { return sink_; }

  // What was collected so far, ordered by ordinal (stable), keeping the first observation of
  // each ordinal.
  Attempts attempts() const;

 private:
  struct List {
    std::mutex mutex;
    std::vector<AttemptObservation> seen;
  };
  std::shared_ptr<List> list_;
  std::shared_ptr<const AttemptObserver> sink_;
};

// What a call's Sender is made of: parts of the engine, of its per-process state and of the
// call's options.
struct Setup {
  core::backend::Backend backend;  // its address (where requests go) and the loopback test
  KeySource key_source;            // asked at most once per call when it succeeds
  // The engine's own request limit with the process's budget counters; replaces the call's in
  // every request. None: the process budget is off.
  std::optional<send_budget::ProcessBudget> send_limit;
  std::chrono::nanoseconds initial_backoff{std::chrono::seconds(1)};
  std::uint32_t max_retries = 3;
  http::Client client;
  std::shared_ptr<usage::Counters> counters;  // never null
  std::string model_json;                     // the model as a JSON string, for the bodies of halves
  std::optional<Probe> probe;                 // present when the call has a writable store
  bool collect_attempts = false;              // each Done carries its request's attempts
  bool keep_going = false;                    // a failed first half does not stop the second
};

// The sending context of one call, shared read-only by its worker threads; only the key cache
// and the probe outcome change, each behind its own lock.
class Sender {
 public:
  using Job = send::Job;
  // One Done, or two after halving, first half first.
  using Outcome = std::vector<Done>;

  explicit Sender(Setup setup);
  // The Sender of a call on `engine` in the process of `state`, with the model of the call's
  // requests written as a JSON string, the call's options and the write probe of its store. The
  // engine's send limit is counted on the budget counters of `state`'s process limits.
  Sender(const facade::Engine& engine, const facade::State& state, std::string model_json,
         const facade::AskOptions& options, std::optional<store::probe::Probe> probe);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends a job; halves it once when the backend refuses it as too large. Every ask of the job
  // is in exactly one Done, in job order. The job is left as it was unless this returns.
  Outcome send(Job&& job, const Cancel& cancel) const;

  // Makes one request for the asks with the body.
  Done one(std::string_view body, std::vector<Asked> asks, const Cancel& cancel) const;

  // Settles a job whose sending failed below this Sender with that defect, unsent.
  Outcome abandon(Job& left, error::Error defect) const noexcept;

 private:
  // What one request gave, before its asks are attached.
  struct Sent {
    std::expected<core::pack::split::Split, error::Error> result;
    Attempts attempts;
    std::uint64_t sent = 0;
    std::uint64_t answered_at = 0;
  };

  static Sent unsent(error::Error error);
  Sent request(std::string_view body, std::span<const Asked> asks, const Cancel& cancel) const;
  // The cached key, or a fresh one from the key source.
  std::expected<std::shared_ptr<const std::string>, error::Error> key(const Cancel& cancel) const;
  std::expected<void, error::Error> probed() const;
  void count_reply(const std::optional<core::reply::Usage>& usage, const Cancel& cancel) const;

  Setup setup_;
  mutable std::mutex key_mutex_;
  mutable std::shared_ptr<const std::string> key_;  // guarded by key_mutex_
  mutable std::mutex probe_mutex_;
  mutable std::optional<std::expected<void, error::Error>> probe_result_;  // guarded by probe_mutex_
};

}  // namespace corvantis::engine::pipeline::send
