/*
 * Checks how `Annotating` turns one record into asks for a question set, and how it turns the
 * answers back into one written line. Members are grouped by the part of the record they read
 * (`on`). `asks` yields one ask per decide member and one per label of a tag member. `row` takes
 * the answers in that same order and checks their count and their models, and `rendered` writes
 * the row as a JSON line, optionally with observed questions. The tests never wait on replies:
 * `answered` builds the answers that `row` consumes, so asks and rows are checked separately.
 */
#include "api/annotation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/facade_engine.hpp"

namespace corvantis::api::bulk::annotation {
namespace {

// Wraps the given members in a version-1 set document and parses it. For example,
// `"a":{"decide":"x"}` becomes `{"version":1,"questions":{"a":{"decide":"x"}}}`. A parse failure
// throws, so a broken fixture stops the test instead of yielding a set.
core::question_set::QuestionSet set_of(std::string_view members) {
  auto set = core::question_set::QuestionSet::parse(std::string(R"({"version":1,"questions":{)") +
                                                    std::string(members) + "}}");
  if (!set) throw std::runtime_error(set.error().message());
  return std::move(*set);
}

// Joins every ask's JSON body, one per line, so a single substring search sees how the record was
// quoted across all asks.
std::string bodies(const std::vector<core::pack::Ask>& asks) {
  std::string all;
  for (const auto& ask : asks) all += *ask.json + "\n";
  return all;
}

TEST(Annotation, GroupsFollowTheirFirstMemberAndQuoteTheirOwnEvidence) {
  const auto engine = testing::facade_engine("http://127.0.0.1:9/v1");
  const std::string record = R"({"title":"Broken kettle","body":"It leaks."})";

  // Every member reads the whole record: the record is quoted as a JSON string, never parsed.
  const Annotating whole(engine, set_of(R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"Is it urgent?"})"));
  // No member names `on`, so every member lands in the one group that reads the whole record.
  ASSERT_EQ(whole.groups().size(), 1U);
  auto asked = whole.asks(Text{record, 0});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->size(), 2U);
  // The pattern is the record's opening escaped twice: once as a JSON string holding the record,
  // and again inside the ask body. So the record travels as text, not as a nested object.
  EXPECT_NE(bodies(*asked).find(R"(\"{\\\"title\\\")"), std::string::npos) << bodies(*asked);

  // With pointer members the record is parsed: members with the same `on` share one group, and
  // the pointer group quotes only its part.
  const Annotating parts(engine, set_of(R"("a":{"decide":"Is it a complaint?","on":"/body"},)"
                                        R"("b":{"decide":"Is it urgent?"},)"
                                        R"("c":{"decide":"Is it polite?","on":"/body"})"));
  // Groups list member indexes in set order. `a` (0) and `c` (2) both read `/body`, and `b` (1)
  // reads the whole record, so the result is {{0, 2}, {1}}.
  ASSERT_EQ(parts.groups(), (std::vector<std::vector<std::size_t>>{{0, 2}, {1}}));
  asked = parts.asks(Text{record, 0});
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 3U);
  // Equal first and last positions mean the title occurs at most once. Only `b`, which reads the
  // whole record, quotes it; the `/body` group quotes none of it.
  EXPECT_EQ(bodies(*asked).find("Broken kettle"), bodies(*asked).rfind("Broken kettle"));
  EXPECT_NE(bodies(*asked).find("It leaks."), std::string::npos);

  struct Case {
    std::string record;
    std::string message;
  };
  // These are records that `parts` must refuse, each as a usage error: plain text where `/body` is
  // needed, an object with a repeated member, and a blank record. An empty message means only the
  // kind is checked.
  const std::vector<Case> refused = {
      {"It leaks.", "question `a` reads `on`, and this record's evidence is text with no members"},
      {R"({"body":"x","body":"y"})", ""},
      {"  ", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.record);
    auto got = parts.asks(Text{c.record, 0});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), error::Kind::Usage);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }

  // A tag question reading two parts asks once per label, over one evidence of both parts.
  const Annotating tagged(engine, set_of(R"("t":{"tag":"Topics?","labels":["x","y","z"],"on":["/title","/body"]},)"
                                         R"("d":{"decide":"Is it urgent?"})"));
  ASSERT_EQ(tagged.groups(), (std::vector<std::vector<std::size_t>>{{0}, {1}}));
  asked = tagged.asks(Text{record, 0});
  ASSERT_TRUE(asked) << asked.error().message();
  // Four asks: one per label of `t` (three), plus one for `d`.
  EXPECT_EQ(asked->size(), 4U);

  // A text record is a text line for a set whose pointer members are absent from this group.
  const Annotating mixed(engine, set_of(R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"x","on":"/body"})"));
  // Member `b` reads `/body`, so the record must parse as JSON; this one does not, and the asks
  // are refused.
  EXPECT_FALSE(mixed.asks(Text{"not json {", 0}));
}

TEST(Annotation, EachGroupsRequestStateCountsTheEvidenceItQuotes) {
  const auto engine = testing::facade_engine("http://127.0.0.1:9/v1");
  const std::string record = R"({"title":"Broken kettle","body":"It leaks."})";
  const Annotating annotating(engine, set_of(R"("a":{"decide":"Is it a complaint?","on":"/body"},)"
                                             R"("b":{"decide":"Is it urgent?"},)"
                                             R"("t":{"tag":"Topics?","labels":["x","y"],"on":["/title","/body"]})"));
  // Three groups, each holding one member: `a` on `/body`, `b` on the whole record, and `t` on two
  // parts.
  ASSERT_EQ(annotating.groups(), (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));
  auto asked = annotating.asks(Text{record, 0});
  ASSERT_TRUE(asked) << asked.error().message();
  // Four asks in group order: `a`, then `b`, then `t` once for each of its two labels.
  ASSERT_EQ(asked->size(), 4U);
  // The part's text, the whole record's compact line, and the object of the two parts.
  EXPECT_EQ((*asked)[0].state->evidence_bytes(), std::string("It leaks.").size());
  EXPECT_EQ((*asked)[1].state->evidence_bytes(), record.size());
  // Both label asks of `t` share the object built from `/title` and `/body`. Here it holds the
  // same two members as the compact record, so it counts the same 44 bytes.
  EXPECT_EQ((*asked)[2].state->evidence_bytes(), record.size());
  EXPECT_EQ((*asked)[3].state->evidence_bytes(), record.size());
}

// Builds one answer per text, all from `model`, each counted as one sent request. Each key is
// filled with its own byte (1, 2, 3, ...), so no two answers share a key.
std::vector<pipeline::Answered> answered(const std::vector<std::string>& texts, std::string_view model) {
  std::vector<pipeline::Answered> out;
  std::uint8_t seed = 1;
  for (const std::string& text : texts) {
    pipeline::Answered a;
    a.answer = std::make_shared<const std::string>(text);
    a.model = std::make_shared<const std::string>(model);
    a.key.bytes.fill(seed++);
    a.sent = 1;
    out.push_back(std::move(a));
  }
  return out;
}

TEST(Annotation, RowsTakeEachMembersAnswersAndWriteOneLine) {
  const auto engine = testing::facade_engine("http://127.0.0.1:9/v1");
  const Annotating asker(engine, set_of(R"("t":{"tag":"Topics?","labels":["x","y","z"]},"d":{"decide":"Urgent?"})"));
  const std::string yes = R"({"type":"noul","noul":0.9})";
  const std::string no = R"({"type":"noul","noul":0.2})";
  // Answers go in ask order: `t`'s labels x, y and z take yes, no and yes, and `d` takes no.
  auto row = asker.row(Text{"r", 0}, answered({yes, no, yes, no}, "m-1"));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->model, "m-1");
  // Four answers, each with `sent` of 1, give 4 requests.
  EXPECT_EQ(row->requests, 4U);
  auto shown = rendered(asker.set(), "http://127.0.0.1:9/v1", std::move(*row), false);
  ASSERT_TRUE(shown);
  // In this case the 0.9 answers mark labels x and z and the 0.2 answers leave y out, so `d` is
  // written false.
  EXPECT_EQ(shown->line, R"({"t":["x","z"],"d":false})");

  // Fewer answers than the members take is a defect; two live models in one record are refused.
  EXPECT_FALSE(asker.row(Text{"r", 0}, answered({yes, no}, "m-1")));
  auto two = answered({yes, no, yes, no}, "m-1");
  // Changing only the last answer's model puts two live models in one row, which is refused as a
  // backend error.
  two.back().model = std::make_shared<const std::string>("m-2");
  auto versions = asker.row(Text{"r", 0}, std::move(two));
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error().kind(), error::Kind::Backend);

  // A member served from a cache filled by an older model does not clash with a live one.
  auto cached = answered({yes, no, yes, no}, "m-new");
  // The first three answers come from the cache of model `m-old` with no request sent. Only the
  // last is live, so the row reports `m-new`.
  for (std::size_t i = 0; i < 3; ++i) {
    cached[i].model = std::make_shared<const std::string>("m-old");
    cached[i].cached = true;
    cached[i].sent = 0;
  }
  auto kept = asker.row(Text{"r", 0}, std::move(cached));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->model, "m-new");
}

// A row's observed questions written over those of an earlier row (other answers, more or fewer
// questions) are the ones the row writes anew, with the call's digests or its own.
TEST(Annotation, ObservedQuestionsWrittenOverAnEarlierRowsAreTheRowsOwn) {
  using results::observation::ObservedQuestion;
  const auto engine = testing::facade_engine("http://127.0.0.1:9/v1");
  const Annotating asker(engine, set_of(R"("t":{"tag":"Topics?","labels":["x","y","z"]},"d":{"decide":"Urgent?"})"));
  const std::string yes = R"({"type":"noul","noul":0.9})";
  const std::string no = R"({"type":"noul","noul":0.2})";
  // One digest per question of the set, two here.
  const std::vector<std::string> digests = annotation::digests(asker.set());
  ASSERT_EQ(digests.size(), 2U);
  // Builds a row from `answers` and renders it with observed questions turned on, using the given
  // digests and an earlier row's observed list as `room`. It returns the observed questions, and
  // any failure throws.
  const auto observed = [&](const std::vector<std::string>& answers, std::span<const std::string> with,
                            std::vector<ObservedQuestion> room) {
    auto row = asker.row(Text{"r", 0}, answered(answers, "m-1"));
    if (!row) throw std::runtime_error(row.error().message());
    auto shown = rendered(asker.set(), "http://127.0.0.1:9/v1", std::move(*row), true, with, std::move(room));
    if (!shown) throw std::runtime_error(shown.error().message());
    return std::move(shown->observed);
  };
  const std::vector<ObservedQuestion> fresh = observed({yes, no, yes, no}, digests, {});
  ASSERT_EQ(fresh.size(), 2U);
  // The answers are reversed, so the earlier row's observed questions must differ from the fresh
  // ones.
  const std::vector<ObservedQuestion> earlier = observed({no, yes, no, yes}, digests, {});
  ASSERT_NE(earlier, fresh);
  std::vector<ObservedQuestion> more = earlier;
  more.push_back(earlier.front());
  // Rooms of the same size, one longer and one shorter; none of them may leave a trace in the
  // result.
  for (const auto& room : {earlier, more, std::vector<ObservedQuestion>{earlier.back()}}) {
    SCOPED_TRACE(room.size());
    EXPECT_EQ(observed({yes, no, yes, no}, digests, room), fresh);
    // Passing no digests gives the same result as passing the set's digests.
    EXPECT_EQ(observed({yes, no, yes, no}, {}, room), fresh);
  }
}

TEST(Annotation, ALineWritesAnUnknownScoreAndAnOpenDecisionAsNull) {
  using core::answer::Value;
  // Built directly, without asks or answers, to feed `rendered` values of each edge kind.
  facade::annotate::Annotation annotation;
  annotation.values = {
      {"open", Value(Value::Decision{std::nullopt})},
      {"none", Value(Value::Choice{std::nullopt})},
      {"nan", Value(Value::Score{std::numeric_limits<double>::quiet_NaN()})},
      {"inf", Value(Value::Score{std::numeric_limits<double>::infinity()})},
      {"lost", core::reply::FailedValue{core::reply::BackendFailureCause::MissingAnswer}},
  };
  const auto set = set_of(R"("open":{"decide":"a"},"none":{"decide":"b"},"nan":{"decide":"c"},"inf":{"decide":"d"},)"
                          R"("lost":{"decide":"e"})");
  auto shown = rendered(set, "http://127.0.0.1:9/v1", std::move(annotation), false);
  ASSERT_TRUE(shown) << shown.error().message();
  // Open decisions and choices, NaN scores and infinite scores are all written as null. Only the
  // failed value keeps its own object, with kind and cause.
  EXPECT_EQ(
      shown->line,
      R"({"open":null,"none":null,"nan":null,"inf":null,"lost":{"failed":{"kind":"backend","cause":"missing_answer"}}})");
  // Observed questions were not requested (the `false` argument), so none are written.
  EXPECT_TRUE(shown->observed.empty());
}

TEST(Annotation, NamedAnnotationsOfEachKind) {
  using annotated::Annotated;
  using annotated::NamedAnnotation;
  // As this test pins them, an open decision maps to Decision{2} and false maps to Decision{1},
  // while a failed value keeps its cause.
  EXPECT_EQ(NamedAnnotation::of({"a", core::answer::Value(core::answer::Value::Decision{std::nullopt})}).value,
            Annotated{Annotated::Decision{2}});
  EXPECT_EQ(NamedAnnotation::of({"a", core::answer::Value(core::answer::Value::Decision{false})}).value,
            Annotated{Annotated::Decision{1}});
  EXPECT_EQ(NamedAnnotation::of({"a", core::reply::FailedValue{core::reply::BackendFailureCause::WrongKind}}).value,
            Annotated{Annotated::Failed{core::reply::BackendFailureCause::WrongKind}});
}

}  // namespace
}  // namespace corvantis::api::bulk::annotation
