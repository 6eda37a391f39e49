/*
 * Tests read_back over annotated records. The line of each present record is parsed into a JSON
 * value in order, and an absent record yields an absent value in its place. The walk fails at the
 * first line that does not parse.
 */
#include "api/annotated.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::api::annotated {
namespace {

TEST(ReadBack, PresentRecordsParseAbsentOnesStayAbsentAndTheFirstFailureEndsTheWalk) {
  const auto record = [](std::string line) {
    return std::optional<AnnotatedRecordOf<std::string_view>>(
        AnnotatedRecordOf<std::string_view>{"r", {}, std::move(line)});
  };
  const std::vector<std::optional<AnnotatedRecordOf<std::string_view>>> rows = {
      record(R"({"a":true,"b":["x"]})"), std::nullopt,
      record(R"({"a":{"failed":{"kind":"backend","cause":"wrong_kind"}}})")};
  const auto values = read_back<std::string_view>(rows);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 3U);
  ASSERT_TRUE((*values)[0]);
  EXPECT_EQ((*values)[0]->to_text(), R"({"a":true,"b":["x"]})");
  EXPECT_FALSE((*values)[1]);
  ASSERT_TRUE((*values)[2]);
  EXPECT_TRUE((*values)[2]->is_object());

  // The walk stops at the first line that does not parse, whatever follows.
  const std::vector<std::optional<AnnotatedRecordOf<std::string_view>>> broken = {
      record(R"({"a":true})"), record(R"({"a":)"), record(R"({"a":1,"a":2})")};
  const auto failed = read_back<std::string_view>(broken);
  ASSERT_FALSE(failed);
  // Syntax is the kind of the cut-off second line; the third line's repeated name is never
  // reached.
  EXPECT_EQ(failed.error().kind(), core::json::JsonError::Kind::Syntax);
}

}  // namespace
}  // namespace corvantis::api::annotated
