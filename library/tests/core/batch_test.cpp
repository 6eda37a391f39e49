/*
 * Tests the batch layer: the Setting read from a JSON batch count, the wording of BatchError, and
 * quoted_plan_of. quoted_plan_of builds the plan asked of one record by quoting that record into
 * each question. Quoting is built once from an address, model, context, questions and limits. Its
 * asks for any record must match building that record's plan afresh and packing it with
 * pack::asks. The last test shows that records quoted beside a shared context reuse the one state
 * built for it.
 */
#include "core/batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::core::batch {
namespace {

using json::Json;
using question::Question;
using text::Evidence;

TEST(Batch, SettingOfJson) {
  struct Case {
    std::string_view json;
    std::optional<std::uint64_t> count;  // 0 stands for max
  };
  // Only the exact string "max", or a positive integer up to 2^64 − 1 written as a plain integer,
  // is a setting. A quoted number, zero, -0, a fraction, an exponent, a larger integer or any
  // other JSON type is refused. An accepted setting displays and writes back exactly the text it
  // was read from.
  const Case cases[] = {
      {R"("max")", 0},
      {"1", 1},
      {"8", 8},
      {"250", 250},
      {"18446744073709551615", 18446744073709551615ULL},
      {R"("MAX")", std::nullopt},
      {R"(" max")", std::nullopt},
      {R"("8")", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"2.0", std::nullopt},
      {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[8]", std::nullopt},
      {R"({"max":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Every text here is valid JSON, so a refusal comes from of_json and not from parsing.
    std::optional<Setting> s = Setting::of_json(*Json::parse(c.json));
    if (!c.count) {
      EXPECT_FALSE(s) << c.json;
      continue;
    }
    ASSERT_TRUE(s) << c.json;
    std::string written;
    json::Writer w(written);
    write_json(w, *s);
    if (*c.count == 0) {
      EXPECT_TRUE(s->is_max());
      EXPECT_EQ(s->display(), "max");
      EXPECT_EQ(written, R"("max")");
    } else {
      EXPECT_EQ(s->count(), c.count);
      EXPECT_EQ(s->display(), c.json);
      EXPECT_EQ(written, c.json);
    }
  }
}

TEST(Batch, ErrorMessages) {
  struct Case {
    BatchError error;
    std::string_view message;
  };
  // ProfileLimit keeps its details but is worded generically. ContextLimit names its limit, the
  // unit and the size that was reached.
  const Case cases[] = {
      {BatchError::ProfileLimit{"slim", 10, Unit::Options, 12}, "a request passes a profile limit"},
      {BatchError::JsonQuestion{}, "a question written as JSON cannot quote a record beside a context"},
      {BatchError::ContextLimit{100, Unit::EvidenceBytes, 250},
       "the context's request passes its limit of 100 evidence bytes: 250"},
      {BatchError::ContextLimit{100, Unit::RequestBytes, 250},
       "the context's request passes its limit of 100 request bytes: 250"},
      {BatchError::ContextLimit{4, Unit::Questions, 5}, "the context's request passes its limit of 4 questions: 5"},
      {BatchError::ContextLimit{3, Unit::Options, 9}, "the context's request passes its limit of 3 options: 9"},
      {BatchError::Message{"a question could not be quoted"}, "a question could not be quoted"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// A decide question with both optional descriptions left empty.
Question decide(Json text) {
  return Question(Question::Decide{*text::QuestionText::make(std::move(text)), std::nullopt, std::nullopt});
}

Question choose(std::string_view text) {
  // Two undescribed labels, a and b, checked as a choose list.
  std::vector<question::Label> options{{"a", std::nullopt}, {"b", std::nullopt}};
  return Question(Question::Choose{*text::QuestionText::make(text),
                                   *question::Labels::checked(std::move(options), question::LabelKind::Choose)});
}

Evidence text_evidence(std::string_view t) { return *Evidence::text(std::string(t)); }

TEST(Batch, QuotesTheRecordIntoEachQuestion) {
  struct Case {
    Json record;
    std::optional<Evidence> context;
    std::string_view quoted;
    Evidence evidence;
  };
  // A quoted plan never carries the record's own evidence: without a context this fixed sentence
  // replaces it, and with a context the context does.
  const Evidence fixed = text_evidence("Each question quotes the text it asks about.");
  // Each question becomes "The text is ", then the record written as JSON, then a period and the
  // original question. String records therefore keep their quotes and escapes.
  const Case cases[] = {
      {Json("hello"), std::nullopt, R"(The text is "hello". Is it urgent?)", fixed},
      {*Json::parse(R"({"a":[1,"b"]})"), std::nullopt, R"(The text is {"a":[1,"b"]}. Is it urgent?)", fixed},
      {Json("say \"x\""), text_evidence("shared context"), R"(The text is "say \"x\"". Is it urgent?)",
       text_evidence("shared context")},
      {Json("r"), Evidence::document(*Json::parse(R"({"ctx":1})")), R"(The text is "r". Is it urgent?)",
       Evidence::document(*Json::parse(R"({"ctx":1})"))},
  };
  for (const Case& c : cases) {
    std::vector<Question> questions{decide(Json("Is it urgent?")), choose("Which one?")};
    auto plan =
        quoted_plan_of("m", true, text_evidence("own"), c.record, c.context, std::move(questions), std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->model, "m");
    EXPECT_TRUE(plan->plain_descriptions);
    EXPECT_EQ(plan->evidence, c.evidence);
    ASSERT_EQ(plan->questions.size(), 2u);
    EXPECT_EQ(*plan->questions[0].text().if_string(), c.quoted);
    // Every question quotes the record, and keeps what else it has.
    const std::string& second = *plan->questions[1].text().if_string();
    EXPECT_TRUE(second.starts_with("The text is ") && second.ends_with(". Which one?")) << second;
    EXPECT_EQ(plan->questions[1].labels()->size(), 2u);
  }
}

TEST(Batch, QuestionsWrittenAsJsonAreNotQuoted) {
  const Json record("the record");
  const Json object = *Json::parse(R"({"ask":"Is it urgent?"})");
  std::vector<Question> questions{decide(Json("plain")), decide(object)};

  // A question written as JSON cannot be prefixed with the record, so beside a context the whole
  // plan is refused.
  auto refused =
      quoted_plan_of("m", false, text_evidence("own"), record, text_evidence("ctx"), questions, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BatchError(BatchError::JsonQuestion{}));

  // Without a context the questions go as they are with the record's own evidence, which is
  // not measured against the profile.
  auto plain = quoted_plan_of("m", false, text_evidence("a long own evidence"), record, std::nullopt, questions,
                              ProfileLimits{"slim", 1});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->questions, questions);
  EXPECT_EQ(plain->evidence, text_evidence("a long own evidence"));
}

TEST(Batch, EvidenceLimitOfTheProfile) {
  struct Case {
    Evidence evidence;
    std::optional<ProfileLimits> limits;
    std::optional<BatchError> error;
  };
  const Evidence four = text_evidence("ab\xc3\xa9");                           // four bytes, three characters
  const Evidence object = Evidence::document(*Json::parse(R"({ "a" : 1 })"));  // {"a":1}: seven bytes
  // The profile's evidence limit counts the bytes of the evidence passed in, a document in its
  // compact form, and a size equal to the limit passes. With no profile, or with a profile that
  // has no evidence limit, any size passes.
  const Case cases[] = {
      {four, std::nullopt, std::nullopt},
      {four, ProfileLimits{"slim", std::nullopt}, std::nullopt},
      {four, ProfileLimits{"slim", 4}, std::nullopt},
      {four, ProfileLimits{"slim", 3}, BatchError::ProfileLimit{"slim", 3, Unit::EvidenceBytes, 4}},
      {object, ProfileLimits{"slim", 7}, std::nullopt},
      {object, ProfileLimits{"tiny", 6}, BatchError::ProfileLimit{"tiny", 6, Unit::EvidenceBytes, 7}},
  };
  for (const Case& c : cases) {
    auto plan = quoted_plan_of("m", false, c.evidence, Json("r"), std::nullopt, {decide(Json("q?"))}, c.limits);
    if (c.error) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.error);
    } else {
      EXPECT_TRUE(plan) << plan.error().message();
    }
  }
}

// What is asked of one record: each ask's wire text, key, state and evidence bytes, and the
// kind and labels of the question its answer is read against; or the failure.
std::string described(const std::expected<std::vector<pack::Ask>, QuotingError>& asks) {
  // A failure is either a BatchError, printed as its message, or a plain string. Each ask becomes
  // one line, so whole lists compare as strings.
  if (!asks) {
    if (const auto* refused = std::get_if<BatchError>(&asks.error())) return "refused: " + refused->message();
    return "unwritable: " + std::get<std::string>(asks.error());
  }
  std::string out;
  for (const pack::Ask& ask : *asks) {
    out += *ask.json + " | " + ask.key.hex() + " | " + ask.state->text() + " | " +
           std::to_string(ask.state->evidence_bytes()) + " | " + std::string(ask.question->verb());
    if (const question::Labels* labels = ask.question->labels()) {
      for (const question::Label& label : *labels) out += " " + label.name;
    }
    out += "\n";
  }
  return out;
}

TEST(Batch, QuotingAsksWhatEachRecordsPlanAsks) {
  const auto label = [](std::string name, std::optional<Json> description) {
    return question::Label{
        std::move(name), description ? std::optional(*text::Description::make(std::move(*description))) : std::nullopt};
  };
  const auto labels = [](std::vector<question::Label> list, question::LabelKind kind) {
    return *question::Labels::checked(std::move(list), kind);
  };
  // These questions cover descriptions given as text and as JSON objects, a question text holding
  // quotes, and each question kind.
  const Question described_decide(Question::Decide{*text::QuestionText::make(std::string_view("Is it late?")),
                                                   *text::Description::make(Json("it came after the day")),
                                                   *text::Description::make(*Json::parse(R"({"what":"on time"})"))});
  const Question choose_one(Question::Choose{
      *text::QuestionText::make(std::string_view("Which \"team\"?")),
      labels({label("billing", Json("money")), label("delivery", std::nullopt)}, question::LabelKind::Choose)});
  const Question score_one(
      Question::Score{*text::QuestionText::make(std::string_view("How urgent?")),
                      labels({label("low", std::nullopt), label("high", *Json::parse(R"({"what":"now","why":1})"))},
                             question::LabelKind::Score)});
  const Question tag_one(
      Question::Tag{*text::QuestionText::make(std::string_view("Which apply?")),
                    labels({label("a", std::nullopt), label("b", Json("bee"))}, question::LabelKind::Tag)});

  struct Set {
    std::vector<Question> questions;
    std::optional<Evidence> context;
    std::optional<ProfileLimits> limits;
  };
  // The sets mix contexts, limits small enough to refuse long records, and questions written as
  // JSON. Such questions are refused beside a context and sent unquoted without one.
  const Set sets[] = {
      {{decide(Json("Is it urgent?"))}, std::nullopt, std::nullopt},
      {{described_decide, choose_one, score_one}, std::nullopt, std::nullopt},
      {{choose_one}, std::nullopt, ProfileLimits{"slim", 12}},
      {{decide(Json("q?")), tag_one}, std::nullopt, std::nullopt},
      {{decide(*Json::parse(R"({"ask":"written as JSON"})"))}, std::nullopt, ProfileLimits{"slim", 1}},
      {{described_decide, choose_one}, text_evidence("shared context"), ProfileLimits{"slim", 12}},
      {{decide(*Json::parse(R"(["as JSON"])"))}, text_evidence("shared context"), std::nullopt},
  };
  struct Record {
    Evidence evidence;
    Json quoted;
  };
  // The records cover escapes, control and non-ASCII bytes, a record longer than twelve bytes, a
  // document, and a record whose quoted JSON differs from its evidence.
  const Record records[] = {
      {text_evidence("hello"), Json("hello")},
      {text_evidence("say \"x\"\n\ttab \xc3\xa9 \xe2\x80\xa8 \x7f"),
       Json("say \"x\"\n\ttab \xc3\xa9 \xe2\x80\xa8 \x7f")},
      {text_evidence("a record longer than twelve bytes"), Json("a record longer than twelve bytes")},
      {Evidence::document(*Json::parse(R"({"a":[1,"b"],"c":null})")), *Json::parse(R"({"a":[1,"b"],"c":null})")},
      {text_evidence("part"), *Json::parse(R"({"whole":"record","n":1.50})")},
  };
  for (const Set& set : sets) {
    for (const bool plain : {false, true}) {
      // One Quoting serves every record of a set, so any state carried from one record to the next
      // would show as a difference from the fresh plan.
      const Quoting quoting("http://127.0.0.1:9/v1", "ozm-1", plain, set.context, set.questions, set.limits);
      for (const Record& record : records) {
        // The same record asked again gives the same asks: nothing of one record stays for the next.
        for (int round = 0; round < 2; ++round) {
          auto plan =
              quoted_plan_of("ozm-1", plain, record.evidence, record.quoted, set.context, set.questions, set.limits);
          // The reference is built from scratch: a refused plan becomes the failure, and an
          // accepted plan becomes its packed asks for the same address.
          std::expected<std::vector<pack::Ask>, QuotingError> expected =
              plan ? std::expected<std::vector<pack::Ask>, QuotingError>(*pack::asks("http://127.0.0.1:9/v1", *plan))
                   : std::unexpected(QuotingError(plan.error()));
          const std::string want = described(expected);
          EXPECT_EQ(described(quoting.asks(record.evidence, record.quoted)), want)
              << "record " << record.quoted.to_text() << ", plain " << plain;
        }
      }
    }
  }
}

// Records quoted beside a shared context are asked under its one state, made once.
TEST(Batch, QuotingBesideAContextSharesItsOneState) {
  const Quoting quoting("http://127.0.0.1:9/v1", "ozm-1", false, text_evidence("shared context"),
                        {decide(Json("Is it urgent?"))}, std::nullopt);
  const auto first = quoting.asks(text_evidence("one"), Json("one"));
  const auto second = quoting.asks(text_evidence("two"), Json("two"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(first->front().state, second->front().state);
  // The state's text is the context written as a JSON string, not either record.
  EXPECT_EQ(first->front().state->text(), R"("shared context")");
}

}  // namespace
}  // namespace corvantis::core::batch
