/*
 * Checks the single-line JSON written by the render module. It covers canonical question lines for
 * each verb, with an optional threshold and profile, and the SHA-256 digests of those lines. It
 * also covers recognition results with optional relations, relation edges, and annotated answer
 * records, plus the sentence for each relate config error code. The helpers build questions from
 * literals, so each case states its input and the exact line expected back.
 */
#include "core/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/relate_file.hpp"

namespace corvantis::core::render {
namespace {

using json::Json;
using question::Description;
using question::Label;
using question::LabelKind;
using question::Labels;
using question::Question;
using question::QuestionText;
using threshold::Threshold;

// Each helper unwraps its factory's result directly, so it is only given literals that those
// factories accept.
QuestionText text_of(const char* s) { return *QuestionText::make(Json(s)); }
Label plain(const char* name) { return Label{name, std::nullopt}; }
Label described(const char* name, Json d) { return Label{name, *Description::make(std::move(d))}; }
Labels checked(std::vector<Label> list, LabelKind kind) { return *Labels::checked(std::move(list), kind); }

// sha256sum of the canonical lines written by hand with printf.
constexpr std::string_view kDecideBandProfile = "00fd724310975e681070b4a17121f3dd09e1da109570408ede94032de4965e60";
// kScoreCut belongs to the `mixed` score question with the 0.5 cut and no profile, as checked
// below.
constexpr std::string_view kScoreCut = "8a268306675f6b993cf0f1cf80ddc2bced7fdddaa519031c4760808001e5ec17";

TEST(Canonical, Lines) {
  const Threshold half = *Threshold::from_str("0.5");
  const Threshold band = *Threshold::from_str("0.3:0.7");
  const Question decide =
      Question::Decide{text_of("Is this spam?"), *Description::meaning(Json("unsolicited")), std::nullopt};
  const Question choose = Question::Choose{text_of("Which?"), checked({plain("a"), plain("b")}, LabelKind::Choose)};
  const Question tag = Question::Tag{
      text_of("Topics?"),
      checked({described("billing", Json(Json::Object{{"what", Json("money")}})), plain("x")}, LabelKind::Tag)};
  const Question mixed = Question::Score{
      text_of("How urgent?"),
      checked({plain("low"), described("mid", Json("soon")), described("high", Json("now"))}, LabelKind::Score)};
  const Question full = Question::Score{
      text_of("How urgent?"),
      checked({described("low", Json("later")), described("mid", Json("soon")), described("high", Json("now"))},
              LabelKind::Score)};
  struct Case {
    Canonical canonical;
    std::string line;
  };
  // A cut is written as a number and a band as its quoted display string. A null threshold pointer
  // or an absent profile leaves that key out. Choose options and tag labels are objects with null
  // for undescribed entries. Score levels become a plain list of names when any level lacks a
  // description (`mixed`), and an object of descriptions only when every level has one (`full`).
  const Case cases[] = {
      {{decide, &half, std::nullopt},
       R"({"verb":"decide","text":"Is this spam?","true":"unsolicited","threshold":0.5})"},
      {{decide, &band, "p1"},
       R"({"verb":"decide","text":"Is this spam?","true":"unsolicited","threshold":"0.3:0.7","profile":"p1"})"},
      {{choose, nullptr, std::nullopt}, R"({"verb":"choose","text":"Which?","options":{"a":null,"b":null}})"},
      {{tag, nullptr, "p"},
       R"({"verb":"tag","text":"Topics?","labels":{"billing":{"what":"money"},"x":null},"profile":"p"})"},
      {{mixed, &half, std::nullopt},
       R"({"verb":"score","text":"How urgent?","levels":["low","mid","high"],"threshold":0.5})"},
      {{full, nullptr, std::nullopt},
       R"({"verb":"score","text":"How urgent?","levels":{"low":"later","mid":"soon","high":"now"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_line(c.canonical), c.line);

  // The question digest is the SHA-256 of that line.
  EXPECT_EQ(digest::question_sha256_with_profile(decide, band, "p1"), kDecideBandProfile);
  EXPECT_EQ(digest::question_sha256_with_profile(mixed, half, std::nullopt), kScoreCut);
  // Descriptions, the threshold and the profile all enter the digest.
  const Question undescribed = Question::Decide{text_of("Is this spam?"), std::nullopt, std::nullopt};
  // Each digest changes one input of the reference: it drops the profile, swaps the band for a
  // cut, drops the threshold, or drops the decide meaning. So none may equal kDecideBandProfile.
  const std::optional<std::string> digests[] = {
      digest::question_sha256_with_profile(decide, band, std::nullopt),
      digest::question_sha256_with_profile(decide, half, "p1"),
      digest::question_sha256_with_profile(decide, std::nullopt, "p1"),
      digest::question_sha256_with_profile(undescribed, band, "p1"),
  };
  for (const auto& d : digests) EXPECT_NE(d, kDecideBandProfile);
}

// The end is the start plus the byte length of the text. For example, "Lon\"don" is 7 bytes, so
// start 10 gives end 17.
recognize::RecognizedName name(const char* text, std::uint64_t start, const char* kind, double strength) {
  std::uint64_t length = std::string(text).size();
  return {text, start, start + length, length, kind, strength};
}

TEST(JsonLine, RecognitionResults) {
  const std::vector<recognize::RecognizedName> names = {name("Ada", 0, "PERSON", 0.9123),
                                                        name("Lon\"don", 10, "PLACE", std::nan(""))};
  const std::vector<relation::RelationEdge<recognize::RecognizedName>> none;
  const std::vector<relation::RelationEdge<recognize::RecognizedName>> edges = {
      {"lives_in", names[0], names[1], 0.75, false}};
  const std::string entities = R"({"text":"Ada","start":0,"end":3,"length":3,"kind":"PERSON","strength":0.9123},)"
                               R"({"text":"Lon\"don","start":10,"end":17,"length":7,"kind":"PLACE","strength":null})";
  // A null relations pointer omits the "relations" key, while a pointer to an empty vector writes
  // an empty array. A NaN strength is written as null.
  EXPECT_EQ(json_line(Recognition{names, nullptr}), R"({"entities":[)" + entities + "]}");
  EXPECT_EQ(json_line(Recognition{names, &none}), R"({"entities":[)" + entities + R"(],"relations":[]})");
  EXPECT_EQ(json_line(Recognition{{}, nullptr}), R"({"entities":[]})");
  const std::string ada = R"({"text":"Ada","start":0,"end":3,"length":3,"kind":"PERSON","strength":0.9123})";
  // Each relation embeds the full recognized-name objects as its source and target, and writes no
  // "either" key when it is false.
  EXPECT_EQ(
      json_line(Recognition{std::span(names).first(1), &edges}),
      R"({"entities":[)" + ada + R"(],"relations":[{"relation":"lives_in","source":)" + ada +
          R"(,"target":{"text":"Lon\"don","start":10,"end":17,"length":7,"kind":"PLACE","strength":null},"probability":0.75}]})");
}

// Probability 1.0 keeps its ".0", a NaN probability becomes null, and "either" appears only when
// true.
TEST(JsonLine, RelationEdges) {
  const auto ada = *relation::RelationEntity::make("Ada", "person");
  // Surrounding spaces in a name are kept; make refuses only a name or kind that is wholly white
  // space, as the last two checks show.
  const auto bob = *relation::RelationEntity::make(" Bob ", "person");
  struct Case {
    relation::RelationEdge<relation::RelationEntity> edge;
    std::string line;
  };
  const Case cases[] = {
      {{"knows", ada, bob, 0.5, false},
       R"({"relation":"knows","source":{"name":"Ada","kind":"person"},"target":{"name":" Bob ","kind":"person"},"probability":0.5})"},
      {{"knows", ada, bob, 1.0, true},
       R"({"relation":"knows","source":{"name":"Ada","kind":"person"},"target":{"name":" Bob ","kind":"person"},"probability":1.0,"either":true})"},
      {{"k", ada, ada, std::nan(""), false},
       R"({"relation":"k","source":{"name":"Ada","kind":"person"},"target":{"name":"Ada","kind":"person"},"probability":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_line(c.edge), c.line);
  EXPECT_EQ(relation::RelationEntity::make(" ", "person"), std::nullopt);
  EXPECT_EQ(relation::RelationEntity::make("Ada", "\t"), std::nullopt);
}

TEST(RelateConfigError, Sentences) {
  using relate_file::RelateConfigError;
  const char* sentences[] = {
      "a relate question file is one closed version-one object",
      "relate takes one or more distinct relation rules",
      "a relate relation is NAME=SOURCE_KIND:TARGET_KIND, or a bare NAME",
      "relate fields are RFC 6901 pointers named `name` and `kind`",
      "the relate threshold is one cut above zero and at most one",
      "the question file holds another command's question",
      "a single-answer relation is directed, so `single` and `either` do not mix",
  };
  // Each code from 0 to 6 is cast straight to the enum, so the enum's order must match the order
  // of this list.
  for (std::uint8_t code = 0; code < 7; ++code) {
    EXPECT_EQ(relate_file::message(static_cast<RelateConfigError>(code)), sentences[code]);
  }
}

// Each entry's name becomes a key in input order. An empty choice writes null, and a failed value
// nests its kind and snake-case cause under "failed". An empty span gives "{}".
TEST(JsonLine, AnnotatedRecordsAndValues) {
  using answer::Value;
  const std::vector<Annotated> record = {
      {"spam", Value(Value::Decision{true})},   {"topic", Value(Value::Choice{std::nullopt})},
      {"tags", Value(Value::Tags{{"a", "b"}})}, {"urgency", reply::FailedValue{reply::BackendFailureCause::WrongKind}},
      {"score", Value(Value::Score{1.5})},
  };
  EXPECT_EQ(
      json_line(record),
      R"({"spam":true,"topic":null,"tags":["a","b"],"urgency":{"failed":{"kind":"backend","cause":"wrong_kind"}},"score":1.5})");
  EXPECT_EQ(json_line(std::span<const Annotated>{}), "{}");
  // A Json object keeps its insertion order (b before a), and the slash and the UTF-8 bytes of é
  // are written unescaped.
  EXPECT_EQ(json_line(Json(Json::Object{{"b", Json(1)}, {"a", Json(Json::Array{Json(), Json("/\xC3\xA9")})}})),
            R"({"b":1,"a":[null,"/)"
            "\xC3\xA9"
            R"("]})");
}

}  // namespace
}  // namespace corvantis::core::render
