// A pull-style many-record call. The consumer side, `Pull`, lives on the thread that called the
// operation: it reads the caller's input when the pipeline asks for records, never further ahead
// than the pipeline's window, feeds the records straight into the pipeline's event channel,
// shapes each finished row into the caller's result type and ends with the call's facts. Behind
// it one record-scheduler thread, made by `start`, runs the call's pipeline with a `Bridge` as its
// host. The two sides share the event channel below, the pipeline's own event channel and the
// call's stop flags, deadline and facts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/batch.hpp"
#include "api/error.hpp"
#include "api/options.hpp"
#include "api/panic.hpp"
#include "core/failure.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/facade/facade.hpp"
#include "engine/fork_safe.hpp"
#include "engine/pipeline.hpp"
#include "engine/pipeline/host.hpp"
#include "engine/workers.hpp"

namespace corvantis::api::pull {

// The fixed texts of pull calls. The defects read "defect: " followed by the text.
namespace messages {
inline constexpr std::string_view kEndedEarly = "the record scheduler ended early";
inline constexpr std::string_view kSchedulerPanicked = "the record scheduler panicked";
inline constexpr std::string_view kFailedReturnedValue = "a failed batch returned a value";
// "this engine answers at most {} records in one call"
std::string too_many_records(std::uint64_t limit);
}  // namespace messages

// A message from the record scheduler to the consumer, for the call's asker A.
template <corvantis::engine::pipeline::Asker A>
struct Event {
  // Finished rows (each the asker's row or its failure, the call's error included); rows arrive
  // strictly in input order.
  struct Rows {
    std::vector<corvantis::engine::pipeline::Row<A>> rows;
  };
  // The port through which the consumer feeds records and the end of input; sent once, before
  // the pipeline's workers start.
  struct Feeder {
    corvantis::engine::pipeline::PortOf<A> port;
  };
  // The pipeline can take one more record; its window holds `room` more (at least 1).
  struct Ready {
    std::uint64_t room = 1;
  };
  // The scheduler's work is over; always the last event.
  struct Finished {
    std::optional<error::Error> error;
  };

  std::variant<Rows, Feeder, Ready, Finished> v;
};

// The host of a pull call on the record-scheduler thread: a clone of the sender whose receiver
// the consumer holds. It never blocks on the consumer (the channel is unbounded). The rows the
// coordinator gives in one turn go to the consumer together, when it flushes them.
template <corvantis::engine::pipeline::Asker A>
class Bridge {
 public:
  explicit Bridge(corvantis::engine::fork_safe::Sender<Event<A>> events) : events_(std::move(events)) {}

  // Asks the consumer for one record; true when the request was delivered. The consumer answers
  // through its port with a record, the end of input, or a failed record.
  bool ask() { return ask(1); }
  // The same, telling the consumer how many records the pipeline's window still holds.
  bool ask(std::uint64_t room) { return events_.send(Event<A>{typename Event<A>::Ready{room}}).has_value(); }

  // Keeps the row for the consumer. True (stop) when the row is a failure or the consumer is
  // known to be gone; false for an answered row.
  bool row(std::uint64_t /*number*/, corvantis::engine::pipeline::Row<A> row) {
    const bool failed = !row.has_value();
    rows_.push_back(std::move(row));
    return failed || gone_;
  }

  // Hands the kept rows to the consumer in one event. True (stop) when they could not be
  // delivered because the consumer is gone.
  bool flush() {
    if (rows_.empty()) return gone_;
    std::vector<corvantis::engine::pipeline::Row<A>> rows;
    rows.swap(rows_);
    // A turn's rows come in runs of about the same length: the next run finds its room made.
    rows_.reserve(rows.size());
    if (!events_.send(Event<A>{typename Event<A>::Rows{std::move(rows)}})) gone_ = true;
    return gone_;
  }

 private:
  corvantis::engine::fork_safe::Sender<Event<A>> events_;
  std::vector<corvantis::engine::pipeline::Row<A>> rows_;
  bool gone_ = false;
};

// The host maker of a pull call over the pull call's event sender (borrowed; it must outlive the
// maker's one call). Given the port, it sends the consumer the `Feeder` event carrying it (a
// consumer already gone is ignored: the coordinator's first request for a record then fails and
// ends the input) and returns a `Bridge` over a clone of the sender.
template <corvantis::engine::pipeline::Asker A>
auto bridge(const corvantis::engine::fork_safe::Sender<Event<A>>& events) {
  return [&events](corvantis::engine::pipeline::PortOf<A> port) {
    [[maybe_unused]] const auto sent = events.send(Event<A>{typename Event<A>::Feeder{std::move(port)}});
    return Bridge<A>(events);
  };
}

// An asker a pull call can feed: its record is made from a copy of an input text and the
// record's index, and its miss from a public error (the refusal of a record past the limit); the
// consumer makes the asks of the records it feeds.
template <class A>
concept FedAsker =
    corvantis::engine::pipeline::SharedAsker<A> && std::move_constructible<A> &&
    std::constructible_from<typename A::Miss, error::Error> && requires(std::string text, std::uint64_t index) {
      { typename A::Record{std::move(text), index} };
    };

// The text of an input item: the item itself when it reads as text, else its `text` member.
template <class Item>
std::string_view item_text(const Item& item) {
  if constexpr (std::convertible_to<const Item&, std::string_view>) {
    return std::string_view(item);
  } else {
    return std::string_view(item.text);
  }
}

// What a many-record operation hands to `start` once its call has begun.
struct Call {
  // The call's control block, with the engine's price already set.
  options::Stop stop;
  // Handed to the pipeline unchanged.
  corvantis::engine::facade::AskOptions options;
  // The public engine's per-call record limit.
  std::optional<std::uint64_t> record_limit;
  // The engine that answers the call's model.
  std::shared_ptr<const corvantis::engine::facade::Engine> engine;
};

// What the scheduler thread owns for its whole life.
template <FedAsker A>
struct Task {
  corvantis::engine::facade::AskOptions options;
  // A clone of the call's cancellation handle, without the interruption check.
  corvantis::engine::Cancel cancel;
  // Shared with the consumer, which makes the asks of the records it feeds.
  std::shared_ptr<A> asker;
  std::shared_ptr<const corvantis::engine::facade::Engine> engine;
  // The sending end of the consumer's event channel; the scheduler's `Bridge` sends through it.
  corvantis::engine::fork_safe::Sender<Event<A>> events;
};

// The scheduler body: runs the call's pipeline with the task's `Bridge` as its host, sends
// `Event::Finished` with the outcome (an engine error converted; a panic anywhere below as the
// defect "the engine panicked below the public door"), then releases the task, so that the
// consumer's channel reports no sender left.
template <FedAsker A>
void schedule(Task<A> task) {
  Task<A> owned = std::move(task);
  std::expected<void, error::Error> outcome = core::with_engine_diagnostics([&] {
    return panic::contained([&]() -> std::expected<void, error::Error> {
      auto ran = owned.engine->ask_all(*owned.asker, owned.options, bridge<A>(owned.events), owned.cancel);
      if (!ran) return std::unexpected(error::Error(std::move(ran).error()));
      return {};
    });
  });
  std::optional<error::Error> carried;
  if (!outcome) carried.emplace(std::move(outcome).error());
  [[maybe_unused]] const auto sent = owned.events.send(Event<A>{typename Event<A>::Finished{std::move(carried)}});
}

// The consumer side of a running pull call, for the asker A, the input item Item and the result
// type T. One thread owns it: `pull`, the input, the row step and the caller's callbacks all run
// there.
template <FedAsker A, class Item, class T>
class Pull final : public batch::Source<T> {
 public:
  // The caller's records: the next one, or none at the end of the input. The argument is the
  // number of records the consumer reads in the run this read begins or continues, this one
  // included (1 outside a run); it never counts a record the consumer would not go on to read
  // unless the input ends first. An input that must ask for each record can ask for the whole
  // run at once.
  using Input = std::move_only_function<std::optional<Item>(std::uint64_t)>;
  // What the row step makes of a row: a result, nothing (the row is left out), or an error that
  // ends the call.
  using Shaped = std::expected<std::optional<T>, error::Error>;
  // Shapes one row: the call's `Stop`, the row's index, its input item (none for the call-level
  // failure) and the row.
  using RowStep = std::move_only_function<Shaped(const options::Stop&, std::uint64_t, std::optional<Item>,
                                                 corvantis::engine::pipeline::Row<A>)>;

  // A running call whose scheduler is not started yet; `started` hands it the thread. The asker
  // is the scheduler's.
  Pull(options::Stop stop, std::optional<std::uint64_t> record_limit, Input input, RowStep step,
       corvantis::engine::fork_safe::Receiver<Event<A>> events, std::shared_ptr<const A> asker, bool lazy)
      : stop_(std::move(stop)),
        record_limit_(record_limit),
        input_(std::move(input)),
        step_(std::move(step)),
        events_(std::move(events)),
        asker_(std::move(asker)),
        panicked_(std::make_shared<std::atomic<bool>>(false)),
        lazy_(lazy) {}

  // Stops the scheduler and waits for its thread; a held callback panic is dropped (nobody is
  // left to receive it). The call is not finished and its facts are not kept.
  ~Pull() override { [[maybe_unused]] const auto joined = join(Held::Drop); }

  // The flag the scheduler thread's outermost frame sets when an exception escaped it.
  const std::shared_ptr<std::atomic<bool>>& panicked() const { return panicked_; }
  void started(std::thread scheduler) { scheduler_.emplace(std::move(scheduler)); }

  std::optional<batch::Pulled<T>> pull() override {
    if (want_ && scheduler_) {
      want_ = false;
      feed();
    }
    for (;;) {
      if (!results_.empty()) {
        batch::Pulled<T> next = std::move(results_.front());
        results_.pop_front();
        return next;
      }
      if (!scheduler_) return std::nullopt;
      if (!unshaped_.empty()) {
        // Rows are shaped one at a time, as they are pulled.
        corvantis::engine::pipeline::Row<A> row = std::move(unshaped_.front());
        unshaped_.pop_front();
        shape(std::move(row));
        if (want_ && results_.empty() && fed_ == produced_) {
          want_ = false;
          feed();
        }
        continue;
      }
      if (stop_.interrupted()) stop_.fire();
      std::optional<Event<A>> event;
      // A fed record's row is on its way: watching for it a little spares the scheduler waking
      // this thread for every row.
      if (!fed_records_.empty()) [[maybe_unused]]
        const bool queued = events_.watch(kWatch);
      if (stop_.has_check()) {
        auto got = events_.recv_timeout(corvantis::engine::Cancel::kSlice);
        if (got) {
          event.emplace(std::move(*got));
        } else if (got.error() == corvantis::engine::fork_safe::RecvTimeoutError::Timeout) {
          continue;
        }
      } else {
        event = events_.recv();
      }
      if (!event) return finished(error::Error::defect(messages::kEndedEarly));
      if (auto* end = std::get_if<typename Event<A>::Finished>(&event->v)) return finished(std::move(end->error));
      if (auto* rows = std::get_if<typename Event<A>::Rows>(&event->v)) {
        for (auto& row : rows->rows) unshaped_.push_back(std::move(row));
      } else if (auto* feeder = std::get_if<typename Event<A>::Feeder>(&event->v)) {
        feeder_.reset();
        feeder_.emplace(std::move(feeder->port));
      } else if (lazy_ && fed_ > produced_) {
        want_ = true;
      } else if (lazy_) {
        feed();
      } else {
        feed_run(std::get<typename Event<A>::Ready>(event->v).room);
      }
      if (want_ && results_.empty() && fed_ == produced_) {
        want_ = false;
        feed();
      }
    }
  }

  const batch::Facts* facts() const override { return facts_ ? &*facts_ : nullptr; }

  // The consumer takes every row: each request of the pipeline is answered at once.
  void eager() override { lazy_ = false; }

  // Reads one input record and hands it, or the end of the input, to the pipeline. A record past
  // the record limit goes as a failed record carrying the usage error `too_many_records`; it is
  // dropped and not counted as fed. Once the end or that failed record went, nothing more is read.
  void feed() { feed(1); }

  // As `feed`, as the first of `run` reads in a row.
  void feed(std::uint64_t run) {
    std::optional<corvantis::engine::pipeline::EventOf<A>> message = read(run);
    if (message && feeder_) [[maybe_unused]]
      const bool lost = feeder_->send_failed(std::move(*message));
  }

  // Reads one input record as the first of `run` reads in a row: the record's event, or the end
  // of the input, or the failed record past the limit; none once the input is over.
  std::optional<corvantis::engine::pipeline::EventOf<A>> read(std::uint64_t run) {
    using Ev = corvantis::engine::pipeline::EventOf<A>;
    if (input_over_) return std::nullopt;
    // The record at the limit is read, and refused; nothing after it.
    if (record_limit_) run = std::min(run, *record_limit_ - std::min(fed_, *record_limit_) + 1);
    std::optional<Item> item = input_(run);
    std::optional<Ev> message;
    if (!item) {
      message.emplace(Ev::end());
      input_over_ = true;
    } else if (record_limit_ && fed_ >= *record_limit_) {
      message.emplace(Ev::failed(typename A::Miss(error::Error::usage(messages::too_many_records(*record_limit_)))));
      input_over_ = true;
    } else {
      typename A::Record record{std::string(item_text(*item)), fed_};
      fed_records_.push_back(std::move(*item));
      message.emplace(Ev::record(std::move(record)));
      ++fed_;
    }
    return message;
  }

  // Answers a request of the pipeline whose window holds `room` more records with a run of up to
  // that many (at most `kLongestRun`), read in a row and sent as one event with their asks, then
  // the end of the input or the record past the limit if the run met it. Every record fed before
  // the request had reached the pipeline when it counted its room, so the records read ahead never
  // exceed its window; a run spares the two threads one exchange per record, its asks are made
  // here rather than on the pipeline's thread, and the pipeline looks up the run's stored answers
  // together. A panic of the asker here becomes the defect "the engine panicked below the public
  // door", which the pipeline ends the call with when it comes to the run, as it would a panic of
  // its own.
  void feed_run(std::uint64_t room) {
    using Ev = corvantis::engine::pipeline::EventOf<A>;
    std::uint64_t run = std::clamp<std::uint64_t>(room, 1, kLongestRun);
    std::vector<typename A::Record> records;
    records.reserve(run);
    std::optional<Ev> ending;
    for (; run > 0 && !ending; --run) {
      std::optional<Ev> message = read(run);
      if (!message) break;
      if (auto* record = std::get_if<typename Ev::Record>(&message->v)) {
        records.push_back(std::move(record->record));
      } else {
        ending = std::move(message);
      }
    }
    if (!feeder_) return;
    if (records.size() == 1) {
      [[maybe_unused]] const bool lost = feeder_->send_failed(Ev::record(std::move(records.front())));
    } else if (!records.empty()) {
      auto made = corvantis::engine::pipeline::made(*asker_, records, panic::kPanicked);
      [[maybe_unused]] const bool lost = feeder_->send_failed(Ev::records(std::move(records), std::move(made)));
    }
    if (ending) [[maybe_unused]]
      const bool lost = feeder_->send_failed(std::move(*ending));
  }

  // Ends the call on `failure`: joins the scheduler (resuming a held callback panic, which then
  // unwinds out of here), finishes the `Stop` (a set cancel token makes the error "the call was
  // cancelled"), keeps the facts and gives the error with them.
  error::Error end(error::Error failure) {
    [[maybe_unused]] const auto joined = join(Held::Resume);
    want_ = false;
    auto outcome = stop_.finish(std::expected<void, error::Error>(std::unexpect, std::move(failure)));
    error::Error ended = outcome ? error::Error::defect(messages::kFailedReturnedValue) : std::move(outcome).error();
    facts_ = stop_.facts();
    return std::move(ended).with_facts(*facts_);
  }

  // Stops the scheduler and waits for its thread: fires the stop, drops the feeder, discards
  // events in 50 ms slices until no sender is left, then joins the thread. The outcome is the
  // defect "the record scheduler panicked" when an exception escaped the thread, else success;
  // a held callback panic is then resumed on this thread.
  std::expected<void, error::Error> join() { return join(Held::Resume); }

 private:
  // What a join does with a held callback panic.
  enum class Held : bool { Resume, Drop };

  // The most records one request of the pipeline is answered with: one chunk of the store's
  // lookups for one-question records.
  static constexpr std::uint64_t kLongestRun = 500;
  // How long the consumer watches for an expected row before it sleeps.
  static constexpr std::chrono::nanoseconds kWatch = std::chrono::microseconds(50);

  std::expected<void, error::Error> join(Held held) {
    if (!scheduler_) return {};
    std::thread scheduler = std::move(*scheduler_);
    scheduler_.reset();
    unshaped_.clear();
    stop_.fire();
    feeder_.reset();
    for (;;) {
      const auto got = events_.recv_timeout(corvantis::engine::Cancel::kSlice);
      if (!got && got.error() == corvantis::engine::fork_safe::RecvTimeoutError::Disconnected) break;
    }
    scheduler.join();
    std::expected<void, error::Error> outcome;
    if (panicked_->load(std::memory_order_acquire)) {
      outcome = std::unexpected(error::Error::defect(messages::kSchedulerPanicked));
    }
    if (held == Held::Resume) stop_.resume_panic_after_join();
    return outcome;
  }

  // One finished row: the row step shapes it with its input item (the oldest fed record, none
  // for the call-level failure); an error or a held callback panic ends the call.
  void shape(corvantis::engine::pipeline::Row<A> row) {
    std::optional<Item> item;
    const bool call_level = !row.has_value() && row.error().if_call() != nullptr;
    if (!call_level && !fed_records_.empty()) {
      item.emplace(std::move(fed_records_.front()));
      fed_records_.pop_front();
    }
    std::optional<Shaped> shaped(std::in_place,
                                 step_(std::as_const(stop_), produced_, std::move(item), std::move(row)));
    if (stop_.observer_panicked()) {
      shaped.reset();
      results_.emplace_back(std::unexpect, end(error::Error::cancelled()));
      return;
    }
    if (!*shaped) {
      results_.emplace_back(std::unexpect, end(std::move(*shaped).error()));
      return;
    }
    ++produced_;
    stop_.cancel().finished_records(1);
    if (**shaped) results_.emplace_back(std::move(***shaped));
  }

  // The scheduler's work is over with `carried`: joins it (a panic of the thread replaces the
  // carried outcome), finishes the `Stop` and keeps the facts; an error goes out with them.
  std::optional<batch::Pulled<T>> finished(std::optional<error::Error> carried) {
    const auto joined = join(Held::Resume);
    std::expected<void, error::Error> outcome;
    if (!joined) {
      outcome = core::failure(joined);
    } else if (carried) {
      outcome = std::unexpected(std::move(*carried));
    }
    outcome = stop_.finish(std::move(outcome));
    facts_ = stop_.facts();
    if (outcome) return std::nullopt;
    return batch::Pulled<T>(std::unexpect, std::move(outcome).error().with_facts(*facts_));
  }

  options::Stop stop_;
  std::optional<std::uint64_t> record_limit_;
  std::optional<batch::Facts> facts_;
  // Every record handed to the pipeline whose row has not come yet, oldest first.
  std::deque<Item> fed_records_;
  std::deque<batch::Pulled<T>> results_;
  // Rows received and not yet shaped, oldest first; dropped when a row ends the call.
  std::deque<corvantis::engine::pipeline::Row<A>> unshaped_;
  Input input_;
  RowStep step_;
  corvantis::engine::fork_safe::Receiver<Event<A>> events_;
  std::shared_ptr<const A> asker_;
  std::optional<corvantis::engine::pipeline::PortOf<A>> feeder_;
  std::uint64_t fed_ = 0;       // records fed; the next record's index
  std::uint64_t produced_ = 0;  // rows the row step accepted; the next row's index
  std::optional<std::thread> scheduler_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  // One record per request and a consumer that takes rows one at a time: a record is read only
  // when the caller pulls again.
  bool lazy_ = false;
  bool want_ = false;        // a feed was put off and is still owed
  bool input_over_ = false;  // the end of the input, or the record past the limit, went
};

// The input of a pull call: the input callable itself when it takes the length of the run it is
// read in, else the callable with that length ignored.
template <class In>
auto counted(In input) {
  if constexpr (std::is_invocable_v<In&, std::uint64_t>) {
    return input;
  } else {
    return [input = std::move(input)](std::uint64_t) mutable { return std::invoke(input); };
  }
}

// The input item of an input callable, and the result type of a row step over it.
template <class In>
using ItemOf = typename std::invoke_result_t<In&>::value_type;
template <class A, class In, class Step>
using ResultOf = typename std::invoke_result_t<Step&, const options::Stop&, std::uint64_t, std::optional<ItemOf<In>>,
                                               corvantis::engine::pipeline::Row<A>>::value_type::value_type;

// As `start`, with the scheduler thread running `body` over the task in place of `schedule`.
template <FedAsker A, class In, class Step, class Body>
batch::Batch<ResultOf<A, In, Step>> start_with(Call call, A asker, In input, Step step, Body body) {
  using Item = ItemOf<In>;
  using T = ResultOf<A, In, Step>;
  using Consumer = Pull<A, Item, T>;
  static_assert(std::is_invocable_r_v<void, Body&, Task<A>>, "a scheduler body takes the task");
  auto [events, receiver] = corvantis::engine::fork_safe::channel<Event<A>>();
  auto shared = std::make_shared<A>(std::move(asker));
  Task<A> task{call.options, call.stop.shared(), shared, std::move(call.engine), std::move(events)};
  const bool lazy = call.options.batch == std::uint64_t{1};
  auto pull = std::make_unique<Consumer>(
      std::move(call.stop), call.record_limit, typename Consumer::Input(counted(std::move(input))),
      typename Consumer::RowStep(std::move(step)), std::move(receiver), std::move(shared), lazy);
  try {
    // The outermost frame of the thread: an exception that escapes the body (the engine's own are
    // contained inside it) is recorded for the join.
    pull->started(std::thread([body = std::move(body), task = std::move(task), panicked = pull->panicked()]() mutable {
      try {
        std::invoke(body, std::move(task));
      } catch (...) {
        panicked->store(true, std::memory_order_release);
      }
    }));
  } catch (const std::system_error&) {
    return batch::one_error<T>(error::Error::defect(corvantis::engine::workers::text::kSpawnFailed));
  }
  return batch::Batch<T>(std::move(pull));
}

// Starts a pull call: one unnamed record-scheduler thread runs the call's pipeline while the
// returned `Batch` feeds it from `input` (a callable giving the next item, or none at the end)
// and shapes its rows with `step`. With one record per request, a record is read only when the
// caller pulls again, unless the caller said it takes every row (`Batch::eager`). A thread that
// cannot be started gives the one-error source with the defect "failed to spawn thread".
template <FedAsker A, class In, class Step>
batch::Batch<ResultOf<A, In, Step>> start(Call call, A asker, In input, Step step) {
  return start_with(std::move(call), std::move(asker), std::move(input), std::move(step), &schedule<A>);
}

}  // namespace corvantis::api::pull
