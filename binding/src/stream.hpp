// The caller-fed stream: `_Engine._stream` answers the records a Python iterator yields one at a
// time, while the answers flow back as the caller iterates the `_Stream` it returns.
//
// Three parties meet here. The Python thread owns the `_Stream`: it advances the caller's
// iterator and converts the answers, always with the GIL held. One "corvantis-stream" thread per
// stream runs the core's bulk call (decide-many or details-many) and never touches a Python
// object: whenever the call wants another record it asks the Python side with a `NeedInput`
// event and blocks on the input channel for the text. The core's record scheduler and workers
// run behind that call, and its window bounds how many records are asked for before answers
// come back.
//
// Two channels join the first two parties. The input channel carries optional texts from the
// `_Stream` (its only sender) to the thread: a text is the next record, none (or a closed
// channel) the end of the input. The event channel carries `Event`s back; only the stream thread
// holds its senders, so the channel closes when the thread's work is over.
//
// Every way out of a running stream (its end, a failure, `close`, Ctrl-C, dropping the object)
// cancels the stream's internal token first when it stops early, so no new request starts and
// requests already sent end on their own; the thread is joined with the GIL released, or, after
// an interrupt or a drop, detached to end on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "api/engine.hpp"
#include "api/error.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "api/results/judgment.hpp"
#include "api/results/tally.hpp"
#include "api/runtime.hpp"
#include "asked.hpp"
#include "core/batch.hpp"
#include "py.hpp"
#include "terminal.hpp"

namespace corvantis::binding::stream {

// The fixed texts of the stream; the defects among them read "defect: {}".
namespace text {
// "corvantis-stream" shortened to the 15 bytes a thread name holds.
inline constexpr std::string_view kThreadName = "corvantis-strea";
inline constexpr std::string_view kNoThread = "a stream thread could not start";
inline constexpr std::string_view kNoAnswer = "the stream worker ended without an answer";
inline constexpr std::string_view kInterrupted =
    "the stream was interrupted; no new request starts, and sent requests end on their own";
inline constexpr std::string_view kBanded = "this call takes one cut, not a band";
inline constexpr std::string_view kBorrowed = "the _Stream is in use by another call";
inline constexpr std::string_view kFilter = "filter";
inline constexpr std::string_view kDecide = "decide";
inline constexpr const char* kStreamDoc =
    "_stream($self, verb, question, source, batch, context, deadline, token, tally=None)\n--\n\n"
    "Prepare one caller-fed native core Batch for a Python iterator.";
inline constexpr const char* kCloseDoc = "close($self)\n--\n\n";
}  // namespace text

// A judgment value with the probability that goes with it, when there is one.
struct Valued {
  api::results::Judgment value;
  std::optional<double> probability;
};

// What one answered row hands the caller: the record's text (the verb "filter") or a value.
using Item = std::variant<std::string, Valued>;

// A message from the stream thread to the Python side.
struct Event {
  // The call ended and its receipt is finished; the last event of a run that did not panic.
  struct End {
    std::optional<api::results::call::Facts> facts;
  };
  // The call wants the next record.
  struct NeedInput {};
  // One answered row.
  struct Answer {
    Item item;
  };
  // The call failed: a refused deadline, a failed row or a refused tally.
  struct Failed {
    api::error::Error error;
  };
  // The thread's work panicked.
  struct Panicked {};

  std::variant<End, NeedInput, Answer, Failed, Panicked> v;
};

using Record = std::optional<std::string>;
using EventSender = api::runtime::Sender<Event>;
using EventReceiver = api::runtime::Receiver<Event>;
using InputSender = api::runtime::Sender<Record>;
using InputReceiver = api::runtime::Receiver<Record>;

// The record input of the stream's bulk call, called on the stream thread whenever the call wants
// the next record: sends `NeedInput` and blocks on the input channel. When the call reads a run of
// records, the `NeedInput` of every record of the run goes at its first read, so that the Python
// side answers them in one go. A refused send (the `_Stream` is gone), none or a closed input
// channel ends the input, for good.
class Input {
 public:
  Input(EventSender events, InputReceiver records) : events_(std::move(events)), records_(std::move(records)) {}

  // The next record, read as the first of `run` records in a row.
  std::optional<std::string> operator()(std::uint64_t run);
  std::optional<std::string> operator()() { return (*this)(1); }

 private:
  EventSender events_;
  InputReceiver records_;
  // `NeedInput` events sent whose records have not been received yet.
  std::uint64_t asked_ = 0;
  // A `NeedInput` could not be sent: the `_Stream` is gone.
  bool gone_ = false;
  bool ended_ = false;
};

// Everything the Python thread hands the stream thread, all of it C++ values.
struct Handed {
  api::engine::Engine engine;
  api::question::LoadedQuestion question;
  std::string verb;
  std::optional<core::batch::Setting> batch;
  std::optional<std::string> context;
  std::optional<std::int64_t> deadline_ms;
  // The caller's token, polled by the call's interruption check.
  std::optional<api::options::CancelToken> caller;
  std::optional<api::results::tally::Tally> tally;
  EventSender events;
  InputReceiver input;
  // The stream's own token, which the Python side cancels; the call's token.
  api::options::CancelToken internal;
  std::shared_ptr<worker::ReceiptState> receipt;
};

// The stream thread's work: the bulk call over `Input`, its rows sent as `Answer` events, a
// failure as `Failed`, the receipt finished, and `End` last.
void run(Handed handed);

// The stream thread's body: runs `run` in an engine-diagnostics scope with panics contained. A
// panic finishes the receipt as "panicked" and sends `Panicked` (dropped when the reader is
// gone). Nothing escapes it.
void thread_body(Handed handed) noexcept;

// `_Stream`: the Python side of one running stream.
struct PyStream {
  PyStream(py::Ref source, InputSender input, EventReceiver events, api::options::CancelToken internal,
           std::shared_ptr<worker::ReceiptState> receipt, std::thread spawned);
  // A drop: the internal token is cancelled, the input sender dropped and an unjoined thread
  // detached, to end on its own.
  ~PyStream();

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(source.get());
    return 0;
  }
  void clear() { source = py::Ref(); }

  // Stops the running call: no new request starts and the thread's input ends.
  void stop();
  // Drains the events up to `End` (whose facts are kept) or the channel's close, then joins the
  // thread, with the GIL released throughout. Nothing when the stream is finished.
  void finish();
  // The next item of `__next__`, or an empty reference at the end of the iteration.
  py::Result<py::Ref> read();
  // Whether this process is a fork() child of the one that made the stream: its thread and the
  // thread's channel ends stayed behind in the parent, so nothing will ever arrive here.
  bool inherited() const { return api::runtime::current_process() != home; }
  // Gives up the thread handle without a join: the thread ends on its own (or, in a fork()
  // child, does not exist here).
  void let_go();

  std::optional<api::results::call::Facts> facts;
  EventReceiver events;
  py::Ref source;
  api::options::CancelToken internal;
  std::shared_ptr<worker::ReceiptState> receipt;
  std::optional<InputSender> input;
  std::optional<std::thread> thread;
  // The process that made the stream.
  api::runtime::ProcessId home = api::runtime::current_process();
  bool finished = false;
  // The source ended and its end went to the thread; the `NeedInput` events the thread sent ahead
  // for the rest of that run go unanswered.
  bool exhausted = false;
  // -1 while `__next__` or `close` runs, else the number of `facts` reads under way; checked and
  // set with the GIL held.
  int borrows = 0;

  static PyType_Spec spec;
};

// The body of `_Engine._stream`: reads the batch, the context and the controls, checks a filter
// question, starts the stream thread and gives the new `_Stream`. `tally` may be none.
py::Result<py::Ref> prepare(const api::engine::Engine& engine, std::string_view verb, const asked::Question& question,
                            PyObject* source, PyObject* batch, PyObject* context, PyObject* deadline, PyObject* token,
                            const api::results::tally::Tally* tally);

// `_Engine._stream(verb, question, source, batch, context, deadline, token, tally=None)`.
PyObject* stream_method(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// The `_Stream` class, made on first use (the module's registration row).
py::Result<py::Ref> stream_class(PyObject* module) noexcept;

}  // namespace corvantis::binding::stream
