/*
 * Tests that `frozen` turns a Json value into an immutable Python value, with tuples for arrays
 * and read-only mappings with sorted keys for objects, and that `python_facts` and
 * `python_details` build on it. Each result is checked inside the embedded interpreter: `compare`
 * hands the converted object and its source text to a Python script that rebuilds the expected
 * value with `json.loads`. `embed::run` returns an empty string when every assertion holds, and
 * otherwise the description of the Python failure. Text that is not valid UTF-8 comes back as an
 * error value, with no exception left pending in the interpreter.
 */
#include "result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "embed/embed.hpp"
#include "errors.hpp"

namespace corvantis::binding::result {
namespace {

namespace embed = testing::embed;
using core::json::Json;

// Whether `a` is what `frozen` makes of the value `json.loads` read as `b`: tuples for lists,
// read-only mappings with sorted keys for dicts, and the same type and value for the rest.
constexpr const char* kSame = R"(
import json, math, types

def same(a, b):
    if isinstance(b, list):
        return type(a) is tuple and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(b, dict):
        return (type(a) is types.MappingProxyType and list(a) == sorted(b)
                and all(same(a[k], b[k]) for k in b))
    return type(a) is type(b) and a == b
)";

// Returns "" when `converted` matches. Otherwise it returns the description of the Python error,
// raised either while turning `text` into a str or by the failed assertion, whose message carries
// both values.
std::string compare(PyObject* converted, const std::string& text) {
  py::Result<py::Ref> source = py::text(text);
  if (!source) return embed::describe(source.error());
  return embed::run(std::string(kSame) +
                        "expected = json.loads(text)\n"
                        "assert same(value, expected), (value, expected)\n",
                    {{"value", converted}, {"text", source->get()}});
}

TEST(Frozen, MatchesJsonLoadsOfTheSameText) {
  // The texts cover both ends of the 64-bit integer ranges, the smallest subnormal double, escapes
  // including a surrogate pair, nesting, and keys out of order, so each must come out as Python's
  // own parser reads it.
  const char* const texts[] = {
      "null",
      "true",
      "false",
      "0",
      "18446744073709551615",
      "-9223372036854775808",
      "-1",
      "2.0",
      "1e300",
      "-0.5",
      "5e-324",
      "\"\"",
      R"("caf\u00e9 \ud83d\ude00 \"quoted\" \n")",
      "[]",
      "{}",
      R"([1, [2, [3, []]], {"b": 1, "a": [true, null]}])",
      R"({"usage": {"output_tokens": 2, "input_tokens": 1}, "answer": null, "cached": false,
          "probabilities": [["yes", 0.75], ["no", 0.25]], "Z": 1, "\u00e9": 2, "a": 3})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto parsed = Json::parse(text);
    // A parse failure stops this text before the result is dereferenced.
    ASSERT_TRUE(parsed);
    py::Result<py::Ref> value = frozen(*parsed);
    ASSERT_TRUE(value) << embed::describe(value.error());
    // Comparing against "" makes the Python failure text appear in the test output when the values
    // differ.
    EXPECT_EQ(compare(value->get(), text), "");
  }
}

TEST(Frozen, ValuesBuiltByCode) {
  // A double that is not finite is None; a whole double stays a float.
  const Json values(Json::Array{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), 3.0,
                                core::json::Number::from_signed(std::numeric_limits<std::int64_t>::min())});
  py::Result<py::Ref> value = frozen(values);
  ASSERT_TRUE(value) << embed::describe(value.error());
  EXPECT_EQ(embed::run("assert v == (None, None, None, 3.0, -2**63), v\n"
                       "assert type(v[3]) is float and type(v[4]) is int\n",
                       {{"v", value->get()}}),
            "");

  // A name written twice: the last value is kept, as `json.loads` keeps it.
  const Json twice(Json::Object{{"b", 1}, {"a", 2}, {"b", 3}});
  py::Result<py::Ref> mapping = frozen(twice);
  ASSERT_TRUE(mapping);
  // The text given to `json.loads` also names "b" twice, so both sides must end with "b" holding 3
  // and keys in sorted order, "a" then "b".
  EXPECT_EQ(compare(mapping->get(), R"({"b": 1, "a": 2, "b": 3})"), "");

  // More members than are ordered on the stack.
  Json::Object many;
  // Keys are inserted from "99" down to "0", so all 100 names must be sorted, and in string order,
  // so "10" comes before "2".
  for (int i = 99; i >= 0; --i) many.emplace_back(std::to_string(i), i);
  std::string text = "{";
  // The text lists members in the same order, so `json.loads` reads the same object; the comma is
  // left out only before the first member, "99".
  for (int i = 99; i >= 0; --i) text += (i == 99 ? "" : ",") + ("\"" + std::to_string(i) + "\":" + std::to_string(i));
  text += "}";
  py::Result<py::Ref> large = frozen(Json(std::move(many)));
  ASSERT_TRUE(large);
  EXPECT_EQ(compare(large->get(), text), "");
}

TEST(Frozen, MappingsAreReadOnlyAndNestedArraysAreTuples) {
  const auto parsed = Json::parse(R"({"a": {"b": [1, [2]]}})");
  ASSERT_TRUE(parsed);
  py::Result<py::Ref> value = frozen(*parsed);
  ASSERT_TRUE(value);
  // Each mutation must raise TypeError; one that returns normally reaches the else branch and
  // fails the run. The last assert checks that the inner arrays became nested tuples.
  EXPECT_EQ(embed::run("def set_top(): v['a'] = 1\n"
                       "def set_inner(): v['a']['c'] = 1\n"
                       "def delete(): del v['a']\n"
                       "for mutate in (set_top, set_inner, delete):\n"
                       "    try:\n"
                       "        mutate()\n"
                       "    except TypeError:\n"
                       "        pass\n"
                       "    else:\n"
                       "        raise AssertionError('a mapping was changed')\n"
                       "assert v['a']['b'] == (1, (2,)) and dict(v['a']) == {'b': (1, (2,))}\n",
                       {{"v", value->get()}}),
            "");
}

TEST(Frozen, MalformedTextIsAPythonError) {
  // "\xc3(" is a lead byte followed by a byte that cannot continue it, so the second string is not
  // valid UTF-8, while the first converts and the failure comes partway through the array.
  const Json bad(Json::Array{"fine", std::string("\xc3(")});
  py::Result<py::Ref> value = frozen(bad);
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().matches(PyExc_UnicodeDecodeError));
  // The error is held in the returned value, not left set as the interpreter's current exception.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(PythonFacts, AnEmptyRecordHoldsTheCountsAndSecondsOnly) {
  // A default Facts gives exactly four keys in sorted order: three ints at zero, and seconds as
  // the float 0.0.
  py::Result<py::Ref> facts = python_facts(api::results::call::Facts{});
  ASSERT_TRUE(facts) << embed::describe(facts.error());
  EXPECT_EQ(embed::run("import types\n"
                       "assert type(f) is types.MappingProxyType\n"
                       "assert list(f) == ['cache_answers', 'records', 'requests_sent', 'seconds'], list(f)\n"
                       "assert [type(x) for x in f.values()] == [int, int, int, float]\n"
                       "assert dict(f) == {'cache_answers': 0, 'records': 0, 'requests_sent': 0, 'seconds': 0.0}\n",
                       {{"f", facts->get()}}),
            "");
}

TEST(PythonDetails, ATupleOfFrozenEvents) {
  // An empty vector of events gives the empty tuple.
  py::Result<py::Ref> none = python_details({});
  ASSERT_TRUE(none);
  EXPECT_EQ(embed::run("assert d == ()", {{"d", none->get()}}), "");

  std::vector<Json> events;
  events.push_back(*Json::parse(R"({"index": 0, "answer": null, "cached": true})"));
  events.push_back(*Json::parse(R"({"index": 1, "failed": {"kind": "backend", "cause": "missing_answer"},
                                    "answer": ["a", "b"]})"));
  // Each event becomes a frozen mapping with sorted keys, so "index" moves last and the nested
  // "failed" object is frozen as well.
  py::Result<py::Ref> details = python_details(events);
  ASSERT_TRUE(details);
  EXPECT_EQ(embed::run("assert type(d) is tuple and len(d) == 2\n"
                       "assert list(d[0].items()) == [('answer', None), ('cached', True), ('index', 0)]\n"
                       "assert list(d[1]) == ['answer', 'failed', 'index']\n"
                       "assert d[1]['answer'] == ('a', 'b')\n"
                       "assert list(d[1]['failed'].items()) == [('cause', 'missing_answer'), ('kind', 'backend')]\n",
                       {{"d", details->get()}}),
            "");

  // A lone 0xff byte is never valid UTF-8, so the whole call fails even though the first two
  // events convert.
  events.push_back(Json(std::string("\xff")));
  py::Result<py::Ref> broken = python_details(events);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().matches(PyExc_UnicodeDecodeError));
}

}  // namespace
}  // namespace corvantis::binding::result
