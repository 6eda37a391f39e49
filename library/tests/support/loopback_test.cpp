// The loopback backend is what later end-to-end tests stand on: its generated replies must be
// valid `ostrivel` replies and its script must mean what its header says.
#include "support/loopback.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "engine/http/agent.hpp"

namespace {

using namespace std::chrono_literals;
using corvantis::engine::http::agent::Agent;
using corvantis::testing::Loopback;
using corvantis::testing::Reply;
using corvantis::testing::Rule;

// One question of each type: a `noul` question, a choice over three labels given as an object, and
// a score over four criteria given as a list.
constexpr std::string_view kRequest =
    R"({"state":"The invoice was charged twice.","model":"ozm-1.13.0","questions":{)"
    R"("q1":{"type":"noul","instructions":"Is this about billing?"},)"
    R"("q2":{"type":"choice","instructions":"Colour?","criteria":{"red":null,"blue":"b","green":null}},)"
    R"("q3":{"type":"score","instructions":"How bad?","criteria":["low","mid","high","worst"]}}})";

// A parse failure is reported with the text but does not stop the test.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_FALSE(doc.HasParseError()) << text;
  return doc;
}

// Adds every member's value, to check that a distribution sums to one.
double sum(const rapidjson::Value& probabilities) {
  double total = 0;
  for (const auto& m : probabilities.GetObject()) total += m.value.GetDouble();
  return total;
}

TEST(LoopbackReply, AnswersEveryQuestionWithItsTypeAndDistributionsSumToOne) {
  // With no rules and an unedited reply, every answer takes its default.
  auto reply = corvantis::testing::ostrivel_reply(kRequest, {}, Reply{});
  ASSERT_TRUE(reply);
  auto doc = parse(*reply);
  EXPECT_STREQ(doc["model"].GetString(), "ozm-1.13.0");
  // Input tokens are derived from the request's byte length: length divided by 4, plus 1.
  EXPECT_EQ(doc["usage"]["input_tokens"].GetUint64(), kRequest.size() / 4 + 1);
  EXPECT_EQ(doc["usage"]["output_tokens"].GetUint64(), 3u);
  const auto& a = doc["answers"];
  EXPECT_STREQ(a["q1"]["type"].GetString(), "noul");
  EXPECT_DOUBLE_EQ(a["q1"]["noul"].GetDouble(), 0.75);
  EXPECT_STREQ(a["q2"]["type"].GetString(), "choice");
  // By default the first label takes 0.7, and the rest shares out the remainder so the whole still
  // sums to one.
  EXPECT_DOUBLE_EQ(a["q2"]["probabilities"]["red"].GetDouble(), 0.7);
  EXPECT_NEAR(sum(a["q2"]["probabilities"]), 1.0, 1e-12);
  EXPECT_STREQ(a["q3"]["type"].GetString(), "score");
  // Score probabilities are keyed "1" through "4" over the four criteria; "1" takes 0.7 by
  // default.
  EXPECT_DOUBLE_EQ(a["q3"]["probabilities"]["1"].GetDouble(), 0.7);
  EXPECT_EQ(a["q3"]["probabilities"].MemberCount(), 4u);
  EXPECT_NEAR(sum(a["q3"]["probabilities"]), 1.0, 1e-12);
}

TEST(LoopbackReply, RulesAndReplyEditsShapeTheAnswers) {
  // A rule restricted to question text does not match "invoice", which appears only in the state.
  std::vector<Rule> rules = {
      {.contains = "invoice", .where = Rule::Where::Question, .noul = 0.0},  // not in any question
      {.contains = "billing", .noul = 0.1},
      {.contains = "charged", .where = Rule::Where::State, .choice = "green", .score = 3},
  };
  // Drops q1, splices in a raw q9 answer, overrides the model and omits usage.
  Reply edits{.drop = {"q1"}, .extra = R"("q9":{"type":"noul","noul":1})", .model = "other", .usage = false};
  auto doc = parse(*corvantis::testing::ostrivel_reply(kRequest, rules, edits));
  EXPECT_STREQ(doc["model"].GetString(), "other");
  EXPECT_FALSE(doc.HasMember("usage"));
  const auto& a = doc["answers"];
  EXPECT_FALSE(a.HasMember("q1"));
  // The state rule on "charged" moves the 0.7 to "green" and to score "3".
  EXPECT_DOUBLE_EQ(a["q2"]["probabilities"]["green"].GetDouble(), 0.7);
  EXPECT_DOUBLE_EQ(a["q3"]["probabilities"]["3"].GetDouble(), 0.7);
  EXPECT_TRUE(a.HasMember("q9"));
  auto ruled = parse(*corvantis::testing::ostrivel_reply(kRequest, rules, Reply{}));
  // Without the drop, the "billing" rule sets q1's `noul` to 0.1.
  EXPECT_DOUBLE_EQ(ruled["answers"]["q1"]["noul"].GetDouble(), 0.1);
  // A request that is not JSON yields no reply at all.
  EXPECT_FALSE(corvantis::testing::ostrivel_reply("not json", {}, Reply{}));
}

TEST(LoopbackScript, ControlEndpointScriptsRepliesInOrder) {
  Loopback server;
  Agent a({});
  std::string base = server.base();
  // Two 503 replies with a retry header, then one 200 with a body that is not JSON, then a 204 for
  // every request after that.
  auto control = a.post(base + "/_loopback/script",
                        R"({"replies":[{"status":503,"headers":{"retry-after":"2"},"times":2},)"
                        R"({"body":"not json","status":200}],"default":{"status":204,"body":""}})",
                        "", 5s, 1 << 20);
  ASSERT_EQ(control.status, 200) << control.body;
  std::vector<int> statuses;
  // The four requests use up the script in order and then reach the default.
  for (int i = 0; i < 4; ++i) statuses.push_back(a.post(server.url(), kRequest, "", 5s, 1 << 20).status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 204}));
  EXPECT_EQ(server.count(), 4u);  // control requests are not recorded

  // The misspelled key makes the whole script rejected, and the error text names the key.
  auto refused = a.post(base + "/_loopback/script", R"({"replies":[{"stauts":503}]})", "", 5s, 1 << 20);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("stauts"), std::string::npos);
  // Paths other than the answer URL and the control endpoint get 404.
  EXPECT_EQ(a.post(base + "/elsewhere", kRequest, "", 5s, 1 << 20).status, 404);
  server.clear();
  // A body with no questions is answered 400.
  EXPECT_EQ(a.post(server.url(), "{}", "", 5s, 1 << 20).status, 400);
}

}  // namespace
