/*
 * Runs find calls against a local loopback backend and checks what the observer reports and how a
 * find answer is paired with the caller's units. units builds a core Find over n numbered text
 * items, optionally offering "none", and Seen begins a Stop whose observer records question and
 * row events in order. Each test runs find::run and then maps the answer with find::step, once
 * where the answer covers the units plus none, and once where the units outnumber the answer's
 * entries.
 */
#include "api/find.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/results/observation.hpp"
#include "core/digest.hpp"
#include "core/find.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/facade_engine.hpp"
#include "support/loopback.hpp"

namespace corvantis::api {
namespace {

using results::observation::Observation;

// Items are "unit 0", "unit 1", and so on; each value() call assumes the text, the question and
// the Find are accepted.
core::find::Find units(std::size_t n, bool none) {
  std::vector<core::text::Evidence> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(core::text::Evidence::text("unit " + std::to_string(i)).value());
  return core::find::Find::make(
             core::text::QuestionText::make(core::json::Json(std::string("Which unit asks for a refund?"))).value(),
             items, std::string(testing::kFacadeModel), none)
      .value();
}

// What the observer saw, in order: "question:<digest>" or "found:<index>".
struct Seen {
  std::vector<std::string> events;

  options::Stop begin() {
    options::CallOptions options;
    // The lambda captures this, so the Seen must outlive the Stop it begins.
    options.observer = std::make_shared<const options::Observer>([this](const Observation& event) {
      if (const auto* question = event.if_question()) {
        events.push_back("question:" + question->question.question_sha256);
      } else if (const auto* row = event.if_row()) {
        // A row whose payload is a Found pointer is logged as found and any other row as other, so
        // an unexpected row kind still shows in the list.
        const bool found = std::holds_alternative<const corvantis::engine::facade::Found*>(row->payload);
        events.push_back(std::string(found ? "found:" : "other:") + std::to_string(row->index));
      }
    });
    return std::move(options::Stop::begin(options).value());
  }
};

TEST(FindCall, ObservesTheFindDigestThenPairsUnitsAndNone) {
  testing::Loopback backend;
  backend.add_rule({.contains = "Which unit", .where = testing::Rule::Where::Question, .choice = "none"});
  const auto engine = testing::facade_engine(backend.base());
  // offering_none matches units(3, true), so the answer holds three unit entries plus one for
  // none.
  const auto question = question::Question::find("Which unit asks for a refund?").value().offering_none().value();
  const core::find::Find find = units(3, true);

  Seen seen;
  const options::Stop stop = seen.begin();
  auto call = find::run(stop, engine, find, question);
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->facts.records, 1u);
  EXPECT_EQ(call->facts.requests_sent, 1u);
  ASSERT_EQ(seen.events.size(), 2u);
  // The digest reported is the find's own, and it differs from the digest of its first plan
  // question taken without a profile.
  EXPECT_EQ(seen.events[0], "question:" + find.question_sha256().value());
  EXPECT_NE(
      seen.events[0],
      "question:" +
          core::digest::question_sha256_with_profile(find.plan.questions.front(), std::nullopt, std::nullopt).value());
  // A single row event, at index 0, for the one record.
  EXPECT_EQ(seen.events[1], "found:0");

  const std::vector<double> entries = [&] {
    std::vector<double> out;
    for (const auto& entry : call->value.selection.probabilities) out.push_back(entry.probability);
    return out;
  }();
  // Three units plus the none entry.
  ASSERT_EQ(entries.size(), 4u);
  // The labels pair with the entries in order, and with the flag set, the entry after the last
  // unit is read as none.
  auto picked = std::move(*call).try_map(find::step<std::string>({"a", "b", "c"}, true));
  ASSERT_TRUE(picked) << picked.error().message();
  ASSERT_EQ(picked->value.units.size(), 3u);
  EXPECT_EQ(picked->value.units[2].unit, "c");
  EXPECT_EQ(picked->value.units[2].probability, entries[2]);
  EXPECT_EQ(picked->value.none, entries[3]);
}

TEST(FindCall, AnAnswerShortOfTheUnitsIsADefectWithTheFacts) {
  testing::Loopback backend;
  // A choice of "2" shows up below as selection index 1.
  backend.add_rule({.contains = "Which unit", .where = testing::Rule::Where::Question, .choice = "2"});
  const auto engine = testing::facade_engine(backend.base());
  const auto question = question::Question::find("Which unit asks for a refund?").value();

  const options::Stop stop = std::move(options::Stop::begin(options::CallOptions{}).value());
  auto call = find::run(stop, engine, units(3, false), question);
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->value.selection.index, 1u);

  // Four units against an answer of three entries.
  auto picked = std::move(*call).try_map(find::step<int>({1, 2, 3, 4}, false));
  // The mismatch fails the mapping as a defect, and the error still carries the call's facts.
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message(), "defect: a find answer did not cover its units");
  ASSERT_TRUE(picked.error().facts());
  EXPECT_EQ(picked.error().facts()->records, 1u);
  EXPECT_EQ(picked.error().facts()->requests_sent, 1u);
}

}  // namespace
}  // namespace corvantis::api
