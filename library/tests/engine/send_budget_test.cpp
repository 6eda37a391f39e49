#include "engine/send_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/cancel.hpp"

namespace {

using corvantis::engine::Cancel;
namespace error = corvantis::engine::error;
namespace sb = corvantis::engine::send_budget;
using corvantis::core::budget::EstimatedInputDenial;
using corvantis::core::budget::When;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A call counted against a process slot of its own (so every test starts from zero).
Cancel counted(sb::ProcessBudgetKind kind, std::optional<std::uint64_t> call_bound, std::uint64_t process_bound = 0,
               std::optional<std::uint64_t> estimated = std::nullopt) {
  Cancel cancel;
  cancel.requests = call_bound;
  cancel.process_budget.kind = kind;
  cancel.process_budget.bound = process_bound;
  cancel.process_budget.estimated_input = estimated;
  cancel.process_budget.slot = std::make_shared<sb::BudgetSlot>();
  return cancel;
}

void share(Cancel& cancel, sb::SharedRequestsKind kind, std::uint64_t value) {
  cancel.shared_requests.kind = kind;
  cancel.shared_requests.value = value;
  cancel.shared_requests.slot = std::make_shared<sb::BudgetSlot>();
}

std::uint64_t requests(const std::shared_ptr<sb::BudgetSlot>& slot) { return sb::counts(*slot)->requests.load(); }
std::uint64_t tokens(const std::shared_ptr<sb::BudgetSlot>& slot) { return sb::counts(*slot)->estimated_input.load(); }

TEST(ReserveSend, RequestCountRefusalNamesWhenItHappened) {
  struct Case {
    const char* name;
    bool has_sent;
    std::optional<std::uint16_t> retry;
    error::Error refusal;
  };
  const Case cases[] = {
      {"before the call's first request", false, std::nullopt, error::BudgetSpent{}},
      {"after the call sent", true, std::nullopt, error::BudgetSpentInCall{}},
      {"before a retry", true, 503, error::BudgetSpentBeforeRetry{503}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cancel cancel = counted(sb::ProcessBudgetKind::CallBound, 2);
    Cancel other_call = cancel;  // any call of the process counts in the same slot
    other_call.has_sent = std::make_shared<std::atomic<bool>>(false);
    auto first = cancel.reserve_send(std::nullopt, 10);
    auto second = other_call.reserve_send(std::nullopt, 10);
    ASSERT_TRUE(first.has_value() && first->has_value());
    ASSERT_TRUE(second.has_value() && second->has_value());
    (*first)->commit();
    (*second)->commit();
    cancel.has_sent->store(c.has_sent);
    auto third = cancel.reserve_send(c.retry, 10);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), c.refusal);
    EXPECT_EQ(requests(cancel.process_budget.slot), 2u);
    EXPECT_EQ(tokens(cancel.process_budget.slot), 20u);  // 2 x ceil(10 x 0.908)
  }
}

TEST(ReserveSend, ReleaseWithoutCommitGivesEverythingBackAndCommitKeepsIt) {
  Cancel cancel = counted(sb::ProcessBudgetKind::CallBound, std::nullopt, 0, 5000);
  share(cancel, sb::SharedRequestsKind::Counted, 0);
  {
    auto held = cancel.reserve_send(std::nullopt, 1000);
    ASSERT_TRUE(held.has_value() && held->has_value());
    EXPECT_EQ(requests(cancel.process_budget.slot), 1u);
    EXPECT_EQ(requests(cancel.shared_requests.slot), 1u);
    EXPECT_EQ(tokens(cancel.process_budget.slot), 908u);
  }
  EXPECT_EQ(requests(cancel.process_budget.slot), 0u);
  EXPECT_EQ(requests(cancel.shared_requests.slot), 0u);
  EXPECT_EQ(tokens(cancel.process_budget.slot), 0u);
  {
    auto held = cancel.reserve_send(std::nullopt, 1000);
    ASSERT_TRUE(held.has_value() && held->has_value());
    (*held)->commit();
  }
  EXPECT_EQ(requests(cancel.process_budget.slot), 1u);
  EXPECT_EQ(requests(cancel.shared_requests.slot), 1u);
  EXPECT_EQ(tokens(cancel.process_budget.slot), 908u);
}

TEST(ReserveSend, EstimatedUnitsAre908PerThousandBytesRoundedUp) {
  struct Case {
    std::uint64_t bytes;
    std::optional<std::uint64_t> units;
  };
  const std::uint64_t largest = (kMax - 999) / 908;  // the largest body whose product fits
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {101, 92},
      {102, 93},
      {1000, 908},
      {1001, 909},
      {largest, (static_cast<unsigned __int128>(largest) * 908 + 999) / 1000},
      {largest + 1, std::nullopt},
      {kMax, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sb::estimated_units(c.bytes), c.units) << c.bytes;
}

TEST(ReserveSend, EstimatedLimitMayBeReachedExactlyButNotPassed) {
  Cancel cancel = counted(sb::ProcessBudgetKind::CallBound, std::nullopt, 0, 1000);
  auto first = cancel.reserve_send(std::nullopt, 1000);
  ASSERT_TRUE(first.has_value() && first->has_value());
  (*first)->commit();
  cancel.has_sent->store(true);

  auto over = cancel.reserve_send(std::nullopt, 102);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(),
            error::Error(error::EstimatedInputDenied{EstimatedInputDenial{When::AnotherRequest, 0, 1000}}));
  EXPECT_EQ(error::message(over.error()),
            "max_estimated_input_tokens_total=1000 (encoded-body-bytes-908-v1) would be exceeded before another "
            "request in this call");
  EXPECT_EQ(requests(cancel.process_budget.slot), 1u);  // the request count was given back

  auto exact = cancel.reserve_send(std::nullopt, 101);
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  EXPECT_EQ(tokens(cancel.process_budget.slot), 1000u);

  auto retry = cancel.reserve_send(429, 1);
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error(), error::Error(error::EstimatedInputDenied{EstimatedInputDenial{When::Retry, 429, 1000}}));
}

TEST(ReserveSend, ZeroLimitRefusesEveryNonEmptyBodyBeforeTheFirstRequest) {
  Cancel cancel = counted(sb::ProcessBudgetKind::CallBound, std::nullopt, 0, 0);
  EXPECT_TRUE(cancel.reserve_send(std::nullopt, 0).has_value());
  auto refused = cancel.reserve_send(std::nullopt, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error::Error(error::EstimatedInputDenied{EstimatedInputDenial{When::FirstRequest, 0, 0}}));
}

TEST(ReserveSend, LaterRefusalGivesBackTheEarlierSteps) {
  // Step 2 refuses: step 1 is given back.
  Cancel shared_full = counted(sb::ProcessBudgetKind::CallBound, std::nullopt);
  share(shared_full, sb::SharedRequestsKind::Bounded, 1);
  auto kept = shared_full.reserve_send(std::nullopt, 5);
  ASSERT_TRUE(kept.has_value());
  (*kept)->commit();
  auto refused = shared_full.reserve_send(std::nullopt, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error::Error(error::BudgetSpent{}));
  EXPECT_EQ(requests(shared_full.process_budget.slot), 1u);
  EXPECT_EQ(tokens(shared_full.process_budget.slot), 5u);

  // Step 3 refuses: steps 1 and 2 are given back.
  Cancel tokens_full = counted(sb::ProcessBudgetKind::CallBound, std::nullopt, 0, 10);
  share(tokens_full, sb::SharedRequestsKind::Counted, 0);
  auto too_big = tokens_full.reserve_send(std::nullopt, 100);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(too_big.error().is<error::EstimatedInputDenied>());
  EXPECT_EQ(requests(tokens_full.process_budget.slot), 0u);
  EXPECT_EQ(requests(tokens_full.shared_requests.slot), 0u);
  EXPECT_EQ(tokens(tokens_full.process_budget.slot), 0u);
}

TEST(ReserveSend, BoundsByKind) {
  struct Case {
    const char* name;
    sb::ProcessBudgetKind kind;
    std::optional<std::uint64_t> call_bound;
    std::uint64_t process_bound;
    std::uint64_t allowed;
  };
  const Case cases[] = {
      {"call bound applies unchanged", sb::ProcessBudgetKind::CallBound, 3, 1, 3},
      {"smaller of call and process bound", sb::ProcessBudgetKind::ProcessBound, 3, 2, 2},
      {"call bound below the process bound", sb::ProcessBudgetKind::ProcessBound, 1, 5, 1},
      {"process bound without a call bound", sb::ProcessBudgetKind::ProcessBound, std::nullopt, 4, 4},
      {"a bound of zero refuses at once", sb::ProcessBudgetKind::CallBound, 0, 9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cancel cancel = counted(c.kind, c.call_bound, c.process_bound);
    std::vector<sb::SendReservations> held;
    for (std::uint64_t i = 0; i < c.allowed; ++i) {
      auto r = cancel.reserve_send(std::nullopt, 1);
      ASSERT_TRUE(r.has_value() && r->has_value());
      held.push_back(std::move(**r));
    }
    EXPECT_FALSE(cancel.reserve_send(std::nullopt, 1).has_value());
  }
}

TEST(ReserveSend, NothingIsCountedWhenBothBudgetsAreOff) {
  Cancel cancel;
  cancel.requests = 0;
  auto r = cancel.reserve_send(std::nullopt, kMax);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // Only the shared budget: the process part is neither counted nor refused.
  share(cancel, sb::SharedRequestsKind::Bounded, 1);
  auto shared_only = cancel.reserve_send(std::nullopt, kMax);
  ASSERT_TRUE(shared_only.has_value() && shared_only->has_value());
  EXPECT_FALSE((*shared_only)->requests.has_value());
  EXPECT_TRUE((*shared_only)->shared_requests.has_value());
  EXPECT_FALSE((*shared_only)->estimated_input.has_value());
}

TEST(ReserveSend, UnboundedEstimateRefusesOnlyWhatCannotBeCounted) {
  Cancel cancel = counted(sb::ProcessBudgetKind::CallBound, std::nullopt);
  auto huge = cancel.reserve_send(std::nullopt, kMax);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), error::Error(error::Usage{"estimated input admission cannot be counted"}));
  EXPECT_EQ(error::message(huge.error()), "estimated input admission cannot be counted");

  sb::counts(*cancel.process_budget.slot)->estimated_input.store(kMax - 5);
  auto top = cancel.reserve_send(std::nullopt, 5);  // 5 units: reaches the top exactly
  ASSERT_TRUE(top.has_value() && top->has_value());
  (*top)->commit();
  EXPECT_EQ(tokens(cancel.process_budget.slot), kMax);
  auto overflow = cancel.reserve_send(std::nullopt, 1);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(overflow.error().is<error::Usage>());
  EXPECT_EQ(requests(cancel.process_budget.slot), 1u);

  // With a bound, a body too large to estimate is a denial, not a usage error.
  Cancel bounded = counted(sb::ProcessBudgetKind::CallBound, std::nullopt, 0, kMax);
  auto denied = bounded.reserve_send(std::nullopt, kMax);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().is<error::EstimatedInputDenied>());
}

TEST(ReserveSend, ConcurrentSendersNeverPassTheBound) {
  Cancel cancel = counted(sb::ProcessBudgetKind::CallBound, 100);
  std::atomic<int> granted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, copy = cancel] {
        for (int i = 0; i < 50; ++i) {
          auto r = copy.reserve_send(std::nullopt, 10);
          if (!r.has_value()) continue;
          if (i % 2 == 0) {
            (*r)->commit();
            ++granted;
          }
        }
      });
    }
  }
  EXPECT_EQ(granted, 100);
  EXPECT_EQ(requests(cancel.process_budget.slot), 100u);
  EXPECT_EQ(tokens(cancel.process_budget.slot), 100u * 10u);
}

TEST(ReserveSend, ForkedChildCountsFromZero) {
  Cancel cancel = counted(sb::ProcessBudgetKind::CallBound, 1);
  auto r = cancel.reserve_send(std::nullopt, 10);
  ASSERT_TRUE(r.has_value());
  (*r)->commit();
  ASSERT_FALSE(cancel.reserve_send(std::nullopt, 10).has_value());
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    auto in_child = cancel.reserve_send(std::nullopt, 10);
    _exit(in_child.has_value() && requests(cancel.process_budget.slot) == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(requests(cancel.process_budget.slot), 1u);
}

TEST(EstimatedTotal, ParsesDigitsOnly) {
  const std::string refused = "CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL takes a whole number of 0 or more";
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> limit;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"0", 0, true},
      {"007", 7, true},
      {"18446744073709551615", kMax, true},
      {"18446744073709551616", std::nullopt, false},
      {"+10", std::nullopt, false},
      {"-1", std::nullopt, false},
      {" 5", std::nullopt, false},
      {"5 ", std::nullopt, false},
      {"1e3", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(absent)")));
    auto got = sb::estimated_total(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.limit);
    } else {
      EXPECT_EQ(got.error(), refused);
    }
  }
}

}  // namespace
