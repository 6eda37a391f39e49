#include "stream.hpp"

#include <pthread.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "api/bulk.hpp"
#include "api/results/details.hpp"
#include "api/results/row.hpp"
#include "call_thread.hpp"
#include "core/failure.hpp"
#include "core/panic.hpp"
#include "errors.hpp"
#include "handle/calls.hpp"
#include "handle/operations.hpp"
#include "input.hpp"
#include "receipt.hpp"
#include "result.hpp"
#include "shared/held.hpp"
#include "shared/settings.hpp"
#include "shared/shaping.hpp"
#include "tally.hpp"
#include "work.hpp"

namespace corvantis::binding::stream {

namespace {

using api::error::Error;
using api::results::Details;
using api::results::Judgment;
using Facts = api::results::call::Facts;
using api::runtime::RecvTimeoutError;

// --- The stream thread -------------------------------------------------------------------------

// The probability that goes with a detailed answer: a decision's single yes probability, a
// chosen label's own probability found by exact name; none otherwise.
std::optional<double> probability_of(const Details& details) {
  if (std::holds_alternative<Judgment::Decide>(details.judgment.v)) {
    if (const double* yes = std::get_if<double>(&details.probabilities.v)) return *yes;
    return std::nullopt;
  }
  if (const auto* choice = std::get_if<Judgment::Choice>(&details.judgment.v)) {
    const auto* pairs = std::get_if<api::results::Probabilities::Pairs>(&details.probabilities.v);
    if (!choice->label || pairs == nullptr) return std::nullopt;
    for (const auto& [label, probability] : *pairs) {
      if (label == *choice->label) return probability;
    }
  }
  return std::nullopt;
}

// How the pulling of one call ended.
struct Pumped {
  std::optional<Facts> facts;
  std::optional<worker::Failure> failure;
};

// Pulls the rows of `source` until its end, sending the item `shape` makes of each answered row
// (none sends nothing). A failed row is sent as `Failed` and ends the pulling; so does a refused
// send, after cancelling the internal token, without a failure.
template <class T, class Shape>
Pumped pump(api::batch::Batch<T> source, const EventSender& events, const api::options::CancelToken& internal,
            Shape shape) {
  Pumped pumped;
  while (std::optional<api::batch::Pulled<T>> pulled = source.pull()) {
    if (!*pulled) {
      pumped.failure = worker::failure(pulled->error());
      [[maybe_unused]] const auto sent = events.send(Event{Event::Failed{std::move(*pulled).error()}});
      break;
    }
    std::optional<Item> item = shape(std::move(**pulled));
    if (!item) continue;
    if (!events.send(Event{Event::Answer{std::move(*item)}})) {
      internal.cancel();
      break;
    }
  }
  if (const Facts* facts = source.facts()) pumped.facts = *facts;
  return pumped;
}

// The sealed question the bulk calls take, of either form.
const api::engine::Sealed& sealed(const api::question::LoadedQuestion& question) {
  return std::visit([](const auto& held) -> const api::engine::Sealed& { return held; }, question);
}

}  // namespace

std::optional<std::string> Input::operator()(std::uint64_t run) {
  if (ended_) return std::nullopt;
  // Once a send is refused (the reader is gone) nothing more is asked for; a record asked for
  // before that is still received, unless the input channel closed without it.
  while (asked_ < run && !gone_) {
    if (events_.send(Event{Event::NeedInput{}})) {
      ++asked_;
    } else {
      gone_ = true;
    }
  }
  std::optional<Record> record;
  if (asked_ > 0) {
    record = records_.recv();
    --asked_;
  }
  if (!record || !*record) {
    ended_ = true;
    return std::nullopt;
  }
  return std::move(*record);
}

void run(Handed handed) {
  using api::results::tally::TallyStart;
  std::optional<TallyStart> started;
  if (handed.tally) started.emplace(handed.tally->start());

  api::options::CallOptions options;
  options.token = handed.internal;
  options.check = std::make_shared<const api::options::Check>(worker::CancelProbe(std::move(handed.caller)));
  options.batch = handle::settings::batch_size(handed.batch);
  options.context = std::move(handed.context);
  if (handed.deadline_ms) {
    auto with_deadline = std::move(options).deadline_millis(*handed.deadline_ms);
    if (!with_deadline) {
      worker::stream_receipt::finish_stream_receipt(*handed.receipt, std::nullopt,
                                                    worker::failure(with_deadline.error()), false);
      [[maybe_unused]] const auto failed = handed.events.send(Event{Event::Failed{std::move(with_deadline).error()}});
      [[maybe_unused]] const auto ended = handed.events.send(Event{Event::End{}});
      return;
    }
    options = std::move(*with_deadline);
  }

  Input input(handed.events, std::move(handed.input));
  const api::engine::Sealed& question = sealed(handed.question);
  Pumped pumped;
  if (handed.verb == text::kDecide || handed.verb == text::kFilter) {
    const bool filter = handed.verb == text::kFilter;
    auto source = api::bulk::decide_many_with(handed.engine, question, std::move(input), std::move(options));
    pumped = pump(std::move(source), handed.events, handed.internal,
                  [filter](api::results::Row<std::string, api::results::Answer> row) -> std::optional<Item> {
                    if (!filter) {
                      return Item(Valued{Judgment::Decide{row.value.decision}, row.value.yes_probability});
                    }
                    if (row.value.decision != Judgment::Verdict::Yes) return std::nullopt;
                    return Item(std::move(row.record));
                  });
  } else {
    auto source = api::bulk::details_many_with(handed.engine, question, std::move(input), std::move(options));
    pumped = pump(std::move(source), handed.events, handed.internal,
                  [](api::results::Row<std::string, Details> row) -> std::optional<Item> {
                    std::optional<double> probability = probability_of(row.value);
                    return Item(Valued{std::move(row.value.judgment), probability});
                  });
  }

  if (pumped.facts && started) {
    if (auto added = started->finish(*pumped.facts); !added) {
      pumped.failure = worker::failure(added.error());
      [[maybe_unused]] const auto sent = handed.events.send(Event{Event::Failed{std::move(added).error()}});
    }
  }
  worker::stream_receipt::finish_stream_receipt(*handed.receipt, pumped.facts, std::move(pumped.failure), false);
  [[maybe_unused]] const auto ended = handed.events.send(Event{Event::End{std::move(pumped.facts)}});
}

namespace {

// Names a thread; a thread name holds 15 bytes and its terminating zero. A failure is ignored.
void name_thread(pthread_t thread) noexcept {
  char name[16] = {};
  static_assert(text::kThreadName.size() < sizeof name);
  text::kThreadName.copy(name, sizeof name - 1);
  (void)pthread_setname_np(thread, name);
}

}  // namespace

void thread_body(Handed handed) noexcept {
  try {
    name_thread(pthread_self());
    const EventSender own = handed.events;
    const std::shared_ptr<worker::ReceiptState> receipt = handed.receipt;
    bool panicked = false;
    try {
      core::with_engine_diagnostics([&] { run(std::move(handed)); });
    } catch (...) {
      py::park_if_unwound();
      panicked = true;
    }
    if (panicked) {
      worker::stream_receipt::finish_stream_receipt(*receipt, std::nullopt, std::nullopt, true);
      [[maybe_unused]] const auto sent = own.send(Event{Event::Panicked{}});
    }
  } catch (...) {
    py::park_if_unwound();
    // Whatever failed here, the thread's senders are released on the way out: the reader sees the
    // channel close and reports that the worker ended without an answer.
  }
}

// --- The Python side ---------------------------------------------------------------------------

namespace {

// The next event: one already queued is taken at once, with the GIL held; else one wait, at most a
// slice long, with the GIL released.
std::expected<Event, RecvTimeoutError> event_slice(const EventReceiver& events) {
  std::expected<Event, RecvTimeoutError> got = events.recv_timeout(std::chrono::nanoseconds::zero());
  if (got || got.error() == RecvTimeoutError::Disconnected) return got;
  const py::ReleaseGil released;
  return events.recv_timeout(worker::kSlice);
}

// The Python value of an answered row: the record's `str`, or the tuple of the judgment's value
// and the probability (a `float` or `None`).
py::Result<py::Ref> item_value(const Item& item) {
  if (const auto* record = std::get_if<std::string>(&item)) return py::text(*record);
  const Valued& valued = std::get<Valued>(item);
  py::Result<py::Ref> value = handle::judgment(valued.value);
  if (!value) return value;
  py::Result<py::Ref> probability =
      valued.probability ? py::checked(PyFloat_FromDouble(*valued.probability)) : py::Ref::borrow(Py_None);
  if (!probability) return probability;
  return py::tuple_of(value->get(), probability->get());
}

// The binding's borrow error.
std::unexpected<py::Exc> borrowed() { return std::unexpected(py::Exc::make(PyExc_RuntimeError, text::kBorrowed)); }

// One entry's borrow of a `_Stream`: exclusive for `__next__` and `close`, shared for `facts`.
// Taken and given back with the GIL held; another Python thread can reach the object while an
// entry waits with the GIL released, and the caller's own iterator can reach it from inside one.
class Borrow {
 public:
  static py::Result<Borrow> exclusive(PyStream& stream) {
    if (stream.borrows != 0) return borrowed();
    stream.borrows = -1;
    return Borrow(&stream);
  }
  static py::Result<Borrow> shared(PyStream& stream) {
    if (stream.borrows < 0) return borrowed();
    ++stream.borrows;
    return Borrow(&stream);
  }
  Borrow(Borrow&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (stream_ == nullptr) return;
    if (stream_->borrows < 0) {
      stream_->borrows = 0;
    } else {
      --stream_->borrows;
    }
  }

 private:
  explicit Borrow(PyStream* stream) : stream_(stream) {}
  PyStream* stream_;
};

}  // namespace

PyStream::PyStream(py::Ref held, InputSender sender, EventReceiver receiver, api::options::CancelToken token,
                   std::shared_ptr<worker::ReceiptState> state, std::thread spawned)
    : events(std::move(receiver)),
      source(std::move(held)),
      internal(std::move(token)),
      receipt(std::move(state)),
      input(std::move(sender)),
      thread(std::move(spawned)) {}

PyStream::~PyStream() {
  stop();
  let_go();
}

void PyStream::let_go() {
  if (thread && thread->joinable()) thread->detach();
  thread.reset();
}

void PyStream::stop() {
  internal.cancel();
  input.reset();
}

void PyStream::finish() {
  if (finished) return;
  finished = true;
  if (inherited()) {
    let_go();
    return;
  }
  std::optional<std::thread> joined = std::exchange(thread, std::nullopt);
  std::optional<Facts> ended;
  {
    const py::ReleaseGil released;
    for (;;) {
      std::expected<Event, RecvTimeoutError> got = events.recv_timeout(worker::kSlice);
      if (got) {
        if (auto* end = std::get_if<Event::End>(&got->v)) {
          ended = std::move(end->facts);
          break;
        }
      } else if (got.error() == RecvTimeoutError::Disconnected) {
        break;
      }
    }
    if (joined && joined->joinable()) joined->join();
  }
  if (ended) facts = std::move(ended);
}

namespace {

// Ends a stream that stopped early on `failure`: the call is stopped, the events drained up to the
// end and the thread joined; then the failure is raised.
std::unexpected<py::Exc> failed(PyStream& stream, py::Exc failure) {
  stream.stop();
  stream.finish();
  return std::unexpected(std::move(failure));
}

// Answers one `NeedInput`: the source's next item as the next record, or the end of the input
// when the source is exhausted. Anything else the source gives or raises fails the stream.
py::Result<void> feed(PyStream& stream) {
  // The source's `__next__` may drop the stream's own reference to it while it runs.
  const py::Ref source = stream.source;
  py::Result<py::Ref> next = py::getattr(source ? source.get() : Py_None, "__next__");
  if (!next) return failed(stream, std::move(next.error()));
  py::Result<py::Ref> value = py::call(next->get());
  if (!value) {
    if (!value.error().matches(PyExc_StopIteration)) return failed(stream, std::move(value.error()));
    { [[maybe_unused]] const py::Exc ended = std::move(value.error()); }
    stream.exhausted = true;
    if (stream.input) [[maybe_unused]]
      const auto sent = stream.input->send(Record());
    return {};
  }
  py::Result<std::string> text = handle::evidence(value->get());
  if (!text) return failed(stream, std::move(text.error()));
  if (stream.input) [[maybe_unused]]
    const auto sent = stream.input->send(Record(std::move(*text)));
  return {};
}

}  // namespace

py::Result<py::Ref> PyStream::read() {
  if (finished) return py::Ref();
  if (inherited()) return failed(*this, worker::defect(text::kNoAnswer));
  for (;;) {
    std::expected<Event, RecvTimeoutError> got = event_slice(events);
    if (!got && got.error() == RecvTimeoutError::Timeout) {
      if (worker::signals_pass()) continue;
      // Interrupted: the thread is left to end on its own and to finish the receipt.
      stop();
      finished = true;
      let_go();
      bool replaced = false;
      py::Exc failure = worker::signal_failure(text::kInterrupted, &replaced);
      if (replaced) worker::attach_receipt(failure, receipt);
      return std::unexpected(std::move(failure));
    }
    if (!got || std::holds_alternative<Event::Panicked>(got->v)) {
      return failed(*this, worker::defect(text::kNoAnswer));
    }
    Event& event = *got;
    if (std::holds_alternative<Event::NeedInput>(event.v)) {
      if (exhausted) continue;
      if (py::Result<void> fed = feed(*this); !fed) return core::failure(std::move(fed));
    } else if (auto* answer = std::get_if<Event::Answer>(&event.v)) {
      return item_value(answer->item);
    } else if (auto* failure = std::get_if<Event::Failed>(&event.v)) {
      const Error error = std::move(failure->error);
      return failed(*this, binding::raised(error));
    } else {
      facts = std::move(std::get<Event::End>(event.v).facts);
      finished = true;
      input.reset();
      std::optional<std::thread> joined = std::exchange(thread, std::nullopt);
      if (joined && joined->joinable()) {
        const py::ReleaseGil released;
        joined->join();
      }
      return py::Ref();
    }
  }
}

namespace {

PyObject* stream_next(PyObject* self) noexcept {
  return guarded([self]() -> py::Result<py::Ref> {
    PyStream& stream = *py::Class<PyStream>::from(self);
    py::Result<Borrow> borrow = Borrow::exclusive(stream);
    if (!borrow) return core::failure(std::move(borrow));
    return stream.read();
  });
}

PyObject* stream_close(PyObject* self, PyObject*) noexcept {
  return guarded([self]() -> py::Result<py::Ref> {
    PyStream& stream = *py::Class<PyStream>::from(self);
    py::Result<Borrow> borrow = Borrow::exclusive(stream);
    if (!borrow) return core::failure(std::move(borrow));
    stream.stop();
    stream.finish();
    return py::Ref::borrow(Py_None);
  });
}

PyObject* stream_facts(PyObject* self, void*) noexcept {
  return guarded([self]() -> py::Result<py::Ref> {
    PyStream& stream = *py::Class<PyStream>::from(self);
    py::Result<Borrow> borrow = Borrow::shared(stream);
    if (!borrow) return core::failure(std::move(borrow));
    if (!stream.facts) return py::Ref::borrow(Py_None);
    return result::python_facts(*stream.facts);
  });
}

PyMethodDef stream_methods[] = {
    {"close", stream_close, METH_NOARGS, text::kCloseDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"facts", stream_facts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::Class<PyStream>::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&py::Class<PyStream>::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&py::Class<PyStream>::clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&stream_next)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec PyStream::spec = {
    "corvantis._corvantis._Stream",
    static_cast<int>(sizeof(py::Instance<PyStream>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};

py::Result<py::Ref> stream_class(PyObject*) noexcept { return py::Class<PyStream>::type(); }

// --- _Engine._stream -------------------------------------------------------------------------

py::Result<py::Ref> prepare(const api::engine::Engine& engine, std::string_view verb, const asked::Question& question,
                            PyObject* source, PyObject* batch, PyObject* context, PyObject* deadline, PyObject* token,
                            const api::results::tally::Tally* tally) {
  py::Result<std::optional<core::batch::Setting>> batch_setting = handle::settings::batch(batch);
  if (!batch_setting) return core::failure(std::move(batch_setting));
  py::Result<std::optional<std::string>> shared_context = handle::settings::context(context);
  if (!shared_context) return core::failure(std::move(shared_context));
  py::Result<worker::Controls> controls = input::controls(deadline, token);
  if (!controls) return core::failure(std::move(controls));
  api::question::LoadedQuestion cloned = question.form;
  if (verb == text::kFilter) {
    if (auto checked = handle::operations::of_kind(question, text::kFilter, text::kDecide); !checked) {
      return core::failure(std::move(checked));
    }
    if (question.banded()) return input::refused(text::kBanded);
  }

  auto [event_sender, event_receiver] = api::runtime::channel<Event>();
  auto [input_sender, input_receiver] = api::runtime::channel<Record>();
  const api::options::CancelToken internal;
  auto receipt = std::make_shared<worker::ReceiptState>();
  Handed handed{engine,
                std::move(cloned),
                std::string(verb),
                *batch_setting,
                std::move(*shared_context),
                controls->deadline_ms,
                std::move(controls->token),
                tally != nullptr ? std::optional(*tally) : std::nullopt,
                event_sender,
                std::move(input_receiver),
                internal,
                receipt};
  std::thread thread;
  try {
    thread = std::thread(thread_body, std::move(handed));
  } catch (const std::system_error&) {
  }
  // The error is made once the handler is left.
  if (!thread.joinable()) return std::unexpected(worker::defect(text::kNoThread));
  // Named here too, so that the name is there once `_stream` returns; the thread names itself
  // as well, whichever comes first.
  name_thread(thread.native_handle());
  py::Result<py::Ref> made = py::Class<PyStream>::make(py::Ref::borrow(source), std::move(input_sender),
                                                       std::move(event_receiver), internal, receipt, std::move(thread));
  if (!made) {
    // No stream holds the thread: it is stopped and left to end on its own.
    internal.cancel();
    if (thread.joinable()) thread.detach();
  }
  return made;
}

PyObject* stream_method(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> py::Result<py::Ref> {
    static const char* const parameters[] = {"verb",     "question", "source", "batch", "context",
                                             "deadline", "token",    "tally",  nullptr};
    PyObject* verb = nullptr;
    PyObject* question = nullptr;
    PyObject* source = nullptr;
    PyObject* batch = nullptr;
    PyObject* context = nullptr;
    PyObject* deadline = nullptr;
    PyObject* token = nullptr;
    PyObject* tally = nullptr;
    if (auto parsed = py::parse(args, kwargs, "OOOOOOO|O:_stream", parameters, &verb, &question, &source, &batch,
                                &context, &deadline, &token, &tally);
        !parsed) {
      return core::failure(std::move(parsed));
    }
    const api::engine::Engine* engine = handle::held(self);
    if (engine == nullptr) return std::unexpected(py::Exc::make(PyExc_TypeError, handle::text::kNotAnEngine));
    if (!PyUnicode_Check(verb)) return std::unexpected(py::wrong_type("_stream", "verb", "str", verb));
    py::Result<std::string_view> verb_text = py::utf8(verb);
    if (!verb_text) return core::failure(std::move(verb_text));
    const asked::Question* asked = asked::question_of(question);
    if (asked == nullptr) return std::unexpected(py::wrong_type("_stream", "question", "Question", question));
    if (auto checked = input::token_argument("_stream", token); !checked) {
      return core::failure(std::move(checked));
    }
    const api::results::tally::Tally* shared = nullptr;
    if (tally != nullptr && tally != Py_None) {
      const tally::PyTally* held = py::Class<tally::PyTally>::from(tally);
      if (held == nullptr) return std::unexpected(py::wrong_type("_stream", "tally", "Tally or None", tally));
      shared = &held->tally;
    }
    return guard([&] { return prepare(*engine, *verb_text, *asked, source, batch, context, deadline, token, shared); });
  });
}

}  // namespace corvantis::binding::stream
