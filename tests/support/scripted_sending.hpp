// A scripted request-sending seam for the call coordinator's tests: it takes the coordinator's
// jobs through the real worker pool and answers each one as the test's script says (after a
// chosen delay, with chosen answers, a chosen error, one answer too many, or by throwing), and
// records what it was sent, when, and how many jobs it was sending at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pack/ask.hpp"
#include "core/reply.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/pipeline/send.hpp"

namespace corvantis::testing {

class ScriptedSending {
 public:
  using Job = engine::pipeline::send::Job;
  using Done = engine::pipeline::send::Done;
  using Outcome = std::vector<Done>;
  using Clock = std::chrono::steady_clock;

  // How one job is answered.
  struct Reply {
    std::chrono::milliseconds delay{0};
    // The request's error in place of a reply.
    std::optional<engine::error::Error> error;
    // The reply carries one answer more than the request asked.
    bool extra_answer = false;
    // Sending throws (a fault inside the sender).
    bool throws = false;
    // The raw answer of one ask; a yes/no answer of 0.75 when unset.
    std::function<std::string(const core::pack::Ask&)> answer;
    std::optional<core::reply::Usage> usage = core::reply::Usage{10, 3};
    std::string model = "ozm-1.13.0";
    std::uint64_t sent = 1;
  };

  // One job as the seam saw it.
  struct Seen {
    std::vector<std::uint64_t> records;  // the record number of each ask
    std::vector<std::string> questions;  // the wire text of each ask
    Clock::time_point started;
    Clock::time_point finished;
  };

  explicit ScriptedSending(std::function<Reply(const Job&)> script = {}) : script_(std::move(script)) {}

  static std::string yes_no(double p) { return "{\"type\":\"noul\",\"noul\":" + std::to_string(p) + "}"; }

  // Like the real sender, the job is left as it was unless this returns, so that the pool can
  // still settle its asks when sending throws.
  Outcome send(Job&& job, engine::Cancel&) const {
    const Reply reply = script_ ? script_(job) : Reply{};
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = seen_.size();
      Seen seen;
      for (const auto& [ask, record] : job.asks) {
        seen.records.push_back(record);
        seen.questions.push_back(*ask.json);
      }
      seen.started = Clock::now();
      seen_.push_back(std::move(seen));
      ++active_;
      most_at_once_ = std::max(most_at_once_, active_);
    }
    std::this_thread::sleep_for(reply.delay);
    {
      std::lock_guard lock(mutex_);
      --active_;
      seen_[index].finished = Clock::now();
    }
    if (reply.throws) throw std::runtime_error("scripted sender threw");
    Done done;
    done.sent = reply.sent;
    done.answered_at = 1'700'000'000;
    done.attempts = engine::pipeline::send::no_attempts();
    if (reply.error) {
      done.result = std::unexpected(*reply.error);
    } else {
      core::pack::split::Split split;
      split.usage = reply.usage;
      split.model = reply.model;
      for (const auto& [ask, record] : job.asks) {
        split.answers.emplace_back(reply.answer ? reply.answer(ask) : yes_no(0.75));
      }
      if (reply.extra_answer) split.answers.emplace_back(yes_no(0.5));
      done.result = std::move(split);
    }
    done.asks = std::move(job.asks);
    Outcome outcome;
    outcome.push_back(std::move(done));
    return outcome;
  }

  Outcome abandon(Job& left, engine::error::Error defect) const noexcept {
    Done done;
    done.result = std::unexpected(std::move(defect));
    done.asks = std::move(left.asks);
    done.attempts = engine::pipeline::send::no_attempts();
    Outcome outcome;
    outcome.push_back(std::move(done));
    return outcome;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  std::function<Reply(const Job&)> script_;
  mutable std::mutex mutex_;
  mutable std::vector<Seen> seen_;
  mutable std::size_t active_ = 0;
  mutable std::size_t most_at_once_ = 0;
};

}  // namespace corvantis::testing
