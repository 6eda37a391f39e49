#include "support/attempt_log.hpp"

#include <algorithm>
#include <utility>

namespace corvantis::testing {

AttemptLog::AttemptLog() : shared_(std::make_shared<Shared>()) {
  observer_ = std::make_shared<const engine::AttemptObserver>(
      [shared = shared_](const core::result::attempt::AttemptObservation& seen) {
        const auto end = std::chrono::steady_clock::now();
        // The wall time is rounded up to whole milliseconds: one millisecond less than it puts
        // the start at or after the attempt's real start, never before.
        const auto start = end - std::chrono::milliseconds(seen.wall_ms) + std::chrono::milliseconds(1);
        std::lock_guard lock(shared->mutex);
        shared->spans.push_back(Span{std::min(start, end), end, seen.request_sha256});
      });
}

void AttemptLog::watch(engine::Cancel& cancel) const {
  cancel.observer = observer_;
  if (!cancel.observer_text) cancel.observer_text = std::make_shared<const std::string>("observed");
}

std::size_t AttemptLog::count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->spans.size();
}

std::size_t AttemptLog::most_at_once() const {
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> events;
  {
    std::lock_guard lock(shared_->mutex);
    for (const Span& span : shared_->spans) {
      events.emplace_back(span.start, +1);
      events.emplace_back(span.end, -1);
    }
  }
  // At one instant starts come first, so that a span of no length still counts.
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
  std::size_t now = 0, most = 0;
  for (const auto& [at, step] : events) {
    now = step > 0 ? now + 1 : now - 1;
    most = std::max(most, now);
  }
  return most;
}

std::size_t AttemptLog::started_after(std::chrono::steady_clock::time_point at) const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(
      std::count_if(shared_->spans.begin(), shared_->spans.end(), [at](const Span& span) { return span.start > at; }));
}

std::set<std::string> AttemptLog::digests() const {
  std::lock_guard lock(shared_->mutex);
  std::set<std::string> out;
  for (const Span& span : shared_->spans) out.insert(span.digest);
  return out;
}

}  // namespace corvantis::testing
