/*
 * Tests the stream thread that answers records one at a time, and the Python `_stream` object that
 * drives it. `thread_body` takes a Handed bundle with the engine, a loaded question, the verb, an
 * optional deadline, an event sender, a record receiver, a cancel token and shared receipt state.
 * It sends `NeedInput` events, reads a Record for each, sends `Answer` or `Failed` events, and in
 * the tests here ends with `End`, leaving a terminal outcome in the receipt. The fixture serves
 * answers from a Loopback whose rules pick a probability by the text a request contains, and
 * `Input` is also tested on its own for how many records it asks for ahead.
 */
#include "stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "embed/embed.hpp"
#include "shared/held.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"

namespace corvantis::binding::stream {
namespace {

namespace embed = testing::embed;
using namespace std::chrono_literals;
using ::corvantis::engine::fork_safe::channel;

api::question::LoadedQuestion loaded(std::string_view json) {
  // Parses the question JSON into the LoadedQuestion that Handed takes by value.
  auto question = api::question::Question::from_json(json);
  EXPECT_TRUE(question) << question.error().message();
  return std::move(*question);
}

class Streams : public ::testing::Test {
 protected:
  // Each test gets a fresh module and an engine aimed at its own loopback, so rules one test adds
  // never reach another.
  void SetUp() override {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = std::move(*made);
    // The engine is built only once the loopback exists, because its fields need the loopback's
    // base address.
    engine_.emplace(testing::public_engine(testing::public_fields(loopback_.base())));
  }

  // The stream thread's work over `records`, played from this thread as the Python side plays
  // it: every `NeedInput` is answered with the next record, then with the end of the input.
  struct Played {
    std::vector<Item> items;
    std::vector<std::string> failures;
    bool ended = false;
    std::optional<api::results::call::Facts> facts;
    std::optional<worker::Terminal> receipt;
  };
  Played play(std::string_view verb, std::string_view question, std::vector<std::string> records,
              std::optional<std::int64_t> deadline_ms = std::nullopt) {
    // Events flow from the thread to this side, and records flow from this side to the thread.
    auto [events, receiver] = channel<Event>();
    auto [input, records_in] = channel<Record>();
    auto receipt = std::make_shared<worker::ReceiptState>();
    // The Handed fields this helper does not use are left as nullopt; the sixth field is the
    // deadline in milliseconds.
    std::thread thread(thread_body, Handed{*engine_, loaded(question), std::string(verb), std::nullopt, std::nullopt,
                                           deadline_ms, std::nullopt, std::nullopt, std::move(events),
                                           std::move(records_in), api::options::CancelToken(), receipt});
    Played played;
    std::size_t next = 0;
    // recv gives nullopt once the thread has dropped its sender, which ends the loop.
    while (std::optional<Event> event = receiver.recv()) {
      if (std::holds_alternative<Event::NeedInput>(event->v)) {
        (void)input.send(next < records.size() ? Record(records[next++]) : Record());
      } else if (auto* answer = std::get_if<Event::Answer>(&event->v)) {
        played.items.push_back(std::move(answer->item));
      } else if (auto* failed = std::get_if<Event::Failed>(&event->v)) {
        played.failures.push_back(failed->error.message());
      } else if (auto* end = std::get_if<Event::End>(&event->v)) {
        // A second End would be a failure, since End must come only once.
        EXPECT_FALSE(played.ended);
        played.ended = true;
        played.facts = end->facts;
      } else {
        // Any other event alternative counts as a panic of the thread.
        ADD_FAILURE() << "the stream thread panicked";
      }
    }
    // Joining before the receipt is copied makes sure the thread's last write to it is seen.
    thread.join();
    played.receipt = receipt->copy();
    return played;
  }

  testing::Loopback loopback_;
  std::optional<api::engine::Engine> engine_;
  py::Ref module_;
};

TEST_F(Streams, EachVerbSendsItsItemsThenTheEnd) {
  // The loopback answers 0.9 for text containing "alpha" and 0.1 for "beta". The filter keeps only
  // the records judged yes, so "beta" is dropped and both alpha records pass through as their own
  // text.
  loopback_.add_rule({.contains = "alpha", .noul = 0.9});
  loopback_.add_rule({.contains = "beta", .noul = 0.1});
  const Played filtered = play("filter", R"({"decide":"Is it spam?"})", {"alpha", "beta", "alpha two"});
  ASSERT_EQ(filtered.items.size(), 2u);
  EXPECT_EQ(std::get<std::string>(filtered.items[0]), "alpha");
  EXPECT_EQ(std::get<std::string>(filtered.items[1]), "alpha two");
  EXPECT_TRUE(filtered.ended);
  ASSERT_TRUE(filtered.facts);
  // Facts count all three records read, including the one the filter dropped.
  EXPECT_EQ(filtered.facts->records, 3u);
  ASSERT_TRUE(filtered.receipt);
  EXPECT_EQ(filtered.receipt->outcome, "succeeded");

  // With the cuts at 0.2 and 0.8, the 0.9 for "alpha" is above the upper cut and gives Yes.
  // "gamma" matches no rule, so it gets the loopback's default answer, which the test expects to
  // fall between the cuts.
  const Played decided = play("decide", R"({"decide":"Is it spam?","threshold":"0.2:0.8"})", {"alpha", "gamma"});
  ASSERT_EQ(decided.items.size(), 2u);
  const auto& yes = std::get<Valued>(decided.items[0]);
  EXPECT_EQ(yes.value, api::results::Judgment(api::results::Judgment::Decide{api::results::Judgment::Verdict::Yes}));
  EXPECT_DOUBLE_EQ(*yes.probability, 0.9);
  const auto& undecided = std::get<Valued>(decided.items[1]);
  EXPECT_EQ(undecided.value,
            api::results::Judgment(api::results::Judgment::Decide{api::results::Judgment::Verdict::Undecided}));

  const Played scored = play("details", R"({"score":"How good?","levels":["low","mid","high"]})", {"x"});
  ASSERT_EQ(scored.items.size(), 1u);
  // A score over levels comes back without a probability.
  EXPECT_FALSE(std::get<Valued>(scored.items[0]).probability);
}

TEST_F(Streams, ARefusedDeadlineFailsBeforeAnyRecordIsAskedFor) {
  // A deadline of -2 is refused as a usage error before any record is asked for, so no request
  // ever reaches the loopback.
  const Played refused = play("decide", R"({"decide":"Is it spam?"})", {"never asked"}, -2);
  EXPECT_TRUE(refused.items.empty());
  ASSERT_EQ(refused.failures.size(), 1u);
  EXPECT_TRUE(refused.ended);
  EXPECT_FALSE(refused.facts);
  ASSERT_TRUE(refused.receipt && refused.receipt->failure);
  EXPECT_EQ(refused.receipt->outcome, "failed");
  EXPECT_EQ(refused.receipt->failure->kind, "usage");
  EXPECT_EQ(loopback_.count(), 0u);
}

TEST_F(Streams, AFailedRowIsSentOnceAndTheReceiptKeepsIt) {
  // The blank record "   " is expected to give the only failure, and the receipt must keep the
  // same message that was sent.
  const Played failed = play("decide", R"({"decide":"Is it spam?"})", {"fine", "   ", "never answered"});
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_TRUE(failed.ended);
  ASSERT_TRUE(failed.receipt && failed.receipt->failure);
  EXPECT_EQ(failed.receipt->outcome, "failed");
  EXPECT_EQ(failed.receipt->failure->message, failed.failures[0]);
}

// A run of records is asked for at its first read; the rest of the run asks for nothing more, and
// the end of the input ends the input for good.
TEST(StreamInput, AsksForAWholeRunAtItsFirstRead) {
  auto [events, receiver] = channel<Event>();
  auto [input, records_in] = channel<Record>();
  // All four records and the end are queued before any read, so no read ever waits.
  for (const char* text : {"one", "two", "three", "four"}) (void)input.send(Record(text));
  (void)input.send(Record());
  Input read(std::move(events), std::move(records_in));
  auto asked = [&] {
    std::size_t count = 0;
    // A zero timeout drains only the events already sent, which counts the asks made so far.
    while (auto event = receiver.recv_timeout(std::chrono::nanoseconds::zero())) {
      EXPECT_TRUE(std::holds_alternative<Event::NeedInput>(event->v));
      ++count;
    }
    return count;
  };
  // The first read of a run of 3 asks for three records at once. The reads of 2 and 1 that follow
  // take from that run without asking again, and a bare read asks for one.
  EXPECT_EQ(read(3), "one");
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(read(2), "two");
  EXPECT_EQ(read(1), "three");
  EXPECT_EQ(asked(), 0u);
  EXPECT_EQ(read(), "four");
  EXPECT_EQ(asked(), 1u);
  // Past the end, the first read still sends its 4 asks; after that the input stays ended and asks
  // for nothing.
  EXPECT_EQ(read(4), std::nullopt);
  EXPECT_EQ(asked(), 4u);
  EXPECT_EQ(read(1), std::nullopt);
  EXPECT_EQ(asked(), 0u);
}

// The reader goes away, as a dropped `_Stream` does, while the record's request is under way: the
// thread's input ends, its send of the answer fails, and the call that stopped for it counts as
// succeeded.
TEST_F(Streams, AThreadWhoseReaderIsGoneEndsOnItsOwn) {
  // A 300 ms delay keeps the record's request under way while this side drops its channels.
  loopback_.set_default({.delay = 300ms});
  auto [events, receiver] = channel<Event>();
  auto [input, records_in] = channel<Record>();
  auto receipt = std::make_shared<worker::ReceiptState>();
  const api::options::CancelToken internal;
  std::thread thread(thread_body, Handed{*engine_, loaded(R"({"decide":"Is it spam?"})"), "decide", std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(events),
                                         std::move(records_in), internal, receipt});
  std::optional<Event> first = receiver.recv();
  ASSERT_TRUE(first && std::holds_alternative<Event::NeedInput>(first->v));
  (void)input.send(Record("one record"));
  {
    // Moving both ends into locals of this block destroys them at its closing brace, so this
    // side's receiver and sender are gone.
    [[maybe_unused]] const auto gone = std::move(receiver);
    [[maybe_unused]] const auto dropped = std::move(input);
  }
  thread.join();
  const std::optional<worker::Terminal> ended = receipt->copy();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, "succeeded");
  // The internal token is expected to be cancelled once the reader has gone away.
  EXPECT_TRUE(internal.is_cancelled());
}

// The Python side over the same thread: every way out leaves no reference behind and no thread.
TEST_F(Streams, ThePythonSideEndsClosesFailsAndDrops) {
  // Wraps the engine as the Python object that the script calls as `e`.
  py::Result<py::Ref> engine = handle::wrap(*engine_);
  ASSERT_TRUE(engine) << embed::describe(engine.error());
  // The script covers full iteration, close after one item, a source that raises, a stream dropped
  // midway and a reference cycle through the source. The count of references to records[0] must
  // end where it began, so no path keeps a record.
  const std::string failed = embed::run(
      R"(
import gc, sys
q = m.Question._from_json('{"decide":"Is it spam?"}')
# Built at run time, so never interned: nothing but the list holds them.
records = [f"record {n}" for n in range(3)]
before = sys.getrefcount(records[0])
s = e._stream("decide", q, iter(records), None, None, None, None)
assert list(s) == [(True, 0.75)] * 3, "ended"
assert s.facts["records"] == 3
s = e._stream("decide", q, iter(records), 1, None, None, None)
assert next(s) == (True, 0.75)
assert s.close() is None and list(s) == []
def broken():
    yield "a"
    raise ValueError("broken")
s = e._stream("decide", q, broken(), 1, None, None, None)
try:
    list(s)
    raise AssertionError("the source's error was lost")
except ValueError:
    pass
s = e._stream("decide", q, iter(records), 1, None, None, None)
assert next(s) == (True, 0.75)
del s
class Cycle:
    def __next__(self):
        return "x"
c = Cycle()
c.s = e._stream("decide", q, c, 1, None, None, None)
del c
gc.collect()
assert sys.getrefcount(records[0]) == before
)",
      {{"m", module_.get()}, {"e", engine->get()}});
  // `embed::run` gives "" when the script ran without raising.
  EXPECT_EQ(failed, "");
}

}  // namespace
}  // namespace corvantis::binding::stream
