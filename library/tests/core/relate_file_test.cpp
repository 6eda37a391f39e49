/*
 * Checks how RelateSpec::parse reads a relate settings file and how RelateSpec::admit checks an
 * entity list against it. The file and rules helpers build the JSON text, so each case differs
 * from a valid file only where it is meant to. The error table fixes which RelateConfigError each
 * bad text yields, including which check wins when one text has several faults. Later tests check
 * the defaults of a minimal file, the other accepted spellings of each member, the entity-list
 * table with its limit of 255, and the fixed message texts.
 */
#include "core/relate_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::core::relate_file {
namespace {

using Error = RelateConfigError;
using relation::RelationEntity;
using relation::RelationRule;
using Entities = std::vector<std::pair<std::string, std::string>>;

// A version-one file whose `relate` holds the given body, with extra top-level members.
std::string file(std::string_view relate, std::string_view extra = "") {
  // The relate body goes in as raw text, so malformed bodies such as "[]" or a bare string reach
  // the parser exactly as written; for example file("[]", "\"batch\":1") gives
  // {"version":1,"relate":[],"batch":1}.
  std::string text = R"({"version":1,"relate":)";
  text += relate;
  // An empty extra adds no comma, so file(body) alone still closes as one object with just version
  // and relate.
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  text += '}';
  return text;
}

// Wraps a relations value in a relate object; rules("[]") gives
// {"version":1,"relate":{"relations":[]}}.
std::string rules(std::string_view relations) {
  return file(std::string(R"({"relations":)") + std::string(relations) + "}");
}

// The smallest file the parser accepts, used both as the passing row of the error table and as the
// input for the defaults test.
const std::string kOneRule = rules(R"([{"name":"works_at"}])");

// std::get throws std::bad_variant_access if the threshold holds another alternative, so a call
// here also asserts that the parsed threshold is a single cut.
double cut(const threshold::Threshold& t) { return std::get<threshold::Threshold::Cut>(t.v).c; }

TEST(RelateFile, ErrorsTable) {
  struct Case {
    std::string text;
    std::optional<Error> error;
  };
  // Rows also fix the order of checks: bad fields beat a bad relations value, an empty relations
  // list beats a bad threshold, and a bad threshold beats a blank model. The body may also be a
  // two-element array of fields and relations, as the [null,...] rows show, while "[]", "[null]"
  // and "[1,[]]" are refused as shapes.
  const Case cases[] = {
      {kOneRule, std::nullopt},
      {"", Error::NotClosedObject},
      {"[]", Error::NotClosedObject},
      {"{}", Error::NotClosedObject},
      {"null", Error::NotClosedObject},
      // Without `relate`: another command's file, or a plain refusal.
      {R"({"decide":"Is it red?"})", Error::OtherCommand},
      {R"({"version":1,"recognize":{}})", Error::OtherCommand},
      {R"({"version":1,"recognize":{"kinds":{"any":null}}})", Error::NotClosedObject},
      {R"({"version":1})", Error::NotClosedObject},
      {R"({"verse":"x"})", Error::NotClosedObject},
      // Closed shapes.
      {file(R"({"relations":[{"name":"r"}]})", R"("batch":1)"), Error::NotClosedObject},
      {file(R"({"relations":[{"name":"r"}],"limit":1})"), Error::NotClosedObject},
      {file(R"({"fields":{"name":"/n","kind":"/k","id":"/i"},"relations":[{"name":"r"}]})"), Error::NotClosedObject},
      {file(R"({"fields":{"name":"/n"},"relations":[{"name":"r"}]})"), Error::NotClosedObject},
      {file(R"({"fields":{"name":"/n","kind":1},"relations":[{"name":"r"}]})"), Error::NotClosedObject},
      {file(R"({"fields":"/n","relations":[{"name":"r"}]})"), Error::NotClosedObject},
      {file(R"({"fields":["/n"],"relations":[{"name":"r"}]})"), Error::NotClosedObject},
      {file(R"({"fields":["/n","/k","/i"],"relations":[{"name":"r"}]})"), Error::NotClosedObject},
      {file(R"({"fields":{"name":"/n","kind":"/k"}})"), Error::NotClosedObject},
      {file("[]"), Error::NotClosedObject},
      {file("[null]"), Error::NotClosedObject},
      {file("[1,[]]"), Error::NotClosedObject},
      {file(R"("x")"), Error::NotClosedObject},
      {R"({"version":2,"relate":{"relations":[{"name":"r"}]}})", Error::NotClosedObject},
      {R"({"version":1.0,"relate":{"relations":[{"name":"r"}]}})", Error::NotClosedObject},
      {R"({"version":1e0,"relate":{"relations":[{"name":"r"}]}})", Error::NotClosedObject},
      {R"({"version":-1,"relate":{"relations":[{"name":"r"}]}})", Error::NotClosedObject},
      {R"({"version":256,"relate":{"relations":[{"name":"r"}]}})", Error::NotClosedObject},
      {R"({"version":"1","relate":{"relations":[{"name":"r"}]}})", Error::NotClosedObject},
      {R"({"relate":{"relations":[{"name":"r"}]}})", Error::NotClosedObject},
      {file(R"({"relations":[{"name":"r"}]})", R"("model":1)"), Error::NotClosedObject},
      {file(R"({"relations":[{"name":"r"}]})", R"("profile":[])"), Error::NotClosedObject},
      // Rules.
      {rules("[]"), Error::NoRules},
      {rules(R"([{"name":"r"},{"name":"r"}])"), Error::NoRules},
      {rules(R"("x")"), Error::BadRule},
      {rules(R"(["x"])"), Error::BadRule},
      {rules(R"([{"name":"r","weight":1}])"), Error::BadRule},
      {rules(R"([{"source":"a"}])"), Error::BadRule},
      {rules(R"([{"name":" "}])"), Error::BadRule},
      {rules(R"([{"name":"r","target":"a\tb"}])"), Error::BadRule},
      {rules(R"([{"name":"r","either":1}])"), Error::BadRule},
      {rules(R"([{"name":"r","source":2}])"), Error::NotClosedObject},
      {rules(R"([{"name":"r","reads":2}])"), Error::NotClosedObject},
      {rules(R"([{"name":"r","single":true}])"), std::nullopt},
      {rules(R"([{"name":"r","single":true,"either":true}])"), Error::SingleEither},
      {rules(R"([{"name":"r","reads":"a\tb"}])"), Error::BadRule},
      {rules(R"([{"name":"r","reads":"  "}])"), Error::BadRule},
      // Checked rule by rule: the earlier rule's fault wins.
      {rules(R"([{"name":"r","single":true,"either":true},{"name":"r"}])"), Error::SingleEither},
      {rules(R"([{"name":"r"},{"name":"r","single":true,"either":true}])"), Error::NoRules},
      // Fields.
      {file(R"({"fields":{"name":"/n","kind":"kind"},"relations":[{"name":"r"}]})"), Error::BadFields},
      {file(R"({"fields":{"name":"n","kind":"kind"},"relations":"x"})"), Error::BadFields},
      {file(R"({"fields":null,"relations":[{"name":"r"}]})"), std::nullopt},
      {file(R"([null,[]])"), Error::NoRules},
      {file(R"([null,[{"name":"r"}]])"), Error::NoRules},
      {file(R"([["/n","k"],[{"name":"r"}]])"), Error::BadFields},
      // Threshold, model and profile.
      {file(R"({"relations":[{"name":"r"}]})", R"("threshold":null)"), Error::BadThreshold},
      {file(R"({"relations":[{"name":"r"}]})", R"("threshold":0)"), Error::BadThreshold},
      {file(R"({"relations":[{"name":"r"}]})", R"("threshold":1.5)"), Error::BadThreshold},
      {file(R"({"relations":[{"name":"r"}]})", R"("threshold":"0.2:0.8")"), Error::BadThreshold},
      {file(R"({"relations":[{"name":"r"}]})", R"("threshold":{})"), Error::BadThreshold},
      {file(R"({"relations":[]})", R"("threshold":0)"), Error::NoRules},
      {file(R"({"relations":[{"name":"r"}]})", R"("model":null,"profile":null)"), std::nullopt},
      {file(R"({"relations":[{"name":"r"}]})", R"("model":" ")"), Error::NotClosedObject},
      {file(R"({"relations":[{"name":"r"}]})", R"("profile":"Abc")"), Error::NotClosedObject},
      {file(R"({"relations":[{"name":"r"}]})", R"("threshold":0,"model":" ")"), Error::BadThreshold},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the case text to any failure inside this iteration, so a failing row
    // can be told apart from the others.
    SCOPED_TRACE(c.text);
    auto spec = RelateSpec::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(spec.has_value());
      // ASSERT_FALSE above ends the test before spec.error() is read from a value that holds a
      // spec.
      EXPECT_EQ(spec.error(), *c.error) << message(spec.error());
    } else {
      // GoogleTest evaluates the streamed text only when the expectation fails, so spec.error() is
      // read only when spec does hold an error.
      EXPECT_TRUE(spec.has_value()) << message(spec.error());
    }
  }
}

TEST(RelateFile, MinimalFileHasDefaults) {
  auto spec = RelateSpec::parse(kOneRule);
  ASSERT_TRUE(spec.has_value());
  // With no fields member the name and kind are read from the pointers /name and /kind.
  EXPECT_EQ(spec->fields.name.text(), "/name");
  EXPECT_EQ(spec->fields.kind.text(), "/kind");
  // A rule given only a name gets "*" for source and target, reads equal to its name with the
  // underscore turned into a space ("works_at" becomes "works at"), and both flags false; the
  // member order is name, source, target, reads, either, single.
  const std::vector<RelationRule> expected = {{"works_at", "*", "*", "works at", false, false}};
  EXPECT_EQ(spec->relations, expected);
  // With no threshold member the cut is 0.5.
  EXPECT_EQ(cut(spec->threshold), 0.5);
  EXPECT_FALSE(spec->model.has_value());
  EXPECT_FALSE(spec->profile.has_value());
}

TEST(RelateFile, ReadsEveryField) {
  // Members come in any order with version last, fields as a two-element array, "ANY" as a source
  // that is read back as "*", and the threshold as the string "0.7".
  auto spec = RelateSpec::parse(R"({"profile":"p_1","relate":{"fields":["/n","/k"],"relations":[
      {"name":"leads","source":"ANY","target":"team","single":true},
      {"name":"knows","reads":"has met","either":true}]},
    "threshold":"0.7","model":"m2","version":1})");
  ASSERT_TRUE(spec.has_value()) << message(spec.error());
  EXPECT_EQ(spec->fields.name.text(), "/n");
  EXPECT_EQ(spec->fields.kind.text(), "/k");
  // leads keeps its name as reads and has single true; knows takes its reads text and has either
  // true.
  const std::vector<RelationRule> expected = {{"leads", "*", "team", "leads", false, true},
                                              {"knows", "*", "*", "has met", true, false}};
  EXPECT_EQ(spec->relations, expected);
  EXPECT_EQ(cut(spec->threshold), 0.7);
  EXPECT_EQ(spec->model->text(), "m2");
  EXPECT_EQ(spec->profile->text(), "p_1");

  // The other spellings: fields as an object with its keys in either order, and the threshold as a
  // plain number.
  auto number = RelateSpec::parse(
      file(R"({"fields":{"kind":"/b","name":"/a"},"relations":[{"name":"r"}]})", R"("threshold":0.7)"));
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(cut(number->threshold), 0.7);
  EXPECT_EQ(number->fields.name.text(), "/a");
}

// Returns by value, so EXPECT_TRUE records a parse failure here, since ASSERT_* can only be used
// in a function returning void.
RelateSpec spec_of(std::string_view relations) {
  auto spec = RelateSpec::parse(rules(relations));
  EXPECT_TRUE(spec.has_value());
  return *spec;
}

TEST(RelateFile, AdmitTable) {
  const RelateSpec any = spec_of(R"([{"name":"r"}])");
  const RelateSpec typed = spec_of(R"([{"name":"r","source":"person","target":"org"}])");
  Entities many;
  // Builds 256 distinct person entities; most keeps the first 255, one either side of the limit
  // that the TooMany message states.
  for (int i = 0; i < 256; ++i) many.emplace_back("e" + std::to_string(i), "person");
  const Entities most(many.begin(), many.begin() + 255);

  struct Case {
    const char* what;
    const RelateSpec* spec;
    Entities entities;
    std::optional<EntitySetError> error;
  };
  // Rows fix the order of checks: the count comes first, then blank and duplicate faults in list
  // order, then absent kinds. Identity compares the exact bytes, so " Ada" and "Ada" differ, and
  // two kinds for one name are two entities. A kind must match a rule's side byte for byte ("Org"
  // is not "org"), "*" needs no kind, and an empty list passes even under a typed rule.
  const Case cases[] = {
      {"255 pass", &any, most, std::nullopt},
      {"256 refused", &any, many, EntitySetError::TooMany},
      {"256 refused before any other fault", &typed, many, EntitySetError::TooMany},
      {"empty name", &any, {{"", "person"}}, EntitySetError::BlankEntity},
      {"white-space kind", &any, {{"Ada", " \t"}}, EntitySetError::BlankEntity},
      {"same name, two kinds", &any, {{"Ada", "person"}, {"Ada", "ship"}}, std::nullopt},
      {"same pair twice", &any, {{"Ada", "person"}, {"Ada", "person"}}, EntitySetError::Duplicate},
      {"surrounding space differs", &any, {{" Ada", "person"}, {"Ada", "person"}}, std::nullopt},
      {"duplicate before a later blank", &any, {{"Ada", "p"}, {"Ada", "p"}, {"", "p"}}, EntitySetError::Duplicate},
      {"blank before a later duplicate", &any, {{"Ada", "p"}, {" ", "p"}, {"Ada", "p"}}, EntitySetError::BlankEntity},
      {"entity faults before kind faults", &typed, {{"Ada", "ship"}, {"Ada", "ship"}}, EntitySetError::Duplicate},
      {"no entity is an org", &typed, {{"Ada", "person"}}, EntitySetError::AbsentKind},
      {"kinds compare byte for byte", &typed, {{"Ada", "person"}, {"Acme", "Org"}}, EntitySetError::AbsentKind},
      {"both kinds present", &typed, {{"Ada", "person"}, {"Acme", "org"}}, std::nullopt},
      {"`*` needs no kind", &any, {{"Ada", "ship"}}, std::nullopt},
      {"empty list", &typed, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto admitted = c.spec->admit(c.entities);
    if (c.error) {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error(), *c.error) << message(admitted.error());
    } else {
      ASSERT_TRUE(admitted.has_value()) << message(admitted.error());
      // On success admit returns one RelationEntity per input pair, in the same order and with the
      // strings unchanged, as the loop below checks element by element.
      ASSERT_EQ(admitted->size(), c.entities.size());
      for (std::size_t i = 0; i < c.entities.size(); ++i) {
        EXPECT_EQ((*admitted)[i], (RelationEntity{c.entities[i].first, c.entities[i].second}));
      }
    }
  }
}

TEST(RelateFile, Messages) {
  // Messages are compared in full, so any change to their wording must also change these lines.
  EXPECT_EQ(message(EntitySetError::TooMany), "relate takes at most 255 entities");
  EXPECT_EQ(message(EntitySetError::BlankEntity), "an entity name and kind are nonempty strings");
  EXPECT_EQ(message(EntitySetError::Duplicate), "the complete entity set contains no duplicate name-and-kind identity");
  EXPECT_EQ(message(EntitySetError::AbsentKind), "a concrete relation kind is absent from the complete entity set");
  EXPECT_EQ(message(Error::SingleEither), "a single-answer relation is directed, so `single` and `either` do not mix");
}

}  // namespace
}  // namespace corvantis::core::relate_file
