#include "engine/usage.hpp"

#include <new>
#include <utility>

#include "engine/workers.hpp"

namespace corvantis::engine::usage {

namespace {

using counts::Counts;

void stop(Queue& queue) {
  queue.stopped = true;
  queue.pending.clear();
}

// The writer's loop: takes every pending increment at once and adds each to its month's file,
// lets the next increments gather for a while, and so on until the counters close with nothing
// left to write.
void write_pending(const std::filesystem::path& folder, Shared& shared) {
  Hold hold(shared);
  if (hold.poisoned()) return;
  Queue& queue = hold.queue();
  for (;;) {
    while (queue.pending.empty() && !queue.closing) {
      queue.idle = true;
      shared.wake.wait(hold.lock());
      if (hold.poisoned()) return;
      queue.idle = false;
    }
    if (queue.pending.empty()) return;
    std::vector<Pending> taken;
    taken.swap(queue.pending);
    hold.unlock();
    bool failed = false;
    for (const Pending& entry : taken) {
      if (!storage::update(folder, entry.month, entry.counts, shared)) {
        failed = true;
        break;
      }
    }
    hold.relock();
    if (hold.poisoned()) return;
    if (failed) stop(queue);
    shared.wake.notify_all();
    const auto gathered = std::chrono::steady_clock::now() + kGather;
    shared.wake.wait_until(hold.lock(), gathered, [&] { return hold.poisoned() || queue.closing || queue.stopped; });
    if (hold.poisoned()) return;
  }
}

// The writer thread's entry: the workers' signal mask, and nothing escapes.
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
      if (!queue.lock_deadline) queue.lock_deadline = std::chrono::steady_clock::now() + kDropWait;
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
  if (auto checked = check(); !checked) return std::unexpected(std::move(checked).error());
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

}  // namespace corvantis::engine::usage
