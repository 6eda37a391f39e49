/*
 * Checks Slot, which holds one record's answers by question index until the record can become a
 * row. A slot made with waiting(record, n) takes answer and fail calls in any order. It is
 * finished once every index is answered, or once a failure is kept and every index below it is
 * answered, and take_row then consumes it. The lowest-indexed failure is the one kept. Words is a
 * minimal asker whose row lists the answer texts in index order and which refuses the record
 * "refuse", so each way a row can end shows.
 */
#include "engine/pipeline/run/slot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::engine::pipeline::run::slot {
namespace {

struct Words {
  using Record = std::string;
  using Row = std::vector<std::string>;
  using Miss = std::string;
  std::uint64_t number(const std::string&) const { return 0; }
  std::expected<std::vector<core::pack::Ask>, std::string> asks(const std::string&) { return {}; }
  std::expected<Row, std::string> row(std::string record, std::vector<Answered> answers) {
    if (record == "refuse") return std::unexpected("refused " + record);
    Row row;
    // Copies each answer's shared text into the row in the order take_row passes them.
    for (const Answered& a : answers) row.push_back(**a.answer);
    return row;
  }
};

using Failure = Failed<std::string>;

Answered answer(std::string text) {
  Answered a;
  a.answer = std::make_shared<const std::string>(std::move(text));
  return a;
}

// A request failure carrying the given status, with both of its other fields set to zero.
Failure request(std::uint16_t status) { return Failure::Request{error::Status{status}, 0, 0}; }

// Assumes the kept failure is a request whose error is a Status; callers first check that a
// failure exists.
std::uint16_t status_of(const Slot<Words>& slot) {
  return slot.failure()->if_request()->error.get_if<error::Status>()->status;
}

// One event on a three-question slot: an answer (status 0) or a failure of a question.
struct Step {
  std::size_t index;
  // 0 means the index is answered; any other value fails that index with this status.
  std::uint16_t status;
};

TEST(Slot, FinishesWhenEveryAnswerIsInOrEveryQuestionBelowTheKeptFailureIs) {
  // A failure at index k finishes the slot once 0..k-1 are answered, so one at 0 finishes at once;
  // a later, lower failure replaces the kept one, one at the same index does not, an index of 3 or
  // more is ignored, and a repeated answer counts once.
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool finished;
    std::uint16_t carried;  // 0: no failure kept
  } cases[] = {
      {"nothing in", {}, false, 0},
      {"two of three answered", {{0, 0}, {2, 0}}, false, 0},
      {"all answered", {{2, 0}, {0, 0}, {1, 0}}, true, 0},
      {"question 2 failed, 0 outstanding", {{2, 502}, {1, 0}}, false, 502},
      {"question 2 failed, 0 and 1 answered", {{2, 502}, {1, 0}, {0, 0}}, true, 502},
      {"question 2 then question 1 failed", {{2, 502}, {1, 501}, {0, 0}}, true, 501},
      {"question 1 then question 2 failed", {{1, 501}, {2, 502}}, false, 501},
      {"question 0 failed, the rest outstanding", {{0, 500}}, true, 500},
      {"an equal index keeps the earlier failure", {{1, 501}, {1, 599}, {0, 0}}, true, 501},
      {"an index past the end is ignored", {{3, 0}, {0, 0}, {1, 0}}, false, 0},
      {"a repeated answer is counted once", {{0, 0}, {0, 0}, {1, 0}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = Slot<Words>::waiting("text", 3);
    for (const Step& step : c.steps) {
      if (step.status == 0) {
        slot.answer(step.index, answer("a" + std::to_string(step.index)));
      } else {
        slot.fail(step.index, request(step.status));
      }
    }
    EXPECT_EQ(slot.finished(), c.finished);
    if (c.carried == 0) {
      EXPECT_FALSE(slot.failure().has_value());
    } else {
      ASSERT_TRUE(slot.failure().has_value());
      EXPECT_EQ(status_of(slot), c.carried);
    }
  }
}

// A row of many questions, as a tag question with many labels asks: the answers past the 64th
// count as the first ones do.
TEST(Slot, AnswersPastTheSixtyFourthCountAsTheFirstOnesDo) {
  Words asker;
  const error::Error missing(error::Defect{"an input disappeared before its row"});
  // 70 questions cross the 64-index boundary, so indices 64 to 69 are tested like the lower ones.
  constexpr std::size_t kQuestions = 70;

  auto slot = Slot<Words>::waiting("text", kQuestions);
  for (std::size_t i = 0; i < kQuestions; ++i) {
    if (i != 65) slot.answer(i, answer("a" + std::to_string(i)));
  }
  // The second answer to 66 replaces its text, as the row check below shows, but adds nothing to
  // the count; 65 is still missing.
  slot.answer(66, answer("again"));  // counted once
  EXPECT_FALSE(slot.finished());
  slot.answer(65, answer("a65"));
  EXPECT_TRUE(slot.finished());
  auto row = std::move(slot).take_row(asker, missing);
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), kQuestions);
  EXPECT_EQ((*row)[64], "a64");
  EXPECT_EQ((*row)[65], "a65");
  EXPECT_EQ((*row)[66], "again");

  // A failure past the word waits for every question below it, those past the word included.
  auto failing = Slot<Words>::waiting("text", kQuestions);
  // Index 69 is never answered, yet the slot finishes, since only the indices below the failure at
  // 68 must be in.
  for (std::size_t i = 0; i < 68; ++i) {
    if (i != 66) failing.answer(i, answer("a"));
  }
  failing.fail(68, request(502));
  EXPECT_FALSE(failing.finished());
  failing.answer(66, answer("a"));
  EXPECT_TRUE(failing.finished());
  EXPECT_EQ(status_of(failing), 502);
}

TEST(Slot, ARowIsItsFailureElseTheAskersRowElseTheMissingInputDefect) {
  Words asker;
  const error::Error missing(error::Defect{"an input disappeared before its row"});

  auto answered = Slot<Words>::waiting("text", 2);
  answered.answer(1, answer("b"));
  // Answers arrive out of order; the row still lists them by index.
  answered.answer(0, answer("a"));
  auto row = std::move(answered).take_row(asker, missing);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (std::vector<std::string>{"a", "b"}));

  auto refused = Slot<Words>::waiting("refuse", 1);
  refused.answer(0, answer("a"));
  row = std::move(refused).take_row(asker, missing);
  ASSERT_FALSE(row.has_value());
  ASSERT_NE(row.error().if_miss(), nullptr);
  // The asker's refusal comes back as a miss carrying its text.
  EXPECT_EQ(row.error().if_miss()->miss, "refused refuse");

  auto failed = Slot<Words>::waiting("text", 2);
  failed.answer(0, answer("a"));
  failed.fail(1, request(503));
  row = std::move(failed).take_row(asker, missing);
  ASSERT_FALSE(row.has_value());
  // The kept failure wins over the asker's row even though index 0 was answered.
  EXPECT_EQ(row.error().if_request()->error, error::Error(error::Status{503}));

  // A slot made failed is finished at once.
  auto upstream = Slot<Words>::failed(Failure::Miss{"too many records"});
  EXPECT_TRUE(upstream.finished());
  // A slot made failed holds no record at all.
  EXPECT_FALSE(upstream.record().has_value());
  row = std::move(upstream).take_row(asker, missing);
  EXPECT_EQ(row.error().if_miss()->miss, "too many records");

  // A record that asks nothing is finished at once and still makes its row.
  auto empty = Slot<Words>::waiting("text", 0);
  EXPECT_TRUE(empty.finished());
  row = std::move(empty).take_row(asker, missing);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->empty());
}

}  // namespace
}  // namespace corvantis::engine::pipeline::run::slot
