// One POST attempt that may be counted: it holds the usage counters' lock from the moment it is
// prepared until it is marked or dropped, so that the attempt's send-budget reservation and
// its count happen as one step for every other thread of the engine.
#pragma once

#include <expected>
#include <memory>
#include <mutex>

#include "engine/error.hpp"
#include "engine/usage/storage.hpp"

namespace corvantis::engine::usage {
class Counters;
}  // namespace corvantis::engine::usage

namespace corvantis::engine::usage::attempt {

class PreparedAttempt {
 public:
  PreparedAttempt(PreparedAttempt&&) noexcept = default;
  PreparedAttempt& operator=(PreparedAttempt&&) = delete;
  PreparedAttempt(const PreparedAttempt&) = delete;
  PreparedAttempt& operator=(const PreparedAttempt&) = delete;
  // Unmarked, it releases the lock and counts nothing. Dropped while unwinding, it poisons the
  // counters' lock.
  ~PreparedAttempt();

  // Counts the attempt (and the retry, when it is one) and releases the lock. Allocates
  // nothing. Fails with the defect "request attempt count overflow" when a count would pass
  // 2^64 - 1; nothing is counted then. An attempt is marked at most once.
  std::expected<void, error::Error> mark(bool retry);

 private:
  friend class usage::Counters;
  PreparedAttempt(std::shared_ptr<Shared> shared, std::unique_lock<std::mutex> lock, int unwinding, bool queues,
                  bool start_failed);

  std::shared_ptr<Shared> shared_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_ = 0;          // exceptions in flight when the lock was taken
  bool queues_ = false;        // increments go to the writer thread
  bool start_failed_ = false;  // starting the writer thread failed while preparing
  storage::MonthText month_;   // the buffer the current month is written into
};

}  // namespace corvantis::engine::usage::attempt
