// The call coordinator: turns the records of one engine call into finished rows. It asks its host
// for records, one request out at a time, and takes what comes: a lone record, or a run of records
// in input order. It has its asker turn each record into asks (or takes the asks the record side
// made for a run), serves what it can from the answer store, sends each distinct missing question
// once however many rows ask it, packs the missing questions into requests, hands them to the
// call's workers no faster than the in-flight maximum allows, fills every row that waits on a reply
// and gives the rows back to the host strictly in input order.
//
// The two kinds take two paths. A lone record (`Event::Record`) is taken as its event is handled:
// its asks are made on the coordinator's thread and looked up in the store alone (`take_one`), and
// the host is asked for the next record in the turn after. A run (`Event::Records`) is kept until
// the next turn starts (`take_arrived`): the host is asked for the next run first (when the window
// holds both), then the run's asks, made by the record side or here, are looked up in the store
// together, each record alone only when that one lookup fails.
//
// One template serves every call: the asker (records, asks, rows) and the host (where records
// come from and rows go) are its only parameters.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/pack.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/packer.hpp"
#include "core/question.hpp"
#include "core/result.hpp"
#include "core/scratch.hpp"
#include "core/text.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/fork_safe.hpp"
#include "engine/pack_errors.hpp"
#include "engine/pipeline.hpp"
#include "engine/pipeline/run/slot.hpp"
#include "engine/pipeline/send.hpp"
#include "engine/process.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/store.hpp"
#include "engine/usage.hpp"
#include "engine/workers.hpp"

namespace corvantis::engine::pipeline::run {

namespace messages {
inline constexpr std::string_view kWrongAnswerCount = "a reply answered the wrong number of questions";
inline constexpr std::string_view kInputDisappeared = "an input disappeared before its row";
// The detail of a stored answer that no longer decodes; the placeholder is the question key.
inline constexpr std::string_view kUndecodable = "holds an answer to question `{}` that no longer decodes";
// The origin recorded with every answer a backend gave in this call.
inline constexpr std::string_view kLiveOrigin = "live";
// A worker failed while sending: the defect the pool reports for the job, also taken for a
// closed event channel while requests are in flight.
inline constexpr std::string_view kWorkerFailed = workers::text::kWorkerFailed;
}  // namespace messages

// The call part recorded with every fresh answer: the backend's base address and the engine's
// model name, copied for each call.
struct Call {
  std::string base_url;
  std::string model;
};

struct RunOptions {
  // How long an open request waits for further records.
  std::chrono::nanoseconds linger = std::chrono::milliseconds(50);
  // The most rows held before no record is asked and the open request is closed; 0 is taken as 1.
  std::uint64_t window = 1;
  // The most jobs sent whose done event has not come back; 0 is taken as 1.
  std::uint64_t max_in_flight = 1;
  // When clear, a failed request becomes the call's first error.
  bool keep_going = false;
};

// The window of every entry point: (worker width + 1) x records per request, saturating at the
// largest value, and at least 1.
std::uint64_t window(std::uint64_t width, std::uint64_t records_per_request);

// The options every entry point runs with: linger 50 ms, the window above, the worker width as
// the in-flight maximum, keep-going clear.
RunOptions options(std::uint64_t width, std::uint64_t records_per_request);

// What the coordinator's packer carries with each ask: the ask and its record number.
using Item = send::Asked;

namespace detail {
inline const core::pack::Ask& ask_of(const Item& item) { return item.ask; }
inline std::uint64_t number_of(const Item& item) { return item.record; }
inline Item item(core::pack::Ask ask, std::uint64_t number) { return Item{std::move(ask), number}; }
template <class Packed>
send::Job job(Packed packed) {
  return send::Job{std::move(packed.entries), std::move(packed.body), std::move(packed.state)};
}
}  // namespace detail

template <Asker A>
class Run {
 public:
  using Record = typename A::Record;
  using Miss = typename A::Miss;
  using Failure = Failed<Miss>;
  using Ev = Event<Record, Miss>;
  using Slot = slot::Slot<A>;
  using Packer = core::pack::packer::Packer<Item>;
  using Asks = std::expected<std::vector<core::pack::Ask>, Miss>;

  // The packer comes with its limits and model JSON and no open request.
  Run(A& asker, Call call, std::optional<store::Store> store, Packer packer, RunOptions options,
      std::shared_ptr<usage::Counters> counters, bool count_cached)
      : packer_(std::move(packer)),
        call_(std::move(call)),
        store_(std::move(store)),
        linger_(options.linger),
        clock_(Clock::now()),
        counters_(std::move(counters)),
        count_cached_(count_cached),
        asker_(asker),
        window_(std::max<std::uint64_t>(options.window, 1)),
        max_in_flight_(std::max<std::uint64_t>(options.max_in_flight, 1)),
        keep_going_(options.keep_going) {}

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  Run(Run&&) = default;

  // Runs the call to its end; every outcome, the call's first error included, reaches the
  // caller through the host's rows, and the run returns with nothing in flight. Only a run of
  // records whose asks the record side could not make (its `Made::fault`) ends it otherwise: when
  // the coordinator comes to take that run, it stops at once, emitting, asking and sending nothing
  // more and leaving what is in flight, and returns the fault. `jobs` is the job sender or a
  // worker pool's `Jobs` (whose workers start with the first job handed out).
  template <class H, class J>
    requires Host<H, A>
  std::expected<void, error::Error> drive(H& host, const fork_safe::Receiver<Ev>& events, J& jobs,
                                          const Cancel& cancel) && {
    while (turn(host, jobs, cancel)) receive(events, cancel);
    if (store_) store_->end_reading();
    if (fault_) return std::unexpected(std::move(*fault_));
    return {};
  }

  // One event step: waits for one event (the wait rule) and handles it; a run of records is kept
  // for the next turn to take. It emits nothing, checks no cancel, reports no error, sends no job
  // and asks the host for nothing.
  void receive(const fork_safe::Receiver<Ev>& events, const Cancel& cancel) {
    // A held read lasts only while events are already queued: the coordinator never waits with
    // it open, and lets a waiting fork go first.
    if (store_ && store_->reading() && (process::fork_waiting() || !events.watch(std::chrono::nanoseconds(0)))) {
      store_->end_reading();
    }
    auto event = events.recv_timeout(wait());
    if (event) {
      handle(std::move(*event), cancel);
      return;
    }
    if (event.error() == fork_safe::RecvTimeoutError::Timeout) {
      if (packer_.open() && Clock::now() - clock_ >= linger_) close_packer();
      return;
    }
    // No sender is left: no record and no done event can come any more.
    asked_ = false;
    ended_ = true;
    if (in_flight_ > 0) {
      // The jobs in flight can never come back: a worker failed without reporting them.
      const error::Error defect(error::Defect{messages::kWorkerFailed});
      in_flight_ = 0;
      if (!error_) raise(defect);
    }
  }

  // Fails the rows still held that wait on the asks' questions, each at the question index it
  // waits on, with a copy of the error and the record numbers of the request's first and last
  // asks.
  void fail_all(std::span<const Item> asks, const error::Error& error, std::uint64_t first, std::uint64_t last) {
    for (const Item& asked : asks) {
      auto waiting = pending_.extract(detail::ask_of(asked).key);
      if (waiting.empty()) continue;
      waiting.mapped().each([&](std::uint64_t row, std::size_t index) {
        if (Slot* slot = held(row)) slot->fail(index, Failure(typename Failure::Request{error, first, last}));
      });
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The rows waiting on one question, each with the question index it waits on, in the order
  // they came; nearly always one, which is kept in place.
  class Waiters {
   public:
    Waiters(std::uint64_t row, std::size_t index) : first_(row, index) {}
    void add(std::uint64_t row, std::size_t index) { more_.emplace_back(row, index); }
    template <class F>
    void each(F&& f) const {
      f(first_.first, first_.second);
      for (const auto& [row, index] : more_) f(row, index);
    }

   private:
    std::pair<std::uint64_t, std::size_t> first_;
    std::vector<std::pair<std::uint64_t, std::size_t>> more_;
  };

  // Steps 1 to 7 of a turn; false when the call has ended (or met the record side's fault).
  template <class H, class J>
  bool turn(H& host, J& jobs, const Cancel& cancel) {
    if (arrived_) take_arrived(host, cancel);
    if (fault_) return false;
    emit(host);
    if (!stop_ && !error_) {
      if (auto go = cancel.stop_between_sends(); !go) raise(go.error());
    }
    if (!stop_ && in_flight_ == 0 && error_) {
      if (!(slots_.empty() && ended_)) {
        host.row(emitted_, Row<A>(std::unexpected(Failure(typename Failure::Call{*error_}))));
        flush(host);
      }
      stop_ = true;
    }
    if (stop_) {
      jobs_.clear();
      return in_flight_ > 0;
    }
    if (ended_ && slots_.empty() && in_flight_ == 0) return false;
    if (error_) return true;
    if (slots_.size() >= window_ || ended_) close_packer();
    while (in_flight_ < max_in_flight_ && !jobs_.empty()) {
      send::Job job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!jobs.send(std::move(job))) {
        // No worker is left to take it.
        stop_ = true;
        jobs_.clear();
        return true;
      }
      ++in_flight_;
    }
    if (!asked_ && !ended_ && slots_.size() < window_) {
      asked_ = ask(host);
      if (!asked_) ended_ = true;
    }
    return true;
  }

  // Asks the host for the next record, with `arriving` records come and not yet held. A host
  // that takes the window's room learns how many records the window still holds; while every
  // worker is busy and a request waits for one, it is offered room for one record, so that a
  // call whose window spans its whole input (the place calls) takes its records no faster than
  // its requests leave, as it would one record at a time.
  template <class H>
  bool ask(H& host, std::uint64_t arriving = 0) const {
    if constexpr (OffersRoom<H>) {
      return host.ask(jobs_.empty() ? window_ - slots_.size() - arriving : 1);
    } else {
      return host.ask();
    }
  }

  // Takes the run of records that came with the last event. The next run is asked for first
  // (when the call goes on and the window holds both), so that the record side reads it, and
  // makes its asks, while this one is taken.
  template <class H>
  void take_arrived(H& host, const Cancel& cancel) {
    typename Ev::Records run = std::move(*arrived_);
    arrived_.reset();
    if (error_) return;
    if (!stop_ && !asked_ && !ended_ && slots_.size() + run.records.size() < window_) {
      asked_ = ask(host, run.records.size());
      if (!asked_) ended_ = true;
    }
    take(std::span<Record>(run.records), run.made ? &*run.made : nullptr, cancel);
  }

  // Gives every finished row at the front to the host, in input order.
  template <class H>
  void emit(H& host) {
    static const error::Error missing(error::Defect{messages::kInputDisappeared});
    while (!stop_ && !slots_.empty() && slots_.front().finished()) {
      Slot slot = slots_.pop_front();
      const std::uint64_t number = emitted_++;
      if (host.row(number, std::move(slot).take_row(asker_, missing))) stop_ = true;
    }
    flush(host);
  }

  // Hands on the rows a host keeps back until the coordinator's turn is over; a host that cannot
  // deliver them stops the call.
  template <class H>
  void flush(H& host) {
    if constexpr (KeepsRows<H>) {
      if (host.flush()) stop_ = true;
    }
  }

  // The call's first error: queued jobs are dropped unsent, nothing is asked or sent any more.
  void raise(error::Error error) {
    if (error_) return;
    error_.emplace(std::move(error));
    jobs_.clear();
  }

  std::chrono::nanoseconds wait() const {
    constexpr std::chrono::nanoseconds longest = std::chrono::milliseconds(50);
    constexpr std::chrono::nanoseconds shortest = std::chrono::milliseconds(1);
    if (!packer_.open() || !asked_) return longest;
    const auto passed = Clock::now() - clock_;
    const std::chrono::nanoseconds left = passed >= linger_ ? std::chrono::nanoseconds(0) : linger_ - passed;
    return std::clamp(left, shortest, std::max(shortest, std::min(longest, linger_)));
  }

  void handle(Ev event, const Cancel& cancel) {
    if (auto* done = std::get_if<typename Ev::Done>(&event.v)) {
      if (in_flight_ > 0) --in_flight_;
      for (send::Done& one : done->done) settle(std::move(one), cancel);
      return;
    }
    asked_ = false;
    clock_ = Clock::now();
    if (auto* record = std::get_if<typename Ev::Record>(&event.v)) {
      if (!error_) take(std::span<Record>(&record->record, 1), nullptr, cancel);
    } else if (auto* records = std::get_if<typename Ev::Records>(&event.v)) {
      // Taken at the start of the next turn.
      if (!error_) arrived_.emplace(std::move(*records));
    } else if (auto* failed = std::get_if<typename Ev::Failed>(&event.v)) {
      if (!error_) {
        slots_.push_back(Slot::failed(Failure(typename Failure::Miss{std::move(failed->miss)})));
        ended_ = true;
      }
    } else {
      ended_ = true;
    }
  }

  // Whether records' asks are looked up in the store before they are asked.
  bool looks_up() const { return store_ && (static_cast<std::uint8_t>(store_->mode()) & 1U) == 0; }

  // Adds the answers served from the store since the last time to the usage totals, at once.
  void count_cached() {
    if (cached_uncounted_ == 0 || !counters_) return;
    const std::uint64_t count = std::exchange(cached_uncounted_, 0);
    counters_->add(usage::counts::Counts{.cache_answers = count});
  }

  // The record steps, for a run of records in input order (a record alone is a run of one): the
  // asks of every record, made already by the record side (`made`, none when it made none) or
  // made here, are looked up in the store together, then each record goes to `place`. A record
  // alone, or each record of a run whose one lookup failed, is looked up alone (`take_one`), so
  // that a failure meets only the records whose own lookup fails. A run whose asks the record
  // side could not make takes nothing: its fault is kept, and ends the call.
  void take(std::span<Record> records, Made<Miss>* made, const Cancel& cancel) {
    if (made && made->fault) {
      fault_.emplace(std::move(*made->fault));
      return;
    }
    // The asks of record i: made already, or made now.
    auto asks_of = [&](std::size_t i) -> Asks {
      if (made && i < made->asks.size()) return std::move(made->asks[i]);
      return asker_.asks(std::as_const(records[i]));
    };
    if (!looks_up() || records.size() == 1) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        Asks asks = asks_of(i);
        take_one(std::move(records[i]), std::move(asks), cancel);
      }
      return;
    }
    const auto asks_use = run_asks_.use();
    std::vector<Asks>& asks = *asks_use;
    if (made && made->asks.size() == records.size()) {
      asks.swap(made->asks);
    } else {
      asks.reserve(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) asks.push_back(asks_of(i));
    }
    const auto keys = keys_.use();
    for (const Asks& one : asks) {
      if (one) {
        for (const core::pack::Ask& ask : *one) keys->push_back(ask.key);
      }
    }
    std::vector<std::optional<store::Found>> found;
    if (!keys->empty()) {
      auto looked = store_->lookup(*keys, cancel, store::Reading::Held);
      if (!looked) {
        for (std::size_t i = 0; i < records.size(); ++i) take_one(std::move(records[i]), std::move(asks[i]), cancel);
        return;
      }
      found = std::move(*looked);
    }
    std::span<std::optional<store::Found>> rest(found);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::size_t count = asks[i] ? std::min(asks[i]->size(), rest.size()) : 0;
      place(std::move(records[i]), std::move(asks[i]), rest.first(count), cancel);
      rest = rest.subspan(count);
    }
    count_cached();
  }

  // The record steps for one record with its asks made: its own lookup, then `place`.
  void take_one(Record record, Asks asks, const Cancel& cancel) {
    std::vector<std::optional<store::Found>> found;
    if (asks && looks_up() && !asks->empty()) {
      const auto keys = keys_.use();
      for (const core::pack::Ask& ask : *asks) keys->push_back(ask.key);
      auto looked = store_->lookup(*keys, cancel, store::Reading::Held);
      if (!looked) {
        const std::uint64_t number = asker_.number(std::as_const(record));
        slots_.push_back(Slot::failed(Failure(typename Failure::Request{std::move(looked.error()), number, number})));
        return;
      }
      found = std::move(*looked);
    }
    place(std::move(record), std::move(asks), found, cancel);
    count_cached();
  }

  // The steps after the lookup: each ask is served from its stored answer (`found`, one per ask
  // in order, or none when the store was not asked), or waits on its question, which is packed
  // for a request unless it is asked already.
  void place(Record record, std::expected<std::vector<core::pack::Ask>, Miss> asks,
             std::span<std::optional<store::Found>> found, const Cancel& cancel) {
    const std::uint64_t row = emitted_ + slots_.size();
    const std::uint64_t number = asker_.number(std::as_const(record));
    if (!asks) {
      slots_.push_back(Slot::failed(Failure(typename Failure::Miss{std::move(asks.error())})));
      return;
    }
    auto fail = [&](error::Error error) {
      slots_.push_back(Slot::failed(Failure(typename Failure::Request{std::move(error), number, number})));
    };
    Slot slot = Slot::waiting(std::move(record), asks->size());

    const bool replay_only = store_ && store_->mode() == store::Mode::ReadOnly;
    const auto waits_use = waits_.use();
    const auto fresh_use = fresh_.use();
    std::vector<std::pair<core::pack::QuestionKey, std::size_t>>& waits = *waits_use;
    std::vector<core::pack::packer::Entry<Item>>& fresh = *fresh_use;
    for (std::size_t i = 0; i < asks->size(); ++i) {
      core::pack::Ask& ask = (*asks)[i];
      if (i < found.size() && found[i]) {
        if (serve(slot, i, ask, *found[i], number, cancel)) continue;
        if (replay_only) {
          return fail(error::StoreMalformed{std::string(store::schema::REPLAY_NAME), undecodable(ask.key)});
        }
      } else if (replay_only) {
        return fail(error::ReplayMiss{ask.key.hex()});
      }
      waits.emplace_back(ask.key, i);
      const bool asked_before =
          pending_.contains(ask.key) ||
          std::any_of(waits.begin(), waits.end() - 1, [&](const auto& wait) { return wait.first == ask.key; });
      if (asked_before) continue;
      const std::uint64_t options =
          ask.question && ask.question->kind() == core::question::Kind::Choose ? ask.question->labels()->size() : 0;
      auto state = ask.state;
      auto json = ask.json;
      fresh.push_back(core::pack::packer::Entry<Item>{detail::item(std::move(ask), number), std::move(state),
                                                      std::move(json), options});
    }

    std::vector<core::pack::packer::Packed<Item>> closed;
    if (auto added = packer_.add_from(fresh, closed); !added) {
      if (auto* refusal = std::get_if<core::pack::packer::PackRefusal>(&added.error())) {
        slots_.push_back(Slot::failed(Failure(typename Failure::Refused{std::move(*refusal), number})));
      } else {
        fail(pack_errors::of(std::get<core::pack::packer::SizeOverflow>(added.error())));
      }
      return;
    }
    for (auto& packed : closed) jobs_.push_back(detail::job(std::move(packed)));
    for (const auto& [key, index] : waits) {
      if (auto [at, added] = pending_.try_emplace(key, row, index); !added) at->second.add(row, index);
    }
    slots_.push_back(std::move(slot));
  }

  // What serving one stored answer keeps, in one block that the row's shared texts, reading and
  // outcome point into.
  struct Served {
    std::string answer;
    std::string model;
    std::optional<core::adapters::ostrivel::response::ResponseAnswer> reading;
    std::optional<core::reply::AnswerOutcome> outcome;
  };

  // Serves question `index` from a stored answer; false when it no longer decodes.
  bool serve(Slot& slot, std::size_t index, const core::pack::Ask& ask, store::Found& stored, std::uint64_t number,
             const Cancel& cancel) {
    if (!ask.question) return false;
    // The text is read and decoded once here; the row takes that outcome (or that reading) rather
    // than the text again.
    auto served = std::make_shared<Served>();
    served->answer = std::move(stored.answer);
    served->model = std::move(stored.answered_by);
    served->reading = core::adapters::ostrivel::response::read_answer(served->answer);
    const core::pack::RawAnswer raw =
        core::pack::RawAnswer::text(served->answer, served->reading ? &*served->reading : nullptr);
    auto read = core::pack::read(std::span<const core::question::Question>(ask.question.get(), 1),
                                 std::span<const core::pack::RawAnswer>(&raw, 1), served->model);
    if (!read || read->size() != 1 || (*read)[0].if_failed() != nullptr) {
      // The store's texts go back as they were, for whatever the caller does next.
      stored.answer = std::move(served->answer);
      stored.answered_by = std::move(served->model);
      return false;
    }
    served->outcome.emplace(std::move((*read)[0]));
    if (count_cached_) {
      // Counted in the usage totals once the record (or the run of records) is placed.
      if (counters_) ++cached_uncounted_;
      cancel.cache_answer();
    }
    if (counters_) {
      // The stored answers of one call mostly name one model: its name is checked once.
      if (!stored_model_ || stored_model_->first != served->model) {
        auto name = core::text::ModelName::make(std::string_view(served->model));
        stored_model_.emplace(served->model, name ? std::optional<std::string>(name->text()) : std::nullopt);
      }
      if (stored_model_->second) counters_->answered_by(*stored_model_->second);
    }
    cancel.answered_by(served->model);
    Answered answered;
    if (stored.tokens) answered.usage = core::reply::Usage{stored.tokens->first, stored.tokens->second};
    answered.answer = SharedText(served, &served->answer);
    if (served->reading) answered.reading = {served, &*served->reading};
    answered.decoded = {served, &*served->outcome};
    answered.decoded_for = ask.question;
    answered.model = SharedText(served, &served->model);
    answered.attempts = send::no_attempts();
    answered.key = ask.key;
    answered.sent = 0;
    answered.first = number;
    answered.last = number;
    answered.cached = true;
    slot.answer(index, std::move(answered));
    return true;
  }

  // The outcome of one request made for a job.
  void settle(send::Done done, const Cancel& cancel) {
    const std::span<const Item> asks(done.asks);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      const std::uint64_t number = detail::number_of(asks[i]);
      first = i == 0 ? number : std::min(first, number);
      last = i == 0 ? number : std::max(last, number);
    }
    if (!done.result) {
      if (!keep_going_ && !error_) raise(done.result.error());
      return fail_all(asks, done.result.error(), first, last);
    }
    auto& split = *done.result;
    const std::size_t n = asks.size();
    if (split.answers.size() != n) {
      return fail_all(asks, error::Error(error::Defect{messages::kWrongAnswerCount}), first, last);
    }
    const auto shares = core::pack::shares(split.usage, n);
    if (store_) {
      // Emptied as its use closes: its texts are the done's.
      const auto rows_use = answer_rows_.use();
      std::vector<store::AnswerRow>& rows = *rows_use;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& answer = split.answers[i];
        if (!answer) continue;
        const std::string& text = i < done.held.size() && done.held[i] ? done.held[i]->text : *answer;
        const core::pack::Ask& ask = detail::ask_of(asks[i]);
        std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
        if (shares[i]) tokens.emplace(shares[i]->input_tokens, shares[i]->output_tokens);
        rows.push_back(store::AnswerRow{
            .tokens = tokens,
            .url = call_.base_url,
            .model = call_.model,
            .state = ask.state,
            .question = *ask.json,
            .answer = text,
            .answered_by = split.model,
            .origin = messages::kLiveOrigin,
            .key = ask.key,
            .taken_at = static_cast<std::int64_t>(std::min<std::uint64_t>(
                done.answered_at, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
        });
      }
      if (!rows.empty()) {
        auto written = store_->write(rows, cancel);
        if (!written) {
          return fail_all(asks, written.error(), first, last);
        }
      }
    }
    const SharedText model = std::make_shared<const std::string>(std::move(split.model));
    const Attempts attempts = done.attempts ? Attempts(done.attempts) : send::no_attempts();
    // What the done holds is not read again: the answers' blocks and the asks' questions move
    // into the answers.
    for (std::size_t i = 0; i < n; ++i) {
      core::pack::Ask& ask = done.asks[i].ask;
      Answered answered;
      answered.usage = shares[i];
      if (split.answers[i] && i < done.held.size() && done.held[i]) {
        // The worker put the answer and its decoding against the ask's question in one block; the
        // row shares it.
        std::shared_ptr<const send::Held> held = std::move(done.held[i]);
        const std::string* text = &held->text;
        if (held->decoded && ask.question) {
          const core::reply::AnswerOutcome* decoded = &*held->decoded;
          answered.answer = SharedText(held, text);
          answered.decoded = std::shared_ptr<const core::reply::AnswerOutcome>(std::move(held), decoded);
          answered.decoded_for = std::move(ask.question);
        } else {
          answered.answer = SharedText(std::move(held), text);
        }
      } else if (split.answers[i]) {
        answered.answer = std::make_shared<const std::string>(std::move(*split.answers[i]));
        // The worker decoded the answer against the ask's question already; the row takes that.
        if (i < split.decoded.size() && split.decoded[i] && ask.question) {
          answered.decoded = std::make_shared<const core::reply::AnswerOutcome>(std::move(*split.decoded[i]));
          answered.decoded_for = std::move(ask.question);
        }
      } else {
        answered.answer = std::unexpected(std::move(split.answers[i].error()));
      }
      answered.model = model;
      answered.attempts = attempts;
      answered.key = ask.key;
      answered.sent = core::result::share(done.sent, n, i);
      answered.first = first;
      answered.last = last;
      answered.cached = false;
      deliver(ask.key, std::move(answered));
    }
  }

  // Hands the answer to every held row waiting on the key (a copy to each but the last); the key
  // is then no longer pending.
  void deliver(const core::pack::QuestionKey& key, Answered answered) {
    auto waiting = pending_.extract(key);
    if (waiting.empty()) return;
    Slot* last = nullptr;
    std::size_t last_index = 0;
    waiting.mapped().each([&](std::uint64_t row, std::size_t index) {
      if (last != nullptr) last->answer(last_index, answered);
      last = held(row);
      last_index = index;
    });
    if (last != nullptr) last->answer(last_index, std::move(answered));
  }

  // The held slot of a row number; none for a row already emitted (or never held).
  Slot* held(std::uint64_t row) {
    if (row < emitted_ || row - emitted_ >= slots_.size()) return nullptr;
    return &slots_[row - emitted_];
  }

  void close_packer() {
    if (auto packed = packer_.close()) jobs_.push_back(detail::job(std::move(*packed)));
  }

  static std::string undecodable(const core::pack::QuestionKey& key) {
    std::string detail(messages::kUndecodable);
    const std::string hex = key.hex();
    detail.replace(detail.find("{}"), 2, hex);
    return detail;
  }

  Packer packer_;
  Call call_;
  // The held rows in input order; a ring, so that holding a row allocates nothing once the ring
  // has grown to the window.
  fork_safe::Ring<Slot> slots_;
  std::deque<send::Job> jobs_;
  std::optional<store::Store> store_;
  std::optional<error::Error> error_;
  // The record side's fault, met when its run was taken: the run ends at once with it.
  std::optional<error::Error> fault_;
  // The run of records that came with the last event, taken at the start of the next turn.
  std::optional<typename Ev::Records> arrived_;
  std::chrono::nanoseconds linger_;
  Clock::time_point clock_;
  std::shared_ptr<usage::Counters> counters_;
  bool count_cached_;
  // Answers served from the store and not yet added to the usage totals.
  std::uint64_t cached_uncounted_ = 0;
  A& asker_;
  std::unordered_map<core::pack::QuestionKey, Waiters> pending_;
  // The most elements of room each scratch below keeps from use to use.
  static constexpr std::size_t kKept = std::size_t{1} << 16;
  // The keys of the record (or the run) being looked up.
  core::scratch::Scratch<std::vector<core::pack::QuestionKey>, kKept> keys_;
  // The asks of the run being looked up.
  core::scratch::Scratch<std::vector<Asks>, kKept> run_asks_;
  // A record's questions that wait and those to be packed.
  core::scratch::Scratch<std::vector<std::pair<core::pack::QuestionKey, std::size_t>>, kKept> waits_;
  core::scratch::Scratch<std::vector<core::pack::packer::Entry<Item>>, kKept> fresh_;
  // The rows of one reply's store write.
  core::scratch::Scratch<std::vector<store::AnswerRow>, kKept> answer_rows_;
  // The last answering model text read from the store, with its model name (none when it is no
  // valid name).
  std::optional<std::pair<std::string, std::optional<std::string>>> stored_model_;
  std::uint64_t window_;
  std::uint64_t max_in_flight_;
  std::uint64_t emitted_ = 0;
  std::uint64_t in_flight_ = 0;
  bool keep_going_;
  bool asked_ = false;
  bool ended_ = false;
  bool stop_ = false;
};

}  // namespace corvantis::engine::pipeline::run
