// The members of `present` end to end against the loopback backend, with the real core calls:
// the column decide and annotation paths and the annotation of a frame over rows with nulls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/engine.hpp"
#include "api/question.hpp"
#include "api/set.hpp"
#include "frame/answered.hpp"
#include "frame/nullable.hpp"
#include "stop_probe.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"

namespace corvantis::binding::frame {
namespace {

using arrow::write::Cells;
using testing::Loopback;
using testing::Reply;
using testing::Rule;
using Row = arrow::Row;

// Only the second text contains the word the loopback rules below match on.
constexpr std::string_view kFirst = "The parcel came late and the box was torn.";
constexpr std::string_view kSecond = "BETA: the refund never arrived.";
// Rows 1 and 3 are present and rows 0 and 2 are null, so text 0 maps to row 1 and text 1 maps to
// row 3.
const std::vector<Row> kRows = {std::nullopt, Row(kFirst), std::nullopt, Row(kSecond)};

// The engine's endpoint is the loopback server's base with /v1 appended.
api::engine::Engine engine_of(const Loopback& server) {
  return testing::public_engine(testing::public_fields(server.base() + "/v1"));
}

// Wraps the given question members in a version 1 set document; a parse failure throws to fail the
// test.
api::set::QuestionSet set_of(std::string_view members) {
  auto set =
      api::set::QuestionSet::from_json(std::string(R"({"version":1,"questions":{)") + std::string(members) + "}}");
  if (!set) throw std::runtime_error(set.error().message());
  return std::move(*set);
}

// Counts matches that do not overlap by resuming each search past the end of the previous one; for
// example, "aaaa" with "aa" gives 2.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Joins every request body the server received, one per line, for counting and for failure
// messages.
std::string bodies(const Loopback& server) {
  std::string all;
  for (const auto& request : server.requests()) all += request.body + "\n";
  return all;
}

// Dereferences without checks, so every event must carry a numeric index member.
std::vector<std::uint64_t> indices(const result::Events& events) {
  std::vector<std::uint64_t> found;
  for (const auto& event : events) found.push_back(*event.to_json().member("index")->if_number()->as_u64());
  return found;
}

TEST(ColumnAnswers, TheDecidePathAsksOnlyThePresentRows) {
  Loopback server;
  // The rule applies only to the text containing BETA, which is what separates row 3's judgment
  // from row 1's.
  server.add_rule(Rule{.contains = "BETA", .where = Rule::Where::Either, .noul = 0.1});
  const api::engine::Engine engine = engine_of(server);
  nullable::ColumnAsk ask{engine, testing::public_question(R"({"decide":"Is it a complaint?"})"), std::nullopt,
                          std::nullopt, std::nullopt};

  auto answers = nullable::column_answers(nullable::Rows(kRows), {}, std::move(ask));
  ASSERT_TRUE(answers) << probe::describe(answers.error());
  const auto* bytes = std::get_if<Answers::Judgments>(&answers->value.rows);
  ASSERT_NE(bytes, nullptr);
  // The null rows hold 3; row 1 holds 0, and row 3, whose text matches the rule, holds 1.
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{3, 0, 3, 1}));

  // The backend saw the two texts, once each, and nothing else.
  const std::string sent = bodies(server);
  EXPECT_EQ(occurrences(sent, kFirst), 1U) << sent;
  EXPECT_EQ(occurrences(sent, kSecond), 1U) << sent;
  // One record for each present row; the request count is checked only from below.
  EXPECT_EQ(answers->facts.records, 2U);
  EXPECT_GE(answers->facts.requests_sent, 1U);

  // The events recorded for texts 0 and 1 name rows 1 and 3.
  std::vector<std::uint64_t> rows = indices(answers->details);
  // Events may come back in any order, so their indices are sorted before comparing.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 3}));
}

TEST(ColumnAnswers, TheAnnotationPathGivesEachRowItsValue) {
  Loopback server;
  // The rule picks angry for the BETA text, so row 3 reads angry while row 1 reads calm.
  server.add_rule(Rule{.contains = "BETA", .where = Rule::Where::Either, .choice = "angry"});
  const api::engine::Engine engine = engine_of(server);
  const char* choose = R"({"choose":"Which tone?","options":["calm","angry"]})";
  // Giving a set as well as the question takes the annotation path, whose rows hold Annotated
  // values instead of judgment bytes.
  nullable::ColumnAsk ask{engine, testing::public_question(choose), set_of(std::string(R"("choose":)") + choose),
                          std::nullopt, std::nullopt};

  auto answers = nullable::column_answers(nullable::Rows(kRows), {}, std::move(ask));
  ASSERT_TRUE(answers) << probe::describe(answers.error());
  const auto* values = std::get_if<Answers::Annotated>(&answers->value.rows);
  ASSERT_NE(values, nullptr);
  using api::annotated::Annotated;
  EXPECT_EQ(*values, (Answers::Annotated{std::nullopt, Annotated{Annotated::Choice{"calm"}}, std::nullopt,
                                         Annotated{Annotated::Choice{"angry"}}}));
  std::vector<std::uint64_t> rows = indices(answers->details);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 3}));
}

TEST(ColumnAnswers, ADroppedAnswerEndsTheCallAccountedNeverAsANullCell) {
  Loopback server;
  // Both texts go out in one request; the answer for the second is left out.
  server.push(Reply{.drop = {"q2"}});
  const api::engine::Engine engine = engine_of(server);
  const char* choose = R"({"choose":"Which tone?","options":["calm","angry"]})";
  nullable::ColumnAsk ask{engine, testing::public_question(choose), set_of(std::string(R"("choose":)") + choose),
                          std::nullopt, std::nullopt};

  auto answers = nullable::column_answers(nullable::Rows(kRows), {}, std::move(ask));
  // A single request means both texts went out together, so the dropped q2 is the second text's
  // answer.
  ASSERT_EQ(server.count(), 1U) << bodies(server);
  ASSERT_FALSE(answers) << "no value with a null cell comes back";
  // The error must be an accounted failure, carrying the backend error, the call's facts and the
  // events recorded so far.
  const stop::AccountedFailure* accounted = probe::accounted(answers.error());
  ASSERT_NE(accounted, nullptr) << probe::describe(answers.error());
  EXPECT_EQ(accounted->error.kind(), api::error::Kind::Backend);
  EXPECT_EQ(accounted->error.message(), "a backend question failed in a batch");
  EXPECT_GE(accounted->facts.requests_sent, 1U);
  ASSERT_FALSE(accounted->details.empty());
  // Whatever events were kept name only present rows.
  for (const std::uint64_t row : indices(accounted->details)) EXPECT_TRUE(row == 1 || row == 3) << row;
}

TEST(AnnotatedFrame, NullRowsAndDroppedAnswersKeepTheirPlaces) {
  Loopback server;
  const api::engine::Engine engine = engine_of(server);
  const api::set::QuestionSet set =
      set_of(R"("urgent":{"decide":"Is it urgent?"},"topics":{"tag":"Which topics?","labels":["billing","refund"]})");
  // The first call shows how the questions go out; the second drops the tag answer of the second
  // text, the last question of the request.
  auto first = nullable::annotated_frame(nullable::Rows(kRows), {}, engine, set);
  ASSERT_TRUE(first) << probe::describe(first.error());
  ASSERT_EQ(server.count(), 1U);
  const std::string body = server.requests()[0].body;
  std::size_t wire = 0;
  while (body.find("\"q" + std::to_string(wire + 1) + "\"") != std::string::npos) ++wire;
  ASSERT_GE(wire, 4U) << body;
  // Forgets the first call's requests before queuing the reply that drops an answer.
  server.clear();
  server.push(Reply{.drop = {"q" + std::to_string(wire)}});

  auto columns = nullable::annotated_frame(nullable::Rows(kRows), {}, engine, set);
  ASSERT_TRUE(columns) << probe::describe(columns.error());
  ASSERT_EQ(columns->value.size(), 3U);
  EXPECT_EQ(columns->value[0].first, "urgent");
  EXPECT_EQ(columns->value[1].first, "topics");
  EXPECT_EQ(columns->value[2].first, "failed");
  const auto& urgent = std::get<Cells::Booleans>(columns->value[0].second.kind);
  // Both present rows answered urgent, so both read 1 and the null rows read 2, including the row
  // whose tag answer was dropped.
  EXPECT_EQ(urgent.values, (std::vector<std::uint8_t>{2, 1, 2, 1})) << "the decide cell of the dropped row is set";
  const auto& topics = std::get<Cells::TextLists>(columns->value[1].second.kind);
  ASSERT_EQ(topics.values.size(), 4U);
  EXPECT_FALSE(topics.values[0]);
  EXPECT_TRUE(topics.values[1]);
  EXPECT_FALSE(topics.values[2]);
  EXPECT_FALSE(topics.values[3]) << "a dropped answer is a null cell";
  const auto& failed = std::get<Cells::Failures>(columns->value[2].second.kind);
  ASSERT_EQ(failed.rows.size(), 4U);
  // A row without a failed question keeps no markers; a failed one's list ends at its last.
  for (const std::size_t row : {0U, 1U, 2U}) EXPECT_TRUE(failed.rows[row].empty()) << row;
  // Row 3's list has two entries: nothing for urgent, and a backend missing_answer marker for
  // topics.
  ASSERT_EQ(failed.rows[3].size(), 2U);
  EXPECT_FALSE(failed.rows[3][0]);
  ASSERT_TRUE(failed.rows[3][1]);
  EXPECT_EQ(failed.rows[3][1]->kind, "backend");
  EXPECT_EQ(failed.rows[3][1]->cause, "missing_answer");
  std::vector<std::uint64_t> rows = indices(columns->details);
  std::sort(rows.begin(), rows.end());
  // Two questions for each of the two present rows give four events, two naming each row.
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 1, 3, 3})) << "one event per question and row";
}

TEST(AnnotatedColumn, TheColumnCallsBatchSizeReachesTheCall) {
  Loopback server;
  const api::set::QuestionSet set = set_of(R"("urgent":{"decide":"Is it urgent?"})");
  // A batch size of 1 sends each present row in its own request. The single question yields one
  // answer column plus the failure column.
  auto columns = nullable::annotated_column(nullable::Rows(kRows), {}, engine_of(server), set, 1);
  ASSERT_TRUE(columns) << probe::describe(columns.error());
  EXPECT_EQ(server.count(), 2U) << "one present row per request";
  ASSERT_EQ(columns->value.size(), 2U);
  EXPECT_EQ(std::get<Cells::Booleans>(columns->value[0].second.kind).values, (std::vector<std::uint8_t>{2, 1, 2, 1}));
  std::vector<std::uint64_t> rows = indices(columns->details);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 3}));
}

}  // namespace
}  // namespace corvantis::binding::frame
