/*
 * Exercises the channel from engine/fork_safe: a queue with copyable senders and one receiver that
 * several threads may share. Values move through it without copies. Once every sender is gone,
 * values already queued are still delivered before the end is reported. A send after the receiver
 * is gone hands the value back. The tests also cover timed receives, a watch that peeks without
 * taking, and panics when an end that was moved from is used.
 */
#include "engine/fork_safe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/timing.hpp"

namespace {

using corvantis::engine::fork_safe::channel;
using corvantis::engine::fork_safe::RecvTimeoutError;
using corvantis::testing::kSlack;
using namespace std::chrono_literals;

// Counts copies and destructions of live (not moved-from) values.
struct Tracked {
  // Both counters are static and shared by every test, so a test that reads one resets it first.
  static inline std::atomic<int> copies{0};
  static inline std::atomic<int> destroyed{0};
  int id = 0;
  bool live = true;
  explicit Tracked(int i) : id(i) {}
  Tracked(const Tracked& other) : id(other.id), live(other.live) { ++copies; }
  // The source is marked not live, so its destructor does not count; only the last owner of a
  // value adds to destroyed.
  Tracked(Tracked&& other) noexcept : id(other.id), live(std::exchange(other.live, false)) {}
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (live) ++destroyed;
  }
};

// All 100 sends happen before any receive, so the queue holds 100 values at once.
TEST(Channel, DeliversInOrderAcrossGrowthWithoutCopyingAndEndsAfterTheLastSender) {
  Tracked::copies = 0;
  auto [tx, rx] = channel<Tracked>();
  // A second sender: the end is reported only after both tx and clone are gone.
  auto clone = tx;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(Tracked(i)).has_value());
  { auto gone = std::move(tx); }
  // The clone still counts: a receive does not report the end while it lives.
  for (int i = 0; i < 100; ++i) {
    auto value = rx.recv();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->id, i);
  }
  // The queue is empty but the clone lives, so a zero wait reports Timeout rather than
  // Disconnected.
  EXPECT_EQ(rx.recv_timeout(0ns).error(), RecvTimeoutError::Timeout);
  ASSERT_TRUE(clone.send(Tracked(100)).has_value());
  { auto gone = std::move(clone); }
  // Queued before the last sender went: still delivered, then the end, every time.
  EXPECT_EQ(rx.recv()->id, 100);
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvTimeoutError::Disconnected);
  // Sending temporaries and receiving them only moves, so no copy constructor ran.
  EXPECT_EQ(Tracked::copies, 0);
}

TEST(Channel, MoveOnlyValuesTravelWhole) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  auto value = std::make_unique<int>(7);
  int* address = value.get();
  ASSERT_TRUE(tx.send(std::move(value)).has_value());
  auto got = rx.recv();
  ASSERT_TRUE(got.has_value());
  // The same address proves the pointer itself travelled rather than a new allocation.
  EXPECT_EQ(got->get(), address);
}

TEST(Channel, ZeroTimeOutAnswersAtOnce) {
  struct Case {
    const char* name;
    bool queued;
    bool sender_left;
    std::optional<RecvTimeoutError> error;
  };
  // sender_left true keeps tx alive; false moves it into a variable whose destructor runs at once,
  // before the receive.
  const Case cases[] = {
      {"queued value", true, true, std::nullopt},
      {"queued value after the last sender", true, false, std::nullopt},
      {"empty with a sender", false, true, RecvTimeoutError::Timeout},
      {"empty without senders", false, false, RecvTimeoutError::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>();
    if (c.queued) {
      ASSERT_TRUE(tx.send(5).has_value());
    }
    if (!c.sender_left) {
      auto gone = std::move(tx);
    }
    const auto start = std::chrono::steady_clock::now();
    auto got = rx.recv_timeout(0ns);
    // Each case must answer within kSlack, whether or not a value or a sender is there.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSlack);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, 5);
    }
  }
}

TEST(Channel, TimeOutWaitsItsLengthAndNoLonger) {
  auto [tx, rx] = channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(60ms).error(), RecvTimeoutError::Timeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 60ms);
  // The wait lasts at least the full 60ms and ends within kSlack after it.
  EXPECT_LT(waited, 60ms + kSlack);
}

// A value whose first move sleeps: sending it holds the channel's lock across the receiver's
// time-out, so the receiver wakes from its timed wait only after the value is queued.
struct SlowToMove {
  std::shared_ptr<std::latch> moving;
  bool slow = true;
  explicit SlowToMove(std::shared_ptr<std::latch> l) : moving(std::move(l)) {}
  // Only an object whose slow flag is set sleeps; the source's flag is cleared, and the moved-into
  // copy clears its own, so later moves are fast.
  SlowToMove(SlowToMove&& other) noexcept : moving(std::move(other.moving)), slow(std::exchange(other.slow, false)) {
    if (slow) {
      slow = false;
      moving->count_down();
      std::this_thread::sleep_for(400ms);
    }
  }
};

TEST(Channel, ValueArrivingAsTheTimeOutRunsOutIsReturned) {
  auto [tx, rx] = channel<SlowToMove>();
  auto moving = std::make_shared<std::latch>(1);
  // Timeline: the send starts at 50ms and the slow move ends near 450ms. The receiver's 200ms wait
  // has run out by then, yet it finds the value once it gets the lock back.
  std::jthread sender([&tx, moving] {
    std::this_thread::sleep_for(50ms);
    (void)tx.send(SlowToMove(moving));
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = rx.recv_timeout(200ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.has_value());
  EXPECT_GE(waited, 200ms);  // the time-out had run out when the receiver saw the value
}

TEST(Channel, WatchSeesAQueuedValueWithoutTakingItAndGivesUpAfterItsBudget) {
  auto [tx, rx] = channel<int>();
  const auto start = std::chrono::steady_clock::now();
  // With nothing queued, watch uses its whole 30ms budget and answers false.
  EXPECT_FALSE(rx.watch(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::jthread sender([&tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(7);
  });
  // The 20s budget is only an upper bound; watch returns as soon as the value lands, about 20ms
  // in.
  EXPECT_TRUE(rx.watch(20s));
  // Seen, not taken; once taken, the queue reads empty again.
  EXPECT_TRUE(rx.watch(0ns));
  EXPECT_EQ(rx.recv_timeout(0ns).value(), 7);
  EXPECT_FALSE(rx.watch(0ns));
}

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheValueBackAndQueuedValuesDieOnce) {
  Tracked::destroyed = 0;
  auto [tx, rx] = channel<Tracked>();
  ASSERT_TRUE(tx.send(Tracked(1)).has_value());
  ASSERT_TRUE(tx.send(Tracked(2)).has_value());
  EXPECT_EQ(Tracked::destroyed, 0);
  { auto gone = std::move(rx); }
  // Dropping the receiver destroys both queued values, each exactly once.
  EXPECT_EQ(Tracked::destroyed, 2);

  auto refused = tx.send(Tracked(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value.id, 3);
  EXPECT_TRUE(refused.error().value.live);
  // The refused value is still alive inside the error, so nothing more was destroyed.
  EXPECT_EQ(Tracked::destroyed, 2);

  auto [ptx, prx] = channel<std::unique_ptr<int>>();
  { auto gone = std::move(prx); }
  auto value = std::make_unique<int>(9);
  int* address = value.get();
  auto back = ptx.send(std::move(value));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().value.get(), address);
}

// Three workers block on one shared receiver, as a call's workers share its job receiver.
TEST(Channel, SharedReceiverOneSendWakesOneAndTheLastSenderWakesAll) {
  auto [tx, rx] = channel<int>();
  std::atomic<int> got_value{0};
  std::atomic<int> saw_end{0};
  std::latch started(3);
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) {
    // Each worker takes values until recv reports the end, then counts that and returns.
    workers.emplace_back([&, rx = &rx] {
      started.count_down();
      for (;;) {
        auto value = rx->recv();
        if (!value) {
          ++saw_end;
          return;
        }
        EXPECT_EQ(*value, 42);
        ++got_value;
      }
    });
  }
  started.wait();
  std::this_thread::sleep_for(50ms);  // let all three block
  ASSERT_TRUE(tx.send(42).has_value());
  std::this_thread::sleep_for(100ms);
  // A single send woke exactly one of the three blocked workers; the others keep waiting.
  EXPECT_EQ(got_value, 1);
  EXPECT_EQ(saw_end, 0);

  { auto gone = std::move(tx); }
  // Dropping the only sender wakes all three, so each returns and these joins finish.
  for (auto& w : workers) w.join();
  EXPECT_EQ(got_value, 1);
  EXPECT_EQ(saw_end, 3);
}

TEST(Channel, ManySendersManyReceiversDeliverEachValueExactlyOnce) {
  constexpr int senders = 4;
  constexpr int per_sender = 5000;
  auto [tx, rx] = channel<int>();
  // 4 senders times 5000 give 20000 slots; value s*5000+i marks its own slot.
  std::vector<std::atomic<int>> seen(senders * per_sender);
  std::vector<std::jthread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, rx = &rx] {
      while (auto v = rx->recv()) ++seen[static_cast<std::size_t>(*v)];
    });
  }
  {
    // These jthreads join as the block ends, so all sends are done before the original tx is
    // dropped.
    std::vector<std::jthread> producers;
    for (int s = 0; s < senders; ++s) {
      // Each producer holds its own copy of the sender; all of them go when the producers end.
      producers.emplace_back([s, tx = tx] {
        for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(tx.send(s * per_sender + i).has_value());
      });
    }
  }
  { auto gone = std::move(tx); }
  // Clearing the vector joins the receivers, which stop only after the queue is drained and every
  // sender is gone.
  threads.clear();
  // Each value was received once: none lost and none duplicated.
  for (auto& count : seen) EXPECT_EQ(count.load(), 1);
}

}  // namespace

namespace corvantis::engine::fork_safe {
namespace {

// Every use of an end that was moved from is a clean panic naming what was misused, whichever
// way the value is asked for.
TEST(Channel, AnEndUsedAfterItWasMovedFromPanics) {
  auto [tx, rx] = channel<int>();
  const auto moved_tx = std::move(tx);
  const auto moved_rx = std::move(rx);
  struct Case {
    const char* name;
    std::function<void()> use;
    std::string_view message;
  };
  // Each case uses the moved-from tx or rx, never moved_tx or moved_rx.
  const std::vector<Case> cases = {
      {"send", [&] { (void)tx.send(1); }, text::kReleasedSender},
      {"recv", [&] { (void)rx.recv(); }, text::kReleasedReceiver},
      {"recv_timeout", [&] { (void)rx.recv_timeout(1ms); }, text::kReleasedReceiver},
  };
  // A do-nothing hook is installed for the deliberate panics and reset to an empty one after the
  // loop.
  core::set_panic_hook([](const core::PanicInfo&) {});
  for (const Case& c : cases) {
    try {
      c.use();
      ADD_FAILURE() << c.name << " did not panic";
    } catch (const core::Panic& panic) {
      // The panic message must equal the text constant exactly, for each kind of use.
      EXPECT_EQ(std::string_view(panic.what()), c.message) << c.name;
    }
  }
  core::set_panic_hook({});
  // The ends they were moved into still work.
  ASSERT_TRUE(moved_tx.send(7).has_value());
  EXPECT_EQ(moved_rx.recv(), 7);
}

}  // namespace
}  // namespace corvantis::engine::fork_safe
