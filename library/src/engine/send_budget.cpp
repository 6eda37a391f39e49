/*
 * Reserves each outgoing request against up to three counters: the process request count and
 * estimated input tokens, which share one BudgetCount, and the request count of a shared slot.
 * Every counter moves only through take, and each successful take is wrapped at once in a
 * reservation whose destructor subtracts it again, so any early return in reserve_send gives back
 * what was taken before it; commit drops the pointer and keeps the count.
 */
#include "engine/send_budget.hpp"

#include <limits>

#include "core/panic.hpp"
#include "engine/cancel.hpp"
#include "engine/digits.hpp"

namespace corvantis::engine::send_budget {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Adds `amount` unless the sum would pass `bound`; one compare-and-swap loop, so a refusal
// changes nothing.
bool take(std::atomic<std::uint64_t>& counter, std::uint64_t amount, std::uint64_t bound) {
  // A failed exchange below reloads seen with the current value, so the bound is checked again
  // against every competing update.
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  do {
    // Testing bound - seen instead of seen + amount cannot wrap. Example: bound 5, seen 4, amount
    // 1 stores 5; with seen 5 the gap 0 is below 1 and nothing is written.
    if (seen > bound || bound - seen < amount) return false;
  } while (!counter.compare_exchange_weak(seen, seen + amount, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

// The slot is present unless the kind is Off, so a missing one is a broken invariant and panics
// rather than returning an error.
BudgetSlot& slot_of(const std::shared_ptr<BudgetSlot>& slot) {
  if (slot == nullptr) core::panic("a counted send budget has no counter slot");
  return *slot;
}

// A retry reports the status being retried; otherwise has_sent tells a budget spent after a
// request already went out in this call from one spent before any.
error::Error count_refusal(const Cancel& cancel, std::optional<std::uint16_t> retry) {
  if (retry) return error::BudgetSpentBeforeRetry{*retry};
  if (cancel.has_sent->load(std::memory_order_acquire)) return error::BudgetSpentInCall{};
  return error::BudgetSpent{};
}

error::Error estimate_refusal(const Cancel& cancel, std::optional<std::uint16_t> retry, std::uint64_t limit) {
  core::budget::EstimatedInputDenial denial;
  denial.limit = limit;
  if (retry) {
    denial.when = core::budget::When::Retry;
    denial.status = *retry;
  } else if (cancel.has_sent->load(std::memory_order_acquire)) {
    denial.when = core::budget::When::AnotherRequest;
  }
  return error::EstimatedInputDenied{denial};
}

}  // namespace

std::shared_ptr<BudgetCount> counts(BudgetSlot& slot) {
  return slot.current(process::current(), [] { return std::make_shared<BudgetCount>(); });
}

SendReservation& SendReservation::operator=(SendReservation&& other) noexcept {
  if (this != &other) {
    // The reservation being replaced is given back first; the move leaves the source's pointer
    // empty, so its destructor gives nothing back twice.
    if (count_ != nullptr) count_->requests.fetch_sub(1, std::memory_order_acq_rel);
    count_ = std::move(other.count_);
  }
  return *this;
}

SendReservation::~SendReservation() {
  if (count_ != nullptr) count_->requests.fetch_sub(1, std::memory_order_acq_rel);
}

EstimatedReservation& EstimatedReservation::operator=(EstimatedReservation&& other) noexcept {
  if (this != &other) {
    if (count_ != nullptr) count_->estimated_input.fetch_sub(units_, std::memory_order_acq_rel);
    count_ = std::move(other.count_);
    units_ = other.units_;
  }
  return *this;
}

EstimatedReservation::~EstimatedReservation() {
  if (count_ != nullptr) count_->estimated_input.fetch_sub(units_, std::memory_order_acq_rel);
}

void SendReservations::commit() {
  if (requests) requests->commit();
  if (shared_requests) shared_requests->commit();
  if (estimated_input) estimated_input->commit();
}

std::optional<std::uint64_t> estimated_units(std::uint64_t body_bytes) {
  // The product is taken in 128 bits so it cannot wrap; adding 999 before dividing rounds up: 3
  // bytes give (2724 + 999) / 1000 = 3, and 1000 bytes give exactly 908.
  const unsigned __int128 product = static_cast<unsigned __int128>(body_bytes) * 908;
  if (product > kMax - 999) return std::nullopt;  // passes 2^64 - 1000
  return static_cast<std::uint64_t>((product + 999) / 1000);
}

std::expected<std::optional<SendReservations>, error::Error> reserve_send(const Cancel& cancel,
                                                                          std::optional<std::uint16_t> retry,
                                                                          std::uint64_t body_bytes) {
  const ProcessBudget& process = cancel.process_budget;
  const SharedRequests& shared = cancel.shared_requests;
  SendReservations taken;

  std::shared_ptr<BudgetCount> process_count;
  if (process.kind != ProcessBudgetKind::Off) {
    // Example: under ProcessBound, a call bound of 10 and a process bound of 3 give 3, as does no
    // call bound; CallBound without a call bound counts without limit.
    std::uint64_t bound = cancel.requests.value_or(kMax);
    if (process.kind == ProcessBudgetKind::ProcessBound) {
      bound = cancel.requests ? std::min(*cancel.requests, process.bound) : process.bound;
    }
    process_count = counts(slot_of(process.slot));
    if (!take(process_count->requests, 1, bound)) return std::unexpected(count_refusal(cancel, retry));
    taken.requests.emplace(process_count);
  }

  if (shared.kind != SharedRequestsKind::Off) {
    const std::uint64_t bound = shared.kind == SharedRequestsKind::Bounded ? shared.value : kMax;
    auto shared_count = counts(slot_of(shared.slot));
    // A refusal releases `taken`, which gives the earlier reservation back.
    if (!take(shared_count->requests, 1, bound)) return std::unexpected(count_refusal(cancel, retry));
    taken.shared_requests.emplace(std::move(shared_count));
  }

  if (process.kind != ProcessBudgetKind::Off) {
    const auto units = estimated_units(body_bytes);
    const std::uint64_t limit = process.estimated_input.value_or(kMax);
    // Without a token limit, failure can only mean the units overflowed or the sum would pass 2^64
    // - 1, which is a usage error rather than a spent budget.
    if (!units || !take(process_count->estimated_input, *units, limit)) {
      if (process.estimated_input) return std::unexpected(estimate_refusal(cancel, retry, limit));
      return std::unexpected(error::Usage{kUncountable});
    }
    taken.estimated_input.emplace(process_count, *units);
  }

  // Success with no reservations tells the caller that nothing is counted for this call.
  if (process.kind == ProcessBudgetKind::Off && shared.kind == SharedRequestsKind::Off) return std::nullopt;
  return taken;
}

std::expected<std::optional<std::uint64_t>, std::string_view> estimated_total(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto value = digits::parse<std::uint64_t>(*text);
  if (!value) return std::unexpected(kEstimatedTotalRefused);
  return *value;
}

}  // namespace corvantis::engine::send_budget
