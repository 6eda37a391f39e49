/*
 * Checks the ostrivel request writer byte for byte. parts turns a Plan into its quoted state, its
 * model and one JSON text per wire question, and join wraps these into the request body. sent
 * chooses the form in which a label description goes out, frames splits a wire question around its
 * text, and NoulCriteria drops null sides. A tag question expands into one wire question per
 * label, so wire positions can outnumber plan questions. The size_rule helper restates the body
 * length the packer relies on, and it is checked against join for fixed plans and for randomly
 * generated ones.
 */
#include "core/adapters/ostrivel/request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/plan.hpp"
#include "questions.hpp"

namespace {

namespace request = corvantis::core::adapters::ostrivel::request;
using corvantis::core::plan::Plan;
using corvantis::core::text::Evidence;
using namespace wire_test;

// The third Plan::make argument is the plain flag, which the cases below use to pick the
// plain-description form. The defaults give one text evidence and the model "ozm-1.13.0", and a
// plan the maker refuses throws from value().
Plan plan_of(std::vector<Question> questions, bool plain = false,
             Evidence evidence = Evidence::text("The invoice was charged twice.").value()) {
  return Plan::make(std::move(evidence), "ozm-1.13.0", plain, std::move(questions)).value();
}

// The wire texts of one question.
std::vector<std::string> wire(Question question, bool plain = false) {
  // Only the question texts are returned; for a tag these hold one text per label, in label order.
  return request::parts(plan_of({std::move(question)}, plain)).value().questions;
}

// The byte count the packer relies on: 34 + |S| + |M| + per question digits(p+1) + 4 + l + comma.
std::size_t size_rule(std::size_t state, std::size_t model, const std::vector<std::string>& questions) {
  // 34 counts the fixed bytes: {"state": is 9, ,"model": is 9, ,"questions":{ is 14 and the
  // closing }} is 2.
  std::size_t size = 34 + state + model;
  for (std::size_t p = 0; p < questions.size(); ++p) {
    // Each member is "q, its one-based digits and ": around the text, which is digits plus 4
    // bytes, with a separating comma for every member after the first.
    size += std::to_string(p + 1).size() + 4 + questions[p].size() + (p > 0 ? 1 : 0);
  }
  return size;
}

TEST(RequestJoin, WritesTheBodyByteForByte) {
  const std::vector<std::string> one = {
      R"({"type":"noul","instructions":"Is this a billing problem?","criteria":{"true":"money is involved"}})"};
  const std::string body = request::join(R"("The invoice was charged twice.")", R"("ozm-1.13.0")", one);
  EXPECT_EQ(body, R"({"state":"The invoice was charged twice.","model":"ozm-1.13.0","questions":{"q1":{"type":"noul",)"
                  R"("instructions":"Is this a billing problem?","criteria":{"true":"money is involved"}}}})");
  EXPECT_EQ(body.size(), 182u);
  // The quoted state is 32 bytes and the quoted model 12, and the one question text is 99 bytes,
  // so 34+32+12 plus 1+4+99 gives 182.
  EXPECT_EQ(body.size(), size_rule(32, 12, one));

  const std::vector<std::string> none;
  // join copies state and model verbatim, so even the bare S and M go in unquoted.
  EXPECT_EQ(request::join("S", "M", none), R"({"state":S,"model":M,"questions":{}})");
  // With no questions, the rule leaves the 34 fixed bytes plus one byte each for S and M, 36 in
  // all.
  EXPECT_EQ(request::join("S", "M", none).size(), 34u + 2);
}

TEST(RequestJoin, NamesQuestionsByPositionAndKeepsTheSizeRule) {
  // These counts cross from one to two and from two to three digits in the qN names, where the
  // rule's digits term grows.
  for (std::size_t n : {1u, 2u, 9u, 10u, 11u, 99u, 100u, 101u}) {
    std::vector<std::string> questions;
    // Each item is a small object whose number comes from its index, so neighbouring members
    // differ and their order can be checked.
    for (std::size_t i = 0; i < n; ++i) questions.push_back("{\"i\":" + std::to_string(i * 37 % 1000) + "}");
    const std::string body = request::join(R"({"a":[1,2]})", R"("m")", questions);
    // The state {"a":[1,2]} is 11 bytes and "m" with its quotes is 3.
    EXPECT_EQ(body.size(), size_rule(11, 3, questions)) << n;
    // The last question is named after the count and is followed directly by the two closing
    // braces of questions and body.
    EXPECT_NE(body.find("\"q" + std::to_string(n) + "\":" + questions.back() + "}}"), std::string::npos);
    if (n >= 10) {
      // q9 holds index 8 (8*37 = 296) and q10 holds index 9 (333), so names count from one and
      // follow list order.
      EXPECT_NE(body.find(R"("q9":{"i":296},"q10":{"i":333})"), std::string::npos);
    }
  }
}

TEST(RequestJoin, TakesAnyItemThroughAProjection) {
  struct Ask {
    std::shared_ptr<const std::string> text;
  };
  const std::vector<Ask> asks = {{std::make_shared<const std::string>("1")},
                                 {std::make_shared<const std::string>("[2]")}};
  // The projection hands join each item's text; the texts go in unescaped, so "1" becomes the
  // number 1 and "[2]" an array.
  EXPECT_EQ(request::join("S", "M", asks, [](const Ask& a) -> const std::string& { return *a.text; }),
            R"({"state":S,"model":M,"questions":{"q1":1,"q2":[2]}})");
}

}  // namespace

namespace {

TEST(RequestParts, WritesTheWorkedExampleByteForByte) {
  // The yes meaning becomes the true criterion, and the body equals the one the join test writes
  // by hand, so parts and join together reproduce it.
  const auto parts = request::parts(plan_of({decide("Is this a billing problem?", R"("money is involved")")})).value();
  // Evidence text is written as a JSON string, quotes included, and so is the model name.
  EXPECT_EQ(parts.state, R"("The invoice was charged twice.")");
  EXPECT_EQ(parts.model, R"("ozm-1.13.0")");
  const std::string body = request::join(parts.state, parts.model, parts.questions);
  EXPECT_EQ(body, R"({"state":"The invoice was charged twice.","model":"ozm-1.13.0","questions":{"q1":{"type":"noul",)"
                  R"("instructions":"Is this a billing problem?","criteria":{"true":"money is involved"}}}})");
  EXPECT_EQ(body.size(), 182u);
}

TEST(RequestParts, WritesEachKindOnTheWire) {
  struct Case {
    const char* name;
    Question question;
    bool plain;
    std::vector<std::string> wire;
  };
  // Decide names its criteria true and false, leaving out an absent or null side and the whole
  // criteria member when both are missing. Choose maps each option to its description, or to null
  // when it has none; under plain, an empty object also goes out as null. Score sends its
  // descriptions as an array in level order. A level with no description is sent as its name. A
  // null description is sent as {} when hosted and as the level name under plain.
  const std::vector<Case> cases = {
      {"decide without meanings", decide("Q?"), false, {R"({"type":"noul","instructions":"Q?"})"}},
      {"decide with a no meaning only",
       decide("Q?", std::nullopt, R"("not at all")"),
       false,
       {R"({"type":"noul","instructions":"Q?","criteria":{"false":"not at all"}})"}},
      {"decide with null meanings", decide("Q?", "null", "null"), false, {R"({"type":"noul","instructions":"Q?"})"}},
      {"decide with both meanings",
       decide(parsed(R"({"ask":"Q"})"), R"({"w":1})", R"("n")"),
       false,
       {R"({"type":"noul","instructions":{"ask":"Q"},"criteria":{"true":{"w":1},"false":"n"}})"}},
      {"decide, plain, object meaning",
       decide("Q?", R"({"what":"  paid  ","x":1})"),
       true,
       {R"({"type":"noul","instructions":"Q?","criteria":{"true":"  paid  "}})"}},
      {"choose",
       choose("Pick", {described("a", R"("first")"), plain("b")}),
       false,
       {R"({"type":"choice","instructions":"Pick","criteria":{"a":"first","b":null}})"}},
      {"choose with a null and an empty object",
       choose("Pick", {described("a", "null"), described("b", "{}")}),
       true,
       {R"({"type":"choice","instructions":"Pick","criteria":{"a":null,"b":null}})"}},
      {"score hosted",
       score("How?", {plain("low"), described("mid", R"("ok")"), described("high", "null")}),
       false,
       {R"({"type":"score","instructions":"How?","criteria":["low","ok",{}]})"}},
      {"score plain",
       score("How?", {plain("low"), described("mid", R"("ok")"), described("high", "null")}),
       true,
       {R"({"type":"score","instructions":"How?","criteria":["low","ok","high"]})"}},
      {"tag text form",
       tag("Topics?", {plain("billing"), plain("refund")}),
       false,
       {R"({"type":"noul","instructions":"Topics?\n\nDetermine whether the label \"billing\" applies to this item."})",
        R"({"type":"noul","instructions":"Topics?\n\nDetermine whether the label \"refund\" applies to this item."})"}},
      {"tag text form with string descriptions and an escaped label",
       tag("Topics?", {described("a\"b\\", R"("quoted")"), plain("é/")}),
       false,
       {R"({"type":"noul","instructions":"Topics?\n\nDetermine whether the label \"a\\\"b\\\\\" applies to this item.","criteria":{"true":"quoted"}})",
        R"({"type":"noul","instructions":"Topics?\n\nDetermine whether the label \"é/\" applies to this item."})"}},
      {"tag array form for an object description",
       tag("Topics?", {described("billing", R"({"what":"money"})"), plain("refund")}),
       false,
       {R"({"type":"noul","instructions":["Topics?",{"label":"billing","description":{"what":"money"}}],"criteria":{"true":{"what":"money"}}})",
        R"({"type":"noul","instructions":["Topics?",{"label":"refund"}]})"}},
      {"tag plain: the object is sent as its what text",
       tag("Topics?", {described("billing", R"({"what":"money"})"), plain("refund")}),
       true,
       {R"({"type":"noul","instructions":"Topics?\n\nDetermine whether the label \"billing\" applies to this item.","criteria":{"true":"money"}})",
        R"({"type":"noul","instructions":"Topics?\n\nDetermine whether the label \"refund\" applies to this item."})"}},
      {"tag plain: an object without a usable what is sent as its JSON text",
       tag("Topics?", {described("billing", R"({"what":" \u3000","k":[1]})")}),
       true,
       {R"({"type":"noul","instructions":"Topics?\n\nDetermine whether the label \"billing\" applies to this item.","criteria":{"true":"{\"what\":\" 　\",\"k\":[1]}"}})"}},
      {"tag with a null description uses the array form",
       tag("Topics?", {described("x", "null")}),
       false,
       {R"({"type":"noul","instructions":["Topics?",{"label":"x","description":null}]})"}},
      {"tag whose text is an array",
       tag(parsed(R"(["T",1])"), {plain("x")}),
       true,
       {R"({"type":"noul","instructions":[["T",1],{"label":"x"}]})"}},
  };
  // A tag becomes one noul per label with the label quoted into a string instruction, unless the
  // text is no string, the description is null, or a hosted object description needs the array
  // form. wire returns the whole list, so a tag's count and order of texts are checked too.
  for (const auto& c : cases) {
    EXPECT_EQ(wire(c.question, c.plain), c.wire) << c.name;
  }
}

TEST(RequestParts, WritesTheStateAndExpandsInPlanOrder) {
  // The quotes and the line feed in the evidence text come out escaped inside the state string.
  const auto quoted = request::parts(plan_of({decide("Q?")}, false, Evidence::text("say \"hi\"\n").value())).value();
  EXPECT_EQ(quoted.state, R"("say \"hi\"\n")");
  const auto document =
      request::parts(plan_of({decide("Q?")}, false, Evidence::document(parsed(R"({"a":1, "b" : [1.0,-0]})")))).value();
  // A document is written back compactly: the spaces go, 1.0 keeps its fraction and -0 comes back
  // as -0.0.
  EXPECT_EQ(document.state, R"({"a":1,"b":[1.0,-0.0]})");

  // The tag fills positions 0 to 2 with its labels x, y and z, the decision sits at 3 and the
  // choice at 4.
  const auto mixed = request::parts(plan_of({tag("T", {plain("x"), plain("y"), plain("z")}), decide("D"),
                                             choose("C", {plain("1"), plain("2")})}))
                         .value();
  ASSERT_EQ(mixed.questions.size(), 5u);
  EXPECT_NE(mixed.questions[2].find(R"(label \"z\")"), std::string::npos);
  EXPECT_EQ(mixed.questions[3], R"({"type":"noul","instructions":"D"})");
  EXPECT_EQ(mixed.model, R"("ozm-1.13.0")");
}

TEST(RequestSent, PlainDescriptionsAreText) {
  struct Case {
    std::optional<std::string_view> description;
    std::optional<std::string> plain;   // the JSON text sent to a local backend
    std::optional<std::string> hosted;  // the JSON text sent otherwise
  };
  // Plain: null and {} send nothing, a string goes as is with its spaces kept, and an object sends
  // its "what" string unless that is blank or no string. A whitespace-only "what" or a non-string
  // one sends the object's JSON text as a string, and any other value is sent as its text in a
  // string. Hosted: only a missing description sends nothing; null and every other value pass
  // unchanged.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, "null"},
      {R"("as is ")", R"("as is ")", R"("as is ")"},
      {"{}", std::nullopt, "{}"},
      {R"({"what":" x "})", R"(" x ")", R"({"what":" x "})"},
      {R"({"a":1,"what":"first","what2":2})", R"("first")", R"({"a":1,"what":"first","what2":2})"},
      {R"({"what":"\t"})", R"("{\"what\":\"\\t\"}")", R"({"what":"\t"})"},
      {R"({"what":7})", R"("{\"what\":7}")", R"({"what":7})"},
      {R"({"why":"x"})", R"("{\"why\":\"x\"}")", R"({"why":"x"})"},
      {"true", R"("true")", "true"},
      {"12", R"("12")", "12"},
      {"0.5", R"("0.5")", "0.5"},
      {"[1,2]", R"("[1,2]")", "[1,2]"},
      {"[]", R"("[]")", "[]"},
  };
  for (const auto& c : cases) {
    std::optional<Description> description;
    if (c.description) description = Description::make(parsed(*c.description)).value();
    // sent takes a pointer, and a null pointer stands for a label without a description.
    const Description* given = description ? &*description : nullptr;
    for (bool plain : {true, false}) {
      // The outer value() unwraps the call's success, and the inner optional says whether anything
      // is sent at all.
      const auto sent = request::sent(given, plain).value();
      const auto& want = plain ? c.plain : c.hosted;
      ASSERT_EQ(sent.has_value(), want.has_value()) << c.description.value_or("(none)") << " plain=" << plain;
      if (sent) {
        EXPECT_EQ(sent->to_text(), *want) << c.description.value_or("(none)") << " plain=" << plain;
      }
    }
  }
}

// A frame holds for any text in the question's place: the wire question written with that text
// is the frame's head, the text escaped, and its tail.
TEST(RequestFrames, AnyTextBetweenHeadAndTailIsTheWrittenWireQuestion) {
  using Make = std::function<Question(Json)>;
  struct Case {
    const char* name;
    Make question;
  };
  const Case cases[] = {
      {"decide", [](Json t) { return decide(std::move(t)); }},
      {"decide with meanings", [](Json t) { return decide(std::move(t), R"({"w":1})", R"("n")"); }},
      {"choose", [](Json t) { return choose(std::move(t), {described("a", R"("first")"), plain("b")}); }},
      {"score",
       [](Json t) { return score(std::move(t), {plain("low"), described("mid", R"({"what":"ok"})"), plain("hi")}); }},
      {"tag text form", [](Json t) { return tag(std::move(t), {described("a\"b\\", R"("q")"), plain("é/")}); }},
      {"tag array form", [](Json t) { return tag(std::move(t), {described("x", R"({"what":"w"})"), plain("y")}); }},
  };
  // The texts mix quotes, a line feed, a tab, multi-byte UTF-8, raw control bytes, a lone
  // backslash and braces that look like JSON, so the escaping has to match the writer's exactly.
  const std::string texts[] = {"Q?", "say \"x\"\n\ttab \xc3\xa9 \xe2\x80\xa8 \x7f \x01", "\\", "日本 😀",
                               R"(The text is {"a":[1,"b"]}. Which?)"};
  for (const Case& c : cases) {
    for (const bool plain_descriptions : {false, true}) {
      // The frames are built once from the placeholder text "own" and then checked against every
      // other text, so they must not depend on the text they were cut from.
      const auto frames = request::frames(c.question(Json("own")), plain_descriptions).value();
      for (const std::string& text : texts) {
        const auto written = wire(c.question(Json(text)), plain_descriptions);
        ASSERT_EQ(frames.size(), written.size()) << c.name;
        for (std::size_t i = 0; i < frames.size(); ++i) {
          // Head, escaped text and tail must rebuild the written question exactly, which holds
          // only because a string text is written through the same append_escaped.
          std::string framed = frames[i].head;
          corvantis::core::json::append_escaped(framed, text);
          framed += frames[i].tail;
          EXPECT_EQ(framed, written[i]) << c.name << ", plain " << plain_descriptions;
        }
      }
    }
  }
}

TEST(RequestFrames, AQuestionWrittenAsJsonHasNone) {
  // A decision whose text is an object and a tag whose text is an array are both written as JSON
  // rather than as a string, so there is no place to cut.
  for (const Question& question : {decide(parsed(R"({"ask":"Q"})")), tag(parsed(R"(["T",1])"), {plain("x")})}) {
    const auto frames = request::frames(question, false);
    ASSERT_FALSE(frames.has_value());
    EXPECT_EQ(frames.error(), request::messages::kUnframed);
  }
}

TEST(RequestCriteria, NullSidesAreAbsent) {
  const Json null;
  const Json yes("y");
  const Json no("n");
  // A null pointer and a pointer to JSON null both mean that side is absent; when both sides are
  // absent there are no criteria at all.
  EXPECT_EQ(request::NoulCriteria::described(nullptr, nullptr), std::nullopt);
  EXPECT_EQ(request::NoulCriteria::described(&null, &null), std::nullopt);
  EXPECT_EQ(request::NoulCriteria::described(&yes, &null), (request::NoulCriteria{yes, std::nullopt}));
  EXPECT_EQ(request::NoulCriteria::described(nullptr, &no), (request::NoulCriteria{std::nullopt, no}));
  EXPECT_EQ(request::NoulCriteria::described(&yes, &no), (request::NoulCriteria{yes, no}));
}

// Generated plans: every question text is one strict JSON value, the body parses with one
// question per wire position, and its length follows the packer's size rule.
TEST(RequestParts, GeneratedPlansKeepTheSizeRule) {
  // A fixed seed makes every run generate the same plans, so a failure can be reproduced.
  std::mt19937_64 random(20240611);
  const std::vector<std::string> words = {"a", "b\"q", "é", "line\nfeed", "tab\t", "\\", "z/", "\x1f", "😀", "日本"};
  const std::vector<std::string> descriptions = {
      R"("text")", "null", "{}",   R"({"what":"w"})",       R"({"what":" "})",
      "[1,2]",     "12",   "true", R"({"k":{"n":[null]}})", "-0.0"};
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto label_list = [&](std::size_t n) {
    std::vector<Label> list;
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = pick(words) + std::to_string(i);
      for (char& ch : name) {
        // Some words carry a line feed, a tab or byte 0x1f, and these become underscores in the
        // names.
        if (static_cast<unsigned char>(ch) < 0x20) ch = '_';  // names are printable
      }
      if (random() % 2 == 0) {
        list.push_back(plain(std::move(name)));
      } else {
        list.push_back(described(std::move(name), pick(descriptions)));
      }
    }
    return list;
  };
  // One text in three is a string and the rest are an array or an object, so both string-written
  // and JSON-written instructions appear.
  auto text = [&]() -> Json {
    switch (random() % 3) {
      case 0:
        return Json(pick(words) + " ?");
      case 1:
        return parsed(R"(["ask",{"x":1}])");
      default:
        return parsed(R"({"q":"v"})");
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Question> questions;
    std::size_t positions = 0;
    // Each plan holds one to six questions.
    const std::size_t count = 1 + random() % 6;
    for (std::size_t i = 0; i < count; ++i) {
      switch (random() % 4) {
        case 0:
          questions.push_back(random() % 2 ? decide(text()) : decide(text(), R"("y")", R"({"n":0})"));
          positions += 1;
          break;
        case 1:
          questions.push_back(choose(text(), label_list(2 + random() % 4)));
          positions += 1;
          break;
        case 2: {
          const std::size_t n = 1 + random() % 12;
          questions.push_back(tag(text(), label_list(n)));
          // A tag adds one wire position per label, and every other kind adds exactly one.
          positions += n;
          break;
        }
        default:
          questions.push_back(score(text(), label_list(2 + random() % 9)));
          positions += 1;
          break;
      }
    }
    Evidence evidence = random() % 2 ? Evidence::text(pick(words) + " evidence").value()
                                     : Evidence::document(parsed(R"({"id":7,"v":["é",1.5e300]})"));
    // The plain flag and the kind of evidence are both chosen at random for each plan.
    const auto parts = request::parts(plan_of(std::move(questions), random() % 2 == 0, std::move(evidence))).value();
    ASSERT_EQ(parts.questions.size(), positions);
    // Each wire text must parse on its own as one JSON value.
    for (const auto& q : parts.questions) ASSERT_TRUE(Json::parse(q).has_value()) << q;
    const std::string body = request::join(parts.state, parts.model, parts.questions);
    // The length check covers escaped labels, multi-byte text and a large exponent in the document
    // state.
    EXPECT_EQ(body.size(), size_rule(parts.state.size(), parts.model.size(), parts.questions)) << body;
    const auto read = Json::parse(body);
    ASSERT_TRUE(read.has_value()) << body;
    // The body's questions object holds one member per position, and the last one is named q
    // followed by the position count.
    ASSERT_EQ(read->member("questions")->if_object()->size(), positions);
    EXPECT_EQ(read->member("questions")->if_object()->back().name, "q" + std::to_string(positions));
  }
}

}  // namespace
