// The usage counters of one engine in one process: running totals of POST attempts, retries,
// tokens and cache answers, kept in memory and, when the engine has a usage folder, added to
// the current UTC month's file by a background writer thread.
//
// Before the first request the counters check once that the usage files can be read; when
// they cannot, every attempt of the engine is refused with a sentence saying what to fix.
// Write failures while counting are silent: writing stops for the life of the counters and
// counting in memory goes on. What a drop or the end of the process cannot write is named on
// standard error.
//
// A forked child counts as its parent does, with counters of its own. No call waits for the usage
// files' lock: the writer thread writes in the background, and only a drop and the end of the
// process (`flush_all`, which the host runs from every exit path that runs code) wait for it, each
// for a bounded time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/call_facts.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/usage/attempt.hpp"
#include "engine/usage/counts.hpp"
#include "engine/usage/storage.hpp"

namespace corvantis::engine::usage {

// The fixed texts of the counters.
namespace text {
inline constexpr std::string_view kAttemptOverflow = "request attempt count overflow";
inline constexpr std::string_view kLockPoisoned = storage::text::kCounterLockPoisoned;
// The line for one month's counts that a drop or the process's end could not write: the folder,
// the failure, the month and its five counts.
inline constexpr std::string_view kNotWritten =
    "corvantis: usage counts not written to {} ({}): {} requests_sent {} retries {} input_tokens {} "
    "output_tokens {} cache_answers {}\n";
}  // namespace text

// How long each wait of the writer for the file lock may last once the counters are dropped or
// the process ends. Another process lets the writer in after its current write (`kLetIn`), and
// on a disk busy with flushed writes one write can take seconds.
inline constexpr std::chrono::seconds kDropWait{10};

// How long the writer lets increments gather after each written batch (unless a drop or a flush
// waits for it): a process that counts without pause then writes its month file a few times a
// second instead of back to back, and the other processes that share the folder find the file
// lock free in between.
inline constexpr std::chrono::milliseconds kGather{100};

// How long the writer leaves the file lock free before it takes it again, also when it writes
// without gathering (at a drop or a flush): a quarter of the time its last batch took, at least
// `kLetIn` and at most `kGather`. A few tries of a waiting writer of another process
// (`lock::kExclusivePause` apart) fall in between even on a busy machine, so that it gets its
// turn; a slow disk, which makes every write long, leaves longer gaps.
inline constexpr std::chrono::milliseconds kLetIn{3};
inline constexpr int kLetInShare = 4;

// The wall clock that names the month of an increment.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Increments of one month not yet written.
struct Pending {
  std::string month;
  counts::Counts counts;
};

// The counters' state behind their lock.
struct Queue {
  counts::Counts totals;         // this process's running totals
  std::vector<Pending> pending;  // oldest first; consecutive entries of one month merged
  std::thread writer;            // the writer thread, when started (joinable)
  bool stopped = false;          // no increment is written any more
  bool closing = false;          // the counters are being dropped
  bool idle = false;             // the writer sleeps until an increment arrives
  bool writing = false;          // the writer holds a taken batch
  std::uint32_t flushing = 0;    // threads waiting for a flush: the writer does not gather
  std::uint64_t taken = 0;       // batches the writer took so far
  std::uint64_t done = 0;        // batches written or given up so far
  // Set at drop or exit: from then on each wait for the file lock gives up after this long.
  std::optional<std::chrono::steady_clock::duration> lock_wait;
};

// The block the counters share with their writer thread.
struct Shared {
  std::mutex mutex;
  // The writer sleeps here: while idle (woken by increments), while increments gather (woken by
  // a drop or a flush) and while it waits for the file lock (woken when the wait is bounded).
  // Flushes wait here for the writer's batches.
  std::condition_variable wake;
  Queue queue;            // guarded by `mutex`
  bool poisoned = false;  // guarded by `mutex`: a holder unwound
  Clock clock;            // never empty
  // The process that started the writer thread (its `process::Id` word), 0 before.
  std::atomic<std::uint64_t> writer_process{0};
};

// A hold of the counters' lock that poisons it when its holder unwinds.
class Hold {
 public:
  explicit Hold(Shared& shared) : shared_(&shared), lock_(shared.mutex), unwinding_(std::uncaught_exceptions()) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) shared_->poisoned = true;
  }

  bool poisoned() const { return shared_->poisoned; }
  Queue& queue() { return shared_->queue; }
  std::unique_lock<std::mutex>& lock() { return lock_; }
  int unwinding() const { return unwinding_; }
  void unlock() { lock_.unlock(); }
  void relock() {
    lock_.lock();
    unwinding_ = std::uncaught_exceptions();
  }

 private:
  Shared* shared_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_;
};

// Whether a counters object may start a writer thread. Counters made while an engine is being
// configured only carry the folder: they never start a thread, so their increments stay in
// memory; the engine's per-process state makes the counters that write.
enum class Role : std::uint8_t { Counting, Configuring };

class Counters {
 public:
  // Zero totals; starts no thread and runs no check. Without `clock` the system clock names
  // the months.
  explicit Counters(std::optional<std::filesystem::path> folder, Role role = Role::Counting, Clock clock = {});
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;
  // Wakes the writer, which writes what is pending (each wait for the file lock lasting at most
  // `kDropWait`, then naming what it could not write on standard error), and joins it. Counters
  // dropped in another process than the one that made them or started their writer are
  // abandoned: their lock and thread belong to that process.
  ~Counters();

  const std::optional<std::filesystem::path>& folder() const { return folder_; }

  // Adds an increment to the totals and queues it for the month file. Does nothing when the
  // lock is poisoned.
  void add(const counts::Counts& increment);
  // One answer served from the answer cache.
  void cache_answer();
  // The token usage a live reply reported; a reply without usage counts nothing.
  void live_reply(std::optional<call_facts::Tokens> usage);
  // The model a reply named; nothing the counters report depends on it.
  void answered_by(std::string_view model);

  // Runs the usage check when it has not run (only with a usage folder): refuses with
  // `StoreFailure` carrying the check's sentence when the usage files cannot be read.
  std::expected<void, error::Error> check();

  // Checks, then takes the lock for one POST attempt, starting the writer thread when there is
  // none. Refuses with the check's `StoreFailure`, or the defect "usage counter lock poisoned".
  std::expected<attempt::PreparedAttempt, error::Error> prepare_attempt();

  // The running totals, read under the lock (also when it is poisoned).
  counts::Counts totals() const;

 private:
  bool queues() const { return folder_.has_value() && role_ == Role::Counting; }
  // Starts the writer thread while the lock is held; false when it could not start.
  bool start_writer(Queue& queue);

  std::optional<std::filesystem::path> folder_;
  Role role_;
  process::Id home_;
  // Not destroyed when the counters are abandoned in another process.
  union {
    std::shared_ptr<Shared> shared_;
  };
  std::mutex check_mutex_;
  std::optional<std::optional<std::string>> check_;  // unset until run; then none or the sentence
};

// Writes what every counters object of this process has pending, without ending their writers:
// from now on each wait of a writer for the file lock lasts at most `kDropWait`, after which it
// names on standard error what it could not write. Returns once each has written or given up.
// Called when the process ends.
void flush_all() noexcept;

}  // namespace corvantis::engine::usage
