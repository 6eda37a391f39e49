/*
 * Implements the call control. It fixes a `CallOptions` deadline into an instant and a budget, and
 * builds the heap `State` that a `Stop` owns. It routes the token, the caller's check and the
 * observer so that callback exceptions are held, not thrown. `begin` wires the `run` closure to
 * the `State` before any `Stop` exists. A held exception stays in `State` until `take_panic`
 * removes it, which `finish` and `resume_panic_after_join` do.
 */
#include "api/options.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "api/results/observation.hpp"
#include "core/failure.hpp"

namespace corvantis::api::options {

namespace {

// 4294967295 seconds times 1000 is 4294967295000 milliseconds, well inside int64.
constexpr std::int64_t kMaxDeadlineMillis = static_cast<std::int64_t>(kMaxDeadlineSeconds) * 1000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The deadline instant and its configured length, none without a deadline; none of the instant
// when now plus the budget lies beyond the clock.
struct Fixed {
  std::optional<Clock::time_point> at;
  Budget budget;
};

// An instant in the past leaves zero remaining, so it becomes `now` with a zero budget. An instant
// 1.5 s ahead gives Budget{1, 500000000}. A budget is summed in 128-bit nanoseconds, so 2^64-1
// seconds cannot overflow before it is compared with the clock's last instant. A monostate gives
// no deadline.
std::expected<std::optional<Fixed>, error::Error> fixed(const Deadline& deadline, Clock::time_point now) {
  if (const auto* instant = std::get_if<Clock::time_point>(&deadline)) {
    const Clock::duration remaining = *instant > now ? *instant - now : Clock::duration::zero();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
    return Fixed{now + remaining, Budget{static_cast<std::uint64_t>(nanos / kNanosPerSecond),
                                         static_cast<std::uint32_t>(nanos % kNanosPerSecond)}};
  }
  if (const auto* budget = std::get_if<Budget>(&deadline)) {
    using i128 = __int128;
    const i128 start = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const i128 end = start + static_cast<i128>(budget->seconds) * kNanosPerSecond + budget->nanos;
    constexpr i128 kLast =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max().time_since_epoch()).count();
    if (end > kLast) return std::unexpected(error::Error::usage(std::string(messages::kFarDeadline)));
    // `end` is at most `kLast`, so narrowing it to int64 nanoseconds loses nothing.
    const auto at = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(end))));
    return Fixed{at, *budget};
  }
  return std::nullopt;
}

}  // namespace

namespace messages {

std::string bad_deadline(std::int64_t millis) {
  return fmt::format("a deadline of {} milliseconds is not -1, 0, or a positive budget of at most {} seconds", millis,
                     kMaxDeadlineSeconds);
}

std::string no_context(std::string_view verb) { return fmt::format("{} does not take a shared context", verb); }

}  // namespace messages

// Each constructed token owns a new flag; copies share it through the `shared_ptr`.
CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

// The release store pairs with the acquire loads in `is_cancelled` and `token_cancelled`.
void CancelToken::cancel() const { flag_->store(true, std::memory_order_release); }

bool CancelToken::is_cancelled() const { return flag_->load(std::memory_order_acquire); }

std::expected<CallOptions, error::Error> CallOptions::deadline_millis(std::int64_t millis) && {
  if (millis == -1) {
    deadline = std::monostate{};
  } else if (millis >= 0 && millis <= kMaxDeadlineMillis) {
    // For example, 1500 gives Budget{1, 500000000}. The remainder is at most 999, so the
    // nanoseconds are at most 999000000 and fit in uint32.
    deadline = Budget{static_cast<std::uint64_t>(millis / 1000), static_cast<std::uint32_t>(millis % 1000) * 1'000'000};
  } else {
    return std::unexpected(error::Error::usage(messages::bad_deadline(millis)));
  }
  return std::move(*this);
}

std::expected<void, error::Error> CallOptions::without_context(std::string_view verb) const {
  if (context) return std::unexpected(error::Error::usage(messages::no_context(verb)));
  return {};
}

// Everything a running call keeps, in one heap block: the check-carrying `Cancel` points at
// `run`, which points back here, so neither may move while the call runs.
struct Stop::State {
  engine::Cancel cancel;
  std::optional<results::call::Price> price;
  std::shared_ptr<const Check> check;
  std::shared_ptr<const Observer> observer;
  std::mutex held_mutex;
  std::exception_ptr held;  // the first callback exception
  // Whether `held` is set, written under `held_mutex`: the observer reads it around every event
  // without taking the lock.
  std::atomic<bool> holding{false};
  Check run;  // the interruption check the engine polls

  // A call begun without a token has a null token and is never cancelled this way.
  bool token_cancelled() const { return cancel.token != nullptr && cancel.token->load(std::memory_order_acquire); }

  // The first exception wins. `holding` is set only after `held`, under the lock, so a reader that
  // sees true finds `held` set.
  void hold(std::exception_ptr payload) {
    const std::lock_guard lock(held_mutex);
    if (held) return;
    held = std::move(payload);
    holding.store(true, std::memory_order_release);
  }

  bool interrupted() {
    // The token is read first, so a cancelled call never runs the caller's check.
    if (token_cancelled()) return true;
    if (check == nullptr || !*check) return false;
    try {
      return core::with_host_diagnostics([&] { return (*check)(); });
    } catch (...) {
      // A throwing check counts as an interruption, which stops the engine while the exception
      // waits to be rethrown.
      hold(std::current_exception());
      return true;
    }
  }
};

Stop::Stop(std::unique_ptr<State> state) : state_(std::move(state)) {}

Stop::Stop(Stop&&) noexcept = default;
Stop& Stop::operator=(Stop&&) noexcept = default;
Stop::~Stop() = default;

std::expected<Stop, error::Error> Stop::begin(const CallOptions& options) {
  const Clock::time_point now = Clock::now();
  auto state = std::make_unique<State>();
  state->cancel.facts.emplace();
  auto deadline = fixed(options.deadline, now);
  if (!deadline) return core::failure(std::move(deadline));
  if (*deadline) {
    state->cancel.deadline = (*deadline)->at;
    state->cancel.budget = (*deadline)->budget;
  }
  if (options.token) state->cancel.token = options.token->flag();
  state->check = options.check;
  state->observer = options.observer;
  // The closure keeps a raw `State` pointer. This stays valid because `State` lives on the heap
  // and moving a `Stop` moves only the `unique_ptr`.
  State* const self = state.get();
  state->run = [self] { return self->interrupted(); };
  // The token is checked after wiring, so an already cancelled token returns the cancelled error
  // and the new `State` is discarded.
  if (state->token_cancelled()) return std::unexpected(error::Error::cancelled());
  return Stop(std::move(state));
}

void Stop::price(std::optional<results::call::Price> price) { state_->price = price; }

bool Stop::interrupted() const { return state_->interrupted(); }

bool Stop::has_check() const { return state_->check != nullptr && *state_->check; }

void Stop::fire() const { state_->cancel.stopped->store(true, std::memory_order_release); }

results::call::Facts Stop::facts() const {
  return results::call::Facts::of(state_->cancel.facts->snapshot(), state_->price);
}

const engine::Cancel& Stop::cancel() const { return state_->cancel; }

engine::Cancel Stop::shared() const { return state_->cancel; }

engine::Cancel Stop::checked() const { return state_->cancel.with_check(state_->run); }

bool Stop::has_observer() const { return state_->observer != nullptr && *state_->observer; }

void Stop::observe(const results::observation::Observation& event) const {
  // Once any exception is held, whether from the check or the observer, the observer is not called
  // again until `take_panic` clears the flag.
  if (!has_observer() || observer_panicked()) return;
  try {
    core::with_host_diagnostics([&] { (*state_->observer)(event); });
  } catch (...) {
    hold_panic(std::current_exception());
    // Firing stops new requests, so the call winds down before the held exception is rethrown.
    fire();
  }
}

bool Stop::observer_panicked() const { return state_->holding.load(std::memory_order_acquire); }

void Stop::hold_panic(std::exception_ptr payload) const { state_->hold(std::move(payload)); }

void Stop::resume_panic_after_join() const {
  // Rethrowing while this thread is already unwinding would terminate the program, so the held
  // exception is left in place.
  if (std::uncaught_exceptions() > 0) return;
  if (std::exception_ptr held = take_panic()) {
    // The facts are finished first, so the elapsed time is fixed before the exception leaves.
    state_->cancel.facts->finish();
    std::rethrow_exception(std::move(held));
  }
}

std::exception_ptr Stop::take_panic() const {
  const std::lock_guard lock(state_->held_mutex);
  // Clearing `holding` under the same lock as `hold` keeps the flag and `held` consistent.
  state_->holding.store(false, std::memory_order_release);
  return std::exchange(state_->held, nullptr);
}

bool Stop::token_cancelled() const { return state_->token_cancelled(); }

void Stop::finished_record() const { state_->cancel.finished_records(1); }

}  // namespace corvantis::api::options
