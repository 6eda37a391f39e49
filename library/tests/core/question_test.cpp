/*
 * Checks two parts of the question module. Labels::checked accepts a list of option, label or
 * level names only when its count fits the kind and every name is non-blank, printable and unique.
 * The Question variant holds decide, choose, tag and score questions and writes them as JSON. The
 * count and rule tests build lists through names and numbered, so each case changes one property.
 * The message test pins both the numbering of LabelsError codes and the sentence for each. The
 * JSON and accessor tests build valid questions through checked and text_of, which assume their
 * inputs pass.
 */
#include "core/question.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::core::question {
namespace {

using json::Json;

// Wraps each string as a Label with no description, moving the strings out of the list taken by
// value.
std::vector<Label> names(std::vector<std::string> list) {
  std::vector<Label> out;
  for (std::string& name : list) out.push_back(Label{std::move(name), std::nullopt});
  return out;
}

// Yields n distinct names n0, n1 and so on, so a list built from them can fail only on its count,
// never on the repeat rule.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("n" + std::to_string(i));
  return out;
}

TEST(Labels, CountsPerKind) {
  struct Case {
    LabelKind kind;
    std::size_t count;
    std::optional<LabelsError> error;
  };
  // Each kind is probed just below and at its lowest count and at and just above its highest: 2 to
  // 255 options, 1 to 20 labels, 2 to 10 levels.
  const Case cases[] = {
      {LabelKind::Choose, 1, LabelsError::OptionCount},
      {LabelKind::Choose, 2, std::nullopt},
      {LabelKind::Choose, 255, std::nullopt},
      {LabelKind::Choose, 256, LabelsError::OptionCount},
      {LabelKind::Tag, 0, LabelsError::LabelCount},
      {LabelKind::Tag, 1, std::nullopt},
      {LabelKind::Tag, 20, std::nullopt},
      {LabelKind::Tag, 21, LabelsError::LabelCount},
      {LabelKind::Score, 1, LabelsError::LevelCount},
      {LabelKind::Score, 2, std::nullopt},
      {LabelKind::Score, 10, std::nullopt},
      {LabelKind::Score, 11, LabelsError::LevelCount},
  };
  for (const Case& c : cases) {
    auto result = Labels::checked(names(numbered(c.count)), c.kind);
    if (c.error) {
      ASSERT_FALSE(result) << c.count;
      EXPECT_EQ(result.error(), *c.error) << c.count;
    } else {
      ASSERT_TRUE(result) << c.count;
      EXPECT_EQ(result->size(), c.count);
    }
  }
}

TEST(Labels, RulesAndTheirOrderPerKind) {
  struct Codes {
    LabelKind kind;
    LabelsError count, blank, not_printable, repeated;
  };
  // The rules are the same for every kind; only the error codes differ, so one table row per kind
  // drives the whole rule set.
  const Codes kinds[] = {
      {LabelKind::Choose, LabelsError::OptionCount, LabelsError::OptionBlank, LabelsError::OptionNotPrintable,
       LabelsError::OptionRepeated},
      {LabelKind::Tag, LabelsError::LabelCount, LabelsError::LabelBlank, LabelsError::LabelNotPrintable,
       LabelsError::LabelRepeated},
      {LabelKind::Score, LabelsError::LevelCount, LabelsError::LevelBlank, LabelsError::LevelNotPrintable,
       LabelsError::LevelRepeated},
  };
  for (const Codes& k : kinds) {
    // Returns nullopt when the list is accepted and the error code otherwise, so passing and
    // failing lists compare in a single EXPECT_EQ.
    auto error = [&](std::vector<std::string> list) -> std::optional<LabelsError> {
      auto r = Labels::checked(names(std::move(list)), k.kind);
      if (r) return std::nullopt;
      return r.error();
    };
    EXPECT_EQ(error({"yes", "yes "}), std::nullopt);  // different bytes
    // Names are compared as bytes, so a case difference makes two distinct names.
    EXPECT_EQ(error({"a", "A"}), std::nullopt);
    EXPECT_EQ(error({"a",
                     "b\xC2\xA0"
                     "c"}),
              std::nullopt);  // inner non-ASCII space is allowed
    EXPECT_EQ(error({"a", "a"}), k.repeated);
    EXPECT_EQ(error({"a", " "}), k.blank);
    EXPECT_EQ(error({"a", "\xE3\x80\x80"}), k.blank);  // U+3000 only
    // A tab inside a name with other text fails printability, not blankness.
    EXPECT_EQ(error({"a\tb", "c"}), k.not_printable);
    EXPECT_EQ(error({"a",
                     "b\xC2\x85"
                     "c"}),
              k.not_printable);  // U+0085 inside
    // DEL (0x7F) also counts as not printable.
    EXPECT_EQ(error({"a", "b\x7F"}), k.not_printable);
    // The first rule that fails over the whole list wins: blank before printable before
    // repeated, wherever the faults sit in the list.
    EXPECT_EQ(error({"x", "x", "a\nb", " "}), k.blank);
    EXPECT_EQ(error({"x", "x", "a\nb"}), k.not_printable);
    // A tag list may hold one name, so a lone blank name there passes the count and fails as blank
    // instead; the other kinds show that count is checked before any other rule.
    if (k.kind != LabelKind::Tag) {
      EXPECT_EQ(error({" "}), k.count);  // too short beats blank
    }
  }
}

TEST(Labels, Messages) {
  // By code: the count, blank, repeated and not-printable sentences, one per kind of list.
  const std::pair<LabelsError, std::string_view> cases[] = {
      {LabelsError::OptionCount, "`choose` takes 2 to 255 options"},
      {LabelsError::LevelCount, "`score` takes 2 to 10 levels, lowest first"},
      {LabelsError::LabelCount, "`tag` takes 1 to 20 labels"},
      {LabelsError::OptionBlank, "an option is text, not white space"},
      {LabelsError::LabelBlank, "a label is text, not white space"},
      {LabelsError::LevelBlank, "a level is text, not white space"},
      {LabelsError::OptionRepeated, "a list holds each option once"},
      {LabelsError::LabelRepeated, "a list holds each label once"},
      {LabelsError::LevelRepeated, "a list holds each level once"},
      {LabelsError::OptionNotPrintable, "an option is one line of printable text"},
      {LabelsError::LabelNotPrintable, "a label is one line of printable text"},
      {LabelsError::LevelNotPrintable, "a level is one line of printable text"},
  };
  // Each table position must equal the enum value, so reordering LabelsError fails this test just
  // as a changed sentence does.
  for (std::size_t code = 0; code < std::size(cases); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(cases[code].first), code);
    EXPECT_EQ(message(cases[code].first), cases[code].second);
  }
}

// Unwraps a list the test expects to be valid, recording a failure if it was rejected.
Labels checked(std::vector<Label> list, LabelKind kind) {
  auto r = Labels::checked(std::move(list), kind);
  EXPECT_TRUE(r);
  return *r;
}

// Builds question text from a plain JSON string and unwraps the result without checking it.
QuestionText text_of(std::string s) { return *QuestionText::make(Json(std::move(s))); }

// Serializes a question into a fresh string through json::Writer, so the cases can compare whole
// JSON texts.
std::string written(const Question& q) {
  std::string out;
  json::Writer w(out);
  write_json(w, q);
  return out;
}

// Absent true and false meanings leave their keys out, label descriptions never reach the output,
// and the text may be any JSON value, here an object.
TEST(Question, JsonOfTheFourKinds) {
  auto described = [](std::string name, std::string d) {
    return Label{std::move(name), *Description::make(Json(std::move(d)))};
  };
  Json structured = Json(Json::Object{{"ask", Json("which?")}});
  struct Case {
    Question question;
    std::string json;
  };
  const Case cases[] = {
      {Question::Decide{text_of("Spam?"), std::nullopt, std::nullopt}, R"({"verb":"decide","text":"Spam?"})"},
      {Question::Decide{text_of("Spam?"), *Description::meaning(Json("junk")), std::nullopt},
       R"({"verb":"decide","text":"Spam?","true":"junk"})"},
      {Question::Decide{text_of("Spam?"), std::nullopt, *Description::meaning(Json("fine"))},
       R"({"verb":"decide","text":"Spam?","false":"fine"})"},
      {Question::Decide{*QuestionText::make(structured), *Description::meaning(Json("a")),
                        *Description::meaning(Json(Json::Array{Json(1), Json(2)}))},
       R"({"verb":"decide","text":{"ask":"which?"},"true":"a","false":[1,2]})"},
      {Question::Choose{text_of("Which \"one\"?"),
                        checked({described("a", "first"), Label{"b\"", std::nullopt}}, LabelKind::Choose)},
       R"({"verb":"choose","text":"Which \"one\"?","options":["a","b\""]})"},
      {Question::Tag{text_of("Topics?"), checked({described("billing", "money")}, LabelKind::Tag)},
       R"({"verb":"tag","text":"Topics?","labels":["billing"]})"},
      {Question::Score{text_of("Urgency?"),
                       checked({Label{"low", std::nullopt}, described("high", "now")}, LabelKind::Score)},
       R"({"verb":"score","text":"Urgency?","levels":["low","high"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.question), c.json);
}

TEST(Question, KindTextAndLabels) {
  Question q = Question::Score{text_of("How?"),
                               checked({Label{"lo", std::nullopt}, Label{"hi", std::nullopt}}, LabelKind::Score)};
  EXPECT_EQ(q.kind(), Kind::Score);
  EXPECT_EQ(q.verb(), "score");
  EXPECT_EQ(*q.text().if_string(), "How?");
  // A score question exposes its levels through labels(); a decide question has none and returns a
  // null pointer.
  ASSERT_NE(q.labels(), nullptr);
  EXPECT_EQ((*q.labels())[1].name, "hi");
  Question copy = q;
  EXPECT_EQ(copy, q);
  EXPECT_EQ(Question(Question::Decide{text_of("x"), std::nullopt, std::nullopt}).labels(), nullptr);
}

}  // namespace
}  // namespace corvantis::core::question
