// Every blocking Python call runs its engine work on a thread of its own, named
// "corvantis-call", while the Python thread waits with the GIL released.
//
// The Python thread waits on the call's result slot (a channel that carries at most one outcome)
// in slices of at most 50 ms. After each slice it checks, in this order: the caller's token (set:
// it gives up), a value (it takes it), abandonment (the call thread went without a value), and
// Python's pending signals (Ctrl-C, or a handler's own exception: it gives up). Giving up sets the
// call's internal token, so the engine starts no new request, and the raised exception carries a
// `CompletionReceipt` through which the caller learns the call's end later.
//
// The call thread runs the work body, stores the call's end record in the receipt state, and only
// then hands the outcome over; when the Python thread is gone the thread drops the outcome itself.
// It is never joined and never touches a Python object: everything it holds is C++ values made
// on the Python thread before it starts. The slot's, the receipt's and the recorded events' locks
// are never nested, and no thread waits for the GIL while holding one.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/results/tally.hpp"
#include "api/runtime.hpp"
#include "core/failure.hpp"
#include "core/panic.hpp"
#include "errors.hpp"
#include "py.hpp"
#include "receipt.hpp"
#include "result.hpp"
#include "terminal.hpp"
#include "work.hpp"
#include "worker.hpp"

namespace corvantis::binding::worker {

// The fixed texts of the call machinery; the defects among them read "defect: {}".
namespace text {
inline constexpr std::string_view kCancelled = "the call was cancelled";
inline constexpr std::string_view kInterrupted =
    "the call was interrupted; no new request starts, and sent requests end on their own";
inline constexpr std::string_view kNoThread = "a call thread could not start";
inline constexpr std::string_view kNoResult = "the call ended with no result";
inline constexpr std::string_view kCallPanicked = "the call panicked";
inline constexpr std::string_view kCallThreadName = "corvantis-call";
}  // namespace text

// What the call thread hands back: none when the work panicked, else the work body's result.
template <CallOperation Operation>
using Outcome = std::optional<WorkResult<Operation>>;

// The `Completed` value of a call.
template <CallOperation Operation>
using CompletedOf = typename WorkResult<Operation>::value_type;

// The exception `raise` makes for a defect: "defect: {text}", not retryable.
py::Exc defect(std::string_view text);
// `Cancelled` with the text, not retryable.
py::Exc cancelled(std::string_view text) noexcept;

// Names the calling thread "corvantis-call"; a failure is ignored.
void name_call_thread() noexcept;

// The failure of a wait that a signal handler ended (its exception is pending): `Cancelled`
// "the call was interrupted; …" in place of a `KeyboardInterrupt` (or a subclass of it), which
// is dropped at diagnostics depth 0; any other exception as it is. A stream gives its own
// `interrupted` text; `replaced`, when given, tells whether a `KeyboardInterrupt` was replaced.
py::Exc signal_failure(std::string_view interrupted = text::kInterrupted, bool* replaced = nullptr) noexcept;

// A completed value's end on the Python thread: with the events recorded intact, an empty
// `details` becomes them; with the recording broken the value is dropped and the failure is
// `DefectError` "defect: a question event could not be written" carrying the call's `facts`.
// A failure to convert or set the facts is the failure instead. The events are moved out of
// `observations`, which nothing reads after.
py::Result<void> settle_details(result::Events& details, const Facts& facts, const result::Observations& observations);

// Gives an exception that came back with call facts (`facts` present, `details` absent) the
// events recorded so far as `details`. Every failure here is dropped: the exception stays as it
// was.
void decorate(const py::Exc& exception, const result::Observations& observations) noexcept;

// Starts a call thread: a `std::thread` detached at once, with the platform's default stack.
// A thread that cannot start is a `std::system_error`, and the body is then released here.
struct DetachedThread {
  template <class Body>
  static void start(Body body) {
    std::thread thread(std::move(body));
    thread.detach();
  }
};

// One wait on the result slot with the GIL released: a value, or Timeout when none came within
// 50 ms while the call thread still holds its sending end, or Disconnected when it is gone.
template <class V>
std::expected<V, api::runtime::RecvTimeoutError> result_wait_slice(const api::runtime::Receiver<V>& slot) {
  const py::ReleaseGil released;
  return slot.recv_timeout(kSlice);
}

// Everything a call thread owns, all of it C++ values.
template <CallOperation Operation>
struct CallThread {
  // Declared first, so that it is released last: once it goes, a waiter that missed the value
  // learns at once that the slot is abandoned.
  api::runtime::Sender<Outcome<Operation>> slot;
  Controls controls;
  Package<Operation> package;
  api::options::CancelToken internal;
  std::shared_ptr<ReceiptState> receipt;
  std::optional<result::Observations> observations;

  // The thread's body. The work runs one diagnostics level deeper, so a panic in it prints
  // nothing, and a panic becomes the outcome none. A fault after that (taking the snapshot,
  // building or storing the end record) drops what the thread holds: the receipt then stays
  // unfinished and the waiter hears that the call ended with no result.
  void operator()() noexcept {
    name_call_thread();
    try {
      Outcome<Operation> outcome;
      bool panicked = false;
      try {
        core::with_engine_diagnostics(
            [&] { outcome.emplace(work(internal, std::move(controls), std::move(package))); });
      } catch (...) {
        py::park_if_unwound();
        panicked = true;
      }
      if (panicked) outcome.reset();
      receipt->finish(terminal(outcome, observations->snapshot()));
      receipt.reset();
      observations.reset();
      // A refused hand-over gives the outcome back; it is dropped here, on this thread.
      [[maybe_unused]] auto handed = slot.send(std::move(outcome));
    } catch (...) {
      py::park_if_unwound();
    }
  }
};

// The wait of the Python thread for the call's outcome (owns the receiving end and releases it on
// every way out). Gives the completed value, or the exception: `Cancelled` for a set caller token
// or Ctrl-C and a handler's own exception, each with the receipt as `completion` (a value that
// arrived in the same slice is dropped); the error's `raised` exception; "defect: the call
// panicked"; or "defect: the call ended with no result".
template <CallOperation Operation>
py::Result<CompletedOf<Operation>> wait(api::runtime::Receiver<Outcome<Operation>> slot,
                                        const api::options::CancelToken& internal,
                                        const std::optional<api::options::CancelToken>& caller,
                                        const std::shared_ptr<ReceiptState>& receipt) {
  using api::runtime::RecvTimeoutError;
  const auto given_up = [&](py::Exc exception) {
    attach_receipt(exception, receipt);
    return std::unexpected(std::move(exception));
  };
  for (;;) {
    auto slice = result_wait_slice(slot);
    if (caller && caller->is_cancelled()) {
      internal.cancel();
      return given_up(cancelled(text::kCancelled));
    }
    if (slice) {
      Outcome<Operation>& outcome = *slice;
      if (!outcome) return std::unexpected(defect(text::kCallPanicked));
      if (!outcome->has_value()) return std::unexpected(worker::raised(outcome->error()));
      return std::move(**outcome);
    }
    if (slice.error() == RecvTimeoutError::Disconnected) return std::unexpected(defect(text::kNoResult));
    if (!signals_pass()) {
      internal.cancel();
      return given_up(signal_failure());
    }
  }
}

// Runs one call: makes its receipt state; refuses a caller token that is already set (no thread
// starts); else starts the call thread with `Spawn`, waits, and settles the value's details or
// decorates the exception with the events recorded so far. `observations` is the call's fresh
// event list.
template <class Spawn, CallOperation Operation>
py::Result<CompletedOf<Operation>> run_inner(Controls controls, std::optional<api::results::tally::Tally> tally,
                                             Operation operation, result::Observations observations) {
  auto receipt = std::make_shared<ReceiptState>();
  std::optional<api::options::CancelToken> caller = controls.token;
  py::Result<CompletedOf<Operation>> waited = [&]() -> py::Result<CompletedOf<Operation>> {
    if (caller && caller->is_cancelled()) return std::unexpected(cancelled(text::kCancelled));
    const api::options::CancelToken internal;
    auto [sender, receiver] = api::runtime::channel<Outcome<Operation>>();
    bool started = false;
    try {
      Spawn::start(CallThread<Operation>{std::move(sender), std::move(controls),
                                         Package<Operation>{std::move(operation), observations, std::move(tally)},
                                         internal, receipt, observations});
      started = true;
    } catch (const std::system_error&) {
    }
    // The error is made once the handler is left.
    if (!started) return std::unexpected(defect(text::kNoThread));
    return wait<Operation>(std::move(receiver), internal, caller, receipt);
  }();
  caller.reset();
  receipt.reset();
  if (waited) {
    if (auto settled = settle_details(waited->details, waited->facts, observations); !settled) {
      return core::failure(std::move(settled));
    }
    return waited;
  }
  decorate(waited.error(), observations);
  return waited;
}

// The entry of every tallied blocking call: runs the operation on its own call thread with the
// caller's tally, which the work body adds the call to. Called on the Python thread with the GIL
// held, inside the body's engine scope; returns when the call ended or the wait was given up.
template <CallOperation Operation>
py::Result<CompletedOf<Operation>> run_tallied(Controls controls, std::optional<api::results::tally::Tally> tally,
                                               Operation operation) {
  return run_inner<DetachedThread>(std::move(controls), std::move(tally), std::move(operation), result::Observations());
}

// `run_tallied` without a tally.
template <CallOperation Operation>
py::Result<CompletedOf<Operation>> run_observed(Controls controls, Operation operation) {
  return run_tallied(std::move(controls), std::nullopt, std::move(operation));
}

}  // namespace corvantis::binding::worker
