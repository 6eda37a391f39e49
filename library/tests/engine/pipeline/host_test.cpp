#include "engine/pipeline/host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/pull.hpp"
#include "engine/error.hpp"
#include "engine/fork_safe.hpp"

namespace corvantis::engine::pipeline {
namespace {

using namespace std::chrono_literals;

// An asker over numbered texts, for the hosts' types: it is never asked here.
struct Texts {
  using Record = std::string;
  using Row = std::string;
  using Miss = std::string;
  std::uint64_t number(const Record&) const { return 0; }
  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Record&) const { return {}; }
  std::expected<Row, Miss> row(Record record, std::vector<Answered>) const { return record; }
};
static_assert(Asker<Texts>);

using Ev = EventOf<Texts>;
using TextRow = Row<Texts>;

TextRow answered(std::string text) { return TextRow(std::move(text)); }
TextRow failed(std::string miss) {
  return TextRow(std::unexpected(Failed<std::string>(Failed<std::string>::Miss{std::move(miss)})));
}

// What the next event on a coordinator channel is: "record:TEXT", "end", "failed:MISS" or "none".
std::string next(const fork_safe::Receiver<Ev>& events) {
  auto event = events.recv_timeout(10ms);
  if (!event) return "none";
  if (const auto* record = std::get_if<Ev::Record>(&event->v)) return "record:" + record->record;
  if (const auto* run = std::get_if<Ev::Records>(&event->v)) {
    std::string text = "records:";
    for (const std::string& one : run->records) text += one + (&one == &run->records.back() ? "" : ",");
    return text;
  }
  if (const auto* failed = std::get_if<Ev::Failed>(&event->v)) return "failed:" + failed->miss;
  if (std::holds_alternative<Ev::End>(event->v)) return "end";
  return "done";
}

TEST(Port, SendFailedOnlyWhenTheCoordinatorIsGone) {
  auto [sender, receiver] = fork_safe::channel<Ev>();
  PortOf<Texts> port(sender);
  EXPECT_FALSE(port.send_failed(Ev::record("a")));  // delivered
  EXPECT_FALSE(port.send_failed(Ev::failed("too many")));
  EXPECT_EQ(next(receiver), "record:a");
  EXPECT_EQ(next(receiver), "failed:too many");
  { [[maybe_unused]] auto gone = std::move(receiver); }
  EXPECT_TRUE(port.send_failed(Ev::end()));  // undelivered: the coordinator's receiver is gone
}

TEST(Eager, SendsOneRecordPerAskThenTheEnd) {
  auto [sender, receiver] = fork_safe::channel<Ev>();
  std::vector<std::pair<std::uint64_t, TextRow>> seen;
  auto step = [&seen](std::uint64_t number, TextRow row) {
    seen.emplace_back(number, std::move(row));
    return number == 1;  // stops after the second row
  };
  auto host = eager<Texts>({"first", "second"}, step)(PortOf<Texts>(sender));
  static_assert(Host<decltype(host), Texts>);

  // Each ask hands over exactly one event, in order; asks after the end keep answering the end.
  EXPECT_TRUE(host.ask());
  EXPECT_EQ(next(receiver), "record:first");
  EXPECT_EQ(next(receiver), "none");
  EXPECT_TRUE(host.ask());
  EXPECT_EQ(next(receiver), "record:second");
  EXPECT_TRUE(host.ask());
  EXPECT_EQ(next(receiver), "end");

  // Rows go to the step with their numbers; the step's answer is the host's.
  EXPECT_FALSE(host.row(0, answered("first")));
  EXPECT_TRUE(host.row(1, failed("refused")));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 0u);
  EXPECT_EQ(seen[0].second.value(), "first");
  EXPECT_EQ(seen[1].first, 1u);
  EXPECT_FALSE(seen[1].second.has_value());

  // With the coordinator gone, an ask is not delivered: the input ends.
  { [[maybe_unused]] auto gone = std::move(receiver); }
  EXPECT_FALSE(host.ask());
}

TEST(Eager, AnswersARequestWithRoomWithOneRunOfThatManyRecords) {
  auto [sender, receiver] = fork_safe::channel<Ev>();
  auto host = eager<Texts>({"a", "b", "c", "d"}, [](std::uint64_t, TextRow) { return false; })(PortOf<Texts>(sender));

  // Each request is answered with exactly one event: a run as long as the room and the records
  // left allow, a lone record as itself, then the end.
  EXPECT_TRUE(host.ask(2));
  EXPECT_EQ(next(receiver), "records:a,b");
  EXPECT_EQ(next(receiver), "none");
  EXPECT_TRUE(host.ask(1));
  EXPECT_EQ(next(receiver), "record:c");
  EXPECT_TRUE(host.ask(9));
  EXPECT_EQ(next(receiver), "record:d");
  EXPECT_TRUE(host.ask(9));
  EXPECT_EQ(next(receiver), "end");
  EXPECT_EQ(next(receiver), "none");
}

TEST(SingleStep, KeepsTheLastRowAndAlwaysStops) {
  Cell<Texts> cell;
  SingleStep<Texts> step(cell);
  EXPECT_TRUE(step(0, answered("one")));
  ASSERT_TRUE(cell && cell->has_value());
  EXPECT_EQ(cell->value(), "one");
  EXPECT_TRUE(step(7, failed("two")));  // replaced, whatever the row number
  ASSERT_TRUE(cell);
  EXPECT_FALSE(cell->has_value());

  const auto row = single_row<Texts>(std::move(cell));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());

  Cell<Texts> empty;
  const auto none = single_row<Texts>(std::move(empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), error::Error(error::Defect{messages::kNoRow}));
  EXPECT_EQ(error::message(none.error()), "defect: a single call returned no row");
}

using PullEvent = api::pull::Event<Texts>;

// What the next pull event is: "ready", its rows ("row:TEXT" or "failed-row" each, spaced),
// "feeder" or "none".
std::string next_pull(const fork_safe::Receiver<PullEvent>& events, std::optional<PortOf<Texts>>* feeder = nullptr) {
  auto event = events.recv_timeout(10ms);
  if (!event) return "none";
  if (std::holds_alternative<PullEvent::Ready>(event->v)) return "ready";
  if (auto* rows = std::get_if<PullEvent::Rows>(&event->v)) {
    std::string seen;
    for (const auto& row : rows->rows) seen += (seen.empty() ? "" : " ") + (row ? "row:" + *row : "failed-row");
    return seen;
  }
  if (auto* given = std::get_if<PullEvent::Feeder>(&event->v)) {
    if (feeder != nullptr) feeder->emplace(std::move(given->port));
    return "feeder";
  }
  return "finished";
}

TEST(Bridge, AskIsTrueWhenDeliveredAndRowsGoTogetherStoppingOnFailureOrLoss) {
  auto [sender, receiver] = fork_safe::channel<PullEvent>();
  api::pull::Bridge<Texts> bridge(sender);
  static_assert(Host<decltype(bridge), Texts>);

  EXPECT_TRUE(bridge.ask());
  EXPECT_EQ(next_pull(receiver), "ready");

  struct Case {
    const char* name;
    TextRow row;
    bool stop;
    const char* delivered;
  };
  std::vector<Case> cases;
  cases.push_back({"answered row goes on", answered("a"), false, "row:a"});
  cases.push_back({"failed row is delivered, then stops", failed("m"), true, "failed-row"});
  cases.push_back(
      {"call failure stops",
       TextRow(std::unexpected(Failed<std::string>(Failed<std::string>::Call{error::Error(error::Cancelled{})}))), true,
       "failed-row"});
  std::string delivered;
  for (Case& c : cases) {
    EXPECT_EQ(bridge.row(3, std::move(c.row)), c.stop) << c.name;
    delivered += (delivered.empty() ? "" : " ") + std::string(c.delivered);
  }
  // Kept until the flush, then delivered in one event in the order they came.
  EXPECT_EQ(next_pull(receiver), "none");
  EXPECT_FALSE(bridge.flush());
  EXPECT_EQ(next_pull(receiver), delivered);
  EXPECT_FALSE(bridge.flush());  // nothing kept: nothing sent
  EXPECT_EQ(next_pull(receiver), "none");

  // The consumer is gone: the ask is not delivered (input ended), the flush of a kept row stops
  // the call, and every row after it stops it too.
  { [[maybe_unused]] auto gone = std::move(receiver); }
  EXPECT_FALSE(bridge.ask());
  EXPECT_FALSE(bridge.row(4, answered("b")));
  EXPECT_TRUE(bridge.flush());
  EXPECT_TRUE(bridge.row(5, answered("c")));
  EXPECT_TRUE(bridge.flush());
}

TEST(Bridge, MakerSendsTheFeederWhoseRecordsReachTheCoordinator) {
  auto [pull_sender, pull_receiver] = fork_safe::channel<PullEvent>();
  auto [sender, receiver] = fork_safe::channel<Ev>();
  auto bridge = api::pull::bridge<Texts>(pull_sender)(PortOf<Texts>(sender));

  std::optional<PortOf<Texts>> feeder;
  EXPECT_EQ(next_pull(pull_receiver, &feeder), "feeder");
  ASSERT_TRUE(feeder);
  EXPECT_TRUE(bridge.ask());
  EXPECT_EQ(next_pull(pull_receiver), "ready");
  EXPECT_FALSE(feeder->send_failed(Ev::record("fed")));
  EXPECT_FALSE(feeder->send_failed(Ev::end()));
  EXPECT_EQ(next(receiver), "record:fed");
  EXPECT_EQ(next(receiver), "end");

  // The bridge's sends go on the maker's channel, not on a clone of the coordinator's.
  EXPECT_FALSE(bridge.row(0, answered("x")));
  EXPECT_FALSE(bridge.flush());
  EXPECT_EQ(next_pull(pull_receiver), "row:x");
  EXPECT_EQ(next(receiver), "none");
}

TEST(Bridge, MakerIgnoresAConsumerAlreadyGone) {
  auto [pull_sender, pull_receiver] = fork_safe::channel<PullEvent>();
  { [[maybe_unused]] auto gone = std::move(pull_receiver); }
  auto [sender, receiver] = fork_safe::channel<Ev>();
  auto bridge = api::pull::bridge<Texts>(pull_sender)(PortOf<Texts>(sender));
  EXPECT_FALSE(bridge.ask());
}

// Hosts by their members, declared only: every member a host has, optional or not, answers
// `bool`; a host whose optional member has another signature is refused, never passed over.
namespace shapes {
struct Asks {
  bool ask();
  bool row(std::uint64_t, TextRow);
};
struct OffersRoom : Asks {
  using Asks::ask;
  bool ask(std::uint64_t room);
};
struct KeepsRows : Asks {
  bool flush();
};
struct Both : OffersRoom {
  bool flush();
};
struct RoomAnswersNothing : Asks {
  using Asks::ask;
  void ask(std::uint64_t room);
};
struct FlushAnswersNothing : Asks {
  void flush();
};
struct FlushTakesAnArgument : Asks {
  bool flush(int);
};
// `ask(room)` is found by name: one of another type, with another parameter, or beside another
// `ask` of one argument is refused, never passed over for `ask()`.
struct RoomOfAnotherType : Asks {
  using Asks::ask;
  bool ask(long room);
};
struct RoomWithAnotherParameter : Asks {
  using Asks::ask;
  bool ask(std::uint64_t room, int);
};
struct RoomBesideAnother : OffersRoom {
  using OffersRoom::ask;
  bool ask(int room);
};
struct RoomBesideTwoParameters : OffersRoom {
  using OffersRoom::ask;
  bool ask(std::uint64_t room, int);
};
struct RoomAlone {
  bool ask(std::uint64_t room);
  bool row(std::uint64_t, TextRow);
};
struct RoomOfItsConst : Asks {
  using Asks::ask;
  bool ask(std::uint64_t room) const noexcept;
};
struct NoRow {
  bool ask();
};
struct RowAnswersNothing {
  bool ask();
  void row(std::uint64_t, TextRow);
};
}  // namespace shapes
static_assert(Host<shapes::Asks, Texts> && !OffersRoom<shapes::Asks> && !KeepsRows<shapes::Asks>);
static_assert(Host<shapes::OffersRoom, Texts> && OffersRoom<shapes::OffersRoom> && !KeepsRows<shapes::OffersRoom>);
static_assert(Host<shapes::KeepsRows, Texts> && !OffersRoom<shapes::KeepsRows> && KeepsRows<shapes::KeepsRows>);
static_assert(Host<shapes::Both, Texts> && OffersRoom<shapes::Both> && KeepsRows<shapes::Both>);
static_assert(!Host<shapes::RoomAnswersNothing, Texts>);
static_assert(!Host<shapes::FlushAnswersNothing, Texts>);
static_assert(!Host<shapes::FlushTakesAnArgument, Texts>);
static_assert(!Host<shapes::RoomOfAnotherType, Texts> && OffersRoom<shapes::RoomOfAnotherType>);
static_assert(!Host<shapes::RoomWithAnotherParameter, Texts> && OffersRoom<shapes::RoomWithAnotherParameter>);
static_assert(!Host<shapes::RoomBesideAnother, Texts>);
static_assert(!Host<shapes::RoomBesideTwoParameters, Texts>);
static_assert(!Host<shapes::RoomAlone, Texts>);
static_assert(Host<shapes::RoomOfItsConst, Texts> && OffersRoom<shapes::RoomOfItsConst>);
static_assert(!Host<shapes::NoRow, Texts>);
static_assert(!Host<shapes::RowAnswersNothing, Texts>);
// The system's hosts: the in-memory host offers room, the pull bridge offers room and keeps rows.
static_assert(Host<Eager<Texts, SingleStep<Texts>>, Texts> && OffersRoom<Eager<Texts, SingleStep<Texts>>> &&
              !KeepsRows<Eager<Texts, SingleStep<Texts>>>);
static_assert(Host<api::pull::Bridge<Texts>, Texts> && OffersRoom<api::pull::Bridge<Texts>> &&
              KeepsRows<api::pull::Bridge<Texts>>);

// An asker over texts whose asks panic for the text "panic".
struct Panicking : Texts {
  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Record& record) const {
    if (record == "panic") throw std::logic_error("asks panicked");
    return {};
  }
};
static_assert(SharedAsker<Panicking>);

TEST(Made, AsksEveryRecordOrStopsAtAPanicWhichBecomesTheGivenDefect) {
  constexpr std::string_view kPanicked = "the asks panicked";
  struct Case {
    std::vector<std::string> records;
    std::size_t asked;
    bool fault;
  };
  for (const Case& c : {Case{{"a", "b", "c"}, 3, false}, Case{{"a", "panic", "c"}, 1, true}, Case{{"panic"}, 0, true},
                        Case{{}, 0, false}}) {
    SCOPED_TRACE(c.records.size());
    const Made<std::string> made = pipeline::made(Panicking{}, c.records, kPanicked);
    EXPECT_EQ(made.asks.size(), c.asked);
    ASSERT_EQ(made.fault.has_value(), c.fault);
    if (c.fault) {
      EXPECT_EQ(*made.fault, error::Error(error::Defect{kPanicked}));
    }
  }
}

}  // namespace
}  // namespace corvantis::engine::pipeline
