// How a call or a stream ended, as its receipt keeps it. The thread that runs the call stores
// one `Terminal` in the call's `ReceiptState` before it hands its result over, so a caller that
// stopped waiting can still learn the end later through its `CompletionReceipt`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "result.hpp"
#include "worker.hpp"

namespace corvantis::binding::worker {

// The fixed texts of the end records.
namespace text {
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kPanicked = "panicked";
}  // namespace text

// The end record of one call or stream.
struct Terminal {
  // "succeeded", "failed" or "panicked".
  std::string_view outcome;
  std::optional<Facts> facts;
  // The recorded question events.
  std::optional<result::Events> details;
  // Present exactly when the outcome is "failed" (for a record `terminal` made).
  std::optional<Failure> failure;

  friend bool operator==(const Terminal&, const Terminal&) = default;
};

// The shared end state of one call or stream: no record while it runs, then the record it ended
// with. Held by reference counting by the running thread, the waiting call and every
// `CompletionReceipt` made for it. Its lock is only ever held for a test, a copy or a store, and
// never while waiting for the GIL.
class ReceiptState {
 public:
  // Stores the record in place of any stored before (dropped outside the lock), then wakes
  // every waiter.
  void finish(Terminal terminal);
  // Whether a record is stored.
  bool done() const;
  // A copy of the stored record, or none.
  std::optional<Terminal> copy() const;
  // Waits once on the done signal for at most `slice`, or not at all when a record is stored.
  // Takes no account of the GIL: the caller releases it.
  void wait_for(std::chrono::nanoseconds slice) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::optional<Terminal> terminal_;
};

// The question events an error carries of its own, which its end record keeps in place of the
// events snapshot; none for an error type without them. An error type that keeps events gives an
// overload of its own, found by argument-dependent lookup.
template <class E>
std::optional<result::Events> own_details(const E&) {
  return std::nullopt;
}

// The record of a call thread's result: none when the work panicked, else the work's value (a
// `Completed`: its `facts` and its own `details`) or its error. Copies what it keeps; the result
// itself goes on to the waiting thread.
//
//   result      snapshot    outcome      facts             details                       failure
//   none        dropped     "panicked"   none              none                          none
//   error       any         "failed"     the error's       its own events when it keeps  the error's
//                                                          them (`own_details`), else the
//                                                          snapshot when the error has
//                                                          facts, else none
//   completed   broken      "failed"     the value's       none                          defect: the text
//   completed   events      "succeeded"  the value's       its own when not empty, else  none
//                                                          the snapshot
template <class Completed, WorkerError E>
Terminal terminal(const std::optional<std::expected<Completed, E>>& ended, result::Observations::Snapshot snapshot) {
  Terminal made;
  if (!ended) {
    made.outcome = text::kPanicked;
    return made;
  }
  if (!ended->has_value()) {
    const E& error = ended->error();
    made.outcome = text::kFailed;
    made.facts = facts(error);
    if (auto own = own_details(error)) {
      made.details = std::move(*own);
    } else if (made.facts && snapshot) {
      made.details = std::move(*snapshot);
    }
    made.failure = failure(error);
    return made;
  }
  const Completed& completed = **ended;
  made.facts = completed.facts;
  if (!snapshot) {
    made.outcome = text::kFailed;
    made.failure = Failure{std::string(snapshot.error()), api::error::kind_name(api::error::Kind::Defect), false};
    return made;
  }
  made.outcome = text::kSucceeded;
  made.details = completed.details.empty() ? std::move(*snapshot) : completed.details;
  return made;
}

namespace stream_receipt {

// Stores a stream's end in its receipt state: "panicked" when `panicked` is set, else
// "succeeded" without a failure and "failed" with one; a copy of the facts when given, never
// details, and the failure as given (also when panicked).
void finish_stream_receipt(ReceiptState& state, const std::optional<Facts>& facts, std::optional<Failure> failure,
                           bool panicked);

}  // namespace stream_receipt

}  // namespace corvantis::binding::worker
