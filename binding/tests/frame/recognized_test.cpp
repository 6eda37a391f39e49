// The recognition members of `present` against the loopback backend: each present row's names
// at its row, and the events of a run that ended early named by their frame rows.
#include "frame/recognized.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "stop_probe.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"
#include "support/recognize_script.hpp"

namespace corvantis::binding::frame {
namespace {

using core::json::Json;
using testing::Loopback;
using Row = arrow::Row;
using namespace std::chrono_literals;

// Builds the recognize rules from three named kinds; `.value()` throws if the text is refused, so
// a bad literal ends the test at once instead of reaching the engine.
api::recognize::Recognize rules() {
  return api::recognize::Recognize::from_json(
             R"({"version":1,"recognize":{"kinds":{"PERSON":"a human","ORG":"a company","PLACE":"a place"}}})")
      .value();
}

// Reads each event's "index" member as an unsigned number, in event order, so the tests can count
// how many events name each frame row.
std::vector<std::uint64_t> indices(const result::Events& events) {
  std::vector<std::uint64_t> found;
  for (const result::Event& event : events) found.push_back(*event.to_json().member("index")->if_number()->as_u64());
  return found;
}

// Rows 0 and 2 are null and rows 1 and 3 carry the same text; the loopback answers by snippet, so
// both present rows get the same three names.
TEST(RecognizedFrame, EachPresentRowsNamesLandAtItsRow) {
  Loopback backend;
  testing::answer_by_snippet(backend);
  const api::engine::Engine engine = testing::public_engine(testing::public_fields(backend.base() + "/v1"));
  const std::vector<Row> rows = {std::nullopt, Row(testing::kRecognizeText), std::nullopt,
                                 Row(testing::kRecognizeText)};
  // Called with default call options; the result carries the named rows in `value`, counters in
  // `facts` and the run's events in `details`.
  auto named = nullable::recognized_frame(nullable::Rows(rows), {}, engine, rules(), std::nullopt);
  ASSERT_TRUE(named) << probe::describe(named.error());
  ASSERT_EQ(named->value.size(), 4U);
  EXPECT_FALSE(named->value[0]);
  EXPECT_FALSE(named->value[2]);
  for (const std::size_t row : {1U, 3U}) {
    ASSERT_TRUE(named->value[row]);
    ASSERT_EQ(named->value[row]->size(), 3U);
    EXPECT_EQ((*named->value[row])[0].text, "Ada Lovelace");
  }
  // Only present rows count as records: two of the four rows.
  EXPECT_EQ(named->facts.records, 2U);
  const std::vector<std::uint64_t> found = indices(named->details);
  ASSERT_FALSE(found.empty());
  // Every event must name row 1 or 3, the frame rows, not 0 and 1, the positions among the present
  // texts alone.
  EXPECT_EQ(std::count(found.begin(), found.end(), 1U) + std::count(found.begin(), found.end(), 3U),
            static_cast<std::ptrdiff_t>(found.size()));
  // The two texts are the same and get the same answers, so each row must name as many events as
  // the other.
  EXPECT_EQ(std::count(found.begin(), found.end(), 1U), std::count(found.begin(), found.end(), 3U));

  // No present row: no recognize call, one empty entry per row, no events.
  const std::size_t sent = backend.count();
  const std::vector<Row> none = {std::nullopt, std::nullopt};
  auto empty = nullable::recognized_frame(nullable::Rows(none), {}, engine, rules(), std::nullopt);
  ASSERT_TRUE(empty) << probe::describe(empty.error());
  EXPECT_EQ(empty->value, (nullable::NamedRows{std::nullopt, std::nullopt}));
  EXPECT_TRUE(empty->details.empty());
  // The count taken before the call must still stand, so no request reached the backend.
  EXPECT_EQ(backend.count(), sent);
}

TEST(RecognizedColumn, ACancelledRunNamesItsEventsByFrameRow) {
  Loopback backend;
  testing::answer_by_snippet(backend);
  // The first text's three requests are answered; the second text's first request hangs.
  backend.push(testing::Reply{.times = 3});
  backend.push(testing::Reply{.action = testing::Action::Hang});
  api::settings::Fields fields = testing::public_fields(backend.base() + "/v1");
  // With no retries, the hung request is not sent again, so the count of four at the end is not
  // raised by a retry.
  fields.timeout = 5s;
  fields.max_retries = 0;
  api::options::CallOptions options;
  options.token.emplace();
  // The thread holds its own copy of the token; it cancels only after the backend has seen four
  // requests, and the 60s wait bounds the test if that count never comes.
  std::thread timer([&backend, token = *options.token] {
    EXPECT_TRUE(backend.wait_for(4, 60s));
    token.cancel();
  });
  // Present positions 1, 2 and 4: text 0 is row 1, text 1 row 2.
  const std::vector<Row> rows = {std::nullopt, Row(testing::kRecognizeText), Row(testing::kRecognizeText), std::nullopt,
                                 Row(testing::kRecognizeText)};
  auto named = nullable::recognized_column(nullable::Rows(rows), std::move(options),
                                           testing::public_engine(std::move(fields)), rules(), std::nullopt);
  // Joined before any assertion can return, since destroying a joinable `std::thread` calls
  // `std::terminate`.
  timer.join();
  ASSERT_FALSE(named);
  // A cancelled run comes back as an accounted failure that keeps the facts and events gathered
  // before the stop.
  const stop::AccountedFailure* failure = probe::accounted(named.error());
  ASSERT_NE(failure, nullptr) << probe::describe(named.error());
  EXPECT_EQ(failure->error.kind(), api::error::Kind::Cancelled);
  EXPECT_GE(failure->facts.requests_sent, 3U);
  const std::vector<std::uint64_t> found = indices(failure->details);
  // Row 1 holds text 0 and row 2 holds text 1; each must name at least one event, and no event may
  // name row 4.
  EXPECT_GE(std::count(found.begin(), found.end(), 1U), 1);
  EXPECT_GE(std::count(found.begin(), found.end(), 2U), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), 1U) + std::count(found.begin(), found.end(), 2U),
            static_cast<std::ptrdiff_t>(found.size()));
  // Exactly four requests: the run stopped on the hung one, so row 4's text was never sent.
  EXPECT_EQ(backend.count(), 4U);
}

}  // namespace
}  // namespace corvantis::binding::frame
