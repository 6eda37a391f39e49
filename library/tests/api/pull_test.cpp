/*
 * Tests pull::start and start_with, which run a decide call on a scheduler thread and hand its
 * rows to the caller one pull at a time through a batch::Batch. The PullCall fixture owns a
 * loopback backend that answers no to records containing kQuiet, a shared facade engine, and a
 * counter of every read the pipeline makes of the caller's input. Each test builds a Call from a
 * Stop, asker options and a record limit, then starts it with a step callback that shapes rows,
 * and drains it. The checks cover row order, the final error and its facts, how far ahead input is
 * read, and that the scheduler has released the engine when the call ends.
 */
#include "api/pull.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/batch.hpp"
#include "api/options.hpp"
#include "api/results/judgment.hpp"
#include "api/results/observation.hpp"
#include "support/facade_engine.hpp"
#include "support/loopback.hpp"
#include "support/pull_asker.hpp"

namespace corvantis::api::pull {
namespace {

namespace facade = corvantis::engine::facade;
namespace pipeline = corvantis::engine::pipeline;
using namespace std::chrono_literals;
using error::Kind;
using options::CallOptions;
using options::CancelToken;
using options::Check;
using options::Observer;
using options::Stop;
using results::Judgment;
using results::observation::Observation;
using results::observation::RowEvent;
using testing::PullDecideAsker;

using Row = pipeline::Row<PullDecideAsker>;
using Clock = std::chrono::steady_clock;

// The question every decide asker in these tests asks.
constexpr std::string_view kQuestion = "Does the customer ask for a refund?";
// Texts holding this are answered no.
constexpr std::string_view kQuiet = "no complaint";

// One shaped row.
struct Out {
  // The record's position in the caller's input; it is kept when rows are left out, so filtered
  // output shows gaps.
  std::uint64_t index = 0;
  std::string text;
  bool yes = false;
};
using Shaped = std::expected<std::optional<Out>, error::Error>;

// What a test callback throws.
struct Boom {};

// Records "Order i ...": every `quiet_every`-th one (from 0) is answered no.
std::vector<std::string> texts(std::size_t n, std::size_t quiet_every = 0) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    // With quiet_every 3, records 0, 3, 6 and so on say no complaint; quiet_every 0 makes every
    // record a yes.
    const bool quiet = quiet_every != 0 && i % quiet_every == 0;
    out.push_back("Order " + std::to_string(i) + (quiet ? " arrived; no complaint." : " arrived late; refund please."));
  }
  return out;
}

// The caller's records, counting every read.
struct Input {
  std::vector<std::string> texts;
  // Shared with the fixture, so a test can read or reset the count after the Input has been moved
  // into the call.
  std::shared_ptr<std::uint64_t> reads;
  std::size_t next = 0;

  std::optional<std::string> operator()() {
    // Counted before the end check, so the read that finds no record counts too: n records read to
    // the end make n+1 reads.
    ++*reads;
    if (next >= texts.size()) return std::nullopt;
    return texts[next++];
  }
};

// Shapes an answered row; a failed row ends the call with its error. With `only_yes`, rows
// answered no are left out (as a filter does).
Shaped shape(std::uint64_t index, std::optional<std::string> item, Row row, bool only_yes = false) {
  // A failed row becomes the call's error through testing::failure.
  if (!row) return std::unexpected(testing::failure(row.error()));
  const bool yes = row->yes.value_or(false);
  // A value holding an empty optional: the row is finished, but nothing is handed out.
  if (only_yes && !yes) return std::optional<Out>();
  // A missing item shows as "(no item)".
  return Out{index, item.value_or("(no item)"), yes};
}
auto keep() {
  return [](const Stop&, std::uint64_t index, std::optional<std::string> item, Row row) {
    return shape(index, std::move(item), std::move(row));
  };
}
auto filter() {
  return [](const Stop&, std::uint64_t index, std::optional<std::string> item, Row row) {
    return shape(index, std::move(item), std::move(row), true);
  };
}

// Everything a source handed out until it gave none.
struct Drained {
  std::vector<Out> rows;
  std::optional<error::Error> error;
};
// Pulls until the source returns nothing. An error must be the last item, and a pull after the end
// must also return nothing.
Drained drain(batch::Batch<Out>& source) {
  Drained drained;
  while (auto item = source.pull()) {
    EXPECT_FALSE(drained.error) << "an item after the final error";
    if (*item) {
      drained.rows.push_back(std::move(**item));
    } else {
      drained.error.emplace(std::move(*item).error());
    }
  }
  EXPECT_FALSE(source.pull());
  return drained;
}

class PullCall : public ::testing::Test {
 protected:
  // Records containing kQuiet get this rule's reply, which the tests see answered no; all other
  // records are answered yes.
  PullCall() { backend.add_rule(testing::Rule{.contains = std::string(kQuiet), .noul = 0.1}); }

  // Builds a Call on the fixture's engine, with cap set true. batch is records per request (none
  // means the default), and limit is the record cap.
  Call call(const CallOptions& options = {}, std::optional<std::uint64_t> batch = std::nullopt,
            std::optional<std::uint64_t> limit = std::nullopt) {
    auto stop = Stop::begin(options);
    if (!stop) ADD_FAILURE() << stop.error().message();
    return Call{std::move(*stop), facade::AskOptions{.batch = batch, .cap = true}, limit, engine};
  }
  Input input(std::vector<std::string> records) { return Input{std::move(records), reads}; }
  PullDecideAsker asker() const { return PullDecideAsker(testing::decide_asker(*engine, kQuestion)); }
  // The scheduler has released its task: nothing but the test holds the engine.
  bool released() const { return engine.use_count() == 1; }

  testing::Loopback backend;
  std::shared_ptr<const facade::Engine> engine =
      std::make_shared<const facade::Engine>(testing::facade_engine(backend.base()));
  std::shared_ptr<std::uint64_t> reads = std::make_shared<std::uint64_t>(0);
};

TEST_F(PullCall, RowsComeInInputOrderWithTheirRecordsAndTheCallsFacts) {
  const std::vector<std::string> records = texts(12);
  auto source = start(call({}, 5), asker(), input(records), keep());
  // Facts exist only once the source has ended; before the first pull there are none.
  EXPECT_EQ(source.facts(), nullptr);
  const Drained drained = drain(source);
  EXPECT_FALSE(drained.error);
  ASSERT_EQ(drained.rows.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(drained.rows[i].index, i);
    EXPECT_EQ(drained.rows[i].text, records[i]);
    EXPECT_TRUE(drained.rows[i].yes);
  }
  ASSERT_NE(source.facts(), nullptr);
  EXPECT_EQ(source.facts()->records, 12u);
  // Each record is its own request's evidence.
  EXPECT_EQ(source.facts()->requests_sent, 12u);
  EXPECT_EQ(backend.count(), 12u);
  EXPECT_EQ(*reads, 13u);  // every record and the end, once
  EXPECT_TRUE(released());
}

TEST_F(PullCall, AnEmptyInputEndsAtOnceWithZeroRecords) {
  auto source = start(call(), asker(), input({}), keep());
  EXPECT_FALSE(source.pull());
  ASSERT_NE(source.facts(), nullptr);
  EXPECT_EQ(source.facts()->records, 0u);
  EXPECT_FALSE(source.pull());
  // Only the single read that found the end, and no request was sent.
  EXPECT_EQ(*reads, 1u);
  EXPECT_EQ(backend.count(), 0u);
  EXPECT_TRUE(released());
}

TEST_F(PullCall, TheRecordPastTheLimitIsTheLastItemAndNothingMoreIsRead) {
  for (const std::optional<std::uint64_t> batch : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    SCOPED_TRACE(batch ? "one record per request" : "default batch");
    *reads = 0;
    // Four records with a limit of 3: the fourth is read, then refused with Usage as the final
    // item.
    auto source = start(call({}, batch, 3), asker(), input(texts(4)), keep());
    const Drained drained = drain(source);
    EXPECT_EQ(drained.rows.size(), 3u);
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->kind(), Kind::Usage);
    EXPECT_EQ(drained.error->message(), "this engine answers at most 3 records in one call");
    ASSERT_NE(drained.error->facts(), nullptr);
    EXPECT_EQ(drained.error->facts()->records, 3u);
    ASSERT_NE(source.facts(), nullptr);
    // The source's facts after the end are the same facts the final error carries.
    EXPECT_EQ(*source.facts(), *drained.error->facts());
    // Exactly four reads: the refused record is read, but the end of the input is never reached.
    EXPECT_EQ(*reads, 4u);
    EXPECT_FALSE(source.pull());
    // Pulling after the end reads nothing more.
    EXPECT_EQ(*reads, 4u);
    EXPECT_TRUE(released());
  }
}

TEST_F(PullCall, RowsLeftOutStillCountAsFinishedRecords) {
  // texts(9, 3) makes records 0, 3 and 6 no; filter leaves them out, yet the facts count all nine.
  auto source = start(call(), asker(), input(texts(9, 3)), filter());
  const Drained drained = drain(source);
  EXPECT_FALSE(drained.error);
  std::vector<std::uint64_t> kept;
  for (const Out& row : drained.rows) kept.push_back(row.index);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{1, 2, 4, 5, 7, 8}));
  ASSERT_NE(source.facts(), nullptr);
  EXPECT_EQ(source.facts()->records, 9u);
}

TEST_F(PullCall, OneRecordPerRequestReadsTheNextRecordOnlyWhenPulledAgain) {
  {
    auto source = start(call({}, 1), asker(), input(texts(3)), keep());
    for (std::uint64_t i = 0; i < 3; ++i) {
      auto item = source.pull();
      ASSERT_TRUE(item && *item);
      EXPECT_EQ((*item)->index, i);
      // With one record per request, record i+1 is not read until the caller pulls again.
      EXPECT_EQ(*reads, i + 1);
      std::this_thread::sleep_for(20ms);  // the pipeline waits for the caller meanwhile
      EXPECT_EQ(*reads, i + 1);
    }
    EXPECT_FALSE(source.pull());
    EXPECT_EQ(*reads, 4u);
  }
  // A row left out lets the owed record be read within the same pull.
  *reads = 0;
  // texts(4, 2) makes records 0 and 2 no, and filter leaves them out.
  auto source = start(call({}, 1), asker(), input(texts(4, 2)), filter());
  auto item = source.pull();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->index, 1u);
  // The first pull reads record 0 and drops it, then reads and answers record 1: two reads.
  EXPECT_EQ(*reads, 2u);
  item = source.pull();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->index, 3u);
  // The second pull reads and drops record 2, then hands out record 3; the end is read only on the
  // next pull.
  EXPECT_EQ(*reads, 4u);
  EXPECT_FALSE(source.pull());
  EXPECT_EQ(*reads, 5u);
  ASSERT_NE(source.facts(), nullptr);
  EXPECT_EQ(source.facts()->records, 4u);
}

TEST_F(PullCall, AConsumerTakingEveryRowHasRequestsInFlightTogetherAtOneRecordPerRequest) {
  const auto state = engine->state(corvantis::engine::Cancel{});
  ASSERT_TRUE(state);
  // width is the engine's number of workers; a single worker cannot have two requests in flight.
  if ((*state)->width < 2) GTEST_SKIP() << "one worker";
  // At most three must meet, so the test does not need a wide engine.
  const std::size_t together = std::min<std::size_t>((*state)->width, 3);
  // Each request is held until `together` are in hand at once: requests sent one at a time would
  // wait out every hold and never meet.
  backend.set_default(testing::Reply{.gather = together});
  const std::vector<std::string> records = texts(8);
  auto source = start(call({}, 1), asker(), input(records), keep());
  // eager marks the consumer as one taking every row. At one record per request, reading otherwise
  // waits for each pull, as the test above shows, and the gathered requests would never meet.
  source.eager();
  const Drained drained = drain(source);
  EXPECT_FALSE(drained.error);
  std::vector<std::string> answered;
  for (const Out& row : drained.rows) answered.push_back(row.text);
  EXPECT_EQ(answered, records);
  EXPECT_EQ(backend.count(), records.size());
  // The backend held at least `together` requests at one time.
  EXPECT_GE(backend.busiest(), together);
  EXPECT_EQ(*reads, records.size() + 1);
}

TEST_F(PullCall, RecordsAreNeverReadFurtherAheadThanThePipelinesWindow) {
  // Slow replies keep the window full while the caller pulls.
  backend.set_default(testing::Reply{.delay = 40ms});
  const auto state = engine->state(corvantis::engine::Cancel{});
  ASSERT_TRUE(state);
  constexpr std::uint64_t kBatch = 2;
  // The window is one batch per worker plus one more. For example, width 4 and batch 2 give (4 +
  // 1) * 2 = 10 records.
  const std::uint64_t window = ((*state)->width + 1) * kBatch;
  // Three windows of records, so the window fills and drains more than once.
  const std::uint64_t records = window * 3;
  auto source = start(call({}, kBatch), asker(), input(texts(records)), keep());
  std::uint64_t pulled = 0;
  std::uint64_t most_ahead = 0;
  while (auto item = source.pull()) {
    ASSERT_TRUE(*item);
    EXPECT_EQ((*item)->index, pulled);
    ++pulled;
    // What was read beyond the rows handed out (the end of the input counts as one read).
    most_ahead = std::max(most_ahead, *reads - pulled);
    // Reads never run more than a window past the rows handed out.
    EXPECT_LE(*reads, pulled + window) << "after row " << pulled;
  }
  EXPECT_EQ(pulled, records);
  // Every record and the end of the input, each read once.
  EXPECT_EQ(*reads, records + 1);
  // The pipeline did fill its window while the replies were slow.
  EXPECT_GE(most_ahead, window - 1);
}

// The caller's records, read with the length of the run each read begins or continues.
struct RunInput {
  std::vector<std::string> texts;
  // Per read: the records read before it and the run it announced.
  std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> runs;
  std::size_t next = 0;
  std::uint64_t read = 0;

  // Logs how many reads came before this one and the run the pipeline announced, then hands out
  // the next record; the no-argument form announces a run of one.
  std::optional<std::string> operator()(std::uint64_t run) {
    runs->emplace_back(read++, run);
    if (next >= texts.size()) return std::nullopt;
    return texts[next++];
  }
  std::optional<std::string> operator()() { return (*this)(1); }
};

TEST_F(PullCall, AnInputToldTheRunLengthIsReadForEveryRecordItWasToldOf) {
  // Past a record limit: the runs stop at the refused record.
  for (const std::uint64_t limit : {3u, 40u}) {
    SCOPED_TRACE(limit);
    auto runs = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
    // Twenty more records than the limit, so the limit, not the end of the input, stops the call.
    auto source = start(call({}, std::nullopt, limit), asker(), RunInput{texts(limit + 20), runs}, keep());
    const Drained drained = drain(source);
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.rows.size(), limit);
    // The limit's records plus the refused one make limit + 1 reads, and none past it.
    ASSERT_EQ(runs->size(), limit + 1);
    std::uint64_t longest = 0;
    for (const auto& [before, run] : *runs) {
      // A run announced at read `before` covers that read and run-1 after it, so it must end
      // within the reads made. For example, before 2 with run 3 needs at least 5 reads.
      EXPECT_LE(before + run, runs->size()) << "read " << before << " announced records never read";
      longest = std::max(longest, run);
    }
    // At least one read announced more than one record, so runs really are passed to the input.
    EXPECT_GT(longest, 1u);
  }
  // Slow replies: no announced run reaches past the pipeline's window.
  backend.set_default(testing::Reply{.delay = 40ms});
  const auto state = engine->state(corvantis::engine::Cancel{});
  ASSERT_TRUE(state);
  constexpr std::uint64_t kBatch = 2;
  const std::uint64_t window = ((*state)->width + 1) * kBatch;
  auto runs = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
  auto source = start(call({}, kBatch), asker(), RunInput{texts(window * 3), runs}, keep());
  std::uint64_t pulled = 0;
  while (auto item = source.pull()) {
    ASSERT_TRUE(*item);
    ++pulled;
    // No announced run reaches more than a window past the rows handed out; the log is cleared
    // each pull, so only new reads are checked.
    for (const auto& [before, run] : *runs) EXPECT_LE(before + run, pulled + window) << "after row " << pulled;
    runs->clear();
  }
  EXPECT_EQ(pulled, window * 3);
}

TEST_F(PullCall, DroppingTheBatchJoinsTheSchedulerAndReadsNothingMore) {
  { auto source = start(call(), asker(), input(texts(5)), keep()); }
  EXPECT_EQ(*reads, 0u);
  EXPECT_TRUE(released());

  for (const std::optional<std::uint64_t> batch : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    SCOPED_TRACE(batch ? "one record per request" : "default batch");
    *reads = 0;
    std::uint64_t read_before = 0;
    {
      auto source = start(call({}, batch), asker(), input(texts(50)), keep());
      auto first = source.pull();
      ASSERT_TRUE(first && *first);
      EXPECT_EQ((*first)->index, 0u);
      read_before = *reads;
      if (batch) {
        // One record per request reads only the first record before handing it out; the default
        // batch may read more.
        EXPECT_EQ(read_before, 1u);
      }
    }
    // Dropping the source after one row reads no further record.
    EXPECT_EQ(*reads, read_before);
    EXPECT_TRUE(released());
  }
}

TEST_F(PullCall, ATokenSetAfterTheLastRowCancelsTheCall) {
  CancelToken token;
  CallOptions options;
  options.token = token;
  auto source = start(call(options), asker(), input(texts(3)),
                      [token](const Stop&, std::uint64_t index, std::optional<std::string> item, Row row) {
                        // The cancel comes from inside the step for the last record, after every
                        // row has been shaped.
                        if (index == 2) token.cancel();
                        return shape(index, std::move(item), std::move(row));
                      });
  const Drained drained = drain(source);
  EXPECT_EQ(drained.rows.size(), 3u);
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind(), Kind::Cancelled);
  EXPECT_EQ(drained.error->message(), "the call was cancelled");
  ASSERT_NE(drained.error->facts(), nullptr);
  // All three records were finished before the cancel was seen.
  EXPECT_EQ(drained.error->facts()->records, 3u);
  ASSERT_NE(source.facts(), nullptr);
}

TEST_F(PullCall, InterruptionCheckAndDeadlineEndTheCallWithFacts) {
  // The check stops the call once two rows have been shaped; the consumer polls it itself.
  auto shaped = std::make_shared<std::atomic<int>>(0);
  CallOptions checked;
  checked.check = std::make_shared<const Check>([shaped] { return shaped->load() >= 2; });
  auto source = start(call(checked, 1), asker(), input(texts(20)),
                      [shaped](const Stop&, std::uint64_t index, std::optional<std::string> item, Row row) {
                        ++*shaped;
                        return shape(index, std::move(item), std::move(row));
                      });
  Drained drained = drain(source);
  // Rows shaped between the check turning true and being polled may still come out, so only a
  // range is checked.
  EXPECT_GE(drained.rows.size(), 2u);
  EXPECT_LT(drained.rows.size(), 20u);
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind(), Kind::Cancelled);
  ASSERT_NE(drained.error->facts(), nullptr);
  // The facts count exactly the rows handed out.
  EXPECT_EQ(drained.error->facts()->records, drained.rows.size());
  EXPECT_TRUE(released());

  // Every reply takes longer than the deadline.
  backend.set_default(testing::Reply{.delay = 400ms});
  // A 100 ms deadline against 400 ms replies: no row can be answered in time.
  auto late = std::move(CallOptions{}).deadline_millis(100);
  ASSERT_TRUE(late);
  const auto started = Clock::now();
  auto slow = start(call(*late), asker(), input(texts(4)), keep());
  drained = drain(slow);
  // The call does not end before its deadline.
  EXPECT_GE(Clock::now() - started, 100ms);
  EXPECT_TRUE(drained.rows.empty());
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind(), Kind::Deadline);
  ASSERT_NE(drained.error->facts(), nullptr);
  EXPECT_EQ(drained.error->facts()->records, 0u);
}

TEST_F(PullCall, APanicInTheAskerIsTheEnginesDefectWithFacts) {
  struct Case {
    std::uint64_t throw_from;
    std::optional<std::uint64_t> batch;
    std::size_t rows;
  };
  // throw_from 0 with the default batch fails before any row; throw_from 2 at one record per
  // request lets rows 0 and 1 through first.
  for (const Case& c : {Case{0, std::nullopt, 0}, Case{2, 1, 2}}) {
    SCOPED_TRACE(c.throw_from);
    PullDecideAsker throwing = asker();
    throwing.throw_from = c.throw_from;
    auto source = start(call({}, c.batch), std::move(throwing), input(texts(5)), keep());
    const Drained drained = drain(source);
    EXPECT_EQ(drained.rows.size(), c.rows);
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->kind(), Kind::Defect);
    // A throw in the asker yields the same defect message that contained gives.
    EXPECT_EQ(drained.error->message(), "defect: the engine panicked below the public door");
    ASSERT_NE(drained.error->facts(), nullptr);
    EXPECT_EQ(drained.error->facts()->records, c.rows);
    EXPECT_TRUE(released());
  }
}

TEST_F(PullCall, AFailedRowInTheMiddleIsTheLastItem) {
  std::vector<std::string> records = texts(400);
  // Record 1 is blank, so its row fails and ends the call after row 0.
  records[1] = "   ";
  for (const std::optional<std::uint64_t> batch : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(2)}) {
    SCOPED_TRACE(*batch);
    *reads = 0;
    auto steps = std::make_shared<int>(0);
    auto source = start(call({}, batch), asker(), input(records),
                        [steps](const Stop&, std::uint64_t index, std::optional<std::string> item, Row row) {
                          ++*steps;
                          return shape(index, std::move(item), std::move(row));
                        });
    const Drained drained = drain(source);
    ASSERT_EQ(drained.rows.size(), 1u);
    EXPECT_EQ(drained.rows[0].index, 0u);
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->kind(), Kind::Usage);
    EXPECT_EQ(drained.error->message(), "the evidence is empty or blank");
    ASSERT_NE(drained.error->facts(), nullptr);
    EXPECT_EQ(drained.error->facts()->records, 1u);
    // The step runs twice: once for row 0 and once for the failed row 1, whose shape returns the
    // error.
    EXPECT_EQ(*steps, 2);
    // Only the pipeline's window was ever read ahead.
    if (*batch == 1) {
      // At one record per request, only records 0 and 1 are read before the call ends.
      EXPECT_EQ(*reads, 2u);
    }
    // With 400 records, fewer than 100 reads shows that the failure stopped reading early.
    EXPECT_LT(*reads, 100u);
    const std::uint64_t read = *reads;
    EXPECT_FALSE(source.pull());
    EXPECT_EQ(*reads, read);
  }
}

// Reports each answered row to the call's observer.
auto observing(bool then_throw) {
  return [then_throw](const Stop& stop, std::uint64_t index, std::optional<std::string> item, Row row) {
    // A fixed yes judgment is reported for every row, whatever the backend answered.
    const Judgment judgment = Judgment::of(core::answer::Value::Decision{true});
    // Reported through the Stop; a throwing observer set in the options unwinds through here.
    stop.observe(RowEvent{&judgment, index});
    if (then_throw) throw std::runtime_error("shaping failed");
    return shape(index, std::move(item), std::move(row));
  };
}

TEST_F(PullCall, ACallbackThatThrowsUnwindsPullAfterTheSchedulerIsJoined) {
  struct Case {
    std::string_view name;
    CallOptions options;
  };
  // Three ways a caller-supplied callback throws Boom: from the observer, from the observer while
  // a check is also set, and from the check itself.
  std::vector<Case> cases(3);
  cases[0].name = "observer";
  cases[0].options.observer = std::make_shared<const Observer>([](const Observation&) { throw Boom{}; });
  cases[1].name = "observer, with a check polled in slices";
  cases[1].options = cases[0].options;
  cases[1].options.check = std::make_shared<const Check>([] { return false; });
  cases[2].name = "interruption check";
  cases[2].options.check = std::make_shared<const Check>([]() -> bool { throw Boom{}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = start(call(c.options), asker(), input(texts(6)), observing(false));
    bool unwound = false;
    try {
      // The exception raised on the scheduler thread surfaces from pull in the caller's thread.
      while (source.pull()) {
      }
    } catch (const Boom&) {
      unwound = true;
      EXPECT_TRUE(released());  // the thread is gone before the exception arrives
    }
    EXPECT_TRUE(unwound);
    // After the exception, the source is ended.
    EXPECT_FALSE(source.pull());
  }
}

TEST_F(PullCall, DestroyingABatchThatHoldsACallbackPanicDropsIt) {
  CallOptions options;
  options.observer = std::make_shared<const Observer>([](const Observation&) { throw Boom{}; });
  {
    // The first pull rethrows the step's runtime_error; leaving the scope then destroys the source
    // without another pull.
    auto source = start(call(options), asker(), input(texts(6)), observing(true));
    EXPECT_THROW((void)source.pull(), std::runtime_error);
  }
  EXPECT_TRUE(released());
}

TEST(OneErrorSource, HandsOutItsErrorOnceAndHasNoFacts) {
  // one_error builds a source holding only the given error, with no call behind it.
  auto source = batch::one_error<Out>(error::Error::usage("filter does not take a score question"));
  EXPECT_EQ(source.facts(), nullptr);
  auto first = source.pull();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message(), "filter does not take a score question");
  EXPECT_EQ(first->error().facts(), nullptr);
  EXPECT_FALSE(source.pull());
  EXPECT_EQ(source.facts(), nullptr);
}

TEST_F(PullCall, ASchedulerThatEndsWithoutFinishingIsADefectWithFacts) {
  struct Case {
    // Replaces the scheduler body: the first returns without scheduling anything, and the second
    // throws.
    std::function<void(Task<PullDecideAsker>)> body;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {[](Task<PullDecideAsker>) {}, "defect: the record scheduler ended early"},
      {[](Task<PullDecideAsker>) { throw std::runtime_error("outside the engine"); },
       "defect: the record scheduler panicked"},
  };
  for (const Case& c : cases) {
    for (const bool with_check : {false, true}) {
      SCOPED_TRACE(std::string(c.message) + (with_check ? ", with a check" : ""));
      CallOptions options;
      if (with_check) options.check = std::make_shared<const Check>([] { return false; });
      // start_with runs the given body on the scheduler thread in place of the normal scheduling.
      auto source = start_with(call(options), asker(), input(texts(3)), keep(), c.body);
      const Drained drained = drain(source);
      EXPECT_TRUE(drained.rows.empty());
      ASSERT_TRUE(drained.error);
      EXPECT_EQ(drained.error->kind(), Kind::Defect);
      EXPECT_EQ(drained.error->message(), c.message);
      ASSERT_NE(drained.error->facts(), nullptr);
      // Facts exist even though no record was finished.
      EXPECT_NE(source.facts(), nullptr);
      // Neither body reads the input, so nothing was read.
      EXPECT_EQ(*reads, 0u);
      EXPECT_TRUE(released());
    }
  }
}

// A scheduler thread that cannot be started: the call's source is the one-error source with the
// defect, and nothing is read. Run in a child whose address space leaves no room for a new
// thread's stack.
TEST(PullStart, AThreadThatCannotBeStartedGivesTheOneErrorSource) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  auto engine = std::make_shared<const facade::Engine>(testing::facade_engine("http://127.0.0.1:9"));
  PullDecideAsker asker(testing::decide_asker(*engine, kQuestion));
  auto stop = Stop::begin(CallOptions{});
  ASSERT_TRUE(stop);
  auto reads = std::make_shared<std::uint64_t>(0);
  // Forked so the address-space limit applies only to the child; the child reports each failed
  // step by its own exit code.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Every new thread asks for a stack larger than any an ended thread left for reuse.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, std::size_t{256} << 20) != 0 ||
        pthread_setattr_default_np(&attributes) != 0) {
      _exit(9);
    }
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The limit is the current mapped size plus 1 MiB, far below the 256 MiB default stack set
    // above, so creating the scheduler thread fails.
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    auto source = start(Call{std::move(*stop), facade::AskOptions{.cap = true}, std::nullopt, engine}, std::move(asker),
                        Input{texts(3), reads}, keep());
    auto first = source.pull();
    // The first item must be an error.
    if (!first || *first) _exit(11);
    if (first->error().message() != "defect: failed to spawn thread" || first->error().facts() != nullptr) {
      std::fprintf(stderr, "%s\n", first->error().message().c_str());
      _exit(12);
    }
    // The one-error source then ends, has no facts and never read the input.
    if (source.pull() || source.facts() != nullptr || *reads != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 0 only if every check in the child passed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Many calls at once with random early destruction, cancel tokens, interruption checks,
// deadlines and record limits: every call ends within a bound, with a well-formed sequence of
// items, and its scheduler thread has ended when the call has.
TEST_F(PullCall, RandomCallsAlwaysEndAndLeaveNoThread) {
  // Short delays keep several requests in flight while calls are dropped or cancelled.
  backend.set_default(testing::Reply{.delay = 2ms});
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::atomic<int> live{0};
  std::atomic<int> failures{0};
  // How the calls ended: all items taken, with a final error, or dropped early.
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  std::atomic<int> dropped{0};
  auto run = [&](unsigned seed) {
    std::mt19937 random(seed);
    // pick(n) returns 0 to n-1 from the thread's own seeded generator, so each thread's run
    // repeats.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int i = 0; i < kCalls; ++i) {
      CallOptions options;
      CancelToken token;
      options.token = token;
      if (pick(3) == 0) {
        // About a third of calls get a deadline of 0 to 79 ms.
        options = std::move(options).deadline_millis(pick(80)).value();
      }
      // -1 means no check; otherwise the check fires once that many rows have been shaped.
      const int check_after = pick(4) == 0 ? pick(10) : -1;
      auto shaped = std::make_shared<std::atomic<int>>(0);
      if (check_after >= 0) {
        options.check = std::make_shared<const Check>([shaped, check_after] { return shaped->load() >= check_after; });
      }
      const int cancel_at = pick(4) == 0 ? pick(12) : -1;
      const std::optional<std::uint64_t> batch =
          pick(3) == 0 ? std::nullopt : std::optional<std::uint64_t>(1 + static_cast<std::uint64_t>(pick(4)));
      const std::optional<std::uint64_t> limit =
          pick(4) == 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(pick(15))) : std::nullopt;
      // A value of 0 or more stops pulling after that many items and destroys the source early.
      const int drop_after = pick(3) == 0 ? pick(10) : -1;
      std::vector<std::string> records = texts(static_cast<std::size_t>(pick(25)), 4);
      // Sometimes one record is blank, which ends the call with a failed row.
      if (!records.empty() && pick(5) == 0)
        records[static_cast<std::size_t>(pick(static_cast<int>(records.size())))] = " ";

      auto ended = std::make_shared<std::atomic<bool>>(false);
      // Wraps the real schedule so the test can count live schedulers and see that the body
      // returned.
      auto body = [&live, ended](Task<PullDecideAsker> task) {
        ++live;
        schedule(std::move(task));
        --live;
        ended->store(true);
      };
      auto step = [shaped, cancel_at, token](const Stop&, std::uint64_t index, std::optional<std::string> item,
                                             Row row) {
        if (static_cast<int>(index) == cancel_at) token.cancel();
        ++*shaped;
        // Rows at index 1, 4, 7 and so on take the filter path and are left out if answered no.
        return shape(index, std::move(item), std::move(row), index % 3 == 1);
      };
      const auto begun = Clock::now();
      {
        auto stop = Stop::begin(options);
        if (!stop) {
          ++failures;
          continue;
        }
        Call c{std::move(*stop), facade::AskOptions{.batch = batch, .cap = true}, limit, engine};
        auto source = start_with(std::move(c), asker(), Input{records, std::make_shared<std::uint64_t>(0)}, step, body);
        int pulled = 0;
        bool finished = false;
        bool errored = false;
        while (drop_after < 0 || pulled < drop_after) {
          auto item = source.pull();
          if (!item) {
            finished = true;
            break;
          }
          ++pulled;
          if (!*item) {
            // A second error, or an error without facts, counts as a failure: the final error must
            // be single and carry facts.
            if (errored || item->error().facts() == nullptr) ++failures;
            errored = true;
          }
        }
        // A finished call must have facts and hand out nothing more.
        if (finished && (source.facts() == nullptr || source.pull())) ++failures;
        // A call dropped before its end, with no error seen, must not have facts yet.
        if (!finished && !errored && source.facts() != nullptr) ++failures;
        ++(errored ? failed : finished ? completed : dropped);
      }
      // The scheduler body must have returned by the time the source's destruction finished.
      if (!ended->load()) ++failures;
      // Each call must end within 20 seconds.
      if (Clock::now() - begun > 20s) ++failures;
    }
  };
  std::vector<std::thread> threads;
  // Four threads with fixed seeds 1000 to 1003 run their calls against the shared engine at once.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, 1000u + static_cast<unsigned>(t));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Each outcome must occur at least once, so the random mix covered all three.
  EXPECT_GT(completed.load(), 0);
  EXPECT_GT(failed.load(), 0);
  EXPECT_GT(dropped.load(), 0);
  EXPECT_EQ(live.load(), 0);
  EXPECT_TRUE(released());
}

}  // namespace
}  // namespace corvantis::api::pull
