/*
 * Tests of `Engine::ask_all` against the loopback backend, which counts and records every request
 * it gets. Each call pairs an asker with a host: an eager host over a fixed list of records, or
 * the pull bridge fed from this thread, and rows come back through a step function that returns
 * true to stop the call. Covered here are single-document calls with their receipts and
 * answer-store replay, stop and refusal failures, a throttle conflict caught in forked children, a
 * batch window that saturates instead of wrapping, and pull calls.
 */
#include "engine/facade/ask_all.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/pull.hpp"
#include "engine/pipeline/host.hpp"
#include "engine/process.hpp"
#include "engine/usage.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::facade {
namespace {

using namespace std::chrono_literals;
using pipeline::Cell;
using pipeline::Failed;
using testing::DecideAsker;
using testing::Decision;
using testing::Loopback;
using testing::TempFolder;
using testing::TextRecord;

using Row = pipeline::Row<DecideAsker>;
using Failure = Failed<error::Error>;

// The model resolved for every engine here, and the model the receipts are expected to report.
constexpr std::string_view kModel = "ozm-1.13.0";
constexpr std::string_view kQuestion = "Is the customer asking for a refund?";

// Aborts when the base cannot be resolved, because no test here can go on without an engine;
// `throttle` is passed to the settings unchanged.
Engine engine_for(const std::string& base, Storage storage = {}, std::optional<std::uint8_t> throttle = std::nullopt) {
  auto resolved = core::backend::Backend::resolve(base, std::nullopt, kModel);
  if (!resolved) std::abort();
  return testing::test_engine(
      Settings{.backend = std::move(*resolved), .storage = std::move(storage), .throttle = throttle});
}
Engine engine_for(const Loopback& backend, Storage storage = {}, std::optional<std::uint8_t> throttle = std::nullopt) {
  return engine_for(backend.base(), std::move(storage), throttle);
}

// Runs one single-document call: an eager host over the records with the single-document step.
struct Single {
  // Result of `ask_all` itself, which can succeed while the row carries a failure.
  std::expected<void, error::Error> outcome;
  // An error only when no row reached the cell, as with an empty record list.
  std::expected<Row, error::Error> row;
};
// Runs `ask_all` with a `SingleStep` writing into one cell; `single_row` then turns that cell into
// the row or a defect.
Single single(const Engine& engine, DecideAsker& asker, std::vector<TextRecord> records, const Cancel& cancel = {}) {
  Cell<DecideAsker> cell;
  auto outcome =
      engine.ask_all(asker, AskOptions{},
                     pipeline::eager<DecideAsker>(std::move(records), pipeline::SingleStep<DecideAsker>(cell)), cancel);
  return Single{outcome, pipeline::single_row<DecideAsker>(std::move(cell))};
}

// The row step of a call that keeps every row and stops at the first failed one.
auto collect(std::vector<Row>& rows) {
  // The number check fails when rows skip, repeat or arrive out of order; returning `failed` stops
  // the call after its first failed row, which is still kept.
  return [&rows](std::uint64_t number, Row row) {
    EXPECT_EQ(number, rows.size());
    const bool failed = !row.has_value();
    rows.push_back(std::move(row));
    return failed;
  };
}

// Gives the error only for a row holding the failure of the whole call; answered rows, misses and
// request failures give nullptr.
const error::Error* call_error(const Row& row) {
  if (row.has_value()) return nullptr;
  const auto* call = row.error().if_call();
  return call != nullptr ? &call->error : nullptr;
}

TEST(AskAll, SingleDocumentRowCarriesAnswerProbabilityAndReceipt) {
  Loopback backend;
  TempFolder cache;
  const Engine engine = engine_for(backend, Storage{.write = cache.path(), .replay = cache.path()});
  DecideAsker asker = testing::decide_asker(engine, kQuestion);
  const TextRecord record{"I was charged twice; please send my money back.", 0};
  // Key of the record's first ask, compared with the receipt's key below, so fresh and cached
  // receipts name the same question.
  const core::pack::QuestionKey key = asker.asks(record).value().front().key;

  const Single fresh = single(engine, asker, {record});
  ASSERT_TRUE(fresh.outcome);
  ASSERT_TRUE(fresh.row);
  ASSERT_TRUE(fresh.row->has_value());
  const Decision& decision = fresh.row->value();
  ASSERT_EQ(backend.count(), 1u);
  const std::string body = backend.requests().front().body;
  EXPECT_EQ(decision.position, 0u);
  EXPECT_EQ(decision.yes, true);
  EXPECT_DOUBLE_EQ(decision.probability, 0.75);
  EXPECT_EQ(decision.receipt.reply.model, kModel);
  // Expected usage follows the request body's size: a 400-byte body gives 101 prompt units and 1
  // completion unit.
  EXPECT_EQ(decision.receipt.reply.usage, (core::reply::Usage{body.size() / 4 + 1, 1}));
  EXPECT_EQ(decision.receipt.reply.outcomes.size(), 1u);
  EXPECT_EQ(decision.receipt.question_key.hex(), key.hex());
  EXPECT_EQ(decision.receipt.requests, 1u);
  EXPECT_FALSE(decision.receipt.cached);
  EXPECT_EQ(backend.requests().front().header("authorization"), "Bearer test-key");

  // The same call again is served from the answer store: nothing is sent.
  const Single cached = single(engine, asker, {record});
  ASSERT_TRUE(cached.row && cached.row->has_value());
  EXPECT_EQ(backend.count(), 1u);
  const Decision& again = cached.row->value();
  EXPECT_DOUBLE_EQ(again.probability, 0.75);
  EXPECT_TRUE(again.receipt.cached);
  EXPECT_EQ(again.receipt.requests, 0u);
  EXPECT_EQ(again.receipt.reply.usage, decision.receipt.reply.usage);
  EXPECT_EQ(again.receipt.question_key.hex(), key.hex());

  // A call served wholly from the store starts no worker thread.
  const std::set<std::string> before = testing::thread_ids();
  std::optional<std::set<std::string>> during;
  const auto outcome = engine.ask_all(asker, AskOptions{},
                                      pipeline::eager<DecideAsker>({record},
                                                                   [&](std::uint64_t, Row row) {
                                                                     EXPECT_TRUE(row && row->receipt.cached);
                                                                     during = testing::thread_ids();
                                                                     return false;
                                                                   }),
                                      Cancel{});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(during, before);
  EXPECT_EQ(backend.count(), 1u);
}

TEST(AskAll, SingleDocumentFailuresAndTheMissingRow) {
  Loopback backend;
  const Engine engine = engine_for(backend);
  DecideAsker asker = testing::decide_asker(engine, kQuestion);

  // One cancel has its stop flag set before the call starts; the other has a deadline already one
  // second past.
  Cancel cancelled;
  cancelled.stopped->store(true);
  Cancel late;
  late.deadline = Cancel::Clock::now() - 1s;

  struct Case {
    const char* name;
    std::vector<TextRecord> records;
    const Cancel* cancel;
    std::function<void(const std::expected<Row, error::Error>&)> check;
  };
  const Cancel none;
  const std::vector<Case> cases = {
      {"a cancel before the send gives the call's failure",
       {{"charged twice", 0}},
       &cancelled,
       [](const std::expected<Row, error::Error>& row) {
         ASSERT_TRUE(row);
         ASSERT_NE(call_error(*row), nullptr);
         EXPECT_EQ(*call_error(*row), error::Error(error::Cancelled{}));
       }},
      {"a passed deadline gives the call's failure",
       {{"charged twice", 0}},
       &late,
       [](const std::expected<Row, error::Error>& row) {
         ASSERT_TRUE(row);
         ASSERT_NE(call_error(*row), nullptr);
         EXPECT_TRUE(call_error(*row)->is<error::Deadline>());
       }},
      {"the asker's refusal is the row",
       {{"  ", 0}},
       &none,
       [](const std::expected<Row, error::Error>& row) {
         ASSERT_TRUE(row);
         ASSERT_FALSE(row->has_value());
         ASSERT_NE(row->error().if_miss(), nullptr);
         EXPECT_EQ(row->error().if_miss()->miss,
                   error::Error(error::Usage{core::text::message(core::text::BlankTextError::Evidence)}));
       }},
      {"no record gives no row",
       {},
       &none,
       [](const std::expected<Row, error::Error>& row) {
         // An empty input never fills the cell, so `single_row` reports a defect rather than a
         // row.
         ASSERT_FALSE(row);
         EXPECT_EQ(error::message(row.error()), "defect: a single call returned no row");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Single result = single(engine, asker, c.records, *c.cancel);
    // In every case the call itself succeeds; each failure is carried by the row.
    EXPECT_TRUE(result.outcome);
    c.check(result.row);
  }
  // None of the four cases sends a request.
  EXPECT_EQ(backend.count(), 0u);
}

// Runs `body` in a forked child and gives its exit code (or 100 + the signal that ended it).
int in_child(const std::function<int()>& body) {
  // In the child, `alarm(20)` ends a hang with SIGALRM, which reads as 100 + 14, and an exception
  // leaves code 99; `_exit` skips the destructors and atexit handlers the child copied from its
  // parent.
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      alarm(20);
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(AskAll, ThrottleConflictFailsBeforeAnythingIsSent) {
  // The engines are built in a child so that this process keeps its worker width free; the
  // grandchild then needs its own state for the first engine, whose throttle the second's
  // contradicts. The child is forked before the loopback backend starts its threads and learns
  // the backend's port through a pipe, so that no fork copies a thread in the middle of a step.
  int port_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(port_pipe[1]);
    std::uint16_t port = 0;
    // Exit code 3 marks a port that could not be read in full.
    if (read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(3);
    alarm(20);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The first engine, throttle 8, is built in the child; the grandchild builds a second with
    // throttle 16, then asks through the first, which must fail with `ThrottleMismatch{16}`.
    const Engine eight = engine_for(base, {}, 8);
    _exit(in_child([&] {
      const Engine sixteen = engine_for(base, {}, 16);
      DecideAsker asker = testing::decide_asker(eight, kQuestion);
      bool made = false;
      std::vector<Row> rows;
      auto maker = [&](pipeline::PortOf<DecideAsker> port) {
        made = true;
        return pipeline::eager<DecideAsker>(testing::text_records({"charged twice"}), collect(rows))(std::move(port));
      };
      const auto outcome = eight.ask_all(asker, AskOptions{}, maker, Cancel{});
      if (outcome || outcome.error() != error::Error(error::ThrottleMismatch{16})) return 1;
      // Code 2, as distinct from 1, means the call had already started: the host maker ran, the
      // asker was asked or a row arrived.
      if (made || asker.asked() != 0 || !rows.empty()) return 2;
      return 0;
    }));
  }
  close(port_pipe[0]);
  // Started only after the fork, so neither child copies the backend's threads.
  Loopback backend;
  const std::uint16_t port = backend.port();
  EXPECT_EQ(write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(port_pipe[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(backend.count(), 0u);
}

// The smallest batch whose window, (width + 1) x batch, would wrap around to exactly 1.
std::uint64_t wrapping_batch(std::uint64_t width) {
  const std::uint64_t factor = width + 1;  // odd for the default width of 4
  std::uint64_t inverse = factor;          // Newton's iteration for the inverse modulo 2^64
  // Each step doubles the count of correct low bits, and an odd factor is its own inverse modulo 8
  // (5 x 5 = 25 = 3 x 8 + 1). So 3 bits grow to 6, 12, 24, 48 and 96, and five steps already cover
  // 64. For width 4 the factor is 5 and the result is the batch whose product with 5 wraps to 1.
  for (int i = 0; i < 6; ++i) inverse *= 2 - factor * inverse;
  return inverse;
}

TEST(AskAll, WindowSaturatesInsteadOfWrapping) {
  Loopback backend;
  // A 150 ms delay keeps earlier requests on the wire while later ones start, so overlap can show
  // in `busiest`.
  backend.set_default(testing::Reply{.delay = 150ms});
  const Engine engine = engine_for(backend);
  const std::uint64_t width = engine.state(Cancel{}).value()->width;
  if ((width + 1) % 2 == 0) GTEST_SKIP() << "the process chose an odd worker width";
  const std::uint64_t batch = wrapping_batch(width);
  ASSERT_EQ((width + 1) * batch, 1u);  // a wrapped window would hold one row at a time

  DecideAsker asker = testing::decide_asker(engine, kQuestion);
  std::vector<Row> rows;
  std::vector<std::string> texts;
  // Twice as many records as workers, enough to fill every worker if the window allows it.
  for (std::uint64_t i = 0; i < width * 2; ++i) texts.push_back("order " + std::to_string(i));
  const auto outcome =
      engine.ask_all(asker, AskOptions{.batch = batch},
                     pipeline::eager<DecideAsker>(testing::text_records(texts), collect(rows)), Cancel{});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(rows.size(), texts.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(rows[i].has_value()) << i;
    EXPECT_EQ(rows[i]->position, i);
  }
  // Every worker had a request on the wire at once: the window held more than one row.
  EXPECT_EQ(backend.count(), texts.size());
  // More than one request in flight at once shows the window did not shrink to the wrapped value
  // of one row.
  EXPECT_GT(backend.busiest(), 1u);
}

using PullEvent = api::pull::Event<DecideAsker>;

TEST(AskAll, FeederSendFailureIsIgnored) {
  Loopback backend;
  const Engine engine = engine_for(backend);
  DecideAsker asker = testing::decide_asker(engine, kQuestion);
  // The consumer is dropped at once, so every send the bridge makes fails; the call must still
  // succeed without asking anything.
  auto [events, consumer] = engine::fork_safe::channel<PullEvent>();
  { [[maybe_unused]] auto gone = std::move(consumer); }

  const auto outcome = engine.ask_all(asker, AskOptions{}, api::pull::bridge<DecideAsker>(events), Cancel{});
  EXPECT_TRUE(outcome);
  EXPECT_EQ(asker.asked(), 0u);
  EXPECT_EQ(backend.count(), 0u);
}

// A pull call as far as the pipeline sees it: a scheduler thread runs `ask_all` with the bridge
// while this thread feeds the records on request, ending the input itself, and collects rows.
struct Pulled {
  std::vector<Row> rows;
  // Records handed to the feeder so far, also used as each record's position.
  std::uint64_t fed = 0;
};
Pulled pull(const Engine& engine, DecideAsker& asker, const std::vector<std::string>& texts) {
  auto [events, consumer] = engine::fork_safe::channel<PullEvent>();
  // Sends `Finished`, with a defect when `ask_all` failed, so the loop below always sees an end.
  std::thread scheduler([&engine, &asker, events = std::move(events)] {
    const auto outcome = engine.ask_all(asker, AskOptions{}, api::pull::bridge<DecideAsker>(events), Cancel{});
    [[maybe_unused]] const auto sent = events.send(PullEvent{PullEvent::Finished{
        outcome ? std::nullopt : std::optional<api::error::Error>(api::error::Error::defect("ask_all failed"))}});
  });
  Pulled pulled;
  std::optional<pipeline::PortOf<DecideAsker>> feeder;
  using In = pipeline::EventOf<DecideAsker>;
  for (;;) {
    auto event = consumer.recv();
    // Ends on a closed channel or on `Finished`, whichever comes first.
    if (!event || std::holds_alternative<PullEvent::Finished>(event->v)) break;
    // The port arrives in its own event and is kept for later `Ready` requests; a `Ready` before
    // it feeds nothing.
    if (auto* given = std::get_if<PullEvent::Feeder>(&event->v)) {
      feeder.emplace(std::move(given->port));
    } else if (std::holds_alternative<PullEvent::Ready>(event->v)) {
      // Each `Ready` gets the next record, or the end of input once all are fed; `fed` stops at
      // the list size, so a later `Ready` is answered with the end again.
      In in = pulled.fed < texts.size() ? In::record(TextRecord{texts[pulled.fed], pulled.fed}) : In::end();
      if (pulled.fed < texts.size()) ++pulled.fed;
      // A failed send is ignored; the call's own `Finished` still ends the loop.
      if (feeder) [[maybe_unused]]
        const bool lost = feeder->send_failed(std::move(in));
    } else if (auto* rows = std::get_if<PullEvent::Rows>(&event->v)) {
      for (auto& row : rows->rows) pulled.rows.push_back(std::move(row));
    }
  }
  scheduler.join();
  return pulled;
}

TEST(AskAll, PullCallRowsInOrderStoppingAtTheFirstFailedRow) {
  Loopback backend;
  const Engine engine = engine_for(backend);

  DecideAsker all = testing::decide_asker(engine, kQuestion);
  const Pulled whole = pull(engine, all, {"one", "two", "three", "four"});
  ASSERT_EQ(whole.rows.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(whole.rows[i].has_value()) << i;
    EXPECT_EQ(whole.rows[i]->position, i);
  }
  EXPECT_EQ(backend.count(), 4u);

  DecideAsker stopping = testing::decide_asker(engine, kQuestion);
  // The blank third text is refused by the asker as a miss, so rows stop there at three.
  const Pulled cut = pull(engine, stopping, {"five", "six", " ", "seven", "eight"});
  ASSERT_EQ(cut.rows.size(), 3u);
  EXPECT_TRUE(cut.rows[0].has_value());
  EXPECT_TRUE(cut.rows[1].has_value());
  ASSERT_FALSE(cut.rows[2].has_value());
  EXPECT_NE(cut.rows[2].error().if_miss(), nullptr);
  EXPECT_LE(backend.count(), 4u + 4u);  // records fed after the failed one may have been sent
}

TEST(AskAll, PullCallOverEmptyInputEndsWithoutRows) {
  Loopback backend;
  const Engine engine = engine_for(backend);
  DecideAsker asker = testing::decide_asker(engine, kQuestion);
  // With no texts, the first `Ready` is answered with the end of input, so nothing is asked or
  // sent.
  const Pulled pulled = pull(engine, asker, {});
  EXPECT_TRUE(pulled.rows.empty());
  EXPECT_EQ(backend.count(), 0u);
}

}  // namespace
}  // namespace corvantis::engine::facade
