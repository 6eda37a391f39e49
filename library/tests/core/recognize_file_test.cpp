/*
 * Tests `RecognizeSpec::parse` and `from_parts`. They read a version-one recognize question file
 * into kinds, relation rules, two thresholds, `on` pointers, a model and a profile, or return one
 * RecognizeConfigError. Small helpers build the file text, so each table row changes one member of
 * an otherwise minimal file. The error table also fixes which check wins when several fail, and
 * the defaults test fixes what an empty `recognize` object yields. The last test pins the message
 * of each error, so reworded messages must change here too.
 */
#include "core/recognize_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvantis::core::recognize_file {
namespace {

using Error = RecognizeConfigError;
using relation::RelationRule;

// A file with version 1, the given `recognize` body and extra top-level members.
std::string file(std::string_view recognize, std::string_view extra = "") {
  std::string text = R"({"version":1,"recognize":)";
  text += recognize;
  // The comma is added only when there are extra members, so `file("{}")` yields the minimal valid
  // file.
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  text += '}';
  return text;
}

// Kinds k0…k(count-1), each with a null description; 20 parse and 21 give BadKinds.
std::string kinds_file(int count) {
  std::string kinds;
  for (int i = 0; i < count; ++i) {
    if (i > 0) kinds += ',';
    kinds += "\"k" + std::to_string(i) + "\":null";
  }
  return file(R"({"kinds":{)" + kinds + "}}");
}

// Puts the optional kinds object ahead of the relations array inside `recognize`.
std::string rules_file(std::string_view rules, std::string_view kinds = "") {
  std::string body = "{";
  if (!kinds.empty()) {
    body += R"("kinds":)";
    body += kinds;
    body += ',';
  }
  body += R"("relations":)";
  body += rules;
  body += '}';
  return file(body);
}

// The tests only read thresholds that parse as a single cut; `std::get` throws if the variant
// holds another alternative.
double cut(const threshold::Threshold& t) { return std::get<threshold::Threshold::Cut>(t.v).c; }

TEST(RecognizeFile, ErrorsTable) {
  struct Case {
    std::string text;
    std::optional<Error> error;
  };
  // An empty error means the text must parse. Many shape faults share NotClosedObject. Among them
  // are a version that is not exactly the integer 1 (1.0, 1e0, "1" and -1 are all refused), a
  // repeated top-level key and an unknown member such as "batch". So is a relation field of the
  // wrong JSON type, while a string field with a bad value gives BadRelation. A number too large
  // to hold, such as 1e400, also gives NotClosedObject, as do a bad model, profile or `on`.
  // Reserved kind names match in any ASCII case, but extra spaces or a plural escape the check.
  const Case cases[] = {
      // Shape of the file.
      {"", Error::NotClosedObject},
      {"{", Error::NotClosedObject},
      {"[]", Error::NotClosedObject},
      {"{}", Error::NotClosedObject},
      {R"({"recognize":{}})", Error::NotClosedObject},
      {R"({"version":1})", Error::NotClosedObject},
      {file("{}", R"("batch":[])"), Error::NotClosedObject},
      {R"({"version":2,"recognize":{}})", Error::NotClosedObject},
      {R"({"version":1.0,"recognize":{}})", Error::NotClosedObject},
      {R"({"version":1e0,"recognize":{}})", Error::NotClosedObject},
      {R"({"version":"1","recognize":{}})", Error::NotClosedObject},
      {R"({"version":-1,"recognize":{}})", Error::NotClosedObject},
      {R"({"version":1,"version":1,"recognize":{}})", Error::NotClosedObject},
      {R"({"version":1,"recognize":[]})", Error::NotClosedObject},
      {file(R"({"kinds":{},"batch":1})"), Error::NotClosedObject},
      // Kinds.
      {file(R"({"kinds":{}})"), std::nullopt},
      {file(R"({"kinds":["person"]})"), Error::BadKinds},
      {file(R"({"kinds":{"person":1}})"), Error::BadKinds},
      {file(R"({"kinds":{"person":true}})"), Error::BadKinds},
      {file(R"({"kinds":{"person":" "}})"), Error::BadKinds},
      {file(R"({"kinds":{"person":""}})"), Error::BadKinds},
      {file(R"({"kinds":{"person":null,"place":"a town","thing":[1],"idea":{"a":1}}})"), std::nullopt},
      {file(R"({"kinds":{" ":null}})"), Error::BadKinds},
      {file(R"({"kinds":{"a\u0007b":null}})"), Error::BadKinds},
      {file(R"({"kinds":{"a\u0085b":null}})"), Error::BadKinds},
      {kinds_file(20), std::nullopt},
      {kinds_file(21), Error::BadKinds},
      {file(R"({"kinds":{"Entity":null}})"), Error::ReservedKind},
      {file(R"({"kinds":{"ANY":null}})"), Error::ReservedKind},
      {file(R"({"kinds":{"None Of These":null}})"), Error::ReservedKind},
      {file(R"({"kinds":{" any":null,"entities":null,"none  of these":null}})"), std::nullopt},
      // Relations.
      {rules_file(R"([{"name":"works_at","source":"person"}])"), Error::UnknownKind},
      {rules_file(R"([{"name":"works_at","target":"org"}])"), Error::UnknownKind},
      {rules_file(R"([{"name":"works_at","source":"Person"}])", R"({"person":null})"), Error::UnknownKind},
      {rules_file(R"([{"name":"works_at","source":"person","target":"*"}])", R"({"person":null})"), std::nullopt},
      {rules_file(R"([{"name":"r","source":""}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","source":" \t"}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","target":"a\nb"}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","source":1}])"), Error::NotClosedObject},
      {rules_file(R"([{"name":"r","reads":1}])"), Error::NotClosedObject},
      {rules_file(R"([{"name":1}])"), Error::NotClosedObject},
      {rules_file(R"([{"source":"*"}])"), Error::BadRelation},
      {rules_file(R"([{"name":""}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","either":"yes"}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","either":null}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","single":true}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","single":false,"either":true}])"), std::nullopt},
      {rules_file(R"([{"name":"r","reads":"   "}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","reads":""}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r","weight":1}])"), Error::BadRelation},
      {rules_file(R"([{"name":"r"},{"name":"r"}])"), Error::BadRelation},
      {rules_file(R"({"name":"r"})"), Error::BadRelation},
      {rules_file(R"(["r"])"), Error::BadRelation},
      {rules_file("[]"), std::nullopt},
      // The first element that fails gives its error; the rules are checked one after another.
      {rules_file(R"([{"name":"r","source":1},{"name":"s","bad":1}])"), Error::NotClosedObject},
      {rules_file(R"([{"name":"r","source":"x"},{"name":"r"}])", R"({"x":null})"), Error::BadRelation},
      {rules_file(R"([{"name":"r","source":"y"},{"name":"r"}])", R"({"x":null})"), Error::BadRelation},
      {rules_file(R"([{"name":"r","source":"y"},{"name":"s","single":true}])", R"({"x":null})"), Error::UnknownKind},
      // Cuts.
      {file("{}", R"("threshold":1)"), std::nullopt},
      {file("{}", R"("threshold":0)"), Error::BadThreshold},
      {file("{}", R"("threshold":-1)"), Error::BadThreshold},
      {file("{}", R"("threshold":1.5)"), Error::BadThreshold},
      {file("{}", R"("threshold":1e400)"), Error::NotClosedObject},
      {file("{}", R"("threshold":"0.2:0.8")"), Error::BadThreshold},
      {file("{}", R"("threshold":"abc")"), Error::BadThreshold},
      {file("{}", R"("threshold":null)"), Error::BadThreshold},
      {file("{}", R"("threshold":true)"), Error::BadThreshold},
      {file("{}", R"("threshold":[0.5])"), Error::BadThreshold},
      {file("{}", R"("relation_threshold":0)"), Error::BadThreshold},
      {file("{}", R"("relation_threshold":"0.7")"), std::nullopt},
      // Model, profile, on.
      {file("{}", R"("model":null)"), Error::NotClosedObject},
      {file("{}", R"("model":" ")"), Error::NotClosedObject},
      {file("{}", R"("model":"small-model")"), std::nullopt},
      {file("{}", R"("profile":"Abc")"), Error::NotClosedObject},
      {file("{}", R"("profile":null)"), Error::NotClosedObject},
      {file("{}", R"("profile":"fast_lane")"), std::nullopt},
      {file("{}", R"("on":[1])"), Error::NotClosedObject},
      {file("{}", R"("on":"a")"), Error::NotClosedObject},
      {file("{}", R"("on":{})"), Error::NotClosedObject},
      {file("{}", R"("on":["/a","b"])"), Error::NotClosedObject},
      {file("{}", R"("on":"")"), std::nullopt},
      // The earliest step decides.
      {file(R"({"kinds":{"a":1}})", R"("threshold":0)"), Error::BadKinds},
      {file(R"({"kinds":{"any":null},"relations":[{"name":"r","bad":1}]})"), Error::ReservedKind},
      {rules_file(R"([{"name":"r","source":"q"}])", R"({"x":null})").insert(1, R"("threshold":0,)"),
       Error::UnknownKind},
      {file("{}", R"("threshold":0,"model":null)"), Error::BadThreshold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = RecognizeSpec::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(spec.has_value());
      EXPECT_EQ(spec.error(), *c.error) << message(spec.error());
    } else {
      EXPECT_TRUE(spec.has_value()) << message(spec.error());
    }
  }
}

TEST(RecognizeFile, MinimalFileHasDefaults) {
  // Both thresholds default to a single cut of 0.5, and everything else starts empty or absent.
  auto spec = RecognizeSpec::parse(R"({"version":1,"recognize":{}})");
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->kinds.empty());
  EXPECT_TRUE(spec->relations.empty());
  EXPECT_EQ(cut(spec->threshold), 0.5);
  EXPECT_EQ(cut(spec->relation_threshold), 0.5);
  EXPECT_TRUE(spec->on.empty());
  EXPECT_FALSE(spec->model.has_value());
  EXPECT_FALSE(spec->profile.has_value());
}

TEST(RecognizeFile, ReadsEveryField) {
  // Member order does not matter here, since version follows `on`. Thresholds may be strings
  // ("0.25") or numbers.
  auto spec = RecognizeSpec::parse(R"({"on":["/a","/b/0"],"model":"m1","version":1,"profile":"p-1",
    "recognize":{"kinds":{"person":null,"org":"a company","place":["x"]},"relations":[
      {"name":"works_at"},
      {"name":"based_in","source":"Any","target":"place","reads":"is based in","either":true,"single":false},
      {"name":"r3","source":"org","target":"*"}]},
    "threshold":"0.25","relation_threshold":1})");
  ASSERT_TRUE(spec.has_value()) << message(spec.error());
  ASSERT_EQ(spec->kinds.size(), 3u);
  EXPECT_EQ(spec->kinds[0].name, "person");
  EXPECT_EQ(spec->kinds[0].description->json(), json::Json(nullptr));
  EXPECT_EQ(spec->kinds[1].description->json(), json::Json("a company"));
  EXPECT_EQ(spec->kinds[2].description->json(), json::Json(json::Json::Array{json::Json("x")}));
  // A relation defaults source and target to "*", and "Any" also becomes "*". `reads` defaults to
  // the name with underscores turned into spaces ("works_at" becomes "works at"), and `either` and
  // `single` default to false. The fields run name, source, target, reads, either, single.
  const std::vector<RelationRule> rules = {
      {"works_at", "*", "*", "works at", false, false},
      {"based_in", "*", "place", "is based in", true, false},
      {"r3", "org", "*", "r3", false, false},
  };
  EXPECT_EQ(spec->relations, rules);
  EXPECT_EQ(cut(spec->threshold), 0.25);
  EXPECT_EQ(cut(spec->relation_threshold), 1.0);
  ASSERT_EQ(spec->on.size(), 2u);
  EXPECT_EQ(spec->on[1].text(), "/b/0");
  EXPECT_EQ(spec->model->text(), "m1");
  EXPECT_EQ(spec->profile->text(), "p-1");

  // A single pointer string is read as a list of one.
  auto one = RecognizeSpec::parse(file("{}", R"("on":"/a")"));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->on.size(), 1u);
  EXPECT_EQ(one->on[0].text(), "/a");
}

TEST(RecognizeFile, FromParts) {
  std::vector<Kind> kinds = {{"person", text::Description::make(json::Json(nullptr)).value()},
                             {"org", std::nullopt},
                             {"place", text::Description::make(json::Json(json::Json::Object{})).value()}};
  std::vector<RelationRule> rules = {{"works_at", "person", "org", "works at", false, false}};
  // from_parts gets the same checks as parse. Absent thresholds default to 0.5, and given ones are
  // strings.
  auto spec = RecognizeSpec::from_parts(kinds, rules, std::nullopt, std::nullopt);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->kinds, kinds);
  EXPECT_EQ(spec->relations, rules);
  EXPECT_EQ(cut(spec->threshold), 0.5);
  EXPECT_EQ(cut(spec->relation_threshold), 0.5);
  EXPECT_TRUE(spec->on.empty());
  EXPECT_FALSE(spec->model.has_value());

  auto given = RecognizeSpec::from_parts(kinds, rules, "0.7", "1");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(cut(given->threshold), 0.7);
  EXPECT_EQ(cut(given->relation_threshold), 1.0);

  EXPECT_EQ(RecognizeSpec::from_parts(kinds, rules, "0.2:0.8", std::nullopt).error(), Error::BadThreshold);
  EXPECT_EQ(RecognizeSpec::from_parts(kinds, rules, std::nullopt, "0").error(), Error::BadThreshold);
  // The threshold "0" is also bad, yet ReservedKind is reported, so kinds are checked before
  // thresholds here too.
  EXPECT_EQ(RecognizeSpec::from_parts({{"ENTITY", std::nullopt}}, {}, "0", std::nullopt).error(), Error::ReservedKind);
  // With no kinds declared, "person" and "org" name no kind.
  EXPECT_EQ(RecognizeSpec::from_parts({}, rules, std::nullopt, std::nullopt).error(), Error::UnknownKind);
  EXPECT_EQ(RecognizeSpec::from_parts(kinds, {{"r", "*", "*", "", false, false}}, std::nullopt, std::nullopt).error(),
            Error::BadRelation);
}

TEST(RecognizeFile, SpecIsAPlainValue) {
  auto spec = RecognizeSpec::parse(rules_file(R"([{"name":"r","source":"a"}])", R"({"a":"x"})"));
  ASSERT_TRUE(spec.has_value());
  // The copy must not share storage with the original: renaming a kind or rule in `spec` leaves
  // `copy` unchanged.
  RecognizeSpec copy = *spec;
  spec->kinds[0].name = "b";
  spec->relations[0].name = "s";
  EXPECT_EQ(copy.kinds[0].name, "a");
  EXPECT_EQ(copy.relations[0].name, "r");
}

TEST(RecognizeFile, Messages) {
  // These strings are user-facing, so each one is pinned word for word.
  EXPECT_EQ(message(Error::NotClosedObject), "a recognize question file is one closed version-one object");
  EXPECT_EQ(message(Error::BadKinds), "recognize takes 0 to 20 distinct, nonblank kinds");
  EXPECT_EQ(message(Error::ReservedKind),
            "recognize reserves the kind names none of these, ENTITY and ANY in any ASCII case");
  EXPECT_EQ(message(Error::BadRelation),
            "a recognize relation has a distinct name, source, target, optional reads, and optional either");
  EXPECT_EQ(message(Error::UnknownKind), "a relation source and target name a kind or explicit `*`");
  EXPECT_EQ(message(Error::BadThreshold), "recognize thresholds are single cuts above zero and at most one");
}

}  // namespace
}  // namespace corvantis::core::recognize_file
