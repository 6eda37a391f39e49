// Test fakes for the worker pool's seams: a job, its outcome, the done event and a sending
// context that records how jobs were sent (by which threads, how many at once) and can be told
// to hold a job, fail it, or throw while sending it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"

namespace corvantis::testing {

struct FakeJob {
  enum class Fault { None, Panic, Throw };
  int id = 0;
  Fault fault = Fault::None;
  // How long sending takes.
  std::chrono::milliseconds hold{0};
  // Sending waits until this many jobs are being sent at once (or two seconds have passed).
  std::size_t wait_for_company = 0;
};

struct FakeOutcome {
  int id = 0;
  // Set for a job settled because its worker failed.
  std::optional<engine::error::Error> defect;
};

struct FakeEvent {
  static FakeEvent done(FakeOutcome outcome) { return FakeEvent{std::move(outcome)}; }
  FakeOutcome outcome;
};

class FakeSending {
 public:
  using Job = FakeJob;
  using Outcome = FakeOutcome;

  Outcome send(Job job, engine::Cancel&) const {
    std::unique_lock lock(mutex_);
    ++active_;
    if (active_ > most_at_once_) most_at_once_ = active_;
    senders_.insert(std::this_thread::get_id());
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    masks_.push_back(mask);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return active_ >= job.wait_for_company; });
    lock.unlock();
    std::this_thread::sleep_for(job.hold);
    lock.lock();
    --active_;
    changed_.notify_all();
    switch (job.fault) {
      case Job::Fault::Panic:
        lock.unlock();
        core::panic("fake send panicked on job " + std::to_string(job.id));
      case Job::Fault::Throw:
        throw std::runtime_error("fake send threw on job " + std::to_string(job.id));
      case Job::Fault::None:
        break;
    }
    sent_.push_back(job.id);
    return Outcome{job.id, std::nullopt};
  }

  Outcome abandon(Job& left, engine::error::Error defect) const noexcept {
    std::lock_guard lock(mutex_);
    abandoned_.push_back(left.id);
    return Outcome{left.id, std::move(defect)};
  }

  std::vector<int> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<int> abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  std::set<std::thread::id> senders() const {
    std::lock_guard lock(mutex_);
    return senders_;
  }
  // The signal mask of the sending thread, one per job sent.
  std::vector<sigset_t> masks() const {
    std::lock_guard lock(mutex_);
    return masks_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t active_ = 0;
  mutable std::size_t most_at_once_ = 0;
  mutable std::set<std::thread::id> senders_;
  mutable std::vector<int> sent_;
  mutable std::vector<int> abandoned_;
  mutable std::vector<sigset_t> masks_;
};

}  // namespace corvantis::testing
