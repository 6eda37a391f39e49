/*
 * Tests BackendProfile::parse, which reads a JSON profile holding a schema tag, a name and
 * optional byte and count limits. The refusal cases pin both the kind and the message of the first
 * fault found. The accepting cases check which limits end up set. ProfileName::make is also tested
 * on its own for the name rules the parser applies.
 */
#include "core/backend_profile.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bp = corvantis::core::backend_profile;
using Kind = bp::ProfileError::Kind;

namespace {

std::string doc(const std::string& members) {
  // Places the extra members after a valid schema and the name p-1; empty members add no comma,
  // which leaves a document with no limit.
  return R"({"schema":"corvantis.backend-profile/1","name":"p-1")" + (members.empty() ? "" : "," + members) + "}";
}

}  // namespace

TEST(BackendProfile, RefusesDocumentsWithTheFirstFaultInOrder) {
  struct Case {
    std::string text;
    Kind kind;
    std::string message;
  };
  // Faults are checked in this order: JSON syntax, a single object, unknown keys, schema, name,
  // each limit, then at least one limit present. Duplicate keys, the overflowing 1e400 and NaN all
  // count as invalid JSON. A limit must be a positive integer written without a fraction or an
  // exponent, so 2.0, 1e3 and -0 are refused. 2^64 is a Limit fault rather than a JSON fault.
  const Case cases[] = {
      {"", Kind::NotJson, "is not valid JSON"},
      {"{\"schema\":", Kind::NotJson, "is not valid JSON"},
      {R"({"schema":"corvantis.backend-profile/1","schema":"corvantis.backend-profile/1"})", Kind::NotJson,
       "is not valid JSON"},
      {doc(R"("max_options":1e400)"), Kind::NotJson, "is not valid JSON"},
      {doc(R"("max_options":NaN)"), Kind::NotJson, "is not valid JSON"},
      {"[]", Kind::NotObject, "is one JSON object"},
      {"\"corvantis.backend-profile/1\"", Kind::NotObject, "is one JSON object"},
      {"{}", Kind::Schema, "has schema `corvantis.backend-profile/1`"},
      // unknown members are looked at before the schema
      {R"({"max_tokens":5})", Kind::UnknownKey, "holds no unknown keys"},
      {doc(R"("Name":"x","max_questions":1)"), Kind::UnknownKey, "holds no unknown keys"},
      {R"({"name":"p","max_questions":1})", Kind::Schema, "has schema `corvantis.backend-profile/1`"},
      {R"({"schema":"corvantis.backend-profile/2","name":"p","max_questions":1})", Kind::Schema,
       "has schema `corvantis.backend-profile/1`"},
      {R"({"schema":1,"name":"p","max_questions":1})", Kind::Schema, "has schema `corvantis.backend-profile/1`"},
      {R"({"schema":"corvantis.backend-profile/1","max_questions":1})", Kind::Name,
       "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
      {R"({"schema":"corvantis.backend-profile/1","name":"Fast","max_questions":1})", Kind::Name,
       "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
      {R"({"schema":"corvantis.backend-profile/1","name":"","max_questions":1})", Kind::Name,
       "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
      {R"({"schema":"corvantis.backend-profile/1","name":7,"max_questions":1})", Kind::Name,
       "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
      {R"({"schema":"corvantis.backend-profile/1","name":"a b","max_questions":1})", Kind::Name,
       "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
      {doc(R"("max_options":0)"), Kind::Limit, "has a positive integer `max_options`"},
      {doc(R"("max_options":-3)"), Kind::Limit, "has a positive integer `max_options`"},
      {doc(R"("max_options":2.0)"), Kind::Limit, "has a positive integer `max_options`"},
      {doc(R"("max_options":1e3)"), Kind::Limit, "has a positive integer `max_options`"},
      {doc(R"("max_options":"5")"), Kind::Limit, "has a positive integer `max_options`"},
      {doc(R"("max_options":null)"), Kind::Limit, "has a positive integer `max_options`"},
      {doc(R"("max_options":-0)"), Kind::Limit, "has a positive integer `max_options`"},
      {doc(R"("max_request_bytes":18446744073709551616)"), Kind::Limit, "has a positive integer `max_request_bytes`"},
      // limits are read evidence, request, questions, options: the first refused one is named
      {doc(R"("max_options":0,"max_evidence_bytes":0)"), Kind::Limit, "has a positive integer `max_evidence_bytes`"},
      {doc(R"("max_questions":true,"max_request_bytes":[1])"), Kind::Limit,
       "has a positive integer `max_request_bytes`"},
      {doc(""), Kind::NoLimit, "names at least one limit"},
  };
  for (const Case& c : cases) {
    // The trace names the document whose expectation failed inside the loop.
    SCOPED_TRACE(c.text);
    auto got = bp::BackendProfile::parse(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(BackendProfile, KeepsTheReadersErrorWithoutShowingIt) {
  // The parser's syntax error, which sits on the second line, stays reachable through json_error,
  // while message() keeps the generic wording.
  auto got = bp::BackendProfile::parse("{\n  \"schema\": tru }");
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().json_error().has_value());
  EXPECT_EQ(got.error().json_error()->line(), 2u);
}

TEST(BackendProfile, ReadsTheNameAndTheLimitsGiven) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::uint64_t> evidence, request, questions, options;
  };
  // Limits that are not named stay empty. The second case sets every limit in a shuffled member
  // order, including the largest 64-bit value. The third case shows that white space around the
  // document is allowed.
  const Case cases[] = {
      {doc(R"("max_questions":1)"), "p-1", std::nullopt, std::nullopt, 1, std::nullopt},
      {R"({"max_options":255,"max_evidence_bytes":18446744073709551615,"max_request_bytes":96000,)"
       R"("max_questions":8,"name":"a_z-09","schema":"corvantis.backend-profile/1"})",
       "a_z-09", 18446744073709551615u, 96000, 8, 255},
      {" \n" + doc(R"("max_request_bytes":1)") + "\t", "p-1", std::nullopt, 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = bp::BackendProfile::parse(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->name.text(), c.name);
    EXPECT_EQ(got->max_evidence_bytes, c.evidence);
    EXPECT_EQ(got->max_request_bytes, c.request);
    EXPECT_EQ(got->max_questions, c.questions);
    EXPECT_EQ(got->max_options, c.options);
  }
}

TEST(ProfileName, TakesLowerCaseLettersDigitsHyphensAndUnderscores) {
  // A name has no length cap and may be a single digit, hyphen or underscore. Any uppercase
  // letter, space, dot, slash or non-ASCII byte is a Name fault.
  for (const char* good :
       {"a", "fast_lane-2", "0", "-", "_", "a-very-long-profile-name-without-any-upper-limit-at-all"}) {
    auto name = bp::ProfileName::make(good);
    ASSERT_TRUE(name.has_value()) << good;
    EXPECT_EQ(name->text(), good);
  }
  for (const char* bad : {"", "Fast", "a b", "a.b", "a/b", "\xc3\xa9"}) {
    auto name = bp::ProfileName::make(bad);
    ASSERT_FALSE(name.has_value()) << bad;
    EXPECT_EQ(name.error().kind(), Kind::Name);
  }
}
