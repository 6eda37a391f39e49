/*
 * Checks how the shaping code turns a Judgment into a Python value. Each value is compared by its
 * repr text, or by traceback text when shaping failed, so a mismatch prints readably. detail_value
 * gives the stored document only for the verb "details", and the judgment's own value otherwise.
 */
#include "engine/shaping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embed/embed.hpp"

namespace corvantis::binding::engine {
namespace {

namespace embed = testing::embed;
using api::results::Details;
using api::results::Judgment;

// `repr` of a judgment's Python value, or the error's description.
std::string shown(py::Result<py::Ref> value) {
  if (!value) return embed::describe(value.error());
  py::Result<py::Ref> text = py::checked(PyObject_Repr(value->get()));
  if (!text) return embed::describe(text.error());
  return std::string(*py::utf8(text->get()));
}

// A fixed JSON document that differs from every judgment's repr, so the test can tell which one
// came back.
Details details_of(Judgment judgment) {
  Details details{.judgment = std::move(judgment)};
  details.document = R"({"schema":"corvantis.result/1"})";
  return details;
}

// An undecided verdict and an absent choice both become None, and tags keep their given order:
// {"b", "a"} stays ['b', 'a'].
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
  for (const auto& [judged, expected] : cases) EXPECT_EQ(shown(judgment(judged)), expected);
}

TEST(Shaping, OnlyTheDetailsVerbGivesTheDocument) {
  EXPECT_EQ(shown(detail_value("details", details_of(Judgment::Decide{Judgment::Verdict::No}))),
            R"('{"schema":"corvantis.result/1"}')");
  // Case ("Details"), another verb, a trailing space and the empty string all fall back to False,
  // so the verb match is exact, case-sensitive and untrimmed.
  for (const char* verb : {"Details", "decide", "details ", ""}) {
    EXPECT_EQ(shown(detail_value(verb, details_of(Judgment::Decide{Judgment::Verdict::No}))), "False") << verb;
  }
}

}  // namespace
}  // namespace corvantis::binding::engine
