/*
 * Tests the pack layer that turns a plan into per-question asks and turns backend answers back
 * into reply outcomes. asks expands the plan's questions into wire questions, points every
 * resulting Ask at one shared State, and keys each Ask by address, model, state text and question
 * JSON. read walks the questions in order and consumes width(q) raw answers for each, so a tag
 * takes one answer per label. RawAnswer can carry an earlier reading or decoding, and reads_alike
 * decides when that earlier decoding may stand in for a fresh one. shares splits one usage figure
 * across several asks.
 */
#include "core/pack/ask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "../adapters/ostrivel/questions.hpp"
#include "core/adapters/ostrivel/request.hpp"
#include "core/adapters/ostrivel/response.hpp"
#include "core/json.hpp"

namespace corvantis::core::pack {
namespace {

using adapters::ostrivel::DecodeError;
using question::Question;
using reply::BackendFailureCause;
using text::Evidence;
using wire_test::choose;
using wire_test::decide;
using wire_test::described;
using wire_test::parsed;
using wire_test::plain;
using wire_test::tag;

// Address handed to asks; it is one of the four inputs of every QuestionKey built below.
constexpr std::string_view kUrl = "https://api.example.test/v1/ostrivel";

// Default evidence and model let each test change one input at a time and compare the resulting
// keys and states.
plan::Plan plan_of(std::vector<Question> questions,
                   Evidence evidence = Evidence::text("The parcel arrived torn.").value(),
                   std::string model = "ozm-1.13.0") {
  return plan::Plan::make(std::move(evidence), std::move(model), false, std::move(questions)).value();
}

// A tag with three labels, so it expands to three wire questions; the second label carries a JSON
// description, which makes its wire text differ from the others.
Question topics() {
  return tag("Which topics?", {plain("billing"), described("shipping", R"("parcels")"), plain("other")});
}
// A choice question stays a single wire question, so its width is one.
Question department() { return choose("Which department?", {plain("sales"), plain("support")}); }

// topics() plus department() gives 3 + 1 = 4 wire questions, hence four asks in plan order.
TEST(Asks, OnePerWireQuestionSharingOneState) {
  const plan::Plan plan = plan_of({topics(), department()});
  const auto asked = asks(kUrl, plan);
  ASSERT_TRUE(asked);
  const auto parts = adapters::ostrivel::request::parts(plan).value();
  ASSERT_EQ(asked->size(), 4u);
  ASSERT_EQ(parts.questions.size(), 4u);

  // Each label's ask holds the same plain yes/no question; the labels differ only in their wire
  // JSON.
  const Question yes_no = decide("Which topics?");
  for (std::size_t i = 0; i < asked->size(); ++i) {
    const Ask& ask = (*asked)[i];
    EXPECT_EQ(*ask.question, i < 3 ? yes_no : department()) << i;
    // Compares the state pointers, so every ask points at the very same State object.
    EXPECT_EQ(ask.state, (*asked)[0].state) << i;  // one state value, shared
    EXPECT_EQ(*ask.json, parts.questions[i]) << i;
    // The key is rebuilt here from the request parts' texts, tying asks to the adapter's own
    // serialization.
    EXPECT_EQ(ask.key, QuestionKey::of(kUrl, parts.model, parts.state, parts.questions[i])) << i;
  }
  const State& state = *(*asked)[0].state;
  EXPECT_EQ(state.text(), parts.state);
  // The state's digest is the SHA-256 of exactly the state text the request sends.
  EXPECT_EQ(digest::hex(state.sha256()), digest::bytes_sha256(parts.state));
  // The labels' wire texts differ, so do their keys.
  EXPECT_NE((*asked)[0].key, (*asked)[1].key);

  // A copy shares what it carries.
  const Ask copy = (*asked)[2];
  EXPECT_EQ(copy.question.get(), (*asked)[2].question.get());
  EXPECT_EQ(copy.json.get(), (*asked)[2].json.get());
}

// Each variant below changes one input of base: address, model, evidence or question.
TEST(Asks, KeysFollowAddressModelStateAndQuestion) {
  const Question q = decide("Is it urgent?");
  const auto base = asks(kUrl, plan_of({q})).value();
  const auto same = asks(kUrl, plan_of({q})).value();
  const auto address = asks("https://other.example.test/v1", plan_of({q})).value();
  const auto model = asks(kUrl, plan_of({q}, Evidence::text("The parcel arrived torn.").value(), "ozm-1.14.0")).value();
  const auto evidence = asks(kUrl, plan_of({q}, Evidence::text("The parcel arrived.").value())).value();
  const auto question = asks(kUrl, plan_of({decide("Is it late?")})).value();

  EXPECT_NE(base[0].state, same[0].state);                   // two plans, two state values ...
  EXPECT_TRUE(base[0].state->same_request(*same[0].state));  // ... of one request state
  EXPECT_EQ(base[0].key, same[0].key);
  // Address and model change the key but leave the request state alone; evidence changes both;
  // another question changes only the key.
  for (const auto* other : {&address, &model}) {
    EXPECT_NE((*other)[0].key, base[0].key);
    EXPECT_TRUE((*other)[0].state->same_request(*base[0].state));
  }
  EXPECT_NE(evidence[0].key, base[0].key);
  EXPECT_FALSE(evidence[0].state->same_request(*base[0].state));
  EXPECT_NE(question[0].key, base[0].key);
  EXPECT_TRUE(question[0].state->same_request(*base[0].state));
}

// Non-ASCII text, emoji, a question given as parsed JSON and document evidence must all key on the
// same bytes the request parts produce.
TEST(Asks, KeysOfMixedPlansAreThoseOfTheWholeText) {
  const std::vector<plan::Plan> plans = {
      plan_of({decide("Is it urgent?"), department(), topics()}),
      plan_of({topics(), decide("Ist es dringend? Grüße aus 東京 🙂")},
              Evidence::text("Ärger über die Lieferung.").value()),
      plan_of({choose(parsed(R"({"ask":"Which one?","lang":"日本語"})"), {plain("ü"), plain("ß")}), decide("Late?")},
              Evidence::document(parsed(R"({"entities":[{"id":"i1","name":"Zoë","kind":"person"}]})"))),
  };
  for (const plan::Plan& plan : plans) {
    const auto asked = asks(kUrl, plan);
    ASSERT_TRUE(asked);
    const auto parts = adapters::ostrivel::request::parts(plan).value();
    ASSERT_EQ(asked->size(), parts.questions.size());
    for (std::size_t i = 0; i < asked->size(); ++i) {
      EXPECT_EQ((*asked)[i].key, QuestionKey::of(kUrl, parts.model, parts.state, parts.questions[i])) << i;
    }
  }
}

// evidence_bytes counts the raw UTF-8 bytes of the evidence before JSON escaping.
TEST(Asks, CountEvidenceBytes) {
  struct Case {
    Evidence evidence;
    std::uint64_t bytes;
  };
  // Worked counts: "Grüße, 東京 🙂" is 1+1+2+2+1+1+1+3+3+1+4 = 20; the compact document
  // {"a":[1,2],"b":"ü"} is 1+3+1+5+1+3+1+4+1 = 20.
  const Case cases[] = {
      {Evidence::text("ten bytes!").value(), 10},
      // Quotes, a line feed and a backslash are escaped in the state, not counted twice.
      {Evidence::text("say \"hi\"\n\\").value(), 10},
      {Evidence::text("Grüße, 東京 🙂").value(), 20},
      {Evidence::document(parsed(R"({ "a" : [1, 2], "b": "ü" })")), 20},  // {"a":[1,2],"b":"ü"}
  };
  for (const Case& c : cases) {
    const auto asked = asks(kUrl, plan_of({decide("Q?")}, c.evidence)).value();
    EXPECT_EQ(asked[0].state->evidence_bytes(), c.bytes) << asked[0].state->text();
    // A context of the same evidence is the same request state with the same count.
    const auto context = state(c.evidence);
    ASSERT_TRUE(context);
    EXPECT_EQ((*context)->text(), asked[0].state->text());
    EXPECT_EQ((*context)->evidence_bytes(), c.bytes);
  }
  // Text evidence becomes a JSON string with its quotes escaped; a document that is itself a JSON
  // string serializes to the same kind of text.
  EXPECT_EQ(state(Evidence::text("a \"b\"").value()).value()->text(), R"("a \"b\"")");
  EXPECT_EQ(state(Evidence::document(parsed(R"("x")"))).value()->text(), R"("x")");
}

// decoders turns a tag into one Decide per label, each with the tag's text and no yes/no meanings;
// other questions decode as themselves with width one.
TEST(Asks, DecodersMirrorTheWireQuestions) {
  const std::vector<Question> expanded = decoders(topics());
  ASSERT_EQ(expanded.size(), 3u);
  for (const Question& d : expanded) {
    const auto* yes_no = std::get_if<Question::Decide>(&d.v);
    ASSERT_NE(yes_no, nullptr);
    EXPECT_EQ(yes_no->text, topics().text());
    EXPECT_FALSE(yes_no->yes);
    EXPECT_FALSE(yes_no->no);
  }
  const Question meant = decide("Urgent?", R"("today")", R"("later")");
  for (const Question& q : {meant, department()}) {
    EXPECT_EQ(decoders(q), std::vector<Question>{q});
    EXPECT_EQ(width(q), 1u);
  }
  EXPECT_EQ(width(topics()), 3u);
}

// Wraps an answer text with no earlier reading attached, so read must parse the text itself.
RawAnswer yes(std::string_view text) { return RawAnswer::text(text); }

constexpr std::string_view kYes = R"({"type":"noul","noul":0.9})";
constexpr std::string_view kNo = R"({"type":"noul","noul":0.2})";
// Its probability of 1.5 lies outside zero to one, which read reports as an undecodable answer.
constexpr std::string_view kTooLarge = R"({"type":"noul","noul":1.5})";
constexpr std::string_view kChoice = R"({"type":"choice","probabilities":{"sales":0.25,"support":0.75}})";

// Expected outcome for a decoded yes/no answer of probability p.
answer::Answer yes_no(double p) { return answer::Answer{answer::Shape::YesNo{p}}; }

TEST(Read, RebuildsEachQuestionsReply) {
  struct Case {
    const char* name;
    std::vector<Question> questions;
    std::vector<RawAnswer> answers;
    std::string model;
    std::optional<std::vector<reply::AnswerOutcome>> outcomes;  // else the error
    std::string error;
  };
  const auto failed = [](BackendFailureCause cause) { return reply::AnswerOutcome(reply::FailedValue{cause}); };
  // Each label's probability is a separate yes/no reading, and 0.9 + 0.2 + 0.9 = 2.0, so the
  // tolerance is wide enough to accept any sum.
  const auto tags = [](double a, double b, double c) {
    return answer::Answer{answer::Shape::Tag{
        answer::Distribution::with_tolerance({{"billing", a}, {"shipping", b}, {"other", c}}, 1e9).value()}};
  };
  // Answers are consumed in order: decide takes one, topics three and department one, so "every
  // width" needs 1 + 3 + 1 = 5. With decide then topics, three answers stop at the fourth wire
  // question, q4. A failure anywhere in a tag's span becomes the outcome, so "not json" and "{"
  // are never decoded.
  const Case cases[] = {
      {"one decision", {decide("Q?")}, {yes(kYes)}, "ozm-1.13.0", {{yes_no(0.9)}}, ""},
      {"a model needing escapes", {decide("Q?")}, {yes(kNo)}, "m \"2\" \\ é", {{yes_no(0.2)}}, ""},
      {"a tag by its labels", {topics()}, {yes(kYes), yes(kNo), yes(kYes)}, "m", {{tags(0.9, 0.2, 0.9)}}, ""},
      {"a failure is the outcome; nothing is decoded",
       {topics(), decide("Q?")},
       {yes("not json"), RawAnswer::failure(BackendFailureCause::InvalidProbability), yes("{"), yes(kNo)},
       "m",
       {{failed(BackendFailureCause::InvalidProbability), yes_no(0.2)}},
       ""},
      {"the first failure of a span",
       {topics()},
       {RawAnswer::failure(BackendFailureCause::WrongKind), RawAnswer::failure(BackendFailureCause::MissingAnswer),
        yes(kYes)},
       "m",
       {{failed(BackendFailureCause::WrongKind)}},
       ""},
      {"questions of every width",
       {decide("Q?"), topics(), department()},
       {yes(kNo), yes(kYes), yes(kYes), yes(kNo), yes(kChoice)},
       "m",
       {{yes_no(0.2), tags(0.9, 0.9, 0.2),
         *answer::Answer::new_choice(
             answer::Distribution::with_tolerance({{"sales", 0.25}, {"support", 0.75}}, 0.01).value(), std::nullopt)}},
       ""},
      {"too few answers",
       {decide("Q?"), decide("R?")},
       {yes(kYes)},
       "m",
       {},
       "the response carries no answer for question `q2`"},
      {"too few for the last tag",
       {decide("Q?"), topics()},
       {yes(kYes), yes(kYes), yes(kYes)},
       "m",
       {},
       "the response carries no answer for question `q4`"},
      // An absent answer is missing for its own label: the third answer's fault is never seen.
      {"an absent label",
       {topics()},
       {yes(kYes), RawAnswer::absent(), yes(kTooLarge)},
       "m",
       {},
       "the response carries no answer for question `q2`"},
      {"an undecodable answer",
       {decide("Q?")},
       {yes(kTooLarge)},
       "m",
       {},
       "the answer to question `q1` holds a probability outside zero to one"},
      {"no answer at all",
       {decide("Q?")},
       {RawAnswer::absent()},
       "m",
       {},
       "the response carries no answer for question `q1`"},
  };
  // A case either yields exactly its outcomes or fails with exactly its message.
  for (const Case& c : cases) {
    const auto read_back = read(c.questions, c.answers, c.model);
    if (c.outcomes) {
      ASSERT_TRUE(read_back) << c.name << ": " << read_back.error().message();
      EXPECT_EQ(*read_back, *c.outcomes) << c.name;
    } else {
      ASSERT_FALSE(read_back) << c.name;
      EXPECT_EQ(read_back.error().message(), c.error) << c.name;
    }
  }
  // The mended numbering: the absent answer is named by its place, not by the members before it.
  const auto absent =
      read(std::vector<Question>{topics()}, std::vector<RawAnswer>{yes(kYes), RawAnswer::absent(), yes(kNo)}, "m");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), DecodeError(DecodeError::NoAnswer{1}));
}

// An answer text is decoded as the reply it is written into: where the text on its own reads
// differently from the text inside that reply, the reply decides.
TEST(Read, AnswersReadAsTheReplyTheyAreWrittenInto) {
  using Kind = DecodeError::Kind;
  // nested(n) builds an answer that is n levels deep counting its own object, for example n = 3
  // gives "extra":[[]].
  const auto nested = [](std::size_t levels) {
    return R"({"type":"noul","noul":0.2,"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The answer object and its member reach the depth limit only inside the reply's two levels.
  const std::string deepest = nested(json::kMaxDepth - 2);
  const std::string too_deep = nested(json::kMaxDepth - 1);
  // Spliced raw into the reply, the trailing text becomes a member q2, so the tag's second, absent
  // label reads 0.9 from it.
  const std::string carried = std::string(kNo) + R"(,"q2":{"type":"noul","noul":0.9})";
  // Leading spaces and a trailing line feed are ordinary whitespace inside the reply.
  const std::string spaced = "  " + std::string(kNo) + "\n";
  // A two-label tag, so carried answers q1 and its extra member answers q2.
  const auto two = [] { return tag("Which?", {plain("a"), plain("b")}); };
  const auto pair = [](double a, double b) {
    return answer::Answer{answer::Shape::Tag{answer::Distribution::with_tolerance({{"a", a}, {"b", b}}, 1e9).value()}};
  };

  EXPECT_EQ(read(std::vector<Question>{decide("Q?")}, std::vector<RawAnswer>{yes(deepest)}, "m").value(),
            std::vector<reply::AnswerOutcome>{yes_no(0.2)});
  EXPECT_EQ(read(std::vector<Question>{decide("Q?")}, std::vector<RawAnswer>{yes(spaced)}, "m").value(),
            std::vector<reply::AnswerOutcome>{yes_no(0.2)});
  const auto deep = read(std::vector<Question>{decide("Q?")}, std::vector<RawAnswer>{yes(too_deep)}, "m");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), Kind::NotResponse);
  // A model that is not UTF-8 cannot be written into a reply.
  const auto model = read(std::vector<Question>{decide("Q?")}, std::vector<RawAnswer>{yes(kNo)}, "m\xff");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind(), Kind::NotResponse);
  // A text that carries more than one answer gives the reply both.
  EXPECT_EQ(read(std::vector<Question>{two()}, std::vector<RawAnswer>{yes(carried), RawAnswer::absent()}, "m").value(),
            std::vector<reply::AnswerOutcome>{pair(0.2, 0.9)});

  // A reading given with a text is what is decoded; the text is not read again.
  const auto reading = adapters::ostrivel::response::read_answer(kChoice);
  ASSERT_TRUE(reading);
  // With a reading attached, the text "not read" is ignored and the outcome equals decoding
  // kChoice.
  EXPECT_EQ(
      read(std::vector<Question>{department()}, std::vector<RawAnswer>{RawAnswer::text("not read", &*reading)}, "m")
          .value(),
      read(std::vector<Question>{department()}, std::vector<RawAnswer>{yes(kChoice)}, "m").value());
  // On their own, carried is not a single answer and too_deep passes the limit, so both readings
  // are empty even though read accepts carried.
  EXPECT_EQ(adapters::ostrivel::response::read_answer(carried), std::nullopt);
  EXPECT_EQ(adapters::ostrivel::response::read_answer(too_deep), std::nullopt);
  // A repeated member name makes the lone text unreadable.
  EXPECT_EQ(adapters::ostrivel::response::read_answer(R"({"type":"noul","type":"noul"})"), std::nullopt);
  EXPECT_NE(adapters::ostrivel::response::read_answer(deepest), std::nullopt);
}

// A decoding made earlier is taken only where decoding the text again gives the same outcome:
// over random answer texts, every reading question gets exactly what a fresh decode gives.
TEST(Read, EarlierDecodingAgreesWithDecodingAgain) {
  // A fixed seed keeps the 3000 rounds identical from run to run.
  std::mt19937 random(20261213);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // About one time in five a probability is an edge or malformed value, such as out of range, a
  // boundary, null or a quoted number.
  const auto probability = [&] {
    static const std::vector<std::string> odd = {"1.5", "-0.1", "0", "1", "null", "\"0.5\"", "1e-3"};
    if (pick(5) == 0) return odd[pick(odd.size())];
    return std::to_string(std::uniform_real_distribution<double>(0, 1)(random));
  };
  const std::vector<std::string> names = {"sales", "support", "other", "0", "1", "2"};
  const auto text = [&]() -> std::string {
    // Cases 1 and 2 both build a distribution, so half of the texts are choice or score answers.
    switch (pick(4)) {
      case 0:
        return R"({"type":"noul","noul":)" + probability() + "}";
      case 1:
      case 2: {
        std::string out =
            pick(2) == 0 ? R"({"type":"choice","probabilities":{)" : R"({"type":"score","probabilities":{)";
        // Up to three names are drawn; repeats are skipped, so a text may end up with fewer
        // members or none.
        const std::size_t members = pick(4);
        std::vector<std::string> used;
        for (std::size_t i = 0; i < members; ++i) {
          std::string name = names[pick(names.size())];
          if (std::find(used.begin(), used.end(), name) != used.end()) continue;
          used.push_back(name);
          // The separator is keyed to accepted names, not attempts, so a skipped repeat never
          // leaves a stray comma.
          if (used.size() > 1) out += ",";
          out += "\"" + name + "\":" + probability();
        }
        out += "}";
        if (pick(3) == 0) out += R"(,"confidence":)" + probability();
        return out + "}";
      }
      default:
        return pick(2) == 0 ? "not json" : R"({"type":"noul"})";
    }
  };
  const std::vector<Question> questions = {
      decide("Urgent?"),
      decide("Is it urgent today?", R"("today")", R"("later")"),
      department(),
      choose("Which team handles it?", {plain("sales"), plain("support")}),
      choose("Which department?", {plain("sales"), plain("support"), plain("other")}),
      choose("Which department?", {plain("sales"), described("support", R"("helpdesk")")}),
      wire_test::score("How bad?", {plain("low"), plain("mid"), plain("high")}),
      wire_test::score("How bad is it?", {plain("low"), plain("mid"), plain("high")}),
      wire_test::score("How bad?", {plain("low"), plain("high")}),
  };
  const std::vector<std::string> models = {"ozm-1.13.0", "ozm-1.14.0"};
  std::size_t taken = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string answer = text();
    const auto reading = adapters::ostrivel::response::read_answer(answer);
    // The same raw text, carrying its lone reading if there is one, is fed to every question
    // below.
    const RawAnswer plain_raw = RawAnswer::text(answer, reading ? &*reading : nullptr);
    const std::size_t first_at = pick(questions.size());
    const Question& first = questions[first_at];
    const std::string& model = models[0];
    const auto earlier = read(std::span<const Question>(&first, 1), std::span<const RawAnswer>(&plain_raw, 1), model);
    // Only a successful single outcome can be remembered as an earlier decoding.
    if (!earlier || earlier->size() != 1) continue;
    // The decoded answer remembers the outcome together with the question and model it was decoded
    // for.
    const RawAnswer decoded = RawAnswer::decoded(answer, reading ? &*reading : nullptr, earlier->front(), first, model);
    for (std::size_t again_at = 0; again_at < questions.size(); ++again_at) {
      const Question& again = questions[again_at];
      for (const std::string& now : models) {
        const auto fresh = read(std::span<const Question>(&again, 1), std::span<const RawAnswer>(&plain_raw, 1), now);
        // Whether or not the remembered outcome is taken, the result must equal decoding the text
        // again.
        const auto reused = read(std::span<const Question>(&again, 1), std::span<const RawAnswer>(&decoded, 1), now);
        ASSERT_EQ(reused, fresh) << answer << " first " << first_at << " then " << again_at << " model " << now;
        // Counts pairs where reuse is permitted, meaning alike questions under the same model.
        taken += reads_alike(first, again) && now == model ? 1 : 0;
      }
    }
  }
  // Ensures the reuse path is actually exercised, not just the fallback to decoding again.
  EXPECT_GT(taken, 200u);
  // Tag questions read several answers and never take a lone decoding.
  EXPECT_TRUE(reads_alike(topics(), topics()));
  // Tags with different labels, and a yes/no against a choice, are never alike.
  EXPECT_FALSE(reads_alike(topics(), tag("Which topics?", {plain("billing")})));
  EXPECT_FALSE(reads_alike(decide("Q?"), department()));
}

// Each field is split on its own, with the remainder going to the earliest shares: 10 over 4 gives
// 3,3,2,2 and 3 over 4 gives 1,1,1,0.
TEST(Shares, SplitUsageEvenly) {
  const auto split = shares(reply::Usage{10, 3}, 4);
  std::vector<std::optional<reply::Usage>> expected = {reply::Usage{3, 1}, reply::Usage{3, 1}, reply::Usage{2, 1},
                                                       reply::Usage{2, 0}};
  EXPECT_EQ(split, expected);
  // No usage gives one empty share per ask, and zero asks give no shares.
  EXPECT_EQ(shares(std::nullopt, 4), std::vector<std::optional<reply::Usage>>(4));
  EXPECT_TRUE(shares(reply::Usage{10, 3}, 0).empty());
  EXPECT_EQ(shares(reply::Usage{7, 0}, 1), (std::vector<std::optional<reply::Usage>>{reply::Usage{7, 0}}));
}

}  // namespace
}  // namespace corvantis::core::pack
