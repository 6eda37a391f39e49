#include "engine/usage.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "core/stderr.hpp"
#include "engine/workers.hpp"

namespace corvantis::engine::usage {

namespace {

using counts::Counts;
using SteadyClock = std::chrono::steady_clock;

void stop(Queue& queue) {
  queue.stopped = true;
  queue.pending.clear();
}

// Adds the entry to `lines`, merged with an earlier entry of its month.
void merge_month(std::vector<Pending>& lines, const Pending& entry) {
  for (Pending& line : lines) {
    if (line.month != entry.month) continue;
    // A sum past 2^64 - 1 cannot have been counted: the first part stands for it.
    if (auto sum = line.counts.checked_add(entry.counts)) line.counts = *sum;
    return;
  }
  lines.push_back(entry);
}

// The lines naming what a write that gave up leaves out of the month files: the entries from the
// failed one on, and what was queued meanwhile, one line a month.
std::string unwritten(const std::filesystem::path& folder, const storage::FsError& failure,
                      std::span<const Pending> taken, std::span<const Pending> queued) {
  std::vector<Pending> lines;
  for (const Pending& entry : taken) merge_month(lines, entry);
  for (const Pending& entry : queued) merge_month(lines, entry);
  std::string report;
  const std::string reason = failure.describe();
  for (const Pending& line : lines) {
    const Counts& c = line.counts;
    report += fmt::format(text::kNotWritten, folder.native(), reason, line.month, c.requests_sent, c.retries,
                          c.input_tokens, c.output_tokens, c.cache_answers);
  }
  return report;
}

// The writer's loop: takes every pending increment at once and adds each to its month's file,
// lets the next increments gather for a while, and so on until the counters close with nothing
// left to write. Between two batches it leaves the file lock free for a while (`kLetIn`).
void write_pending(const std::filesystem::path& folder, Shared& shared) {
  Hold hold(shared);
  if (hold.poisoned()) return;
  Queue& queue = hold.queue();
  std::optional<SteadyClock::time_point> released;
  SteadyClock::duration let_in{};
  for (;;) {
    while (queue.pending.empty() && !queue.closing) {
      queue.idle = true;
      shared.wake.wait(hold.lock());
      if (hold.poisoned()) return;
      queue.idle = false;
    }
    if (queue.pending.empty()) return;
    if (released) {
      shared.wake.wait_until(hold.lock(), *released + let_in, [&] { return hold.poisoned(); });
      if (hold.poisoned()) return;
    }
    std::vector<Pending> taken;
    taken.swap(queue.pending);
    queue.taken += 1;
    queue.writing = true;
    hold.unlock();
    const auto began = SteadyClock::now();
    std::size_t written = 0;
    std::optional<storage::FsError> failure;
    for (; written < taken.size(); ++written) {
      auto updated = storage::update(folder, taken[written].month, taken[written].counts, shared);
      if (!updated) {
        failure = std::move(updated).error();
        break;
      }
    }
    released = SteadyClock::now();
    let_in = std::clamp<SteadyClock::duration>((*released - began) / kLetInShare, kLetIn, kGather);
    hold.relock();
    if (hold.poisoned()) return;
    queue.writing = false;
    queue.done += 1;
    std::string report;
    if (failure) {
      // Once a drop or the process's end bounded the wait, nothing more comes of these counts:
      // they are named rather than lost without a word.
      if (queue.lock_wait) {
        report = unwritten(folder, *failure, std::span(taken).subspan(written), queue.pending);
      }
      stop(queue);
    }
    // Written before the lock is let go: a flush at the process's end returns only once the
    // counts it gave up on are named.
    if (!report.empty()) core::write_stderr(report);
    shared.wake.notify_all();
    shared.wake.wait_until(hold.lock(), *released + kGather,
                           [&] { return hold.poisoned() || queue.closing || queue.stopped || queue.flushing > 0; });
    if (hold.poisoned()) return;
  }
}

// The writer thread's entry: the workers' signal mask, and nothing escapes. Flushes waiting for
// it are woken on every way out.
void write_behind(std::filesystem::path folder, std::shared_ptr<Shared> shared) noexcept {
  workers::enter();
  try {
    write_pending(folder, *shared);
  } catch (...) {
    // A writer that failed writes nothing more; counting goes on in memory.
    try {
      Hold hold(*shared);
      if (!hold.poisoned()) stop(hold.queue());
    } catch (...) {
    }
  }
  shared->wake.notify_all();
}

// The counters of this process whose writer started, for the flushes.
struct Live {
  std::mutex mutex;
  std::vector<std::weak_ptr<Shared>> all;
};

// Never destroyed: a call may still end, and flush, while static objects go at exit.
union Registry {
  constexpr Registry() : slot() {}
  ~Registry() {}
  process::Guarded<Live> slot;
};
constinit Registry registry;

std::shared_ptr<Live> live() {
  return registry.slot.current(process::current(), [] { return std::make_shared<Live>(); });
}

void enlist(const std::shared_ptr<Shared>& shared) {
  const std::shared_ptr<Live> here = live();
  std::lock_guard guard(here->mutex);
  std::erase_if(here->all, [](const std::weak_ptr<Shared>& entry) { return entry.expired(); });
  here->all.push_back(shared);
}

std::vector<std::shared_ptr<Shared>> enlisted() {
  const std::shared_ptr<Live> here = live();
  std::vector<std::shared_ptr<Shared>> found;
  std::lock_guard guard(here->mutex);
  for (const std::weak_ptr<Shared>& entry : here->all) {
    if (std::shared_ptr<Shared> shared = entry.lock()) found.push_back(std::move(shared));
  }
  return found;
}

// One flush of one counters object: asks its writer to write what is pending now at once, then
// waits until the batches that hold it are written or given up. `exiting` bounds the writer's
// wait for the file lock as a drop does and waits for the writer's answer; otherwise the wait
// here ends after `kDropWait` and the writer goes on by itself.
class Flush {
 public:
  Flush(std::shared_ptr<Shared> shared, bool exiting) : shared_(std::move(shared)), exiting_(exiting) {
    Hold hold(*shared_);
    if (hold.poisoned()) return;
    Queue& queue = hold.queue();
    target_ = !queue.pending.empty() ? queue.taken + 1 : queue.writing ? queue.taken : queue.done;
    if (queue.stopped || queue.done >= target_) return;
    const auto now = SteadyClock::now();
    if (exiting_ && !queue.lock_wait) queue.lock_wait = kDropWait;
    until_ = now + kDropWait;
    queue.flushing += 1;
    asked_ = true;
    shared_->wake.notify_all();
  }
  Flush(const Flush&) = delete;
  Flush& operator=(const Flush&) = delete;
  Flush(Flush&&) = default;

  void wait() {
    // A lock poisoned meanwhile wakes no one: it is looked at again at least this often.
    constexpr std::chrono::milliseconds kLook{100};
    if (!asked_) return;
    asked_ = false;
    Hold hold(*shared_);
    Queue& queue = hold.queue();
    while (!hold.poisoned() && !queue.stopped && queue.done < target_ && (exiting_ || SteadyClock::now() < until_)) {
      shared_->wake.wait_for(hold.lock(), kLook);
    }
    if (!hold.poisoned()) queue.flushing -= 1;
  }

 private:
  std::shared_ptr<Shared> shared_;
  bool exiting_;
  bool asked_ = false;
  std::uint64_t target_ = 0;
  SteadyClock::time_point until_;
};

// Asks every writer of this process first, so that they write side by side, then waits for each.
void flush_enlisted(bool exiting) noexcept {
  try {
    std::vector<std::shared_ptr<Shared>> live = enlisted();
    std::vector<Flush> flushes;
    flushes.reserve(live.size());
    for (std::shared_ptr<Shared>& shared : live) flushes.emplace_back(std::move(shared), exiting);
    for (Flush& flush : flushes) flush.wait();
  } catch (...) {
    // A flush that cannot run leaves the writers to go on by themselves.
  }
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

}  // namespace

Counters::Counters(std::optional<std::filesystem::path> folder, Role role, Clock clock)
    : folder_(std::move(folder)), role_(role), home_(process::current()) {
  std::construct_at(&shared_, std::make_shared<Shared>());
  shared_->clock = clock ? std::move(clock) : Clock(system_now);
}

Counters::~Counters() {
  const std::uint64_t here = process::current().word();
  const std::uint64_t writer_process = shared_->writer_process.load(std::memory_order_acquire);
  const std::uint64_t owner = writer_process != 0 ? writer_process : home_.word();
  if (owner != here) return;  // abandoned: the lock and the thread belong to another process

  std::thread writer;
  {
    std::lock_guard guard(shared_->mutex);
    Queue& queue = shared_->queue;
    if (!shared_->poisoned) {
      queue.closing = true;
      if (!queue.lock_wait) queue.lock_wait = kDropWait;
      writer = std::move(queue.writer);
    } else if (queue.writer.joinable()) {
      // Not joined: the writer ends by itself when it sees the poisoned lock.
      queue.writer.detach();
    }
  }
  shared_->wake.notify_all();
  if (writer.joinable()) {
    try {
      writer.join();
    } catch (...) {
    }
  }
  std::destroy_at(&shared_);
}

bool Counters::start_writer(Queue& queue) {
  try {
    enlist(shared_);
    queue.writer = std::thread(write_behind, *folder_, shared_);
  } catch (...) {
    return false;
  }
  shared_->writer_process.store(process::current().word(), std::memory_order_release);
  return true;
}

void Counters::add(const Counts& increment) {
  Hold hold(*shared_);
  if (hold.poisoned()) return;
  Queue& queue = hold.queue();
  bool failed = false;
  if (auto sum = queue.totals.checked_add(increment)) {
    queue.totals = *sum;
  } else {
    failed = true;
  }
  if (!queues()) return;
  if (!failed && !queue.stopped) {
    const storage::MonthText month = storage::month_text(shared_->clock());
    if (!queue.pending.empty() && queue.pending.back().month == month.view()) {
      if (auto sum = queue.pending.back().counts.checked_add(increment)) {
        queue.pending.back().counts = *sum;
      } else {
        failed = true;
      }
    } else {
      queue.pending.push_back(Pending{std::string(month.view()), increment});
    }
    if (!failed && !queue.writer.joinable()) failed = !start_writer(queue);
  }
  if (failed || queue.stopped) {
    stop(queue);
  } else if (queue.idle) {
    shared_->wake.notify_all();
  }
}

void Counters::cache_answer() { add(Counts{.cache_answers = 1}); }

void Counters::live_reply(std::optional<call_facts::Tokens> usage) {
  if (usage) add(Counts{.input_tokens = usage->input, .output_tokens = usage->output});
}

void Counters::answered_by(std::string_view) {}

std::expected<void, error::Error> Counters::check() {
  if (!folder_) return {};
  std::lock_guard guard(check_mutex_);
  if (!check_) {
    auto read = storage::read(*folder_, storage::month_text(shared_->clock()).view());
    // A lock busy for a second is no reason to refuse: the files were usable a moment ago.
    if (read || read.error().source.kind() == storage::FsKind::TimedOut) {
      check_.emplace(std::nullopt);
    } else {
      check_.emplace(read.error().sentence());
    }
  }
  if (*check_) return std::unexpected(error::Error(error::StoreFailure{**check_}));
  return {};
}

std::expected<attempt::PreparedAttempt, error::Error> Counters::prepare_attempt() {
  if (auto checked = check(); !checked) return core::failure(std::move(checked));
  Hold hold(*shared_);
  if (hold.poisoned()) {
    hold.unlock();
    return std::unexpected(error::Error(error::Defect{text::kLockPoisoned}));
  }
  Queue& queue = hold.queue();
  queue.pending.reserve(queue.pending.size() + 1);
  bool start_failed = false;
  if (queues() && !queue.writer.joinable() && !queue.stopped) start_failed = !start_writer(queue);
  const int unwinding = hold.unwinding();
  return attempt::PreparedAttempt(shared_, std::move(hold.lock()), unwinding, queues(), start_failed);
}

counts::Counts Counters::totals() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->queue.totals;
}

void flush_all() noexcept { flush_enlisted(true); }

}  // namespace corvantis::engine::usage
