#include "terminal.hpp"

namespace corvantis::binding::worker {

void ReceiptState::finish(Terminal terminal) {
  std::optional<Terminal> replaced;
  {
    const std::lock_guard lock(mutex_);
    replaced = std::exchange(terminal_, std::move(terminal));
  }
  done_.notify_all();
}

bool ReceiptState::done() const {
  const std::lock_guard lock(mutex_);
  return terminal_.has_value();
}

std::optional<Terminal> ReceiptState::copy() const {
  const std::lock_guard lock(mutex_);
  return terminal_;
}

void ReceiptState::wait_for(std::chrono::nanoseconds slice) const {
  std::unique_lock lock(mutex_);
  // Testing for the record under the lock closes the gap between the caller's test and this
  // wait, in which a record stored meanwhile would otherwise be waited out.
  done_.wait_for(lock, slice, [this] { return terminal_.has_value(); });
}

namespace stream_receipt {

void finish_stream_receipt(ReceiptState& state, const std::optional<Facts>& facts, std::optional<Failure> failure,
                           bool panicked) {
  Terminal made;
  made.outcome = panicked ? text::kPanicked : failure ? text::kFailed : text::kSucceeded;
  made.facts = facts;
  made.failure = std::move(failure);
  state.finish(std::move(made));
}

}  // namespace stream_receipt

}  // namespace corvantis::binding::worker
