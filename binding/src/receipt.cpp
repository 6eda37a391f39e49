/*
 * Defines the Python classes CancelToken, CompletionReceipt and Completion as slot tables and type
 * specs, along with the helpers that build and wait on them. A CancelToken wraps one core cancel
 * token: `cancel` sets it and `cancelled` reads it. A receipt holds a shared `ReceiptState`. Its
 * `result` checks the state, waits in slices of at most `kSlice` with the GIL released, and runs
 * signal handlers between slices, until the end record is stored or the deadline passes. It then
 * turns that record into a `Completion` through `completion`. Every Python entry point runs its
 * body inside `boundary`.
 */
#include "receipt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "errors.hpp"
#include "receipt_check.hpp"
#include "result.hpp"

namespace corvantis::binding::worker {

namespace {

using Clock = std::chrono::steady_clock;

// --- CancelToken ---------------------------------------------------------------------------

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // The names list holds only the terminator, and with the ":CancelToken" format no positional
    // or keyword argument is accepted.
    static const char* const names[] = {nullptr};
    if (auto parsed = py::parse(args, kwargs, ":CancelToken", names); !parsed) {
      return core::failure(std::move(parsed));
    }
    // The instance is made in the type object handed to `tp_new`.
    return py::Class<Token>::make_in(type);
  });
}

PyObject* token_cancel(PyObject* self, PyObject*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    py::Class<Token>::from(self)->token.cancel();
    // `cancel` has no result, so it returns None.
    return py::Ref::borrow(Py_None);
  });
}

PyObject* token_cancelled(PyObject* self, void*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // Reading the flag never waits and never changes it.
    return py::Ref::borrow(py::Class<Token>::from(self)->token.is_cancelled() ? Py_True : Py_False);
  });
}

PyObject* token_repr(PyObject* self) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    const bool cancelled = py::Class<Token>::from(self)->token.is_cancelled();
    return py::text(cancelled ? "CancelToken(cancelled=True)" : "CancelToken(cancelled=False)");
  });
}

// The list ends with the all-null sentinel row that the Python type machinery requires.
PyMethodDef token_methods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel($self)\n--\n\nStop every call that holds this token."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef token_getset[] = {
    {"cancelled", token_cancelled, nullptr, "Whether `cancel` has run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only this class has a `Py_tp_new` slot, and its spec lacks `Py_TPFLAGS_DISALLOW_INSTANTIATION`,
// so it is the one class Python code can construct.
PyType_Slot token_slots[] = {
    {Py_tp_doc, const_cast<char*>("CancelToken()\n--\n\nA cancel flag any thread may set. Every call handed it "
                                  "stops, and an\ninterrupt never sets it.")},
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Token>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(token_repr)},
    {Py_tp_methods, token_methods},
    {Py_tp_getset, token_getset},
    {0, nullptr},
};

// --- CompletionReceipt -----------------------------------------------------------------------

// The instant `timeout` seconds from now: none for no timeout. A bool, a value the number
// protocol cannot make a float, NaN, an infinity, a negative value, and a time the clock cannot
// name are refused.
py::Result<std::optional<Clock::time_point>> deadline_of(PyObject* timeout) noexcept {
  // An absent or None timeout yields no deadline, so `result` waits until the record is stored.
  if (timeout == nullptr || timeout == Py_None) return std::nullopt;
  // Every refusal raises the same usage error with `kTimeoutRefused`, whatever the cause.
  const auto refused = [] { return std::unexpected(raise(api::error::Kind::Usage, text::kTimeoutRefused, false)); };
  // True and False are ints to Python, so they are refused before the number conversion could read
  // them as 1 or 0 seconds.
  if (PyBool_Check(timeout)) return refused();
  py::Result<double> seconds = py::as_f64(timeout);
  if (!seconds) {
    // The conversion's own exception is taken and discarded, so only the usage error reaches the
    // caller.
    [[maybe_unused]] const py::Exc dropped = std::move(seconds.error());
    return refused();
  }
  if (!std::isfinite(*seconds) || *seconds < 0.0) return refused();
  // Negative zero counts as zero.
  const double nanoseconds = *seconds == 0.0 ? 0.0 : *seconds * 1e9;
  // 2^63, the first whole count of nanoseconds past the duration's range.
  constexpr double kPastRange = 9223372036854775808.0;
  // The test is written negated, so any value that is not below 2^63 is refused. For example, 1.5
  // s is 1.5e9 ns and passes, while 1e10 s is 1e19 ns and is refused. This also keeps the int64
  // cast on the next line in range.
  if (!(nanoseconds < kPastRange)) return refused();
  const std::chrono::nanoseconds length(static_cast<std::int64_t>(nanoseconds));
  const Clock::time_point now = Clock::now();
  // Comparing `now` against max minus `length` catches an overflow of `now + length` without
  // performing the overflowing addition.
  if (now.time_since_epoch() > Clock::duration::max() - length) return refused();
  return std::optional<Clock::time_point>(now + length);
}

// Callers hold their own `shared_ptr` copy of the state, so it outlives the loop even if the
// receipt object is collected.
py::Result<py::Ref> receipt_result(const std::shared_ptr<ReceiptState>& state, PyObject* timeout) {
  py::Result<std::optional<Clock::time_point>> deadline = deadline_of(timeout);
  if (!deadline) return core::failure(std::move(deadline));
  for (;;) {
    // The record is checked before the deadline. With timeout 0, the deadline is now: a stored
    // record is still returned, and otherwise `remaining` is 0 and a TimeoutError is raised
    // without any wait.
    if (const std::optional<Terminal> record = state->copy()) return completion(*record);
    // Each wait lasts at most 50 ms, so pending signals such as Ctrl-C are handled at least that
    // often even with no timeout.
    std::chrono::nanoseconds slice = kSlice;
    if (*deadline) {
      const Clock::time_point now = Clock::now();
      // A deadline already passed clamps to zero rather than going negative.
      const std::chrono::nanoseconds remaining = **deadline > now ? **deadline - now : std::chrono::nanoseconds(0);
      slice = std::min(slice, remaining);
    }
    if (slice <= std::chrono::nanoseconds(0)) {
      return std::unexpected(py::Exc::make(PyExc_TimeoutError, text::kNotCompleted));
    }
    // The state may finish during the wait. The loop then returns its record on the next check.
    receipt_wait_slice(*state, slice);
    // A signal handler that raised ends the wait, and its exception is left pending for
    // `py::fail`.
    if (!signals_pass()) return py::fail();
  }
}

PyObject* receipt_result_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const names[] = {"timeout", nullptr};
    PyObject* timeout = nullptr;
    // "|O" makes `timeout` one optional object. When it is left out, it stays nullptr, which
    // `deadline_of` treats as None.
    if (auto parsed = py::parse(args, kwargs, "|O:result", names, &timeout); !parsed) {
      return core::failure(std::move(parsed));
    }
    // The receipt holds the state for as long as this call runs, even if the object goes.
    const std::shared_ptr<ReceiptState> state = py::Class<Receipt>::from(self)->state;
    return receipt_result(state, timeout);
  });
}

PyObject* receipt_done(PyObject* self, void*) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    // `done` reports the state's current status without waiting.
    return py::Ref::borrow(py::Class<Receipt>::from(self)->state->done() ? Py_True : Py_False);
  });
}

PyMethodDef receipt_methods[] = {
    {"result", py::method(receipt_result_entry), METH_VARARGS | METH_KEYWORDS, "result($self, timeout=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef receipt_getset[] = {
    {"done", receipt_done, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no `tp_new` slot, and the spec disallows instantiation. Receipts come only from
// `attach_receipt` in C++.
PyType_Slot receipt_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Receipt>::dealloc)},
    {Py_tp_methods, receipt_methods},
    {Py_tp_getset, receipt_getset},
    {0, nullptr},
};

// --- Completion ------------------------------------------------------------------------------

template <py::Ref Completion::*Field>
PyObject* completion_field(PyObject* self, void*) noexcept {
  // One getter template is instantiated per field through a pointer to member. Each instance
  // returns the stored reference, and because no setter is given the attributes are read-only.
  return boundary([&]() -> py::Result<py::Ref> { return py::Class<Completion>::from(self)->*Field; });
}

PyGetSetDef completion_getset[] = {
    {"outcome", completion_field<&Completion::outcome>, nullptr, nullptr, nullptr},
    {"facts", completion_field<&Completion::facts>, nullptr, nullptr, nullptr},
    {"details", completion_field<&Completion::details>, nullptr, nullptr, nullptr},
    {"kind", completion_field<&Completion::kind>, nullptr, nullptr, nullptr},
    {"message", completion_field<&Completion::message>, nullptr, nullptr, nullptr},
    {"retryable", completion_field<&Completion::retryable>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot completion_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::Class<Completion>::dealloc)},
    {Py_tp_getset, completion_getset},
    {0, nullptr},
};

}  // namespace

// The qualified names set each class's `__module__` and `__qualname__`. Only CancelToken leaves
// out `Py_TPFLAGS_DISALLOW_INSTANTIATION`.
PyType_Spec Token::spec = {"corvantis._corvantis.CancelToken", sizeof(py::Instance<Token>), 0, Py_TPFLAGS_DEFAULT,
                           token_slots};
PyType_Spec Receipt::spec = {"corvantis._corvantis.CompletionReceipt", sizeof(py::Instance<Receipt>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, receipt_slots};
PyType_Spec Completion::spec = {"corvantis._corvantis.Completion", sizeof(py::Instance<Completion>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, completion_slots};

// The module argument is unused. Each call returns the type object that `py::Class` keeps for the
// class.
py::Result<py::Ref> cancel_token_class(PyObject*) noexcept { return py::Class<Token>::type(); }
py::Result<py::Ref> completion_receipt_class(PyObject*) noexcept { return py::Class<Receipt>::type(); }
py::Result<py::Ref> completion_class(PyObject*) noexcept { return py::Class<Completion>::type(); }

bool is_receipt(PyObject* object) noexcept { return py::Class<Receipt>::check(object); }

// Fields are converted in order, and the first conversion that fails is returned as the whole
// result. No Completion is made from a partial record.
py::Result<py::Ref> completion(const Terminal& record) noexcept {
  const auto none = [] { return py::Ref::borrow(Py_None); };
  py::Result<py::Ref> outcome = py::text(record.outcome);
  if (!outcome) return outcome;
  py::Result<py::Ref> facts = record.facts ? result::python_facts(*record.facts) : none();
  if (!facts) return facts;
  py::Result<py::Ref> details = record.details ? result::python_details(*record.details) : none();
  if (!details) return details;
  py::Ref kind = none();
  py::Ref message = none();
  py::Ref retryable = none();
  // `kind`, `message` and `retryable` are set together or not at all, so a Completion never has
  // some failure fields set and others None.
  if (record.failure) {
    py::Result<py::Ref> kind_text = py::text(record.failure->kind);
    if (!kind_text) return kind_text;
    py::Result<py::Ref> message_text = py::message_text(record.failure->message);
    if (!message_text) return message_text;
    kind = std::move(*kind_text);
    message = std::move(*message_text);
    retryable = py::Ref::borrow(record.failure->retryable ? Py_True : Py_False);
  }
  return py::Class<Completion>::make(std::move(*outcome), std::move(*facts), std::move(*details), std::move(kind),
                                     std::move(message), std::move(retryable));
}

void attach_receipt(const py::Exc& exception, const std::shared_ptr<ReceiptState>& state) noexcept {
  // A null state makes no receipt, and the exception is left as it is.
  if (state == nullptr) return;
  py::Result<py::Ref> receipt = py::Class<Receipt>::make(state);
  if (!receipt) return;
  // A receipt that cannot be set leaves the exception without it.
  (void)py::setattr(exception.get(), "completion", receipt->get());
}

bool signals_pass() noexcept {
  return py::hosted([] { return PyErr_CheckSignals() == 0; });
}

void receipt_wait_slice(const ReceiptState& state, std::chrono::nanoseconds slice) noexcept {
  // The GIL is released for the wait and retaken when `released` goes out of scope, so other
  // Python threads run during each slice.
  const py::ReleaseGil released;
  state.wait_for(slice);
}

}  // namespace corvantis::binding::worker
