/*
 * Checks the result writer's JSON text byte for byte. The `document` helper writes one fixed
 * decide answer through `decision` and `decision_with_requests`, and checks that both give the
 * same text. A case's `change` callback edits the run facts and the details before writing.
 * Expected texts are built from the shared pieces `kHead` and `kCounts`, so each case spells out
 * only the part it adds. Other tests cover embedded input records, the threshold and digest forms,
 * and when `ProfileWarning::between` warns.
 */
#include "result_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/digest.hpp"

namespace corvantis::result_json {
namespace {

using core::answer::Shape;
using core::answer::Value;
using core::json::Json;
using core::question::Question;
using core::records::Record;
using core::threshold::Threshold;
// (`Run` alone names a member of the test fixture.)
using RunFacts = result_json::Run;

// The decide question that every decide case writes; its text and verb are what `kDigest` hashes.
Question spam() {
  return Question(
      Question::Decide{*core::text::QuestionText::make(std::string_view("Is it spam?")), std::nullopt, std::nullopt});
}

// The document of a decide answer of probability 0.75 read as yes against the cut 0.5, with
// the run and the details changed by `change`.
template <class Change>
std::string document(Change change, const Record* input = nullptr) {
  // Only the URL is set; the empty slots are the optional run facts that the cases fill in.
  RunFacts run{"https://api.example/ostrivel", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Model, no usage, one request sent, not cached, and a yes-no shape of 0.75; these give the
  // `kCounts` and `answer` parts of every expected text.
  AnswerDetails details{"ozm-1.13.0", std::nullopt, 1, false, Shape(Shape::YesNo{0.75})};
  change(run, details);
  auto written =
      decision(run, details, spam(), Threshold(Threshold::Cut{0.5}), Value(Value::Decision{true}), input, {"r1", "r2"});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void, and this helper returns the text.
  EXPECT_TRUE(written);
  // The many-record writer gives the same text.
  auto member = decision_with_requests(run, details, spam(), Threshold(Threshold::Cut{0.5}),
                                       Value(Value::Decision{true}), input, {"r1", "r2"});
  // Each byte-for-byte case checks both writers, so the two cannot drift apart.
  EXPECT_EQ(member, written->document);
  return written->document;
}

// The digest covers the verb, the text and the threshold, but no profile, because the base run has
// none.
const std::string kDigest = core::digest::bytes_sha256(R"({"verb":"decide","text":"Is it spam?","threshold":0.5})");
// Everything up to and including the model; the input, when there is one, goes between `value` and
// `question` instead.
const std::string kHead =
    R"({"schema":"corvantis.result/1","value":true,"question":{"verb":"decide","text":"Is it spam?"},)"
    R"("answer":{"kind":"yes_no","probability":0.75},"threshold":0.5,"meta":{"tool":"corvantis 0.1.1",)"
    R"("question_sha256":")" +
    kDigest + R"(","url":"https://api.example/ostrivel","model":"ozm-1.13.0",)";
// The counts and request ids closing the meta object; each expected text then adds the trailing
// run fields and the two closing braces.
const std::string kCounts = R"("requests_sent":1,"cached":false,"requests":["r1","r2"],"failed_questions":0)";

TEST(ResultJson, DecideDocumentByteForByte) {
  struct Case {
    std::string_view name;
    void (*change)(RunFacts&, AnswerDetails&);
    std::string expected;
  };
  // The expected texts fix the field order: `usage` sits before the counts, and the run's optional
  // facts follow `failed_questions`.
  const Case cases[] = {
      {"bare", [](RunFacts&, AnswerDetails&) {}, kHead + kCounts + "}}"},
      {"usage",
       [](RunFacts&, AnswerDetails& d) {
         // Usage is written before `requests_sent`, not after the counts.
         d.usage = Usage{10, 2};
       },
       kHead + R"("usage":{"input_tokens":10,"output_tokens":2},)" + kCounts + "}}"},
      {"cached",
       [](RunFacts&, AnswerDetails& d) {
         d.cached = true;
         // The writer copies both fields as given; the request ids are still written when the
         // answer was cached.
         d.requests_sent = 0;
       },
       kHead + R"("requests_sent":0,"cached":true,"requests":["r1","r2"],"failed_questions":0}})"},
      {"profile warning",
       [](RunFacts& r, AnswerDetails&) {
         // The warning lists the profile the question was tuned for and then the one running.
         r.profile_warning = ProfileWarning{"fast", "slow"};
       },
       kHead + kCounts + R"(,"profile_warning":{"tuned_for":"fast","running":"slow"}}})"},
      {"batch max", [](RunFacts& r, AnswerDetails&) { r.batch_setting = core::batch::Setting::max(); },
       kHead + kCounts + R"(,"batch_setting":"max"}})"},
      {"batch number", [](RunFacts& r, AnswerDetails&) { r.batch_setting = core::batch::Setting::records(8); },
       kHead + kCounts + R"(,"batch_setting":8}})"},
      {"batch warning",
       [](RunFacts& r, AnswerDetails&) {
         // A record count is written as a JSON number and the max setting as the string "max", in
         // both positions.
         r.batch_warning = BatchWarning{*core::batch::Setting::records(8), core::batch::Setting::max()};
       },
       kHead + kCounts + R"(,"batch_warning":{"tuned_for":8,"running":"max"}}})"},
      {"context", [](RunFacts& r, AnswerDetails&) { r.context_sha256 = "c0ffee"; },
       kHead + kCounts + R"(,"context_sha256":"c0ffee"}})"},
      {"all",
       [](RunFacts& r, AnswerDetails& d) {
         // The fields are set in a different order from the one written, so the case shows that
         // the writer, not the caller, fixes the order.
         d.usage = Usage{3, 4};
         r.context_sha256 = "c0ffee";
         r.batch_warning = BatchWarning{core::batch::Setting::max(), *core::batch::Setting::records(2)};
         r.batch_setting = core::batch::Setting::records(2);
         r.profile_warning = ProfileWarning{"a", "b"};
       },
       kHead + R"("usage":{"input_tokens":3,"output_tokens":4},)" + kCounts +
           R"(,"profile_warning":{"tuned_for":"a","running":"b"},"batch_setting":2,)"
           R"("batch_warning":{"tuned_for":"max","running":2},"context_sha256":"c0ffee"}})"},
  };
  // The streamed name labels which case failed.
  for (const Case& c : cases) EXPECT_EQ(document(c.change), c.expected) << c.name;
}

TEST(ResultJson, InputThresholdAndDigest) {
  const auto same = [](RunFacts&, AnswerDetails&) {};
  // The quotes inside check that a text input is escaped as a JSON string.
  const Record text = Record::text("hello \"you\"");
  // The spaces and the trailing zero of 2.50 are absent from the expected text, so document inputs
  // are re-serialized compactly.
  const Record doc = Record::document(*Json::parse(R"({ "a" : [1, 2.50] })"));
  // An input is spliced in right after `value`, before the rest of `kHead`.
  const std::string after_value = R"({"schema":"corvantis.result/1","value":true,)";
  EXPECT_EQ(document(same, &text),
            after_value + R"("input":"hello \"you\"",)" + kHead.substr(after_value.size()) + kCounts + "}}");
  EXPECT_EQ(document(same, &doc),
            after_value + R"("input":{"a":[1,2.5]},)" + kHead.substr(after_value.size()) + kCounts + "}}");

  // The question's own profile enters its digest.
  RunFacts run{"u", std::string("fast"), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A fresh run with the profile "fast" and a yes-no probability of 0.4.
  AnswerDetails details{"m", std::nullopt, 1, false, Shape(Shape::YesNo{0.4})};
  auto written =
      decision(run, details, spam(), Threshold(Threshold::Band{0.2, 0.8}), Value(Value::Decision{}), nullptr, {});
  ASSERT_TRUE(written);
  // A band threshold is digested as the string "low:high", and the question's profile is added, so
  // the same text hashes differently per profile.
  EXPECT_EQ(
      written->question_sha256,
      core::digest::bytes_sha256(R"({"verb":"decide","text":"Is it spam?","threshold":"0.2:0.8","profile":"fast"})"));
  // A default-constructed decision writes `null` as the value.
  EXPECT_NE(written->document.find(R"("value":null,)"), std::string::npos);
  EXPECT_NE(written->document.find(R"("threshold":"0.2:0.8","meta")"), std::string::npos);
  // An empty request list is still written, as `[]`.
  EXPECT_NE(written->document.find(R"("requests":[],)"), std::string::npos);

  // A choose answer read without a threshold writes null.
  auto options =
      core::question::Labels::checked({{"a", std::nullopt}, {"b", std::nullopt}}, core::question::LabelKind::Choose);
  Question which(Question::Choose{*core::text::QuestionText::make(std::string_view("Which?")), *options});
  // The probabilities sum to exactly 1, well inside the 0.01 tolerance, so the dereference below
  // holds.
  auto dist = core::answer::Distribution::with_tolerance({{"a", 0.9}, {"b", 0.1}}, 0.01);
  AnswerDetails choice{"m", std::nullopt, 1, false, Shape(Shape::Choice{"a", *dist, std::nullopt})};
  // With no threshold passed, the document carries `"threshold":null`.
  auto chosen = decision(run, choice, which, std::nullopt, Value(Value::Choice{"a"}), nullptr, {});
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen->document.find(R"("answer":{"kind":"choice","pick":"a","probabilities":{"a":0.9,"b":0.1}},)"
                                  R"("threshold":null,"meta")"),
            std::string::npos)
      << chosen->document;
}

// `between` warns only when both profiles are present and differ.
TEST(ResultJson, ProfileWarningBetween) {
  struct Case {
    std::optional<std::string_view> question;
    std::optional<std::string_view> running;
    bool warns;
  };
  // "fast" against "Fast" warns, so the comparison is case-sensitive.
  const Case cases[] = {
      {"fast", "slow", true},
      {"fast", "fast", false},
      {std::nullopt, "slow", false},
      {"fast", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"fast", "Fast", true},
  };
  for (const Case& c : cases) {
    auto w = ProfileWarning::between(c.question, c.running);
    ASSERT_EQ(w.has_value(), c.warns);
    if (w) {
      // The question's profile becomes `tuned_for` and the run's profile becomes `running`.
      EXPECT_EQ(*w, (ProfileWarning{std::string(*c.question), std::string(*c.running)}));
    }
  }
}

}  // namespace
}  // namespace corvantis::result_json
