// The scoped worker pool of one engine call and the worker signal mask.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/fork_safe.hpp"

namespace corvantis::engine::workers {

// The fixed texts of this module.
namespace text {
// The defect a job carries back when its worker failed while sending it.
inline constexpr std::string_view kWorkerFailed = "a worker failed while sending a request";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kNoWorkers = "a worker pool was asked to run no worker";
}  // namespace text

// Blocks, for the calling thread, every signal except SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP and SIGSYS, which keep the state they had. Used by every worker thread and by
// the usage writer thread. A failure to change the mask is ignored.
void enter() noexcept;

// What the workers need of a call's request-sending context. `S::Job` is one packed request,
// `S::Outcome` what sending it gives (the done contents the coordinator waits for).
//  - `send` sends one job with the worker's own copy of the call's `Cancel`; a failed request
//    comes back inside the outcome, never by unwinding.
//  - `abandon` answers for a job whose `send` unwound anyway (a fault): it is given what is left
//    of the job and the defect to report, and gives the outcome that settles that job with the
//    defect, so the coordinator does not wait for it. It must not fail.
template <class S>
concept Sending =
    requires(const S& sending, typename S::Job job, typename S::Job& left, Cancel& cancel, error::Error defect) {
      { sending.send(std::move(job), cancel) } -> std::same_as<typename S::Outcome>;
      { sending.abandon(left, std::move(defect)) } noexcept -> std::same_as<typename S::Outcome>;
    };

// A call's event type as the workers use it: a worker wraps each outcome in the event that
// reports a job done.
template <class E, class Outcome>
concept DoneEvent = std::movable<E> && requires(Outcome outcome) {
  { E::done(std::move(outcome)) } -> std::same_as<E>;
};

// The worker threads of one call, in spawn order, with how each one ended.
class Joined {
 public:
  Joined() = default;
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  // Joins every worker still held; their failures are discarded.
  ~Joined();

  // Starts one more worker running `body`, which is given the slot where it leaves its failure.
  // A thread that cannot be started is a panic.
  template <class Body>
  void spawn(Body body) {
    std::exception_ptr& slot = failures_.emplace_back();
    try {
      threads_.emplace_back([body = std::move(body), &slot]() mutable noexcept { body(slot); });
    } catch (const std::system_error&) {
      failures_.pop_back();
      core::panic(std::string(text::kSpawnFailed));
    }
  }

  // Joins every worker in spawn order; afterwards re-raises the failure of the first worker (in
  // spawn order) that failed, if any; the failures of later workers are discarded.
  void join();

 private:
  std::vector<std::thread> threads_;
  // One slot per thread, written only by that thread until it is joined.
  std::deque<std::exception_ptr> failures_;
};

namespace detail {

template <class S, class Event>
void work(const fork_safe::Receiver<typename S::Job>& jobs, fork_safe::Sender<Event> events, const S& sending,
          const Cancel& call, std::atomic<std::size_t>& sending_workers, std::exception_ptr& failure) noexcept {
  using Job = typename S::Job;
  // Each worker leaves the count of sending workers exactly once; true for the last to leave.
  bool left = false;
  auto leave = [&] {
    if (left) return false;
    left = true;
    return sending_workers.fetch_sub(1) == 1;
  };
  // Hands one outcome to the coordinator; false when its event receiver is gone.
  auto report = [&](typename S::Outcome outcome) { return events.send(Event::done(std::move(outcome))).has_value(); };
  auto abandoned = [&](Job& job) {
    return report(sending.abandon(job, error::Error(error::Defect{text::kWorkerFailed})));
  };
  try {
    core::with_engine_diagnostics([&] {
      enter();
      Cancel cancel = call;
      while (std::optional<Job> job = jobs.recv()) {
        std::optional<typename S::Outcome> outcome;
        try {
          outcome.emplace(sending.send(std::move(*job), cancel));
        } catch (...) {
          failure = std::current_exception();
        }
        if (outcome) {
          if (!report(std::move(*outcome))) break;
          continue;
        }
        // This worker sends no more. When no other worker is left sending, it settles every
        // job still coming with the defect, so that the coordinator sees each one come back.
        if (!abandoned(*job) || !leave()) break;
        while (std::optional<Job> rest = jobs.recv()) {
          if (!abandoned(*rest)) break;
        }
        break;
      }
    });
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  leave();
}

}  // namespace detail

// The coordinator's end of a pool's job channel. The pool's workers start when the first job is
// handed out, or when the coordinator takes the job sender itself, so that a call that sends
// nothing starts no thread.
template <class Job, class Start>
class Jobs {
 public:
  Jobs(const fork_safe::Sender<Job>& queue, Start start) : queue_(queue), start_(std::move(start)) {}
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Queues the job for the workers, starting them first; hands the job back when no worker is
  // left to take it.
  std::expected<void, fork_safe::SendError<Job>> send(Job job) { return sender().send(std::move(job)); }

  // The job sender, with every worker started.
  const fork_safe::Sender<Job>& sender() {
    if (!started_) {
      started_ = true;
      start_();
    }
    return queue_;
  }
  operator const fork_safe::Sender<Job>&() { return sender(); }

  bool started() const { return started_; }

 private:
  const fork_safe::Sender<Job>& queue_;
  Start start_;
  bool started_ = false;
};

// Runs one call's worker pool: `width` worker threads (1 to 32) take jobs from a new job channel
// and send them with `sending` and a copy of `cancel`, each reporting every job on `events`. The
// coordinator runs on the calling thread with the pool's `Jobs`; the workers start when it hands
// out its first job (the pool's copy of the event sender is released once the workers hold
// theirs, or when the coordinator returns without having started them). When the coordinator
// returns, the job sender is released, the workers send what is still queued and end, and all
// are joined; the first worker failure (in spawn order) is then re-raised. A failure of the
// coordinator releases the job sender, joins every worker (discarding their failures) and goes
// on. Returns what the coordinator returns.
template <class Event, Sending S, class Coordinator>
  requires DoneEvent<Event, typename S::Outcome>
decltype(auto) scoped(std::size_t width, fork_safe::Sender<Event> events, const S& sending, const Cancel& cancel,
                      Coordinator&& coordinator) {
  using Job = typename S::Job;
  if (width == 0) core::panic(std::string(text::kNoWorkers));
  auto [job_sender, job_receiver] = fork_safe::channel<Job>();
  std::atomic<std::size_t> sending_workers{0};
  // Declared in this order so that unwinding releases the job sender first (the workers see the
  // end), then joins the workers, then releases the job receiver.
  const fork_safe::Receiver<Job> jobs = std::move(job_receiver);
  Joined joined;
  std::optional<fork_safe::Sender<Event>> pool_events(std::move(events));
  std::optional<fork_safe::Sender<Job>> queue(std::move(job_sender));
  auto start = [&] {
    for (std::size_t i = 0; i < width; ++i) {
      sending_workers.fetch_add(1);
      try {
        joined.spawn([&jobs, worker_events = *pool_events, &sending, &cancel,
                      &sending_workers](std::exception_ptr& failure) mutable noexcept {
          detail::work<S, Event>(jobs, std::move(worker_events), sending, cancel, sending_workers, failure);
        });
      } catch (...) {
        sending_workers.fetch_sub(1);
        throw;
      }
    }
    pool_events.reset();
  };
  Jobs<Job, decltype(start)> handle(*queue, std::move(start));
  static_assert(std::invocable<Coordinator&, decltype(handle)&>,
                "a coordinator takes the pool's jobs (or the job sender)");
  using Result = std::invoke_result_t<Coordinator&, decltype(handle)&>;
  auto finish = [&] {
    pool_events.reset();
    queue.reset();
    joined.join();
  };
  if constexpr (std::is_void_v<Result>) {
    std::invoke(coordinator, handle);
    finish();
  } else {
    Result result = std::invoke(coordinator, handle);
    finish();
    return result;
  }
}

}  // namespace corvantis::engine::workers
