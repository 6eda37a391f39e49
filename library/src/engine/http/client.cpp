#include "engine/http/client.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result/attempt.hpp"
#include "engine/backoff.hpp"
#include "engine/cancel.hpp"
#include "engine/http/observation.hpp"
#include "engine/http/retry.hpp"

namespace corvantis::engine::http {
namespace {

using Clock = backoff::Clock;
using Instant = backoff::Instant;
using core::result::attempt::AttemptObservation;
using core::result::attempt::Outcome;
using observation::ResponseInfo;
using std::chrono::nanoseconds;

// now + d, or kNever when that cannot be named.
Instant later(Instant now, nanoseconds d) {
  if (d <= nanoseconds::zero()) return now;
  if (d >= backoff::kNever - now) return backoff::kNever;
  return now + d;
}

// How one failed attempt ended.
struct Attempt {
  error::Error error;
  std::optional<nanoseconds> retry_after;
  std::optional<ResponseInfo> info;  // when an answer arrived
};

// The outcome of one attempt: the answer, or the failure.
struct Classified {
  std::optional<HttpAnswer> answer;
  std::optional<Attempt> failure;
  std::optional<ResponseInfo> info;
};

// Whether a request past the address's cooldown gate may go on at `now`. Called under the
// cooldown map's mutex.
bool may_go(const backoff::Gate& gate, Instant now, Instant give_up) {
  if (gate.cooldown_until <= now) return true;
  bool server_wait_over = !gate.retry_after_until || *gate.retry_after_until <= now;
  return give_up <= now && server_wait_over;
}

// Holds back until the address's cooldown allows going on. A server-named cooldown that
// outlasts the cap fails at once with the status that set it.
std::expected<void, error::Error> wait_cooldown(backoff::Gates& gates, std::string_view url, const Cancel& cancel,
                                                nanoseconds cap, Instant give_up) {
  std::unique_lock lock(gates.cooldown_mutex);
  for (;;) {
    auto left = cancel.stop_or_remaining();
    if (!left) return core::failure(std::move(left));
    // An address without a gate goes on at once, without reading the clock.
    auto it = gates.cooldown.find(url);
    if (it == gates.cooldown.end()) return {};
    const backoff::Gate& gate = it->second;
    Instant now = Clock::now();
    if (may_go(gate, now, give_up)) return {};
    if (gate.retry_after_until && *gate.retry_after_until > later(now, cap))
      return std::unexpected(error::Status{gate.retry_after_status});
    nanoseconds wait = std::min<nanoseconds>(gate.cooldown_until - now, Cancel::kSlice);
    if (gate.retry_after_until && *gate.retry_after_until > now)
      wait = std::min<nanoseconds>(wait, *gate.retry_after_until - now);
    if (*left) wait = std::min(wait, **left);
    gates.cooldown_changed.wait_for(lock, wait);
  }
}

// Takes the next pacing slot of the address and sleeps until it comes. A slot beyond the
// call's deadline is refused at once, and the map is left as it was.
std::expected<void, error::Error> wait_pacing(backoff::Gates& gates, std::string_view url, const Cancel& cancel,
                                              nanoseconds pacing) {
  nanoseconds until{0};
  {
    std::lock_guard lock(gates.pacing_mutex);
    auto left = cancel.stop_or_remaining();
    if (!left) return core::failure(std::move(left));
    Instant now = Clock::now();
    auto it = gates.pacing.find(url);
    Instant slot = it != gates.pacing.end() && it->second > now ? it->second : now;
    until = slot - now;
    if (*left && until > **left) return std::unexpected(error::Deadline{cancel.budget});
    Instant next = later(slot, pacing);
    if (it == gates.pacing.end()) {
      gates.pacing.emplace(std::string(url), next);
    } else {
      it->second = next;
    }
  }
  return cancel.wait(until);
}

// A 400 whose small JSON body says the request asked for too many tokens.
bool max_tokens_exceeded(const agent::Exchange& exchange) {
  if (exchange.status != 400 || !exchange.body_read || exchange.body.size() > kBadRequestBodyLimit) return false;
  auto json = core::json::Json::parse(exchange.body);
  if (!json) return false;
  const core::json::Json* detail = json->member("detail");
  const core::json::Json* type = detail != nullptr ? detail->member("error_type") : nullptr;
  const std::string* text = type != nullptr ? type->if_string() : nullptr;
  return text != nullptr && *text == kMaxTokensExceeded;
}

Classified classify(agent::Exchange exchange, const Request& request, std::uint64_t limit) {
  Classified out;
  const agent::Headers& headers = exchange.headers;
  // A status that arrived is reported, also when its body could not be read after it.
  if (exchange.status != 0)
    out.info = ResponseInfo::of(exchange.status, observation::visible(headers.upstream_ms),
                                observation::visible(headers.request_id), request);
  if (exchange.kind == agent::Exchange::Kind::Failed) {
    out.failure =
        Attempt{error::Transport{static_cast<error::TransportKind>(exchange.sub_kind)}, std::nullopt, out.info};
    return out;
  }
  if (exchange.kind == agent::Exchange::Kind::TooLarge) {
    out.failure = Attempt{error::ReplyTooLarge{limit}, std::nullopt, out.info};
  } else if (exchange.status >= 200 && exchange.status <= 299) {
    out.answer = HttpAnswer{std::move(exchange.body)};
  } else {
    auto retry_after =
        retry::honored(observation::visible(headers.retry_after_ms), observation::visible(headers.retry_after));
    error::Error error = max_tokens_exceeded(exchange) ? error::Error(error::BadRequest{})
                                                       : error::Error(error::Status{exchange.status});
    out.failure = Attempt{std::move(error), retry_after, out.info};
  }
  return out;
}

Outcome outcome_of(const Classified& c) {
  if (c.answer) return Outcome::Ok;
  if (c.failure->error.is<error::Transport>() || c.failure->error.is<error::ReplyTooLarge>()) return Outcome::Transport;
  return Outcome::Status;
}

// Records a retryable failure in the address's gate and wakes every worker waiting on it. The
// widths mutex is taken before the cooldown map's mutex, never the other way round.
void hold_back(limits::Limits& limits, std::string_view url, nanoseconds wait, const Attempt& attempt) {
  {
    std::lock_guard widths(limits.widths.mutex);
    std::lock_guard cooldown(limits.gates.cooldown_mutex);
    Instant until = later(Clock::now(), wait);
    auto it = limits.gates.cooldown.find(url);
    if (it == limits.gates.cooldown.end())
      it = limits.gates.cooldown.emplace(std::string(url), backoff::Gate{std::nullopt, 0, until}).first;
    backoff::Gate& gate = it->second;
    gate.cooldown_until = std::max(gate.cooldown_until, until);
    const auto* status = attempt.error.get_if<error::Status>();
    if (attempt.retry_after && status != nullptr) {
      bool take = !gate.retry_after_until || until > *gate.retry_after_until ||
                  (until == *gate.retry_after_until && status->status > gate.retry_after_status);
      if (take) {
        gate.retry_after_until = until;
        gate.retry_after_status = status->status;
      }
    }
    limits.gates.cooldown_changed.notify_all();
  }
}

}  // namespace

std::uint64_t reply_limit(std::uint64_t body_bytes) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t base = 1'048'576;
  if (body_bytes > (most - base) / 8) return most;
  return body_bytes * 8 + base;
}

bool has_control_character(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < key.size()) {
      auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Client Client::with_roots(nanoseconds timeout, bool https, std::shared_ptr<limits::Limits> limits,
                          std::shared_ptr<const roots::Roots> roots) {
  agent::Settings settings;
  settings.https = https;
  if (roots) settings.roots_pem = roots->pem();
  return Client(std::make_shared<agent::Agent>(std::move(settings)), std::move(limits), timeout);
}

std::expected<HttpAnswer, error::Error> Client::post_with_reservation_check(
    const Request& request, const Cancel& cancel, usage::Counters& counters,
    std::atomic<std::uint64_t>& attempts) const {
  if (has_control_character(request.key)) return std::unexpected(error::Usage{messages::kKeyControl});
  limits::Limits& limits = *limits_;
  backoff::Gates& gates = limits.gates;

  const nanoseconds cap = std::min<nanoseconds>(timeout_, retry::kLongestBackoff);
  const std::string_view url = request.url;
  const std::uint64_t limit = reply_limit(request.body.size());
  std::uint32_t index = 0;
  nanoseconds base = request.initial_backoff;
  std::optional<std::uint16_t> retry_status;

  for (;;) {
    const Instant give_up = later(Clock::now(), cap);
    limits::Permit permit;
    for (;;) {
      if (auto held = wait_cooldown(gates, url, cancel, cap, give_up); !held) return core::failure(held);
      auto taken = limits.widths.permit(cancel);
      if (!taken) return core::failure(std::move(taken));
      permit = std::move(*taken);
      // The pacing slot is taken only once the permit is held: requests that queued on busy
      // permits would otherwise find their slots passed and leave together.
      if (pacing) {
        if (auto paced = wait_pacing(gates, url, cancel, *pacing); !paced) return core::failure(paced);
      }
      bool go;
      {
        std::lock_guard lock(gates.cooldown_mutex);
        auto it = gates.cooldown.find(url);
        go = it == gates.cooldown.end() || may_go(it->second, Clock::now(), give_up);
      }
      if (go) break;
      permit.release();
    }

    if (auto left = cancel.stop_or_remaining(); !left) return core::failure(std::move(left));
    // From here until it is marked the prepared attempt holds the usage counters' lock; any way
    // out before the mark gives it back uncounted, and the send reservation with it.
    auto prepared = counters.prepare_attempt();
    if (!prepared) return core::failure(std::move(prepared));
    auto left = cancel.remaining_without_check();
    if (!left) return core::failure(std::move(left));
    const std::optional<nanoseconds> time_left = *left;
    const nanoseconds attempt_limit = time_left ? std::min(timeout_, *time_left) : timeout_;
    auto reservations = cancel.reserve_send(retry_status, request.body.size());
    if (!reservations) return core::failure(std::move(reservations));
    if (auto again = cancel.remaining_without_check(); !again) return core::failure(std::move(again));
    if (auto marked = prepared->mark(index > 0); !marked) return core::failure(std::move(marked));

    if (*reservations) (*reservations)->commit();
    cancel.has_sent->store(true, std::memory_order_release);
    if (cancel.facts) cancel.facts->sent();
    std::optional<std::uint64_t> ordinal;
    if (cancel.observer && cancel.observer_text) ordinal = cancel.attempts->fetch_add(1, std::memory_order_acq_rel) + 1;
    attempts.fetch_add(1, std::memory_order_acq_rel);
    cancel.in_flight->fetch_add(1, std::memory_order_acq_rel);
    // The attempt's wall time is read only for its observer.
    const Instant start = ordinal ? Clock::now() : Instant{};

    Classified result = classify(agent_->post(url, request.body, request.key, attempt_limit, limit), request, limit);

    cancel.in_flight->fetch_sub(1, std::memory_order_acq_rel);
    if (ordinal) {
      AttemptObservation seen;
      seen.ordinal = *ordinal;
      seen.request_sha256 = *cancel.observer_text;
      seen.wall_ms = observation::wall_ms(Clock::now() - start);
      seen.outcome = outcome_of(result);
      if (result.info) {
        seen.status = result.info->status;
        seen.server_ms = result.info->server_ms;
        seen.request_id = result.info->request_id;
      }
      (*cancel.observer)(seen);
    }

    if (result.answer) return std::move(*result.answer);
    Attempt& failed = *result.failure;
    const bool again = error::retryable(failed.error);
    if (again) {
      nanoseconds wait = retry::bounded_wait(failed.retry_after, base, timeout_, retry::draw());
      hold_back(limits, url, wait, failed);
    }
    permit.release();

    if (const auto* transport = failed.error.get_if<error::Transport>();
        transport != nullptr && transport->kind == error::TransportKind::TimedOut && cancel.deadline && time_left &&
        *time_left <= timeout_)
      return std::unexpected(error::Deadline{cancel.budget});
    if (index == request.max_retries || !again || (failed.retry_after && *failed.retry_after > cap))
      return std::unexpected(std::move(failed.error));
    retry_status = failed.error.get_if<error::Status>()->status;
    base = base > nanoseconds::max() / 2 ? nanoseconds::max() : base * 2;
    ++index;
  }
}

}  // namespace corvantis::engine::http
