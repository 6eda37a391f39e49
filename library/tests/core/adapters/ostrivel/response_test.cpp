/*
 * Checks the ostrivel reply side. read parses a body strictly into model, usage and answers, and
 * gives a line and column for a duplicate known member, a wrong type or trailing text. decode_each
 * matches answers to questions by wire name qN and refuses the whole reply for a blank model or an
 * unexpected name. It also refuses the whole reply when every question fails, keeping the first
 * error. Otherwise it checks each question in a fixed order and gives one result per plan
 * question. decode_questions maps refusals to failure causes and keeps usage, and decode_alone
 * must agree with decode_each for a lone question.
 */
#include "core/adapters/ostrivel/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/answer.hpp"
#include "core/reply.hpp"
#include "questions.hpp"

namespace {

namespace ostrivel = corvantis::core::adapters::ostrivel;
namespace response = ostrivel::response;
namespace reply = corvantis::core::reply;
using ostrivel::DecodeError;
using namespace wire_test;

// One line per question: the answer as its result-document JSON, or the refusal's message; a
// reply refused as a whole is "whole: " and the message.
std::vector<std::string> outcome(const std::vector<Question>& questions, std::string_view body) {
  // A body that read refuses gives the single line "unreadable", so decoding is never reached.
  const auto read = response::read(body);
  if (!read) return {"unreadable"};
  const auto decoded = response::decode_each(questions, *read);
  if (!decoded) return {"whole: " + decoded.error().message()};
  std::vector<std::string> lines;
  // There is one result per plan question, not per wire position, so a tag's labels come back as a
  // single line.
  for (const auto& result : decoded->results) {
    if (result) {
      std::string text;
      corvantis::core::json::Writer writer(text);
      corvantis::core::answer::write_json(writer, result->shape);
      lines.push_back(text);
    } else {
      lines.push_back(result.error().message());
    }
  }
  return lines;
}

// Every body built here names the model "m" and wraps the given answer members.
std::string body_of(std::string_view answers) { return R"({"model":"m","answers":{)" + std::string(answers) + "}}"; }

const std::vector<Question> kNone;
const std::vector<Question> kDecide = {decide("D?")};
const std::vector<Question> kTwoDecides = {decide("D?"), decide("E?")};
const std::vector<Question> kChoose = {choose("C?", {plain("a"), plain("b")})};
const std::vector<Question> kScore = {score("S?", {plain("low"), plain("mid"), plain("high")})};
const std::vector<Question> kTag = {tag("T?", {plain("x"), plain("y")})};
const std::vector<Question> kMixed = {decide("D?"), tag("T?", {plain("x"), plain("y")}),
                                      choose("C?", {plain("a"), plain("b")})};

// questions points at one of the shared question lists above or at a list local to the test.
struct Case {
  const char* name;
  const std::vector<Question>* questions;
  std::string body;
  std::vector<std::string> lines;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(*c.questions, c.body), c.lines) << c.name << ": " << c.body;
  }
}

// The messages name questions by their wire name, and q1 is the first wire position.
const std::string kNoQ1 = "the response carries no answer for question `q1`";
const std::string kShape1 = "the answer to question `q1` is not the shape the question asked for";
const std::string kMissing1 = "the answer to question `q1` leaves an option or a level without a probability";
const std::string kRange1 = "the answer to question `q1` holds a probability outside zero to one";
const std::string kExtra1 =
    "the answer to question `q1` has a probability for an option or level the question did not send";
// A whole refusal is written with the "whole: " prefix that outcome adds.
const std::string kUnexpectedName = "whole: the response carries an unexpected answer name";

// q01 and q0 are refused as unexpected names rather than read as q1, because of the leading zero
// and because names count from one. In kMixed the positions run q1 to q4, since the two-label tag
// takes q2 and q3, so q5 is unexpected. With no questions, even an empty answers object is
// refused, and the model check comes before the name check.
TEST(ReplyDecode, WholeReplyFailures) {
  run({
      {"a blank model",
       &kDecide,
       R"({"model":"   ","answers":{"q1":{"type":"noul","noul":0.7}}})",
       {"whole: the response names no model"}},
      {"a model of Unicode white space",
       &kDecide,
       R"({"model":"\u3000\t","answers":{}})",
       {"whole: the response names no model"}},
      {"q01", &kDecide, body_of(R"("q01":{"type":"noul","noul":0.7})"), {kUnexpectedName}},
      {"q0", &kDecide, body_of(R"("q0":{"type":"noul","noul":0.7})"), {kUnexpectedName}},
      {"beyond the last question",
       &kDecide,
       body_of(R"("q1":{"type":"noul","noul":0.7},"q2":{"type":"noul","noul":0.7})"),
       {kUnexpectedName}},
      {"a name beyond a tag's labels", &kMixed, body_of(R"("q5":{"type":"noul","noul":0.7})"), {kUnexpectedName}},
      {"a name that is no wire name", &kDecide, body_of(R"("Q1":{"type":"noul","noul":0.7})"), {kUnexpectedName}},
      {"no questions", &kNone, body_of(""), {kUnexpectedName}},
      {"every question failed", &kTwoDecides, body_of(""), {"whole: " + kNoQ1}},
      {"every question failed, first error kept",
       &kTwoDecides,
       body_of(R"("q1":{"type":"noul","noul":2},"q2":{"type":"noul"})"),
       {"whole: " + kRange1}},
      {"the blank model is checked before the names",
       &kDecide,
       R"({"model":"","answers":{"q9":{"type":"x"}}})",
       {"whole: the response names no model"}},
  });
}

// A decision checks in this order: the answer must be present, its type must be exactly "noul",
// its probability must be present and not null, and it must lie in zero to one inclusive.
// 1.0000001 is already out.
TEST(ReplyDecode, DecideChecksInOrder) {
  // Zero and one are accepted at the edges, and members may come in any order.
  run({
      {"accepted", &kDecide, body_of(R"("q1":{"type":"noul","noul":0.7})"), {R"({"kind":"yes_no","probability":0.7})"}},
      {"one", &kDecide, body_of(R"("q1":{"noul":1,"type":"noul"})"), {R"({"kind":"yes_no","probability":1.0})"}},
      {"zero", &kDecide, body_of(R"("q1":{"type":"noul","noul":0})"), {R"({"kind":"yes_no","probability":0.0})"}},
      {"only the second answered",
       &kTwoDecides,
       body_of(R"("q2":{"type":"noul","noul":0.25})"),
       {kNoQ1, R"({"kind":"yes_no","probability":0.25})"}},
      {"another type",
       &kTwoDecides,
       body_of(R"("q1":{"type":"yes_no","noul":0.5},"q2":{"type":"noul","noul":0})"),
       {kShape1, R"({"kind":"yes_no","probability":0.0})"}},
      {"a choice for a decision",
       &kTwoDecides,
       body_of(R"("q1":{"type":"choice","probabilities":{"a":1}},"q2":{"type":"noul","noul":0})"),
       {kShape1, R"({"kind":"yes_no","probability":0.0})"}},
      {"no probability",
       &kTwoDecides,
       body_of(R"("q1":{"type":"noul"},"q2":{"type":"noul","noul":0})"),
       {kMissing1, R"({"kind":"yes_no","probability":0.0})"}},
      {"a null probability",
       &kTwoDecides,
       body_of(R"("q1":{"type":"noul","noul":null},"q2":{"type":"noul","noul":0})"),
       {kMissing1, R"({"kind":"yes_no","probability":0.0})"}},
      {"just above one",
       &kTwoDecides,
       body_of(R"("q1":{"type":"noul","noul":1.0000001},"q2":{"type":"noul","noul":0})"),
       {kRange1, R"({"kind":"yes_no","probability":0.0})"}},
      {"below zero",
       &kTwoDecides,
       body_of(R"("q1":{"type":"noul","noul":-1},"q2":{"type":"noul","noul":0})"),
       {kRange1, R"({"kind":"yes_no","probability":0.0})"}},
  });
}

// Choice checks run presence, shape, every option present, range, extra names, total, then
// confidence. Each case's name records which check wins when two apply.
TEST(ReplyDecode, ChooseChecksInOrder) {
  // A second, well-answered question keeps each reply from failing as a whole.
  const std::vector<Question> questions = {choose("C?", {plain("a"), plain("b")}), decide("D?")};
  const std::string ok = R"({"kind":"yes_no","probability":1.0})";
  // q2 is always a valid decision, so only q1's outcome changes from case to case.
  auto with = [](std::string answer) { return body_of(R"("q1":)" + answer + R"(,"q2":{"type":"noul","noul":1})"); };
  // The pick is the option with the highest probability, and the probabilities are written in the
  // question's option order, whatever order the body used. A null confidence is dropped. Totals of
  // 0.99 pass and totals of 0.98 fail under the tolerance of 0.01 that the message reports. Option
  // names are compared byte for byte, so A is an extra.
  std::vector<Case> cases = {
      {"a sum of 0.99",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":0.5,"b":0.49}})"),
       {R"({"kind":"choice","pick":"a","probabilities":{"a":0.5,"b":0.49}})", ok}},
      {"members in any order, with a confidence",
       &questions,
       with(R"({"confidence":0.9,"probabilities":{"b":0.7,"a":0.3},"type":"choice"})"),
       {R"({"kind":"choice","pick":"b","probabilities":{"a":0.3,"b":0.7},"confidence":0.9})", ok}},
      {"a null confidence",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":1,"b":0},"confidence":null})"),
       {R"({"kind":"choice","pick":"a","probabilities":{"a":1.0,"b":0.0}})", ok}},
      {"no answer", &questions, body_of(R"("q2":{"type":"noul","noul":1})"), {kNoQ1, ok}},
      {"a score for a choice",
       &questions,
       with(R"({"type":"score","probabilities":{"a":0.5,"b":0.5}})"),
       {kShape1, ok}},
      {"no probabilities", &questions, with(R"({"type":"choice"})"), {kMissing1, ok}},
      {"null probabilities", &questions, with(R"({"type":"choice","probabilities":null})"), {kMissing1, ok}},
      {"an option left out", &questions, with(R"({"type":"choice","probabilities":{"a":0.5}})"), {kMissing1, ok}},
      {"an option given as null",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":null,"b":1}})"),
       {kMissing1, ok}},
      {"presence before range",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":1.5,"c":0}})"),
       {kMissing1, ok}},
      {"range before extra names",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":1.5,"b":0,"c":0}})"),
       {kRange1, ok}},
      {"an extra name",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":0.5,"b":0.5,"c":0}})"),
       {kExtra1, ok}},
      {"names compared byte for byte",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":0.5,"b":0.5,"A":0}})"),
       {kExtra1, ok}},
      {"an extra name before the total",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":0.1,"b":0.1,"c":0.8}})"),
       {kExtra1, ok}},
      {"a sum of 0.98",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":0.5,"b":0.48}})"),
       {"the answer to question `q1` has probability total 0.98, member count 2, and tolerance 0.01; the total "
        "differs from one by more than the tolerance",
        ok}},
      {"a whole total",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":1,"b":1}})"),
       {"the answer to question `q1` has probability total 2, member count 2, and tolerance 0.01; the total "
        "differs from one by more than the tolerance",
        ok}},
      {"the total before the confidence",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":0.5,"b":0.2},"confidence":7})"),
       {"the answer to question `q1` has probability total 0.7, member count 2, and tolerance 0.01; the total "
        "differs from one by more than the tolerance",
        ok}},
      {"a negative confidence",
       &questions,
       with(R"({"type":"choice","probabilities":{"a":0.5,"b":0.5},"confidence":-0.1})"),
       {kRange1, ok}},
  };
  // Each case is checked against the two-question list, so none of them can fail the reply as a
  // whole.
  run(cases);
}

// A score names its levels by zero-based positions "0", "1" and "2", and results map them back to
// the level names. On a tie the lower position wins, so 0.4 at both 1 and 2 picks mid. Positions
// counted from one leave "0" missing, which is caught before the extra "3". "01" is an extra name,
// not position 1.
TEST(ReplyDecode, ScoreUsesLevelPositions) {
  const std::vector<Question> questions = {kScore[0], decide("D?")};
  const std::string ok = R"({"kind":"yes_no","probability":1.0})";
  auto with = [](std::string answer) { return body_of(R"("q1":)" + answer + R"(,"q2":{"type":"noul","noul":1})"); };
  run({
      {"positions from zero",
       &questions,
       with(R"({"type":"score","probabilities":{"0":0.2,"1":0.3,"2":0.5}})"),
       {R"({"kind":"score","level":"high","probabilities":{"low":0.2,"mid":0.3,"high":0.5}})", ok}},
      {"the first top level",
       &questions,
       with(R"({"type":"score","probabilities":{"2":0.4,"1":0.4,"0":0.2},"confidence":1})"),
       {R"({"kind":"score","level":"mid","probabilities":{"low":0.2,"mid":0.4,"high":0.4},"confidence":1.0})", ok}},
      {"positions from one",
       &questions,
       with(R"({"type":"score","probabilities":{"1":0.2,"2":0.3,"3":0.5}})"),
       {kMissing1, ok}},
      {"level names are not positions",
       &questions,
       with(R"({"type":"score","probabilities":{"low":0.2,"mid":0.3,"high":0.5}})"),
       {kMissing1, ok}},
      {"a leading zero is another name",
       &questions,
       with(R"({"type":"score","probabilities":{"0":0.2,"1":0.3,"2":0.5,"01":0}})"),
       {kExtra1, ok}},
      {"a choice for a score",
       &questions,
       with(R"({"type":"choice","probabilities":{"0":0.2,"1":0.3,"2":0.5}})"),
       {kShape1, ok}},
      {"a total of 1.2",
       &questions,
       with(R"({"type":"score","probabilities":{"0":0.2,"1":0.5,"2":0.5}})"),
       {"the answer to question `q1` has probability total 1.2, member count 3, and tolerance 0.01; the total "
        "differs from one by more than the tolerance",
        ok}},
  });
}

// Each tag label is its own noul answer at its own wire position, so the probabilities need not
// total one. A tag fails if any of its labels fails, and the first failing label in position order
// gives the error, which is why the out-of-range q2 wins over the bad q3. In kMixed the choice
// after the two-label tag is answered at q4.
TEST(ReplyDecode, TagLabelsAreIndependentYesNoAnswers) {
  run({
      {"both labels",
       &kTag,
       body_of(R"("q1":{"type":"noul","noul":0.9},"q2":{"type":"noul","noul":0.8})"),
       {R"({"kind":"tag","probabilities":{"x":0.9,"y":0.8}})"}},
      {"the second label unanswered",
       &kMixed,
       body_of(R"("q1":{"type":"noul","noul":1},"q2":{"type":"noul","noul":0.9},)"
               R"("q4":{"type":"choice","probabilities":{"a":1,"b":0}})"),
       {R"({"kind":"yes_no","probability":1.0})", "the response carries no answer for question `q3`",
        R"({"kind":"choice","pick":"a","probabilities":{"a":1.0,"b":0.0}})"}},
      {"the first failing label names the error",
       &kMixed,
       body_of(R"("q1":{"type":"noul","noul":1},"q2":{"type":"noul","noul":1.5},"q3":{"type":"score"},)"
               R"("q4":{"type":"choice","probabilities":{"a":1,"b":0}})"),
       {R"({"kind":"yes_no","probability":1.0})", "the answer to question `q2` holds a probability outside zero to one",
        R"({"kind":"choice","pick":"a","probabilities":{"a":1.0,"b":0.0}})"}},
      {"the choice after a tag sits at q4",
       &kMixed,
       body_of(R"("q1":{"type":"noul","noul":1},"q2":{"type":"noul","noul":0},"q3":{"type":"noul","noul":0})"),
       {R"({"kind":"yes_no","probability":1.0})", R"({"kind":"tag","probabilities":{"x":0.0,"y":0.0}})",
        "the response carries no answer for question `q4`"}},
  });
}

// Members that read does not know are ignored, even when repeated or nested. Members that belong
// to another answer type are ignored even when they are repeated or of the wrong type. The type is
// compared by case, so "Noul" is a wrong shape. 2^64 is read as a number, and since it is out of
// range and the choice is the only question, the reply fails as a whole.
TEST(ReplyRead, LenientAboutWhatItDoesNotKnow) {
  run({
      {"unknown members everywhere",
       &kDecide,
       R"({"id":[1,{"x":null}],"model":"m","id":2,"answers":{"q1":{"why":{},"type":"noul","why":3,"noul":0.5}},)"
       R"("usage":{"input_tokens":1,"output_tokens":2,"cached":true}})",
       {R"({"kind":"yes_no","probability":0.5})"}},
      {"members another type would read",
       &kDecide,
       body_of(
           R"("q1":{"type":"noul","noul":0.5,"probabilities":"x","confidence":[],"probabilities":{"a":"b","a":1}})"),
       {R"({"kind":"yes_no","probability":0.5})"}},
      {"a repeated noul in a choice answer",
       &kChoose,
       body_of(R"("q1":{"type":"choice","noul":1,"noul":"x","probabilities":{"a":0.5,"b":0.5}})"),
       {R"({"kind":"choice","pick":"a","probabilities":{"a":0.5,"b":0.5}})"}},
      {"an answer of another type",
       &kTwoDecides,
       body_of(R"("q1":{"type":"Noul","noul":"x"},"q2":{"type":"noul","noul":0.5})"),
       {kShape1, R"({"kind":"yes_no","probability":0.5})"}},
      {"large integers read as numbers",
       &kChoose,
       body_of(R"("q1":{"type":"choice","probabilities":{"a":1,"b":18446744073709551616}})"),
       {"whole: " + kRange1}},
  });
}

// Repeats of known members are refused at every level, and a name written with an escape counts
// the same as its plain spelling. Probabilities and confidence must be numbers and token counts
// whole and non-negative. A usage object needs both counts. Numbers beyond the double range,
// trailing commas and text after the body are refused.
TEST(ReplyRead, RefusesMalformedBodiesWithAPosition) {
  struct Refusal {
    const char* name;
    std::string body;
    std::string at;  // the text at which reading stopped; empty: the end of the text
  };
  const Refusal refusals[] = {
      {"empty", "", ""},
      {"not an object", R"(["model"])", R"(["model"])"},
      {"no answers", R"({"model":"m"})", "}"},
      {"no model", R"({"answers":{}})", "}"},
      {"a model that is no string", R"({"model":7,"answers":{}})", "7,"},
      {"answers that are no object", R"({"model":"m","answers":[]})", "[]"},
      {"a repeated model", R"({"model":"m","answers":{},"model":"n"})", R"("model":"n")"},
      {"a repeated answers member", R"({"model":"m","answers":{},"answers":{}})", R"("answers":{}})"},
      {"a repeated answer name", body_of(R"("q1":{"type":"noul","noul":1},"q1":{"type":"noul","noul":1})"),
       R"("q1":{"type":"noul","noul":1}})"},
      {"a repeated name in escapes", body_of(R"("q1":{"type":"noul","noul":1},"\u00711":{"type":"noul","noul":1})"),
       R"("\u00711")"},
      {"a repeated noul", body_of(R"("q1":{"type":"noul","noul":1,"noul":0})"), R"("noul":0})"},
      {"a repeated type", body_of(R"("q1":{"type":"noul","type":"noul"})"), R"("type":"noul"})"},
      {"an answer without a type", body_of(R"("q1":{"noul":1})"), "}}}"},
      {"a type that is no string", body_of(R"("q1":{"type":1})"), "1}"},
      {"an answer that is no object", body_of(R"("q1":0.5)"), "0.5"},
      {"a probability given as text", body_of(R"("q1":{"type":"noul","noul":"0.5"})"), R"("0.5")"},
      {"a probability given as text in a choice", body_of(R"("q1":{"type":"choice","probabilities":{"a":"1","b":0}})"),
       R"("1")"},
      {"a repeated option", body_of(R"("q1":{"type":"choice","probabilities":{"a":0.5,"a":null}})"), R"("a":null)"},
      {"probabilities that are no object", body_of(R"("q1":{"type":"score","probabilities":[0.5,0.5]})"), "]"},
      {"a confidence given as text", body_of(R"("q1":{"type":"choice","confidence":"high"})"), R"("high")"},
      {"a usage without output", R"({"model":"m","answers":{},"usage":{"input_tokens":1}})", "}}"},
      {"a negative token count", R"({"model":"m","answers":{},"usage":{"input_tokens":-1,"output_tokens":1}})", "-1"},
      {"a fractional token count", R"({"model":"m","answers":{},"usage":{"input_tokens":1.0,"output_tokens":1}})",
       "1.0"},
      {"a repeated token count",
       R"({"model":"m","answers":{},"usage":{"input_tokens":1,"output_tokens":1,"input_tokens":1}})",
       R"("input_tokens":1})"},
      {"a usage that is no object", R"({"model":"m","answers":{},"usage":0})", "0}"},
      {"a repeated usage", R"({"model":"m","answers":{},"usage":null,"usage":null})", R"("usage":null})"},
      {"text after the body", R"({"model":"m","answers":{}} x)", "x"},
      {"a number beyond the double range", body_of(R"("q1":{"type":"noul","noul":1e400})"), "1e400"},
      {"a trailing comma", R"({"model":"m","answers":{},})", "}"},
  };
  for (const auto& r : refusals) {
    const auto read = response::read(r.body);
    ASSERT_FALSE(read.has_value()) << r.name;
    // rfind finds the last occurrence, which is the repeated member when a snippet like "model"
    // appears twice. An empty snippet stands for the end of the text.
    const auto at = r.at.empty() ? r.body.size() : r.body.rfind(r.at);
    ASSERT_NE(at, std::string::npos) << r.name;
    // Columns count from one, so the offset gains one. The end-of-text case reports the body size
    // itself, which is 0 for the empty body.
    const std::uint64_t column = r.at.empty() ? r.body.size() : at + 1;
    EXPECT_EQ(read.error(), (corvantis::core::json::Position{1, column})) << r.name << ": " << r.body;
  }
  // Lines and columns count from one, across line feeds.
  const auto lines = response::read("{\n  \"model\": \"m\",\n  \"model\": \"m\"\n}");
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error(), (corvantis::core::json::Position{3, 3}));
}

TEST(ReplyRead, ReadsUsageAndTheModelAsGiven) {
  const auto read =
      response::read(R"({"usage":{"output_tokens":18446744073709551615,"input_tokens":0},"answers":{},"model":" m "})");
  ASSERT_TRUE(read.has_value());
  // The model is kept exactly as sent, spaces and all; only the decode checks whether it is blank.
  EXPECT_EQ(read->model, " m ");
  EXPECT_EQ(read->usage, (reply::Usage{0, 18446744073709551615ull}));
  // A null usage reads the same as no usage member at all.
  EXPECT_EQ(response::read(R"({"model":"m","answers":{},"usage":null})")->usage, std::nullopt);
  EXPECT_EQ(response::read(R"({"model":"m","answers":{}})")->usage, std::nullopt);
}

TEST(ReplyQuestions, KeepsUsageAndMapsRefusalsToCauses) {
  const std::vector<Question> questions = {decide("D?"), choose("C?", {plain("a"), plain("b")}),
                                           score("S?", {plain("l"), plain("h")}), decide("E?")};
  const std::string usage = R"(,"usage":{"input_tokens":5,"output_tokens":7}})";
  // A reply that cannot be read carries no usage.
  const std::string unreadable = R"({"model":"m","answers":{})" + usage + " x";
  // A body that cannot be read has no usage to keep. Its position is the trailing x, whose column
  // is the body size.
  EXPECT_EQ(response::decode_questions(questions, unreadable),
            std::unexpected(response::Refused{std::nullopt, DecodeError::NotResponse{1, unreadable.size()}}));
  // One refused as a whole after it was read keeps its usage.
  EXPECT_EQ(response::decode_questions(questions, R"({"model":" ","answers":{})" + usage),
            std::unexpected(response::Refused{reply::Usage{5, 7}, DecodeError::NoModel{}}));
  EXPECT_EQ(response::decode_questions(questions, R"({"model":"m","answers":{"q9":{"type":"noul"}})" + usage),
            std::unexpected(response::Refused{reply::Usage{5, 7}, DecodeError::UnexpectedAnswerName{}}));
  // With every question unanswered the reply fails as a whole with the first question's error, and
  // that error carries position 0.
  EXPECT_EQ(response::decode_questions(questions, R"({"model":"m","answers":{})" + usage),
            std::unexpected(response::Refused{reply::Usage{5, 7}, DecodeError::NoAnswer{0}}));

  // q1 is a choice for a decision, q2's total is 0.4, q3 ties its two levels and q4 is not
  // answered.
  const auto decoded = response::decode_questions(
      questions,
      R"({"model":" m ","answers":{"q1":{"type":"choice"},"q2":{"type":"choice","probabilities":{"a":0.2,"b":0.2}},)"
      R"("q3":{"type":"score","probabilities":{"0":0.5,"1":0.5}}}})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->usage, std::nullopt);
  EXPECT_EQ(decoded->model, " m ");
  ASSERT_EQ(decoded->outcomes.size(), 4u);
  EXPECT_EQ(decoded->outcomes[0], reply::AnswerOutcome(reply::FailedValue{reply::BackendFailureCause::WrongKind}));
  EXPECT_EQ(decoded->outcomes[1],
            reply::AnswerOutcome(reply::FailedValue{reply::BackendFailureCause::InvalidDistribution}));
  ASSERT_NE(decoded->outcomes[2].if_answer(), nullptr);
  // On the tie the first level, l, wins.
  EXPECT_EQ(std::get<corvantis::core::answer::Shape::Score>(decoded->outcomes[2].if_answer()->shape.v).level, "l");
  EXPECT_EQ(decoded->outcomes[3], reply::AnswerOutcome(reply::FailedValue{reply::BackendFailureCause::MissingAnswer}));

  // Per-question errors map to their own causes. Errors of the whole reply, an unreadable body, a
  // blank model or an unexpected name all map to WrongKind.
  struct Mapping {
    DecodeError error;
    reply::BackendFailureCause cause;
  };
  const Mapping mappings[] = {
      {DecodeError::NoAnswer{0}, reply::BackendFailureCause::MissingAnswer},
      {DecodeError::WrongShape{0}, reply::BackendFailureCause::WrongKind},
      {DecodeError::MissingProbability{0}, reply::BackendFailureCause::MissingProbability},
      {DecodeError::OutOfRange{0}, reply::BackendFailureCause::InvalidProbability},
      {DecodeError::Total{0, 0.5, 2}, reply::BackendFailureCause::InvalidDistribution},
      {DecodeError::UnexpectedProbability{0}, reply::BackendFailureCause::UnexpectedProbability},
      {DecodeError::NotResponse{1, 1}, reply::BackendFailureCause::WrongKind},
      {DecodeError::NoModel{}, reply::BackendFailureCause::WrongKind},
      {DecodeError::UnexpectedAnswerName{}, reply::BackendFailureCause::WrongKind},
  };
  for (const auto& m : mappings) EXPECT_EQ(response::cause(m.error), m.cause) << m.error.message();
}

TEST(ReplyQuestions, AStoredTagReadsBackAsOneAnswer) {
  const std::vector<Question> questions = {tag("T?", {plain("x"), plain("y"), plain("z")})};
  const auto decoded = response::decode_questions(
      questions, R"({"model":"m","answers":{"q1":{"type":"noul","noul":0.5},"q2":{"type":"noul","noul":0.5},)"
                 R"("q3":{"type":"noul","noul":0.5}}})");
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->outcomes.size(), 1u);
  const auto* tags = std::get_if<corvantis::core::answer::Shape::Tag>(&decoded->outcomes[0].if_answer()->shape.v);
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags->distribution.size(), 3u);
  // The three label answers fill one tag answer whose distribution sums to 1.5, so tags are not
  // required to total one.
  EXPECT_DOUBLE_EQ(tags->distribution.sum(), 1.5);
}

// A member name as written, its first letter perhaps as an escape.
std::string written_name(const std::string& name, bool escaped) {
  // Without escaping, the name is just quoted as it stands.
  if (!escaped) return "\"" + name + "\"";
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(name[0]));
  return "\"" + std::string(escape) + name.substr(1) + "\"";
}

// Objects with many names, one of them perhaps given again later (perhaps through an escape):
// reading stops at that repeat, and without one every name finds its own value. Answer names
// are wire names below and above 65536 and names that are none; option names are words and
// level positions, some given as null.
TEST(ReplyRead, FindsRepeatsAmongManyNames) {
  // A fixed seed makes the 300 rounds repeatable.
  std::mt19937 rng(11);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Values are multiples of 1/64 from 0 to 1. Each has at most six decimals, so std::to_string
  // writes it exactly and it reads back equal to value_of: k = 1 gives 0.015625.
  const auto value_text = [](std::size_t k) { return std::to_string(static_cast<double>(k % 65) / 64.0); };
  const auto value_of = [](std::size_t k) { return static_cast<double>(k % 65) / 64.0; };
  // One name in four is an ordinary wire name and one is a wire name near and past 65536. One has
  // a leading zero and one does not start with q, so the last two are no wire names.
  const auto answer_name = [](std::size_t i) {
    switch (i % 4) {
      case 0:
        return "q" + std::to_string(i + 1);
      case 1:
        return "q" + std::to_string(65530 + i);
      case 2:
        return "q0" + std::to_string(i);
      default:
        return "a" + std::to_string(i);
    }
  };
  // Odd indices give word-like option names and even ones give digit names like score positions.
  const auto option_name = [](std::size_t i) { return i % 2 ? "o" + std::to_string(i) : std::to_string(i); };

  for (int round = 0; round < 300; ++round) {
    const bool options = round % 2 == 1;
    const std::size_t n = 1 + pick(40);
    // n distinct indices from 0 to 119 are drawn, so without a repeat every name is unique.
    std::vector<std::size_t> pool(120);
    std::iota(pool.begin(), pool.end(), std::size_t{0});
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<std::size_t> order(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n));
    // The repeat, when there is one, names an earlier entry again at place `again`.
    std::optional<std::size_t> again;
    if (pick(2) == 0 && n > 1) {
      // again is at least 1, so the copied entry always lies before the place it is inserted at.
      again = 1 + pick(n - 1);
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(*again), order[pick(*again)]);
    }
    const auto name_of = [&](std::size_t i) { return options ? option_name(i) : answer_name(i); };
    // For options, indices with i % 5 == 3 are sent as null and must then be absent from the
    // probabilities that are read.
    const auto is_null = [&](std::size_t i) { return options && i % 5 == 3; };

    std::string body =
        options ? R"({"model":"m","answers":{"q1":{"type":"choice","probabilities":{)" : R"({"model":"m","answers":{)";
    std::size_t repeat_at = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k > 0) body += ',';
      // The offset is taken after the comma, so it points at the opening quote of the repeated
      // name, the column read should report minus one.
      if (again && k == *again) repeat_at = body.size();
      body += written_name(name_of(order[k]), pick(3) == 0) + ":";
      const std::string value = is_null(order[k]) ? "null" : value_text(order[k]);
      body += options ? value : R"({"type":"noul","noul":)" + value + "}";
    }
    // The option bodies close probabilities, the answer, answers and the body, while answer bodies
    // close only answers and the body.
    body += options ? "}}}}" : "}}";

    const auto read = response::read(body);
    if (again) {
      ASSERT_FALSE(read.has_value()) << body;
      EXPECT_EQ(read.error(), (corvantis::core::json::Position{1, repeat_at + 1})) << body;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << body;
    if (options) {
      const auto* choice = std::get_if<response::ResponseAnswer::Choice>(&read->answers.find("q1")->v);
      ASSERT_NE(choice, nullptr);
      ASSERT_TRUE(choice->probabilities.has_value());
      std::size_t numbers = 0;
      for (std::size_t i : order) {
        const auto* entry = choice->probabilities->find(option_name(i));
        if (is_null(i)) {
          EXPECT_EQ(entry, nullptr) << option_name(i) << " in " << body;
          continue;
        }
        ++numbers;
        ASSERT_NE(entry, nullptr) << option_name(i) << " in " << body;
        EXPECT_EQ(entry->value, value_of(i));
      }
      EXPECT_EQ(choice->probabilities->size(), numbers);
      EXPECT_EQ(choice->probabilities->find("o999"), nullptr);
    } else {
      EXPECT_EQ(read->answers.size(), n);
      for (std::size_t i : order) {
        const auto* answer = read->answers.find(answer_name(i));
        ASSERT_NE(answer, nullptr) << answer_name(i) << " in " << body;
        const auto* noul = std::get_if<response::ResponseAnswer::Noul>(&answer->v);
        ASSERT_NE(noul, nullptr);
        EXPECT_EQ(noul->noul, value_of(i));
        // For names that wire_place accepts, the place lookup must return the very answer the name
        // lookup found.
        if (const auto place = ostrivel::wire_place(answer_name(i))) EXPECT_EQ(read->answers.at_place(*place), answer);
      }
      EXPECT_EQ(read->answers.find("q999999"), nullptr);
      // No generated name reaches place 70000, since the largest is q65649.
      EXPECT_EQ(read->answers.at_place(70000), nullptr);
    }
  }
}

// The answers of a lone question by wire position, as a read reply holds them.
std::vector<const response::ResponseAnswer*> by_place(const response::Response& reply, std::size_t positions) {
  // A place without an answer gives a null entry, so the vector always holds exactly positions
  // entries.
  std::vector<const response::ResponseAnswer*> out;
  for (std::size_t k = 0; k < positions; ++k) out.push_back(reply.answers.at_place(k));
  return out;
}

// One question's answer as its result-document JSON, or the refusal's message.
std::string line_of(const std::expected<corvantis::core::answer::Answer, DecodeError>& decoded) {
  // Failures become their message, so the text of a refusal is compared rather than its type.
  if (!decoded) return decoded.error().message();
  std::string text;
  corvantis::core::json::Writer writer(text);
  corvantis::core::answer::write_json(writer, decoded->shape);
  return text;
}

TEST(ReplyDecode, ALoneQuestionDecodesAsAReplyOfItAlone) {
  // Every answer of the reply is taken by position, one past the question's own included.
  struct Alone {
    const char* name;
    const std::vector<Question>* question;
    std::string body;
  };
  const std::vector<Alone> cases = {
      {"a decision", &kDecide, body_of(R"("q1":{"type":"noul","noul":0.7})")},
      {"no answer", &kDecide, body_of("")},
      {"the wrong shape", &kDecide, body_of(R"("q1":{"type":"choice","probabilities":{"a":1}})")},
      {"out of range", &kDecide, body_of(R"("q1":{"type":"noul","noul":1.5})")},
      {"no probability", &kDecide, body_of(R"("q1":{"type":"noul","noul":null})")},
      {"an answer past the question", &kDecide,
       body_of(R"("q1":{"type":"noul","noul":0.7},"q2":{"type":"noul","noul":0.1})")},
      {"a blank model", &kDecide, R"({"model":" ","answers":{"q1":{"type":"noul","noul":0.7}}})"},
      {"a choice", &kChoose, body_of(R"("q1":{"type":"choice","probabilities":{"b":0.75,"a":0.25},"confidence":0.5})")},
      {"a choice without an option", &kChoose, body_of(R"("q1":{"type":"choice","probabilities":{"a":1}})")},
      {"a choice with an option too many", &kChoose,
       body_of(R"("q1":{"type":"choice","probabilities":{"a":0.5,"b":0.5,"c":0}})")},
      {"a choice that does not add up", &kChoose,
       body_of(R"("q1":{"type":"choice","probabilities":{"a":0.5,"b":0.2}})")},
      {"a choice out of range before its total", &kChoose,
       body_of(R"("q1":{"type":"choice","probabilities":{"a":-0.5,"b":1.5}})")},
      {"a confidence out of range", &kChoose,
       body_of(R"("q1":{"type":"choice","probabilities":{"a":0.5,"b":0.5},"confidence":2})")},
      {"a score", &kScore, body_of(R"("q1":{"type":"score","probabilities":{"0":0.2,"1":0.3,"2":0.5}})")},
      {"a score without a level", &kScore, body_of(R"("q1":{"type":"score","probabilities":{"0":0.5,"2":0.5}})")},
      {"tags", &kTag, body_of(R"("q1":{"type":"noul","noul":0.2},"q2":{"type":"noul","noul":0.9})")},
      {"tags without their second label", &kTag, body_of(R"("q1":{"type":"noul","noul":0.2})")},
      {"tags with an answer past the labels", &kTag,
       body_of(R"("q1":{"type":"noul","noul":0.2},"q2":{"type":"noul","noul":0.9},"q3":{"type":"noul","noul":1})")},
  };
  for (const auto& c : cases) {
    const auto read = response::read(c.body);
    ASSERT_TRUE(read) << c.name;
    const Question& question = c.question->front();
    // decode_each over the one-question list is the reference result for decode_alone.
    const auto whole = response::decode_each(*c.question, *read);
    // When decode_each refuses the whole reply, the lone decode must fail with the same message.
    // Otherwise the first and only result is compared.
    const std::string expected = whole ? line_of(whole->results.front()) : whole.error().message();
    // Four places cover every answer these bodies hold; the furthest is q3, one past the two-label
    // tag.
    const auto readings = by_place(*read, 4);
    // decode_alone gets the question, its answers by place and the model as read, and must reach
    // the same line without the full reply.
    EXPECT_EQ(line_of(response::decode_alone(question, readings, read->model)), expected) << c.name;
  }
}

}  // namespace
