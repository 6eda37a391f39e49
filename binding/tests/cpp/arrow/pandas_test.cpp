// Answer columns as the (values, dtype) pairs the package hands to pandas.
#include "arrow/pandas.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embed/embed.hpp"

namespace corvantis::binding::arrow::pandas {
namespace {

namespace embed = testing::embed;
using write::Cells;
using write::FailureMarker;

// Returns "" when pandas() succeeds and the pair is a 2-tuple whose values are a list equal to
// `expected`. Otherwise it returns the error's text.
std::string checked(const Cells& cells, std::string_view expected) {
  py::Result<py::Ref> pair = pandas(cells);
  if (!pair) return embed::describe(pair.error());
  return embed::run(
      "assert type(p) is tuple and len(p) == 2 and type(p[0]) is list\n"
      "assert p == " +
          std::string(expected) + ", p\n",
      {{"p", pair->get()}});
}

TEST(Pandas, EachKindWithItsDtypeForAColumnWithNullsAndAnEmptyOne) {
  Cells::Texts texts;
  texts.push("red");
  texts.push(std::nullopt);
  texts.push("");
  texts.push("grün");
  Cells::Failures failures{{"Q1", "Q2"}, {}};
  failures.rows.push_back({std::nullopt, std::nullopt});
  failures.rows.push_back({FailureMarker{"backend", "missing_answer"}, std::nullopt});
  struct Case {
    const char* name;
    Cells cells;
    const char* expected;
  };
  std::vector<Case> cases;
  // Booleans are stored as 1, 2 and 0, read back as True, None and False.
  cases.push_back({"booleans", Cells{Cells::Booleans{{1, 2, 0}}}, "([True, None, False], 'boolean')"});
  cases.push_back({"floats", Cells{Cells::Floats{{0.5, std::nullopt, -2.0}}}, "([0.5, None, -2.0], 'Float64')"});
  // INT64_MAX must come through exactly as 2**63 - 1.
  cases.push_back({"integers", Cells{Cells::Integers{{7, -1, INT64_MAX}}}, "([7, -1, 2**63 - 1], 'Int64')"});
  cases.push_back({"texts", Cells{std::move(texts)}, "(['red', None, '', 'grün'], 'string')"});
  cases.push_back(
      {"text lists",
       Cells{Cells::TextLists{{std::vector<std::string>{"a", "b"}, std::nullopt, std::vector<std::string>{}}}},
       "([['a', 'b'], None, []], 'object')"});
  // A row with no failed question is None; otherwise only the failed questions appear.
  cases.push_back({"failures", Cells{std::move(failures)},
                   "([None, {'Q1': {'failed': {'kind': 'backend', 'cause': 'missing_answer'}}}], 'object')"});
  cases.push_back({"empty booleans", Cells{Cells::Booleans{}}, "([], 'boolean')"});
  cases.push_back({"empty floats", Cells{Cells::Floats{}}, "([], 'Float64')"});
  cases.push_back({"empty integers", Cells{Cells::Integers{}}, "([], 'Int64')"});
  cases.push_back({"empty texts", Cells{Cells::Texts{}}, "([], 'string')"});
  cases.push_back({"empty text lists", Cells{Cells::TextLists{}}, "([], 'object')"});
  // Even with no rows, each kind keeps its dtype.
  cases.push_back({"empty failures", Cells{Cells::Failures{{"Q1"}, {}}}, "([], 'object')"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checked(c.cells, c.expected), "");
  }
}

TEST(Pandas, TheValuesBuildAFrameOfTheNamedDtypes) {
  Cells::Texts texts;
  texts.push("a");
  texts.push(std::nullopt);
  py::Result<py::Ref> booleans = pandas(Cells{Cells::Booleans{{1, 2}}});
  py::Result<py::Ref> strings = pandas(Cells{std::move(texts)});
  ASSERT_TRUE(booleans && strings);
  // Builds Series from each pair to show pandas accepts the dtype name with the values, None
  // becoming NA.
  EXPECT_EQ(embed::run("import pandas as pd\n"
                       "s = pd.Series(b[0], dtype=b[1])\n"
                       "assert str(s.dtype) == 'boolean' and s[0] == True and s.isna().tolist() == [False, True]\n"
                       "t = pd.Series(u[0], dtype=u[1])\n"
                       "assert t.isna().tolist() == [False, True]\n",
                       {{"b", booleans->get()}, {"u", strings->get()}}),
            "");
}

TEST(FailureDict, NoneWithoutAFailureElseOnlyTheFailedQuestions) {
  const std::vector<std::string> questions = {"first", "second", "third"};
  // With no marker in any slot, failure_dict gives None rather than an empty dict.
  const std::vector<std::optional<FailureMarker>> none(3);
  py::Result<py::Ref> empty = failure_dict(questions, none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get(), Py_None);

  const std::vector<std::optional<FailureMarker>> second = {std::nullopt, FailureMarker{"backend", "missing_answer"},
                                                            std::nullopt};
  py::Result<py::Ref> one = failure_dict(questions, second);
  ASSERT_TRUE(one);
  EXPECT_EQ(embed::run("assert type(d) is dict\n"
                       "assert d == {'second': {'failed': {'kind': 'backend', 'cause': 'missing_answer'}}}\n"
                       "assert list(d['second']['failed']) == ['kind', 'cause']\n",
                       {{"d", one->get()}}),
            "");
}

}  // namespace
}  // namespace corvantis::binding::arrow::pandas
