// Annotate calls end to end against the loopback backend: what each request quotes, the records'
// lines, refused records, the kept model of a record, prices, shared contexts and observers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/annotation.hpp"
#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/set.hpp"
#include "api/settings.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"
#include "support/usage_files.hpp"

namespace corvantis::api::bulk::annotation {
namespace {

using annotated::Annotated;
using annotated::AnnotatedRecord;
using options::CallOptions;
using testing::Loopback;
using testing::Reply;
using testing::Rule;

// Settings that send every request to the loopback server under its /v1 path.
settings::Fields over(const Loopback& server) { return testing::public_fields(server.base() + "/v1"); }

// Wraps the given members in a version 1 question set document; a set that does not parse fails
// the test by throwing with the parser's message.
set::QuestionSet set_of(std::string_view members) {
  auto set = set::QuestionSet::from_json(std::string(R"({"version":1,"questions":{)") + std::string(members) + "}}");
  if (!set) throw std::runtime_error(set.error().message());
  return std::move(*set);
}

// Pulls until the batch gives nothing and keeps every item in pull order, failed ones included.
template <class T>
std::vector<batch::Pulled<T>> drained(batch::Batch<T>& source) {
  std::vector<batch::Pulled<T>> items;
  while (auto item = source.pull()) items.push_back(std::move(*item));
  return items;
}

// The items of one annotate call over owned texts.
std::vector<batch::Pulled<AnnotatedRecord>> annotated(const engine::Engine& engine, std::vector<std::string> records,
                                                      const set::QuestionSet& set, CallOptions options = {}) {
  // The whole batch is drained here, so a test gets every item of the call at once.
  auto source = annotate_with(engine, std::move(records), set, std::move(options));
  return drained(source);
}

// Joins every request body the server received, one per line, so a test can search everything that
// was sent.
std::string bodies(const Loopback& server) {
  std::string all;
  for (const auto& request : server.requests()) all += request.body + "\n";
  return all;
}

// Counts non-overlapping matches: each search resumes after the end of the last match, so "aaaa"
// holds "aa" twice.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A JSON object record with two members; the tests check how it is quoted in request bodies.
const std::string kRecord = R"({"title":"Broken kettle","body":"It leaks."})";

TEST(AnnotateWith, EachGroupQuotesItsOwnEvidence) {
  Loopback server;
  const engine::Engine engine = testing::public_engine(over(server));

  // Every member reads the whole record: the record is never parsed and goes out as a string.
  auto items =
      annotated(engine, {kRecord}, set_of(R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"Is it urgent?"})"));
  ASSERT_EQ(items.size(), 1U);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  EXPECT_EQ(items[0]->record, kRecord);
  std::string sent = bodies(server);
  // In the body, the record appears as a JSON string literal nested inside another string, so its
  // quotes carry two levels of escaping. The next check shows that the object is never quoted as a
  // bare object with one level.
  EXPECT_NE(sent.find(R"(\"{\\\"title\\\":\\\"Broken kettle\\\")"), std::string::npos) << sent;
  EXPECT_EQ(sent.find(R"({\"title\":\"Broken kettle\")"), std::string::npos) << sent;

  // One member reads a part: the record is parsed, the whole-record group quotes the object and
  // the two members reading `/body` quote only that part.
  server.clear();
  items = annotated(engine, {kRecord},
                    set_of(R"("a":{"decide":"Is it a complaint?","on":"/body"},"b":{"decide":"Is it urgent?"},)"
                           R"("c":{"decide":"Is it polite?","on":"/body"})"));
  ASSERT_EQ(items.size(), 1U);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  sent = bodies(server);
  EXPECT_EQ(occurrences(sent, R"({\"title\":\"Broken kettle\",\"body\":\"It leaks.\"})"), 1U) << sent;
  EXPECT_EQ(occurrences(sent, "Broken kettle"), 1U) << sent;
  // One occurrence of `It leaks.` is inside the whole object, and two more come from the members
  // reading `/body`. The title appears only in that object.
  EXPECT_EQ(occurrences(sent, "It leaks."), 3U) << sent;
  EXPECT_EQ(items[0]->line, R"({"a":true,"b":true,"c":true})");
}

TEST(AnnotateWith, RecordsAPartReadingSetCannotReadAreUsageErrors) {
  Loopback server;
  const engine::Engine engine = testing::public_engine(over(server));
  // Member `b` reads `/body`, so each record must parse as a JSON object with that part. Every
  // case below fails as a usage error before any request is sent.
  const set::QuestionSet parts =
      set_of(R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"Is it urgent?","on":"/body"})");
  struct Case {
    const char* name;
    std::string record;
    std::string message;  // empty: only the kind is pinned
  };
  const std::vector<Case> cases = {
      // Not JSON at all: a text line, which has no members to read.
      {"a text line", "It leaks {", "question `b` reads `on`, and this record's evidence is text with no members"},
      {"a JSON scalar", "42", "question `b` reads `on`, and this record's evidence is text with no members"},
      {"a repeated name", R"({"body":"x","body":"y"})", ""},
      {"a missing part", R"({"title":"x"})", ""},
      {"not UTF-8", "{\"body\":\"caf\xe9\"}", "the record is not valid UTF-8"},
      {"blank", " \n", "evidence is text, not white space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each record runs as its own call so each refusal is seen alone: one item comes back, and it
    // is an error.
    const auto items = annotated(engine, {c.record}, parts);
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().kind(), error::Kind::Usage) << items[0].error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(items[0].error().message(), c.message);
    }
  }
  // None of the cases got as far as sending.
  EXPECT_EQ(server.count(), 0U);
}

TEST(AnnotateWith, LinesHoldEveryKindInSetOrder) {
  Loopback server;
  // The `noul` of 0.5 lies between the bounds of the threshold 0.3:0.7, and the line gives
  // `urgent` as null.
  server.add_rule(Rule{.contains = "Is it urgent?", .where = Rule::Where::Question, .noul = 0.5});
  server.add_rule(Rule{.contains = "Which tone?", .where = Rule::Where::Question, .choice = "angry"});
  server.add_rule(Rule{.contains = "How angry?", .where = Rule::Where::Question, .score = 0});
  // A reply of the choice kind to a yes/no question comes back as a backend failure with cause
  // wrong_kind, while the record still succeeds with its other four values.
  server.add_rule(Rule{.contains = "Is it broken?", .where = Rule::Where::Question, .answer = R"({"type":"choice"})"});
  // The line's tags lack only shipping, so this low `noul` reaches just the request that mentions
  // that label.
  server.add_rule(Rule{.contains = "shipping", .where = Rule::Where::Question, .noul = 0.1});
  const engine::Engine engine = testing::public_engine(over(server));
  const set::QuestionSet set = set_of(R"("urgent":{"decide":"Is it urgent?","threshold":"0.3:0.7"},)"
                                      R"("topics":{"tag":"Which topics?","labels":["billing","shipping","refund"]},)"
                                      R"("tone":{"choose":"Which tone?","options":["calm","angry"]},)"
                                      R"("broken":{"decide":"Is it broken?"},)"
                                      R"("anger":{"score":"How angry?","levels":["calm","cross","furious"]})");

  // Borrowed views rather than owned strings: the items' records must point at this same storage.
  const std::vector<std::string_view> records = {"The parcel came late.", "Still waiting."};
  auto source = annotate_with(engine, records, set, {});
  const auto items = drained(source);
  ASSERT_EQ(items.size(), 2U);
  for (const auto& item : items) {
    ASSERT_TRUE(item) << item.error().message();
    EXPECT_EQ(item->line, R"({"urgent":null,"topics":["billing","refund"],"tone":"angry",)"
                          R"("broken":{"failed":{"kind":"backend","cause":"wrong_kind"}},"anger":0.45})");
    // There is one annotation per member, in set order, matching the keys of the line.
    ASSERT_EQ(item->annotations.size(), 5U);
    EXPECT_EQ(item->annotations[0].name, "urgent");
    EXPECT_EQ(item->annotations[0].value, Annotated{Annotated::Decision{2}});
    EXPECT_EQ(item->annotations[1].value, (Annotated{Annotated::Tags{{"billing", "refund"}}}));
    EXPECT_EQ(item->annotations[2].value, Annotated{Annotated::Choice{"angry"}});
    EXPECT_EQ(item->annotations[3].value, Annotated{Annotated::Failed{core::reply::BackendFailureCause::WrongKind}});
    EXPECT_EQ(item->annotations[4].value, Annotated{Annotated::Score{0.45}});
  }
  EXPECT_EQ(items[1]->record.data(), records[1].data()) << "a borrowed record stays borrowed";
  ASSERT_NE(source.facts(), nullptr);
  EXPECT_EQ(source.facts()->records, 2U);
}

TEST(AnnotateWith, ARecordWhoseEveryQuestionFailedEndsTheCall) {
  Loopback server;
  server.add_rule(Rule{.contains = "BROKEN", .answer = R"({"type":"choice"})"});
  const engine::Engine engine = testing::public_engine(over(server));
  const auto items = annotated(engine, {"The parcel came late.", "BROKEN reply", "Still waiting."},
                               set_of(R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"Is it urgent?"})"));
  // Three records go in but only two items come out. The second record, whose questions all
  // failed, yields an error item, and the third is never reported.
  ASSERT_EQ(items.size(), 2U);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  EXPECT_EQ(items[0]->line, R"({"a":true,"b":true})");
  ASSERT_FALSE(items[1]);
  EXPECT_EQ(items[1].error().kind(), error::Kind::Backend);
  EXPECT_EQ(items[1].error().message(), "a backend question failed in a batch");
  EXPECT_FALSE(items[1].error().retryable());
  // The error still carries the call's facts.
  EXPECT_NE(items[1].error().facts(), nullptr);
}

TEST(AnnotateWith, ACachedAnswerOfAnOlderModelMeetsLiveOnes) {
  testing::TempFolder cache;
  Loopback server;
  settings::Fields fields = over(server);
  fields.cache = settings::CacheChoice::at(cache.path());
  const engine::Engine engine = testing::public_engine(std::move(fields));

  // The first call fills the cache with m-old's answer to `a`.
  server.set_default(Reply{.model = "m-old"});
  auto first = annotated(engine, {"The parcel came late."}, set_of(R"("a":{"decide":"Is it a complaint?"})"));
  ASSERT_EQ(first.size(), 1U);
  ASSERT_TRUE(first[0]) << first[0].error().message();

  // `a` comes from the cache that m-old filled, `b` is answered live by m-new.
  server.set_default(Reply{.model = "m-new"});
  auto source = annotate_with(engine, std::vector<std::string>{"The parcel came late."},
                              set_of(R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"Is it urgent?"})"), {});
  const auto items = drained(source);
  ASSERT_EQ(items.size(), 1U);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  // A cached answer from m-old and a live one from m-new share one record without being refused,
  // unlike two live models in the next test.
  EXPECT_EQ(items[0]->line, R"({"a":true,"b":true})");
  ASSERT_NE(source.facts(), nullptr);
  EXPECT_EQ(source.facts()->cache_answers, 1U);
}

TEST(AnnotateWith, TwoLiveModelsInOneRecordAreRefused) {
  testing::TempFolder folder;
  const auto profile = folder.path() / "one.json";
  // This profile allows one question per request, so `a` and `b` go out separately and can meet
  // different models.
  testing::write_file(profile, R"({"schema":"corvantis.backend-profile/1","name":"one","max_questions":1})");
  Loopback server;
  server.push(Reply{.model = "m-1"});
  server.push(Reply{.model = "m-2"});
  settings::Fields fields = over(server);
  fields.profile = settings::Profile::file(profile);
  const engine::Engine engine = testing::public_engine(std::move(fields));
  const auto items = annotated(engine, {"The parcel came late."},
                               set_of(R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"Is it urgent?"})"));
  ASSERT_EQ(items.size(), 1U);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().kind(), error::Kind::Backend);
  // Checks only the start of the message: rfind at position 0 either matches a prefix or finds
  // nothing.
  EXPECT_EQ(items[0].error().message().rfind("the replies for one call named different model versions", 0), 0U)
      << items[0].error().message();
  EXPECT_EQ(server.count(), 2U);
}

TEST(AnnotateWith, FactsCarryTheCostAndASharedContextIsRefusedBeforeTheCall) {
  Loopback server;
  settings::Fields fields = over(server);
  fields.prices = results::call::Price{1'000'000, 2'000'000};
  const engine::Engine engine = testing::public_engine(std::move(fields));
  const set::QuestionSet set = set_of(R"("a":{"decide":"Is it a complaint?"})");

  auto priced = annotate_with(engine, std::vector<std::string>{"The parcel came late."}, set, {});
  ASSERT_EQ(drained(priced).size(), 1U);
  ASSERT_NE(priced.facts(), nullptr);
  ASSERT_TRUE(priced.facts()->estimated_cost_usd);
  // Any nonzero priced cost passes; the exact figure is not pinned.
  EXPECT_NE(*priced.facts()->estimated_cost_usd, "0.000000");

  const std::size_t sent = server.count();
  bool read = false;
  // The input records whether it was ever pulled, to show that the refusal comes before any record
  // is read.
  auto input = [&read]() -> std::optional<std::string> {
    read = true;
    return std::nullopt;
  };
  CallOptions shared;
  shared.context = "Refunds within 30 days.";
  auto refused = annotate_with(engine, input, set, shared);
  auto only = refused.pull();
  // The refusal is the single item, an error, after which the batch ends.
  ASSERT_TRUE(only && !*only);
  EXPECT_EQ(only->error().kind(), error::Kind::Usage);
  EXPECT_EQ(only->error().message(), "annotate does not take a shared context");
  EXPECT_FALSE(refused.pull());
  EXPECT_EQ(refused.facts(), nullptr);
  EXPECT_FALSE(read);
  EXPECT_EQ(server.count(), sent);
}

TEST(AnnotateWith, TheEnginesRecordLimitRefusesTheRecordPastIt) {
  Loopback server;
  settings::Fields fields = over(server);
  fields.max_requests = 1;
  const engine::Engine engine = testing::public_engine(std::move(fields));
  const auto items =
      annotated(engine, {"The parcel came late.", "Still waiting."}, set_of(R"("a":{"decide":"Is it a complaint?"})"));
  ASSERT_EQ(items.size(), 2U);
  EXPECT_TRUE(items[0]) << items[0].error().message();
  ASSERT_FALSE(items[1]);
  // With max_requests at 1, the first record is answered and the second is refused with a message
  // that counts records.
  EXPECT_EQ(items[1].error().message(), "this engine answers at most 1 records in one call");
}

// A type of its own, thrown by the observer below, so the test can tell its exception from any
// other.
struct Boom {};

TEST(AnnotateWith, ObserversSeeEachQuestionThenTheRecord) {
  Loopback server;
  const engine::Engine engine = testing::public_engine(over(server));
  const set::QuestionSet set = set_of(
      R"("a":{"decide":"Is it a complaint?"},"b":{"decide":"Is it urgent?","on":"/body"},"c":{"decide":"Is it polite?"})");

  struct Seen {
    bool question = false;
    std::uint64_t index = 0;
    std::string member;
    std::uint64_t position = 0;
    std::string line;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  CallOptions options;
  options.observer = std::make_shared<const options::Observer>([seen](const results::observation::Observation& event) {
    if (const auto* question = event.if_question()) {
      seen->push_back(Seen{true, question->index, std::string(question->member.value_or("")), question->position, ""});
    } else if (const auto* row = event.if_row()) {
      // A row whose payload is not an annotated record shows as ?, which then fails the line
      // check.
      const auto* const* record = std::get_if<const AnnotatedRecord*>(&row->payload);
      seen->push_back(Seen{false, row->index, "", 0, record != nullptr ? (*record)->line : "?"});
    }
  });
  const auto items = annotated(engine, {R"({"body":"x"})", R"({"body":"y"})"}, set, options);
  ASSERT_EQ(items.size(), 2U);
  // Eight events: for each of the two records, three question events in set order, then one row
  // event carrying the record's line.
  ASSERT_EQ(seen->size(), 8U);
  for (std::uint64_t record = 0; record < 2; ++record) {
    // Each record's events form a block of four starting at record*4; for example, record 1's
    // events are at 4 to 7.
    const Seen* four = &(*seen)[record * 4];
    const std::vector<std::string> names = {"a", "b", "c"};
    for (std::uint64_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(four[i].question);
      EXPECT_EQ(four[i].index, record);
      EXPECT_EQ(four[i].member, names[i]);
      EXPECT_EQ(four[i].position, i);
    }
    EXPECT_FALSE(four[3].question);
    EXPECT_EQ(four[3].index, record);
    EXPECT_EQ(four[3].line, R"({"a":true,"b":true,"c":true})");
  }

  // An observer that throws at once hears nothing more, and the call ends on its exception.
  auto calls = std::make_shared<int>(0);
  CallOptions throwing;
  throwing.observer = std::make_shared<const options::Observer>([calls](const results::observation::Observation&) {
    ++*calls;
    throw Boom{};
  });
  auto source = annotate_with(engine, std::vector<std::string>{R"({"body":"x"})", R"({"body":"y"})"}, set, throwing);
  EXPECT_THROW(
      {
        while (source.pull()) {
        }
      },
      Boom);
  // The observer is called only once: after it throws it is never called again, and the source
  // then yields nothing.
  EXPECT_EQ(*calls, 1);
  EXPECT_FALSE(source.pull());
}

}  // namespace
}  // namespace corvantis::api::bulk::annotation
