// The answer columns of an annotation fed by a fake annotation source: the layout of a good
// record set, and every engine-consistency fault of the records as a defect carrying the call's
// facts; the same source feeds the annotation path of a column call.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/annotated.hpp"
#include "api/batch.hpp"
#include "api/bulk.hpp"
#include "api/set.hpp"
#include "core/reply.hpp"
#include "crafted.hpp"
#include "frame/answered.hpp"
#include "stop_probe.hpp"

namespace corvantis::binding::frame {
namespace {

using api::annotated::Annotated;
using api::annotated::NamedAnnotation;
using arrow::write::Cells;
using arrow::write::FailureMarker;
using Row = arrow::Row;

using Crafted = fake::Crafted<AnnotatedText>;

// The facts the fake source gives once it runs dry; every result and error below is checked
// against them.
result::Facts call_facts() {
  result::Facts facts;
  facts.records = 2;
  facts.requests_sent = 1;
  facts.model = "m";
  return facts;
}

// A decide question, urgent, and a tag question, topics, in that order; a parse failure throws to
// fail the test.
api::set::QuestionSet two_questions() {
  auto set = api::set::QuestionSet::from_json(R"({"version":1,"questions":{"urgent":{"decide":"Is it urgent?"},)"
                                              R"("topics":{"tag":"Which topics?","labels":["billing","shipping"]}}})");
  if (!set) throw std::runtime_error(set.error().message());
  return std::move(*set);
}

// kYes, kTopics and kMissing fill the records' annotations; a record holding kMissing also needs a
// failure marker in its JSON line.
const Annotated kYes{Annotated::Decision{0}};
const Annotated kTopics{Annotated::Tags{{"billing"}}};
const Annotated kMissing{Annotated::Failed{core::reply::BackendFailureCause::MissingAnswer}};

// Names the values urgent then topics in order, for as many values as are given, so passing fewer
// values than questions builds a record that is short of annotations.
AnnotatedText record(std::string_view text, std::vector<Annotated> values, std::string line) {
  const char* names[] = {"urgent", "topics"};
  AnnotatedText made{text, {}, std::move(line)};
  for (std::size_t j = 0; j < values.size(); ++j) made.annotations.push_back(NamedAnnotation{names[j], values[j]});
  return made;
}

// Four rows with only the middle two present, so the source's two records land on rows 1 and 2.
const std::vector<Row> kRows = {std::nullopt, Row("a"), Row("b"), std::nullopt};

// Runs answered over a Crafted source of the given records, the two-question set and kRows.
Result<result::Completed<Columns>> answered_from(std::vector<AnnotatedText> records) {
  return answered(api::batch::Batch<AnnotatedText>(std::make_unique<Crafted>(std::move(records), call_facts())),
                  two_questions(), nullable::Rows(kRows));
}

TEST(Answered, LaysOutOneColumnPerQuestionThenTheFailureMarkers) {
  auto columns = answered_from({
      record("a", {kYes, kTopics}, R"({"urgent":true,"topics":["billing"]})"),
      record("b", {kYes, kMissing},
             R"({"urgent":true,"topics":{"failed":{"kind":"backend","cause":"missing_answer"}}})"),
  });
  ASSERT_TRUE(columns);
  // The result carries the source's facts, which it gives only after it has ended.
  EXPECT_EQ(columns->facts, call_facts());
  ASSERT_EQ(columns->value.size(), 3U);
  EXPECT_EQ(columns->value[0].first, "urgent");
  EXPECT_EQ(columns->value[1].first, "topics");
  EXPECT_EQ(columns->value[2].first, "failed");

  const auto& urgent = std::get<Cells::Booleans>(columns->value[0].second.kind);
  // The null rows 0 and 3 hold 2, and the two present rows, both answered kYes, hold 1.
  EXPECT_EQ(urgent.values, (std::vector<std::uint8_t>{2, 1, 1, 2}));
  const auto& topics = std::get<Cells::TextLists>(columns->value[1].second.kind);
  using Labels = std::optional<std::vector<std::string>>;
  // Only row 1 has a tag list; row 2's failed topics answer is a null cell, just like the absent
  // rows.
  EXPECT_EQ(topics.values,
            (std::vector<Labels>{std::nullopt, std::vector<std::string>{"billing"}, std::nullopt, std::nullopt}));
  const auto& failed = std::get<Cells::Failures>(columns->value[2].second.kind);
  // The failure column lists the questions in the set's order.
  EXPECT_EQ(failed.questions, (std::vector<std::string>{"urgent", "topics"}));
  ASSERT_EQ(failed.rows.size(), 4U);
  // A row's list may end before its last question: those past its end have no marker.
  const auto marker = [&](std::size_t row, std::size_t question) -> const FailureMarker* {
    const auto& markers = failed.rows[row];
    return question < markers.size() && markers[question] ? &*markers[question] : nullptr;
  };
  // Rows with no failed question may keep a shorter or empty list, but never a marker.
  for (const std::size_t row : {0U, 1U, 3U}) {
    SCOPED_TRACE(row);
    EXPECT_LE(failed.rows[row].size(), 2U);
    EXPECT_EQ(marker(row, 0), nullptr);
    EXPECT_EQ(marker(row, 1), nullptr);
  }
  // Row 2 failed on its second question, so its list reaches that index. The marker's kind and
  // cause come from the record's JSON line.
  EXPECT_EQ(failed.rows[2].size(), 2U);
  EXPECT_EQ(marker(2, 0), nullptr);
  ASSERT_NE(marker(2, 1), nullptr);
  EXPECT_EQ(marker(2, 1)->kind, "backend");
  EXPECT_EQ(marker(2, 1)->cause, "missing_answer");
}

TEST(Answered, EveryMalformedRecordIsADefectWithTheCallsFacts) {
  // good() answers both questions and matches its line, so it never adds a fault of its own.
  const auto good = [] { return record("a", {kYes, kTopics}, R"({"urgent":true,"topics":["billing"]})"); };
  // The second record's tag question failed; its line is what varies.
  const auto failed_with = [](std::string line) { return record("b", {kYes, kMissing}, std::move(line)); };
  struct Case {
    const char* name;
    std::vector<AnnotatedText> records;
    std::string message;
  };
  // Each case feeds one faulty record set and expects a defect carrying call_facts(). The faults
  // are row-count mismatches, an unreadable line, too few annotations, and each way the failure
  // marker in the line can be missing or have the wrong type.
  std::vector<Case> cases;
  // One record for two present rows, then three records for two rows.
  cases.push_back({"a present row without a record", {good()}, "the engine omitted an input row"});
  cases.push_back({"a record past the present rows", {good(), good(), good()}, "the engine added an input row"});
  cases.push_back({"a line that is not JSON",
                   {good(), failed_with(R"({"urgent":true,)")},
                   "the engine wrote a record the door cannot read: "});
  cases.push_back({"a record with fewer annotations than questions",
                   {good(), record("b", {kYes}, R"({"urgent":true})")},
                   "the engine answered a record with no value"});
  cases.push_back({"a record without the failed question's member",
                   {good(), failed_with(R"({"urgent":true})")},
                   "the engine's record has no member topics"});
  cases.push_back(
      {"a line that is not an object", {good(), failed_with(R"([1,2])")}, "the engine's record has no member topics"});
  cases.push_back({"a member without \"failed\"",
                   {good(), failed_with(R"({"urgent":true,"topics":{"kind":"backend"}})")},
                   "the engine's failure marker is missing"});
  cases.push_back({"\"failed\" that is not an object",
                   {good(), failed_with(R"({"urgent":true,"topics":{"failed":"missing_answer"}})")},
                   "the engine's failure marker is missing"});
  cases.push_back({"a marker without a kind",
                   {good(), failed_with(R"({"urgent":true,"topics":{"failed":{"cause":"missing_answer"}}})")},
                   "the engine's failure marker has no kind"});
  cases.push_back({"a kind that is not a string",
                   {good(), failed_with(R"({"urgent":true,"topics":{"failed":{"kind":1,"cause":"x"}}})")},
                   "the engine's failure marker has no kind"});
  cases.push_back({"a marker without a cause",
                   {good(), failed_with(R"({"urgent":true,"topics":{"failed":{"kind":"backend"}}})")},
                   "the engine's failure marker has no cause"});
  cases.push_back({"a cause that is null",
                   {good(), failed_with(R"({"urgent":true,"topics":{"failed":{"kind":"backend","cause":null}}})")},
                   "the engine's failure marker has no cause"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto columns = answered_from(std::move(c.records));
    ASSERT_FALSE(columns);
    // A message ending in a colon and a space is only a prefix; any non-empty parser text may
    // follow it.
    if (c.message.ends_with(": ")) {
      // The parser's own text follows the prefix.
      const auto* message = probe::message_text(columns.error());
      ASSERT_NE(message, nullptr);
      EXPECT_TRUE(message->starts_with(c.message)) << *message;
      EXPECT_GT(message->size(), c.message.size()) << *message;
      probe::expect_fault(columns.error(), *message, call_facts());
    } else {
      probe::expect_fault(columns.error(), c.message, call_facts());
    }
  }
}

TEST(Answered, ASourceErrorEndsTheCallUnchanged) {
  // Its first pull is a cancelled error carrying call_facts, and its facts are never available;
  // answered must return that error as it came.
  class Failing final : public api::batch::Source<AnnotatedText> {
   public:
    std::optional<api::batch::Pulled<AnnotatedText>> pull() override {
      if (done_) return std::nullopt;
      done_ = true;
      return api::batch::Pulled<AnnotatedText>(std::unexpect, api::error::Error::cancelled().with_facts(call_facts()));
    }
    const result::Facts* facts() const override { return nullptr; }

   private:
    bool done_ = false;
  };
  auto columns =
      answered(api::batch::Batch<AnnotatedText>(std::make_unique<Failing>()), two_questions(), nullable::Rows(kRows));
  ASSERT_FALSE(columns);
  probe::expect_core(columns.error(), api::error::Error::cancelled().with_facts(call_facts()));
}

// With one question per record, each present row takes its record's single annotation, and the
// absent rows stay null.
TEST(ColumnAnnotated, EachPresentRowTakesItsRecordsOneValue) {
  const auto source = [](std::vector<AnnotatedText> records) {
    return api::batch::Batch<AnnotatedText>(std::make_unique<Crafted>(std::move(records), call_facts()));
  };
  auto answers = nullable::column_annotated(nullable::Rows(kRows),
                                            source({record("a", {kYes}, "{}"), record("b", {kTopics}, "{}")}));
  ASSERT_TRUE(answers);
  EXPECT_EQ(std::get<Answers::Annotated>(answers->value.rows),
            (Answers::Annotated{std::nullopt, kYes, kTopics, std::nullopt}));
  EXPECT_EQ(answers->facts, call_facts());

  // A record with no annotations is a defect, and so is a source that runs out before the last
  // present row.
  auto empty =
      nullable::column_annotated(nullable::Rows(kRows), source({record("a", {kYes}, "{}"), record("b", {}, "{}")}));
  ASSERT_FALSE(empty);
  probe::expect_fault(empty.error(), "the engine answered a record with no value", call_facts());
  auto fewer = nullable::column_annotated(nullable::Rows(kRows), source({record("a", {kYes}, "{}")}));
  ASSERT_FALSE(fewer);
  probe::expect_fault(fewer.error(), "the engine omitted an input row", call_facts());

  // A failed value never becomes a null cell: the call ends with the backend error and its facts,
  // which `present` turns into an accounted failure.
  auto failed = nullable::column_annotated(nullable::Rows(kRows),
                                           source({record("a", {kYes}, "{}"), record("b", {kMissing}, "{}")}));
  ASSERT_FALSE(failed);
  // The expected error is invalid_answer with the call's facts attached.
  probe::expect_core(failed.error(), api::bulk::invalid_answer().with_facts(call_facts()));
}

// A member that is not a string, or a value that is not an object, gives the same text as an
// absent member, naming the member asked for.
TEST(FailureCell, ReadsOneTextMember) {
  const auto marker = core::json::Json::parse(R"({"kind":"backend","cause":7})");
  ASSERT_TRUE(marker);
  EXPECT_EQ(failure_cell(*marker, "kind"), std::string("backend"));
  EXPECT_EQ(failure_cell(*marker, "cause").error(), "the engine's failure marker has no cause");
  EXPECT_EQ(failure_cell(core::json::Json(1), "kind").error(), "the engine's failure marker has no kind");
}

}  // namespace
}  // namespace corvantis::binding::frame
