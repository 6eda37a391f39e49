/*
 * Sends a request body to the backend and turns the reply into a split of per-question answers,
 * along with the attempts seen, the number of POSTs made and when the reply came. Sender fetches
 * and keeps the key, then checks the counters and an optional probe before posting. It counts each
 * reply's usage and model on both the shared counters and the handle's facts. If a request of two
 * or more questions is refused as too large, send halves the asks and sends each half once. hold
 * moves answer text out of a finished split into shared blocks, and Collector gathers the client's
 * attempt observations into one ordered list.
 */
#include "engine/pipeline/send.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/adapters/ostrivel/request.hpp"
#include "core/failure.hpp"
#include "core/recording.hpp"

namespace corvantis::engine::pipeline::send {

namespace {

namespace split = core::pack::split;

// Whether a request-count limit of the request's handle allows no request at all.
bool allows_none(const Cancel& cancel) {
  // Call-bound budgets allow none when the per-request count is zero, and process-bound ones also
  // when their bound is zero; every kind then falls through to the shared limit, where a bounded
  // value of zero also allows none.
  const send_budget::ProcessBudget& process = cancel.process_budget;
  switch (process.kind) {
    case send_budget::ProcessBudgetKind::CallBound:
      if (cancel.requests == 0u) return true;
      break;
    case send_budget::ProcessBudgetKind::ProcessBound:
      if (process.bound == 0 || cancel.requests == 0u) return true;
      break;
    case send_budget::ProcessBudgetKind::Off:
      break;
  }
  return cancel.shared_requests.kind == send_budget::SharedRequestsKind::Bounded && cancel.shared_requests.value == 0;
}

// Refusals by which the backend says a request is too large for it.
bool too_large(const std::expected<split::Split, error::Error>& result) {
  // A success is never too large; a refusal counts only when it is a BadRequest or an HTTP status
  // 413.
  if (result) return false;
  const error::Error& e = result.error();
  if (e.is<error::BadRequest>()) return true;
  const auto* status = e.get_if<error::Status>();
  return status != nullptr && status->status == 413;
}

// In send, a first half failing with one of these stops the second half even when keep_going is
// set.
bool send_budget_error(const error::Error& e) {
  return e.is<error::BudgetSpent>() || e.is<error::BudgetSpentInCall>() || e.is<error::BudgetSpentBeforeRetry>() ||
         e.is<error::EstimatedInputDenied>();
}

std::uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch gives zero rather than wrapping in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<call_facts::Tokens> tokens(const std::optional<core::reply::Usage>& usage) {
  if (!usage) return std::nullopt;
  return call_facts::Tokens{usage->input_tokens, usage->output_tokens};
}

// The whole request's attempts followed by a half's own.
Attempts joined(const Attempts& whole, const Attempts& own) {
  // When either list is empty the other is returned without copying; otherwise a new list holds
  // the whole's attempts, then the half's.
  if (whole->empty()) return own;
  if (own->empty()) return whole;
  auto list = std::make_shared<std::vector<AttemptObservation>>(*whole);
  list->insert(list->end(), own->begin(), own->end());
  return list;
}

std::vector<Asked> copied(std::span<const Asked> asks) { return std::vector<Asked>(asks.begin(), asks.end()); }

// The engine's send limit counted on the process's own counters, so that every engine of a
// process counts against one count and a forked child starts its own.
std::optional<send_budget::ProcessBudget> counted_in(const facade::Engine& engine, const facade::State& state) {
  if (!engine.send_limit) return std::nullopt;
  send_budget::ProcessBudget limit = *engine.send_limit;
  // The engine's limit keeps its kind and bound, but when the state has limits it counts on the
  // state's budget slot.
  if (state.limits) limit.slot = state.limits->budget;
  return limit;
}

}  // namespace

Attempts no_attempts() {
  // Immortal: a process value.
  static const auto* const empty = new Attempts(std::make_shared<const std::vector<AttemptObservation>>());
  // Every call hands out a reference to the same empty list.
  return *empty;
}

void hold(Done& done) {
  // A failed result holds nothing, and a filled held list is left alone, so a second call moves
  // nothing twice.
  if (!done.result || !done.held.empty()) return;
  split::Split& split = *done.result;
  done.held.reserve(split.answers.size());
  for (std::size_t i = 0; i < split.answers.size(); ++i) {
    // An unanswered question keeps an empty entry, so held stays aligned by index with
    // split.answers.
    if (!split.answers[i]) {
      done.held.emplace_back();
      continue;
    }
    auto block = std::make_shared<Held>();
    block->text = std::move(*split.answers[i]);
    // The moved-from string is cleared so the split keeps a known empty value.
    split.answers[i]->clear();
    // decoded may be shorter than answers; the bound check skips entries it lacks.
    if (i < split.decoded.size() && split.decoded[i]) {
      block->decoded.emplace(std::move(*split.decoded[i]));
      split.decoded[i].reset();
    }
    done.held.push_back(std::move(block));
  }
}

std::optional<Probe> probe_of(std::optional<store::probe::Probe> probe) {
  if (!probe) return std::nullopt;
  // The probe is moved into the closure and checked only when the Probe is called; probed keeps
  // that first result.
  return Probe([probe = std::move(*probe)] { return probe.check(); });
}

Collector::Collector() : list_(std::make_shared<List>()) {
  // The sink holds its own reference to the list, so the list lives as long as any copy of the
  // sink.
  sink_ = std::make_shared<const AttemptObserver>([list = list_](const AttemptObservation& seen) {
    std::lock_guard lock(list->mutex);
    list->seen.push_back(seen);
  });
}

Attempts Collector::attempts() const {
  std::vector<AttemptObservation> seen;
  {
    std::lock_guard lock(list_->mutex);
    // The list is copied under the lock; sorting and deduplication happen on the copy.
    seen = list_->seen;
  }
  if (seen.empty()) return no_attempts();
  // A stable sort then unique keeps the first observation recorded for each ordinal: ordinals 2,
  // 1, 2 become 1, 2 with the earlier 2 kept.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const AttemptObservation& a, const AttemptObservation& b) { return a.ordinal < b.ordinal; });
  auto last = std::unique(seen.begin(), seen.end(), [](const AttemptObservation& a, const AttemptObservation& b) {
    return a.ordinal == b.ordinal;
  });
  seen.erase(last, seen.end());
  return std::make_shared<const std::vector<AttemptObservation>>(std::move(seen));
}

Sender::Sender(Setup setup) : setup_(std::move(setup)) {
  // Later calls dereference counters without checking, so a missing one is replaced with a fresh
  // set.
  if (!setup_.counters) setup_.counters = std::make_shared<usage::Counters>(std::nullopt);
}

Sender::Sender(const facade::Engine& engine, const facade::State& state, std::string model_json,
               const facade::AskOptions& options, std::optional<store::probe::Probe> probe)
    : Sender(Setup{.backend = engine.backend,
                   .key_source = engine.key_source ? *engine.key_source : KeySource(),
                   .send_limit = counted_in(engine, state),
                   .initial_backoff = engine.initial_backoff,
                   .max_retries = engine.max_retries,
                   .client = state.client,
                   .counters = state.counters,
                   .model_json = std::move(model_json),
                   .probe = probe_of(std::move(probe)),
                   .collect_attempts = options.collect_attempts,
                   .keep_going = options.keep_going}) {}

Sender::Sent Sender::unsent(error::Error error) { return Sent{std::unexpected(std::move(error)), no_attempts(), 0, 0}; }

std::expected<std::shared_ptr<const std::string>, error::Error> Sender::key(const Cancel& cancel) const {
  // The lock spans the whole fetch, so a kept key is fetched only once; a failure is not kept and
  // is tried again on the next call.
  std::lock_guard lock(key_mutex_);
  if (key_) return key_;
  if (auto stop = cancel.stop_or_remaining(); !stop) return core::failure(std::move(stop));
  auto got = setup_.key_source ? setup_.key_source() : std::unexpected(error::Error(error::NoKey{}));
  if (!got) {
    // Only a missing key on a loopback backend is allowed, and it becomes an empty key; an absent
    // key source counts as missing.
    if (!got.error().is<error::NoKey>() || !setup_.backend.is_loopback()) return core::failure(std::move(got));
    got.emplace();
  }
  key_ = std::make_shared<const std::string>(std::move(*got));
  return key_;
}

std::expected<void, error::Error> Sender::probed() const {
  std::lock_guard lock(probe_mutex_);
  // The probe runs once, and its result, failure included, answers every later request.
  if (!probe_result_) probe_result_.emplace((*setup_.probe)());
  return *probe_result_;
}

void Sender::count_reply(const std::optional<core::reply::Usage>& usage, const Cancel& cancel) const {
  setup_.counters->live_reply(tokens(usage));
  if (cancel.facts) cancel.facts->live_reply(tokens(usage));
}

Sender::Sent Sender::request(std::string_view body, std::span<const Asked> asks, const Cancel& worker) const {
  Cancel cancel = worker;
  // The worker's handle is given the sender's process budget, or a default one when the engine has
  // no limit.
  cancel.process_budget = setup_.send_limit.value_or(send_budget::ProcessBudget{});

  // A budget of no request fails before the key is asked for; the reservation is given back.
  if (allows_none(cancel)) {
    if (auto reserved = cancel.reserve_send(std::nullopt, body.size()); !reserved) {
      return unsent(std::move(reserved).error());
    }
  }
  auto key = this->key(cancel);
  if (!key) return unsent(std::move(key).error());
  // A key with a control character is refused before it is put into a request.
  if (http::has_control_character(**key)) return unsent(error::Usage{messages::kKeyControl});
  if (auto checked = setup_.counters->check(); !checked) return unsent(std::move(checked).error());
  if (setup_.probe) {
    if (auto probe = probed(); !probe) return unsent(std::move(probe).error());
  }

  const std::string_view url = setup_.backend.url.text();
  Cancel http_cancel = cancel;
  std::optional<Collector> collector;
  if (setup_.collect_attempts) {
    collector.emplace();
    http_cancel.observer = collector->sink();
  }
  // The observer may come from the worker's handle without collect_attempts; whenever one is set,
  // it gets a digest of the URL and body.
  if (http_cancel.observer) {
    http_cancel.observer_text = std::make_shared<const std::string>(core::recording::Exchange{url, body}.digest());
  }

  const http::Request request{.initial_backoff = setup_.initial_backoff,
                              .url = url,
                              .body = body,
                              .key = **key,
                              .max_retries = setup_.max_retries};
  std::atomic<std::uint64_t> made{0};
  // The client counts each POST it makes into made.
  auto reply = setup_.client.post_with_reservation_check(request, http_cancel, *setup_.counters, made);

  // A client failure before the first POST (a spent budget, a stop while waiting) made none.
  const std::uint64_t made_count = made.load();
  // The Cancelled result is always replaced below; answered_at stays zero when no POST was made.
  Sent sent{std::unexpected(error::Error(error::Cancelled{})), no_attempts(), made_count,
            made_count == 0 ? 0 : seconds_now()};
  if (reply) {
    std::vector<const core::question::Question*> questions;
    questions.reserve(asks.size());
    // Questions are listed in ask order, so the split matches answers to asks by position.
    for (const Asked& asked : asks) questions.push_back(asked.ask.question.get());
    auto parts = split::split(questions, reply->body);
    if (parts) {
      count_reply(parts->usage, cancel);
      setup_.counters->answered_by(parts->model);
      if (cancel.facts) cancel.facts->answered_by(parts->model);
      sent.result = std::move(*parts);
    } else {
      // A reply that cannot be split still has its usage counted; its failure becomes
      // ReplyRefused.
      count_reply(parts.error().usage, cancel);
      sent.result = std::unexpected(error::ReplyRefused{std::move(parts.error().error)});
    }
  } else {
    sent.result = core::failure(std::move(reply));
  }
  if (collector) sent.attempts = collector->attempts();
  return sent;
}

Done Sender::one(std::string_view body, std::vector<Asked> asks, const Cancel& cancel) const {
  Sent sent = request(body, asks, cancel);
  // The asks are moved into Done only after request has read them.
  return Done{std::move(sent.result), std::move(asks), std::move(sent.attempts), sent.sent, sent.answered_at, {}};
}

Sender::Outcome Sender::send(Job&& job, const Cancel& cancel) const {
  Outcome out;
  Sent whole = request(job.body, job.asks, cancel);
  const std::size_t n = job.asks.size();
  // Fewer than two asks, a success, or any other failure leaves a single Done for the whole job.
  if (n < 2 || !too_large(whole.result)) {
    out.reserve(1);
    out.push_back(Done{std::move(whole.result), {}, std::move(whole.attempts), whole.sent, whole.answered_at, {}});
    out.back().asks = std::move(job.asks);
    return out;
  }

  // Two halves, the first one the larger; each is sent once and never halved again.
  const std::size_t first = n - n / 2;
  const std::span<const Asked> all(job.asks);
  const std::span<const Asked> halves[2] = {all.first(first), all.subspan(first)};
  out.reserve(2);
  for (std::size_t h = 0; h < 2; ++h) {
    std::optional<error::Error> prior;
    // If the first half failed, the second reuses its error without sending, unless keep_going is
    // set and the error is not a budget error.
    if (h == 1 && !out.front().result) {
      const error::Error& failed = out.front().result.error();
      if (!setup_.keep_going || send_budget_error(failed)) prior = failed;
    }
    Sent half = unsent(error::Cancelled{});
    // A stop comes first, then a carried failure, then a missing state; only then is a body built
    // for the half.
    if (auto stop = cancel.stop_or_remaining(); !stop) {
      half = unsent(std::move(stop).error());
    } else if (prior) {
      half = unsent(std::move(*prior));
    } else if (!job.state) {
      half = unsent(error::Defect{messages::kNoState});
    } else {
      const std::string body = core::adapters::ostrivel::request::join(
          job.state->text(), setup_.model_json, halves[h],
          [](const Asked& asked) -> std::string_view { return *asked.ask.json; });
      half = request(body, halves[h], cancel);
    }
    half.attempts = joined(whole.attempts, half.attempts);
    // Only the first half adds the whole request's POST count, so the total across both halves
    // counts it once.
    if (h == 0) half.sent += whole.sent;
    out.push_back(
        Done{std::move(half.result), copied(halves[h]), std::move(half.attempts), half.sent, half.answered_at, {}});
  }
  return out;
}

Sender::Outcome Sender::abandon(Job& left, error::Error defect) const noexcept {
  Outcome out;
  // Everything left fails with the defect, with no attempts and nothing sent.
  out.push_back(Done{std::unexpected(std::move(defect)), std::move(left.asks), no_attempts(), 0, 0, {}});
  return out;
}

}  // namespace corvantis::engine::pipeline::send
