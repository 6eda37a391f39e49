/*
 * Tests the functions that shape results for Python. `judgment` maps each Judgment to True, False,
 * None, a string, a float or a list, and `annotated` does the same for an Annotated value, turning
 * a backend failure into a nested dict. `annotated_list` builds a list in which an empty
 * AnnotatedValue becomes None, and `detail_value` returns the details document only for the exact
 * verb "details". Every value is checked through the Python `repr` that `shown` produces.
 */
#include "shared/shaping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embed/embed.hpp"

namespace corvantis::binding::handle {
namespace {

namespace embed = testing::embed;
using api::results::Details;
using api::results::Judgment;

// `repr` of a judgment's Python value, or the error's description.
std::string shown(py::Result<py::Ref> value) {
  if (!value) return embed::describe(value.error());
  // `py::checked` turns a null result from PyObject_Repr, with its exception, into an error value.
  py::Result<py::Ref> text = py::checked(PyObject_Repr(value->get()));
  if (!text) return embed::describe(text.error());
  return std::string(*py::utf8(text->get()));
}

Details details_of(Judgment judgment) {
  Details details{.judgment = std::move(judgment)};
  // The document is a marker string, so a test can tell whether `detail_value` returned it in
  // place of the judgment.
  details.document = R"({"schema":"corvantis.result/1"})";
  return details;
}

TEST(Shaping, EveryJudgmentHasItsPythonValue) {
  const std::vector<std::pair<Judgment, std::string>> cases = {
      {Judgment::Decide{Judgment::Verdict::Yes}, "True"},
      {Judgment::Decide{Judgment::Verdict::No}, "False"},
      {Judgment::Decide{Judgment::Verdict::Undecided}, "None"},
      {Judgment::Choice{"blue"}, "'blue'"},
      {Judgment::Choice{std::nullopt}, "None"},
      {Judgment::Score{1.5}, "1.5"},
      {Judgment::Tag{{"b", "a"}}, "['b', 'a']"},
      {Judgment::Tag{{}}, "[]"},
  };
  // Undecided and a missing choice both shape to None.
  for (const auto& [judged, expected] : cases) EXPECT_EQ(shown(judgment(judged)), expected);
}

TEST(Shaping, AnnotatedValuesAndTheirList) {
  using api::annotated::Annotated;
  using Cause = core::reply::BackendFailureCause;
  const std::vector<std::pair<AnnotatedValue, std::string>> cases = {
      {Annotated{Annotated::Decision{0}}, "True"},
      {Annotated{Annotated::Decision{1}}, "False"},
      {Annotated{Annotated::Decision{2}}, "None"},
      {Annotated{Annotated::Choice{"red"}}, "'red'"},
      {Annotated{Annotated::Choice{std::nullopt}}, "None"},
      {Annotated{Annotated::Score{0.25}}, "0.25"},
      {Annotated{Annotated::Tags{{"x", "y"}}}, "['x', 'y']"},
      {Annotated{Annotated::Tags{{}}}, "[]"},
      {Annotated{Annotated::Failed{Cause::MissingAnswer}},
       "{'failed': {'kind': 'backend', 'cause': 'missing_answer'}}"},
      {Annotated{Annotated::Failed{Cause::WrongKind}}, "{'failed': {'kind': 'backend', 'cause': 'wrong_kind'}}"},
      {Annotated{Annotated::Failed{Cause::MissingProbability}},
       "{'failed': {'kind': 'backend', 'cause': 'missing_probability'}}"},
      {Annotated{Annotated::Failed{Cause::InvalidProbability}},
       "{'failed': {'kind': 'backend', 'cause': 'invalid_probability'}}"},
      {Annotated{Annotated::Failed{Cause::InvalidDistribution}},
       "{'failed': {'kind': 'backend', 'cause': 'invalid_distribution'}}"},
      {Annotated{Annotated::Failed{Cause::UnexpectedProbability}},
       "{'failed': {'kind': 'backend', 'cause': 'unexpected_probability'}}"},
  };
  std::vector<AnnotatedValue> column;
  std::string listed = "[";
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(shown(annotated(*value)), expected);
    column.push_back(value);
    // The default AnnotatedValue is an empty row, which the list shows as None.
    column.emplace_back();  // a null row after each
    listed += expected + ", None, ";
  }
  // Drops the ", " left after the last None, so "[True, None, " becomes "[True, None".
  listed.resize(listed.size() - 2);
  EXPECT_EQ(shown(annotated_list(column)), listed + "]");
  EXPECT_EQ(shown(annotated_list({})), "[]");
  // Each failure is a dict of its own, free to change.
  py::Result<py::Ref> twice = annotated_list({cases[8].first, cases[8].first});
  ASSERT_TRUE(twice);
  // Distinct pointers show that each failure dict is built on its own, so a change to one in
  // Python leaves the other as it was.
  EXPECT_NE(PyList_GET_ITEM(twice->get(), 0), PyList_GET_ITEM(twice->get(), 1));
}

TEST(Shaping, OnlyTheDetailsVerbGivesTheDocument) {
  EXPECT_EQ(shown(detail_value("details", details_of(Judgment::Decide{Judgment::Verdict::No}))),
            R"('{"schema":"corvantis.result/1"}')");
  // The match is exact and case-sensitive: a capital letter, a trailing space, another verb or the
  // empty string each gives the judgment's value instead.
  for (const char* verb : {"Details", "decide", "details ", ""}) {
    EXPECT_EQ(shown(detail_value(verb, details_of(Judgment::Decide{Judgment::Verdict::No}))), "False") << verb;
  }
}

}  // namespace
}  // namespace corvantis::binding::handle
