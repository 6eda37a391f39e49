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
  const Case cases[] = {
      {BatchError::ProfileLimit{"slim", 10, Unit::Options, 12}, "a request passes a profile limit"},
      {BatchError::JsonQuestion{}, "a question written as JSON cannot quote a record beside a context"},
      {BatchError::ContextLimit{100, Unit::EvidenceBytes, 250}, "the context's request passes its limit of 100 evidence bytes: 250"},
      {BatchError::ContextLimit{100, Unit::RequestBytes, 250}, "the context's request passes its limit of 100 request bytes: 250"},
      {BatchError::ContextLimit{4, Unit::Questions, 5}, "the context's request passes its limit of 4 questions: 5"},
      {BatchError::ContextLimit{3, Unit::Options, 9}, "the context's request passes its limit of 3 options: 9"},
      {BatchError::Message{"a question could not be quoted"}, "a question could not be quoted"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

Question decide(Json text) {
  return Question(Question::Decide{*text::QuestionText::make(std::move(text)), std::nullopt, std::nullopt});
}

Question choose(std::string_view text) {
  std::vector<question::Label> options{{"a", std::nullopt}, {"b", std::nullopt}};
  return Question(Question::Choose{*text::QuestionText::make(text), *question::Labels::checked(std::move(options), question::LabelKind::Choose)});
}

Evidence text_evidence(std::string_view t) { return *Evidence::text(std::string(t)); }

TEST(Batch, QuotesTheRecordIntoEachQuestion) {
  struct Case {
    Json record;
    std::optional<Evidence> context;
    std::string_view quoted;
    Evidence evidence;
  };
  const Evidence fixed = text_evidence("Each question quotes the text it asks about.");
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
    auto plan = quoted_plan_of("m", true, text_evidence("own"), c.record, c.context, std::move(questions), std::nullopt);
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

  auto refused = quoted_plan_of("m", false, text_evidence("own"), record, text_evidence("ctx"), questions, std::nullopt);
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
  const Evidence four = text_evidence("ab\xc3\xa9");  // four bytes, three characters
  const Evidence object = Evidence::document(*Json::parse(R"({ "a" : 1 })"));  // {"a":1}: seven bytes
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

}  // namespace
}  // namespace corvantis::core::batch
