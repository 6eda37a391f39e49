// The send budget: before a request leaves the process it is reserved against the process's
// request count and estimated input tokens, and against the request count a call's options may
// share between calls. A reservation is committed when the request goes on the wire and given
// back when it is not made.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/error.hpp"
#include "engine/process.hpp"

namespace corvantis::engine {
class Cancel;
}

namespace corvantis::engine::send_budget {

// Requests and estimated input tokens reserved so far, in one process.
struct BudgetCount {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> estimated_input{0};
};

using BudgetSlot = process::Guarded<BudgetCount>;

// The counters of the calling process in a slot, built (at zero) on first use.
std::shared_ptr<BudgetCount> counts(BudgetSlot& slot);

// How the process part of the budget applies to a request.
enum class ProcessBudgetKind : std::uint8_t {
  CallBound = 0,     // the call's request bound applies unchanged
  ProcessBound = 1,  // the smaller of the call's bound (when it has one) and the process bound
  Off = 2,           // neither the request count nor the estimated input is enforced
};

struct ProcessBudget {
  ProcessBudgetKind kind = ProcessBudgetKind::Off;
  std::uint64_t bound = 0;
  std::optional<std::uint64_t> estimated_input;  // the token limit; none counts without a bound
  std::shared_ptr<BudgetSlot> slot;              // present unless the kind is Off
};

// How a request budget shared through the call options applies.
enum class SharedRequestsKind : std::uint8_t {
  Counted = 0,  // counted without a bound
  Bounded = 1,  // the count may reach at most the value
  Off = 2,      // no shared budget
};

struct SharedRequests {
  std::shared_ptr<BudgetSlot> slot;  // present unless the kind is Off
  SharedRequestsKind kind = SharedRequestsKind::Off;
  std::uint64_t value = 0;
};

// One request counted on a BudgetCount; given back when released while still held.
class SendReservation {
 public:
  explicit SendReservation(std::shared_ptr<BudgetCount> count) : count_(std::move(count)) {}
  SendReservation(SendReservation&&) noexcept = default;
  SendReservation& operator=(SendReservation&& other) noexcept;
  ~SendReservation();
  bool held() const { return count_ != nullptr; }
  void commit() { count_.reset(); }

 private:
  std::shared_ptr<BudgetCount> count_;
};

// Estimated input tokens counted on a BudgetCount; given back when released while still held.
class EstimatedReservation {
 public:
  EstimatedReservation(std::shared_ptr<BudgetCount> count, std::uint64_t units)
      : count_(std::move(count)), units_(units) {}
  EstimatedReservation(EstimatedReservation&&) noexcept = default;
  EstimatedReservation& operator=(EstimatedReservation&& other) noexcept;
  ~EstimatedReservation();
  bool held() const { return count_ != nullptr; }
  std::uint64_t units() const { return units_; }
  void commit() { count_.reset(); }

 private:
  std::shared_ptr<BudgetCount> count_;
  std::uint64_t units_ = 0;
};

struct SendReservations {
  std::optional<SendReservation> requests;
  std::optional<SendReservation> shared_requests;
  std::optional<EstimatedReservation> estimated_input;

  // Keeps every count: the request went on the wire.
  void commit();
};

// The estimated input tokens of a body: ceil(bytes * 908 / 1000); none when bytes * 908 passes
// 2^64 - 1000.
std::optional<std::uint64_t> estimated_units(std::uint64_t body_bytes);

inline constexpr std::string_view kUncountable = "estimated input admission cannot be counted";

// Reserves one request of `body_bytes` against the budgets of the call's Cancel. `retry` is the
// status being retried (none for a first attempt). Success without reservations means nothing is
// counted for this call. Every refusal leaves all counters as they were.
std::expected<std::optional<SendReservations>, error::Error> reserve_send(const Cancel& cancel,
                                                                          std::optional<std::uint16_t> retry,
                                                                          std::uint64_t body_bytes);

inline constexpr std::string_view kEstimatedTotalRefused =
    "CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL takes a whole number of 0 or more";

// The estimated-input limit from the text of CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL (none
// when unset or blank): ASCII digits only, fitting 64 bits.
std::expected<std::optional<std::uint64_t>, std::string_view> estimated_total(std::optional<std::string_view> text);

}  // namespace corvantis::engine::send_budget
