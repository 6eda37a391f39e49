// The three small classes through which a caller stops calls and learns how a call ended after
// it stopped waiting for it:
//  - `CancelToken` (`Token`): a cancel flag any thread may set; every call handed it stops.
//  - `CompletionReceipt` (`Receipt`): set as the `completion` attribute of the exception raised
//    when the waiting thread gives up before the call thread ended; it shares the call's
//    `ReceiptState` and reports the call's end record once it is stored.
//  - `Completion`: the read-only report a receipt hands out, made from the end record.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "api/options.hpp"
#include "py.hpp"
#include "terminal.hpp"

namespace corvantis::binding::worker {

// The fixed texts of the classes.
namespace text {
inline constexpr std::string_view kTimeoutRefused = "completion timeout is a finite number of seconds of 0 or more";
inline constexpr std::string_view kNotCompleted = "the call has not completed";
}  // namespace text

// The longest wait of one slice while a receipt or a call is waited for.
inline constexpr std::chrono::milliseconds kSlice{50};

// `CancelToken`: holds one core token, shared with every call handed it.
struct Token {
  api::options::CancelToken token;
  static PyType_Spec spec;
};

// `CompletionReceipt`: holds one call's end state.
struct Receipt {
  explicit Receipt(std::shared_ptr<ReceiptState> held) : state(std::move(held)) {}
  std::shared_ptr<ReceiptState> state;
  static PyType_Spec spec;
};

// `Completion`: six read-only attributes, filled once.
struct Completion {
  py::Ref outcome;
  py::Ref facts;
  py::Ref details;
  py::Ref kind;
  py::Ref message;
  py::Ref retryable;
  static PyType_Spec spec;
};

// The classes of the registration rows, made once per process.
py::Result<py::Ref> cancel_token_class(PyObject* module) noexcept;
py::Result<py::Ref> completion_receipt_class(PyObject* module) noexcept;
py::Result<py::Ref> completion_class(PyObject* module) noexcept;

// A new `Completion` of an end record: the facts through `python_facts`, the details through
// `python_details`, and `kind`, `message` and `retryable` from the failure (all None without one).
py::Result<py::Ref> completion(const Terminal& record) noexcept;

// Sets a new `CompletionReceipt` over `state` as the exception's `completion` attribute. Without a
// state nothing happens; a failure to make or set the receipt is dropped.
void attach_receipt(const py::Exc& exception, const std::shared_ptr<ReceiptState>& state) noexcept;

// Runs Python's pending signal handlers at diagnostics depth 0; false when one raised, whose
// exception is then pending.
bool signals_pass() noexcept;

// One wait of the GIL-holding thread for a receipt: releases the GIL, waits on the state's done
// signal for at most `slice`, and takes the GIL back.
void receipt_wait_slice(const ReceiptState& state, std::chrono::nanoseconds slice) noexcept;

}  // namespace corvantis::binding::worker
