/*
 * Tests RFC 6901 pointers. Pointer::make splits text into unescaped tokens or refuses it with a
 * PointerError, and message gives each error's text. resolve walks a Json and returns the named
 * value or null. select gathers several resolved values into one object keyed by each pointer's
 * last token, or names the first pointer that resolves to nothing.
 */
#include "core/pointer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using corvantis::core::json::Json;
using corvantis::core::pointer::Pointer;
using corvantis::core::pointer::PointerError;
using corvantis::core::pointer::Unresolved;

TEST(Pointer, ReadsTokensOrRefusesWithTheFirstFault) {
  struct Case {
    std::string text;
    std::optional<int> code;  // none: taken
    std::vector<std::string> tokens = {};
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, {}},
      {"/", std::nullopt, {""}},
      {"//", std::nullopt, {"", ""}},
      {"/a/", std::nullopt, {"a", ""}},
      {"/a~1b/m~0n", std::nullopt, {"a/b", "m~n"}},
      {"/~01", std::nullopt, {"~1"}},
      {"/a*", std::nullopt, {"a*"}},
      {"/-", std::nullopt, {"-"}},
      {"/-x", std::nullopt, {"-x"}},
      {"/-1a", std::nullopt, {"-1a"}},
      {"/\xC3\xA9", std::nullopt, {"\xC3\xA9"}},
      {"a/b", 0},
      {"x", 0},
      {"#/a", 1},
      {"#", 1},
      {"/*", 2},
      {"/a/**", 2},
      {"/-1", 3},
      {"/x/-007", 3},
      {"/a~2", 4},
      {"/a~", 4},
      {"/~/*", 4},
      {"/a\tb", 5},
      {"a\n", 5},
      {"#\x7f", 5},
      {"/\xC2\x85", 5},
      {"/*/\x01", 5},
  };
  for (const auto& c : cases) {
    auto p = Pointer::make(c.text);
    if (c.code) {
      ASSERT_FALSE(p.has_value()) << c.text;
      // Going by the cases, 0 is a text not starting with /, 1 a leading #, 2 a wildcard, 3 a
      // negative index, 4 a bad tilde and 5 a non-printable character.
      EXPECT_EQ(static_cast<int>(p.error()), *c.code) << c.text;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->text(), c.text);
    EXPECT_EQ(p->tokens(), c.tokens) << c.text;
    // The owned-string overload applies the same rules and yields an equal Pointer.
    EXPECT_EQ(Pointer::make(std::string(c.text)), p);  // owned text, same rule
  }
}

TEST(Pointer, MessagesByCode) {
  const std::vector<std::pair<PointerError, std::string>> cases = {
      {PointerError::NotAbsolute, "a pointer is RFC 6901, so it is empty or begins with `/`"},
      {PointerError::Fragment, "a pointer is RFC 6901, and a leading `#` is the URI fragment form of one"},
      {PointerError::Wildcard, "a pointer is RFC 6901, which has no wildcard"},
      {PointerError::NegativeIndex, "a pointer is RFC 6901, which has no negative index"},
      {PointerError::BadTilde, "a pointer is RFC 6901, so `~` is followed by `0` or by `1`"},
      {PointerError::NotPrintable, "a pointer is one line of printable text"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(corvantis::core::pointer::message(error), text);
}

TEST(Pointer, ResolvesByRfcIndexesAndFirstMembers) {
  const Json record = *Json::parse(
      R"({"items":["x","y"],"0":true,"a":"text","":{"":5},"a/b":1,"m~n":2,"big":[0,1,2,3,4,5,6,7,8,9,10]})");
  struct Case {
    std::string pointer;
    std::optional<std::string> found;  // written form; none: names nothing
  };
  // An empty token names the empty member, so / reaches {"":5} and // the 5 inside it. Array
  // indexes are plain decimals: 01, +1 and - name nothing. 18446744073709551616, one past the
  // largest 64-bit value, also names nothing rather than wrapping. On an object, 0 is a member
  // name. /a/b is two tokens, so it does not reach the member "a/b".
  const std::vector<Case> cases = {
      {"", record.to_text()},
      {"/", R"({"":5})"},
      {"//", "5"},
      {"/items/0", "\"x\""},
      {"/items/1", "\"y\""},
      {"/big/10", "10"},
      {"/items/2", std::nullopt},
      {"/items/-", std::nullopt},
      {"/items/01", std::nullopt},
      {"/items/+1", std::nullopt},
      {"/items/x", std::nullopt},
      {"/items/18446744073709551616", std::nullopt},
      {"/0", "true"},
      {"/a/b", std::nullopt},
      {"/a~1b", "1"},
      {"/m~0n", "2"},
      {"/missing", std::nullopt},
      {"/0/0", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json* found = Pointer::make(c.pointer)->resolve(record);
    if (!c.found) {
      EXPECT_EQ(found, nullptr) << c.pointer;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.pointer;
    EXPECT_EQ(found->to_text(), *c.found) << c.pointer;
  }
  const Json repeated(Json::Object{{"k", 1}, {"k", 2}});
  // With a repeated name, resolve returns the first member.
  EXPECT_EQ(*Pointer::make("/k")->resolve(repeated), Json(1));
}

TEST(Pointer, SelectionNamesMembersAfterLastTokens) {
  const Json record = *Json::parse(R"({"a":{"x":1},"b":{"x":[2],"y":2}})");
  struct Case {
    std::vector<std::string> pointers;
    std::string result;  // written object, or the unresolved pointer's text after "!"
  };
  // Keys are the last tokens, so a name such as x may appear twice. The empty pointer has no token
  // and is keyed by "". An unresolved pointer stops the selection: /b/z is named, and /c after it
  // is not.
  const std::vector<Case> cases = {
      {{"/a/x", "/b/y"}, R"({"x":1,"y":2})"},
      {{"/a/x", "/b/x"}, R"({"x":1,"x":[2]})"},
      {{"", "/a"}, R"({"":{"a":{"x":1},"b":{"x":[2],"y":2}},"a":{"x":1}})"},
      {{"/a/x", "/b/z", "/c"}, "!/b/z"},
  };
  for (const auto& c : cases) {
    std::vector<Pointer> pointers;
    for (const auto& t : c.pointers) pointers.push_back(*Pointer::make(t));
    auto selected = corvantis::core::pointer::select(pointers, record);
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(selected.has_value());
      EXPECT_EQ(selected.error(), (Unresolved{c.result.substr(1)}));
      continue;
    }
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->to_text(), c.result);
  }
}

}  // namespace
