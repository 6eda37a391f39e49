// The request pipeline's shared vocabulary: one question's answer as every row waiting on it
// receives it, the failure of one row, the messages on a coordinator's event channel, and the
// two seams a call plugs into the coordinator (its asker and its host).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/ostrivel.hpp"
#include "core/adapters/ostrivel/response.hpp"
#include "core/pack.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/packer.hpp"
#include "core/panic.hpp"
#include "core/reply.hpp"
#include "core/result/attempt.hpp"
#include "engine/error.hpp"
#include "engine/pipeline/send.hpp"

namespace corvantis::engine::pipeline {

// A text shared by every row that receives it.
using SharedText = std::shared_ptr<const std::string>;
// A request's attempt observations, shared by the answers of its questions.
using Attempts = send::Attempts;

// One question's answer. Copies for further waiting rows share the texts and the attempts.
struct Answered {
  // The question's share of its reply's usage (none when the reply reported none), or the
  // counts stored with a cached answer.
  std::optional<core::reply::Usage> usage;
  // The raw JSON text of the answer, or why this one question could not be read from its reply.
  std::expected<SharedText, core::adapters::ostrivel::DecodeError> answer;
  // The reading of a stored answer's text, made when the answer was taken from the store, so
  // that the row reads it without reading the text again; none for an answer from a reply.
  std::shared_ptr<const core::adapters::ostrivel::response::ResponseAnswer> reading;
  // What the answer's text decoded to against the ask's question (`decoded_for`): a stored
  // answer's when it was taken from the store, a fresh one's when its reply was split; a row
  // reading it against a question that reads it alike takes that outcome rather than decoding the
  // text again. None when the answer failed.
  std::shared_ptr<const core::reply::AnswerOutcome> decoded;
  std::shared_ptr<const core::question::Question> decoded_for;
  // The model that answered.
  SharedText model;
  // The attempts of the request that answered; empty for a cached answer.
  Attempts attempts;
  core::pack::QuestionKey key;
  // The question's share of the HTTP requests made for its request; 0 for a cached answer.
  std::uint64_t sent = 0;
  // The lowest and highest record number among the asks of the answering request.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool cached = false;
};

// The raw answer an asker's row reads for one answer: its text, with the reading of a stored
// answer, or the failure cause of an answer its reply could not give.
inline core::pack::RawAnswer raw_answer(const Answered& answered) {
  if (answered.answer && answered.decoded && answered.decoded_for && answered.model) {
    return core::pack::RawAnswer::decoded(**answered.answer, answered.reading.get(), *answered.decoded,
                                          *answered.decoded_for, *answered.model);
  }
  if (answered.answer) return core::pack::RawAnswer::text(**answered.answer, answered.reading.get());
  return core::pack::RawAnswer::failure(core::adapters::ostrivel::response::cause(answered.answer.error()));
}

// Why one row failed, generic over the asker's own failure (its miss).
template <class M>
struct Failed {
  // The asker refused the record, or the record failed before it reached the coordinator.
  struct Miss {
    M miss;
  };
  // The packer refused the record's fresh asks.
  struct Refused {
    core::pack::packer::PackRefusal refusal;
    std::uint64_t record = 0;
  };
  // A request failed, its reply was unusable or could not be stored, or the store failed the
  // record (then first and last are the record's own number).
  struct Request {
    error::Error error;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  // The call's first error given as a row, or an internal fault of the coordinator.
  struct Call {
    error::Error error;
  };

  std::variant<Miss, Refused, Request, Call> v;

  Failed(Miss f) : v(std::move(f)) {}     // NOLINT: a failure of any form
  Failed(Refused f) : v(std::move(f)) {}  // NOLINT
  Failed(Request f) : v(std::move(f)) {}  // NOLINT
  Failed(Call f) : v(std::move(f)) {}     // NOLINT

  const Miss* if_miss() const { return std::get_if<Miss>(&v); }
  const Refused* if_refused() const { return std::get_if<Refused>(&v); }
  const Request* if_request() const { return std::get_if<Request>(&v); }
  const Call* if_call() const { return std::get_if<Call>(&v); }
  // The engine error of a request or call failure; none for a miss or a refusal.
  const error::Error* engine_error() const {
    if (const auto* r = if_request()) return &r->error;
    if (const auto* c = if_call()) return &c->error;
    return nullptr;
  }
};

// The asks of a run of records as the record side made them with the call's asker, off the
// coordinator's thread: one outcome of `asks` per record in input order, up to the record whose
// `asks` panicked, if one did; then `fault`, the defect that panic became where it was raised,
// which ends the call where the coordinator would have asked that record itself.
template <class M>
struct Made {
  std::vector<std::expected<std::vector<core::pack::Ask>, M>> asks;
  std::optional<error::Error> fault;
};

// The message on a coordinator's event channel, generic over the record type and the asker's
// miss. The record side sends records (one, or a run of them in input order, with or without
// their asks made), upstream failures and the end of input; the workers send the outcome of every
// job they took.
template <class R, class M>
struct Event {
  struct Record {
    R record;
  };
  struct Records {
    std::vector<R> records;
    // None when the coordinator asks the records itself.
    std::optional<Made<M>> made;
  };
  struct Failed {
    M miss;
  };
  struct End {};
  struct Done {
    // One per request made for one job (two after halving).
    std::vector<send::Done> done;
  };

  std::variant<Record, Records, Failed, End, Done> v;

  static Event record(R record) { return Event{Record{std::move(record)}}; }
  static Event records(std::vector<R> records) { return Event{Records{std::move(records), std::nullopt}}; }
  static Event records(std::vector<R> records, Made<M> made) {
    return Event{Records{std::move(records), std::move(made)}};
  }
  static Event failed(M miss) { return Event{Failed{std::move(miss)}}; }
  static Event end() { return Event{End{}}; }
  // A worker's outcome; each reply's answers go into their shared blocks here, on the worker's
  // thread, so that the coordinator hands them to the rows as they are.
  static Event done(std::vector<send::Done> done) {
    for (send::Done& one : done) send::hold(one);
    return Event{Done{std::move(done)}};
  }
};

// A call's logic as the coordinator uses it:
//  - `number(record)`: the record number paired with the record's asks (what answers and
//    request failures report);
//  - `asks(record)`: the record's asks in question order, or its miss;
//  - `row(record, answers)`: the finished row from one answer per ask, in question order, or a
//    miss (which the coordinator gives as the row's failure).
template <class A>
concept Asker =
    requires(A& asker, const typename A::Record& record, typename A::Record owned, std::vector<Answered> answers) {
      typename A::Row;
      typename A::Miss;
      { asker.number(record) } -> std::convertible_to<std::uint64_t>;
      { asker.asks(record) } -> std::same_as<std::expected<std::vector<core::pack::Ask>, typename A::Miss>>;
      {
        asker.row(std::move(owned), std::move(answers))
      } -> std::same_as<std::expected<typename A::Row, typename A::Miss>>;
    };

// An asker whose asks another thread may make while its coordinator runs: `asks` reads nothing
// that the call changes.
template <class A>
concept SharedAsker = Asker<A> && requires(const A& asker, const typename A::Record& record) {
  { asker.asks(record) } -> std::same_as<std::expected<std::vector<core::pack::Ask>, typename A::Miss>>;
};

// The asks of a run of records, made with the asker on the calling thread as engine code. A
// panic of `asks` is caught here and kept as the defect with the fixed text `panicked` (the
// defect the caller's own panics become); no record after it is asked.
template <SharedAsker A>
Made<typename A::Miss> made(const A& asker, const std::vector<typename A::Record>& records,
                            std::string_view panicked) {
  Made<typename A::Miss> out;
  out.asks.reserve(records.size());
  core::with_engine_diagnostics([&] {
    try {
      for (const auto& record : records) out.asks.push_back(asker.asks(record));
    } catch (...) {
      out.fault.emplace(error::Defect{panicked});
    }
  });
  return out;
}

// One finished row as a host receives it: the asker's row, or the row's failure.
template <Asker A>
using Row = std::expected<typename A::Row, Failed<typename A::Miss>>;

// The coordinator's channel for an asker's records and misses.
template <Asker A>
using EventOf = Event<typename A::Record, typename A::Miss>;

// The number of records the coordinator's window still holds, as a host's `ask(room)` takes it.
using Room = std::uint64_t;

namespace detail {
// An argument every parameter takes: a call with it finds each member of the name that takes
// that many arguments, whatever their types.
struct AnyArgument {
  template <class T>
  operator T() const;  // NOLINT: converts to anything; declared only, for unevaluated calls
};
}  // namespace detail

// A host whose one member named `ask` takes nothing: its address names that one member, and it is
// called with the host alone.
template <class H>
concept AsksOnly = requires { &H::ask; } && std::is_invocable_v<decltype(&H::ask), H&>;

// A host that offers room: it has a member named `ask` other than a lone `ask()` (overloads, a
// template, or one `ask` with parameters), which `Host` requires to be `ask(Room)` exactly.
template <class H>
concept OffersRoom = !AsksOnly<H>;

// The `ask(room)` of a host that offers room, found by name: an `ask` of exactly `Room` answering
// `bool`, the one `ask` a call with one argument of any type finds, and no `ask` that takes two
// arguments. A host whose `ask(room)` takes another type or more parameters is refused.
template <class H>
concept AsksWithRoom =
    (requires { static_cast<bool (H::*)(Room)>(&H::ask); } ||
     requires { static_cast<bool (H::*)(Room) const>(&H::ask); }) &&
    requires(H& host, detail::AnyArgument any) {
      { host.ask(any) } -> std::same_as<bool>;
    } && !requires(H& host, detail::AnyArgument any) { host.ask(any, any); };

// A host that keeps rows back: it has a member named `flush` (or a `flush()` it can be called
// with).
template <class H>
concept KeepsRows = requires { &H::flush; } || requires(H& host) { host.flush(); };

// Where a call's records come from and its rows go, as the coordinator uses it:
//  - `ask()`: request the next record, which arrives later on the event channel as a record,
//    failed-record or end event; false when the request did not go out (the input has ended);
//  - `ask(room)`, optional (`OffersRoom`): the same, called instead of `ask()` with the number of
//    records the coordinator's window still holds (at least 1);
//  - `row(number, row)`: take the finished row numbered `number` (rows come in input order);
//    true asks the coordinator to stop;
//  - `flush()`, optional (`KeepsRows`): hand on the rows kept back, called after the rows of each
//    turn; true asks the coordinator to stop as well.
// Each of them answers `bool`. The optional members are found by name, so a host whose `ask`
// besides `ask()` is not exactly `ask(Room)` (`AsksWithRoom`), or whose `flush` is not `flush()`,
// is no host: it never silently gets the coordinator's other choice.
template <class H, class A>
concept Host = Asker<A> &&
               requires(H& host, std::uint64_t number, Row<A> row) {
                 { host.ask() } -> std::same_as<bool>;
                 { host.row(number, std::move(row)) } -> std::same_as<bool>;
               } &&
               (!OffersRoom<H> || AsksWithRoom<H>) &&
               (!KeepsRows<H> || requires(H& host) {
                 { host.flush() } -> std::same_as<bool>;
               });

}  // namespace corvantis::engine::pipeline
