/*
 * Tests the JSON value type, its parser, its writer and its pull reader. Json::parse builds a
 * whole value and refuses nesting that is too deep, repeated member names (with their path) and
 * bad syntax (with a line and column). to_text writes compactly in stored order and keeps each
 * number's form. Reader walks the same text as events or as typed reads inside open levels, and
 * must agree with the parser on limits, paths and errors. Random round trips tie the writer and
 * both readers together.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using corvantis::core::json::Event;
using corvantis::core::json::Json;
using corvantis::core::json::JsonError;
using corvantis::core::json::Number;
using corvantis::core::json::Reader;
using corvantis::core::json::Writer;
using Kind = JsonError::Kind;

// Wraps inner in n copies of open followed by n copies of close; an object opener such as {"a":
// therefore adds one level per copy.
std::string nest(const std::string& open, const std::string& close, int n, const std::string& inner) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Nesting as a repeating pattern of `[` and `{"k":`.
std::string mixed(int n) {
  std::string open, close;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      open += "[";
      // Each closer is put in front of the ones already there, so the closers mirror the openers
      // in reverse order.
      close = "]" + close;
    } else {
      open += "{\"k\":";
      close = "}" + close;
    }
  }
  return open + "1" + close;
}

TEST(JsonRead, DepthLimitIs127ForArraysObjectsAndMixes) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // 126 member openers around {} make 127 object levels. A scalar at the bottom adds no level, and
  // two sibling arrays of 127 levels each stay within the budget because depth is counted along
  // one path, not summed.
  const std::vector<Case> cases = {
      {"arrays 127", nest("[", "]", 127, ""), true},
      {"arrays 128", nest("[", "]", 128, ""), false},
      {"objects 127", nest("{\"a\":", "}", 126, "{}"), true},
      {"objects 128", nest("{\"a\":", "}", 127, "{}"), false},
      {"mixed 127", mixed(127), true},
      {"mixed 128", mixed(128), false},
      {"deep scalar", nest("[", "]", 127, "\"x\""), true},
      {"siblings do not add up", "[" + nest("[", "]", 126, "") + "," + nest("[", "]", 126, "") + "]", true},
  };
  for (const auto& c : cases) {
    auto parsed = Json::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    // The error is only inspected when a failure was both expected and produced; otherwise there
    // is no error to read.
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().kind(), Kind::TooDeep) << c.name;
    }
    // The event reader keeps the same budget, also when a value is read inside open levels.
    Reader events(c.text);
    std::expected<Event, JsonError> e;
    // Pulls events until End or the first error, so a depth error anywhere in the text ends the
    // loop.
    do e = events.next();
    while (e && *e != Event::End);
    EXPECT_EQ(e.has_value(), c.ok) << c.name;
    if (!c.ok && !e) {
      EXPECT_EQ(e.error().kind(), Kind::TooDeep) << c.name;
    }
    Reader nested(c.text);
    std::expected<Json, JsonError> v;
    // Opens up to five arrays through next() before read_value, so the limit must count the levels
    // the reader already holds open. Object cases skip this loop because their first event is not
    // BeginArray.
    for (int i = 0; i < 5 && nested.peek() && *nested.peek() == Event::BeginArray; ++i) (void)nested.next();
    v = nested.read_value();
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
  }
}

TEST(JsonRead, RepeatedNamesFailWithTheirPath) {
  struct Case {
    std::string text;
    std::string path;  // empty: reads
  };
  // Large objects (their names are looked up in a table rather than scanned).
  auto wide = [](int n, const std::string& last) {
    // Members are named m0 to m(n-1), so a last name inside that range repeats one of them and
    // m300 after 300 members does not.
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return s + "\"" + last + "\":null}";
  };
  const std::vector<Case> cases = {
      {wide(40, "m3"), "m3"},
      {wide(16, "m0"), "m0"},
      {wide(300, "m299"), "m299"},
      {wide(300, "m300"), ""},
      {"[{\"a\":" + wide(20, "x") + "}," + wide(17, "m16") + "]", "[1].m16"},
      {R"({"a":1,"a":1})", "a"},
      {R"({"a":1,"\u0061":2})", "a"},
      {R"({"a":{"b":1},"b":2})", ""},
      {R"({"items":[{"x":1,"x":2}]})", "items[0].x"},
      {R"([[1],[{"k":1,"k":2}]])", "[1][0].k"},
      {R"([1,2,{"x":[],"x":0}])", "[2].x"},
      {R"({"a":{"b":{"c":1,"c":2}}})", "a.b.c"},
      {R"({"a at line 1":{"":1,"":2}})", "a at line 1."},
      {R"({"a":1,"b":2,"a":3})", "a"},
      {R"({"items":[{"x":1},{"y":[[],{"k":1,"k":2}]}]})", "items[1].y[1].k"},
  };
  for (const auto& c : cases) {
    auto parsed = Json::parse(c.text);
    if (c.path.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind(), Kind::Duplicate) << c.text;
    EXPECT_EQ(parsed.error().path(), c.path) << c.text;
    // A value read through the pull reader is checked the same way.
    Reader events(c.text);
    auto read = events.read_value();
    ASSERT_FALSE(read.has_value()) << c.text;
    // The pull reader must fail with the same kind and the same path as the parser.
    EXPECT_EQ(read.error(), parsed.error()) << c.text;
  }
}

TEST(JsonRead, RefusalsAreClassifiedWithPositions) {
  struct Case {
    std::string text;
    Kind kind;
    std::uint64_t line = 0, column = 0;
  };
  // Lines and columns start at 1, and the column is that of the byte where the text stops being
  // valid. For example, in "  nul]" the ] at column 6 breaks the literal. At end of input the last
  // byte's column is reported, or 0 when there is none. Refused numbers carry no position, and a
  // byte-order mark or a vertical tab is refused at its own byte.
  const std::vector<Case> cases = {
      {"", Kind::Syntax, 1, 0},
      {"  \n ", Kind::Syntax, 2, 1},
      {"{} x", Kind::Syntax, 1, 4},
      {"1e400", Kind::NotFinite},
      {"-1e400", Kind::NotFinite},
      {"[1, 123456789012345678901234567890e300]", Kind::NotFinite},
      {"NaN", Kind::Syntax, 1, 1},
      {"Infinity", Kind::Syntax, 1, 1},
      {"-Infinity", Kind::Syntax, 1, 2},
      {"[1,\n  nul]", Kind::Syntax, 2, 6},
      {"01", Kind::Syntax, 1, 2},
      {"1.", Kind::Syntax, 1, 2},
      {"1.e5", Kind::Syntax, 1, 3},
      {"1e", Kind::Syntax, 1, 2},
      {"+1", Kind::Syntax, 1, 1},
      {"[1,]", Kind::Syntax, 1, 4},
      {"{\"a\":1,}", Kind::Syntax, 1, 8},
      {"{'a':1}", Kind::Syntax, 1, 2},
      {"{a:1}", Kind::Syntax, 1, 2},
      {"{1:1}", Kind::Syntax, 1, 2},
      {"[1] // c", Kind::Syntax, 1, 5},
      {"[1 2]", Kind::Syntax, 1, 4},
      {"[1", Kind::Syntax, 1, 2},
      {"\"abc", Kind::Syntax, 1, 4},
      {"\"a\tb\"", Kind::Syntax, 1, 3},
      {"\"\\x\"", Kind::Syntax, 1, 3},
      {"\"\\ud800\"", Kind::Syntax, 1, 2},
      {"\"\\udc00\\ud800\"", Kind::Syntax, 1, 2},
      {"\"\\ud800\\u0041\"", Kind::Syntax, 1, 2},
      {"\"\\u12G4\"", Kind::Syntax, 1, 2},
      {"\"\xC3\"", Kind::Syntax, 1, 2},
      {"\"\xED\xA0\x80\"", Kind::Syntax, 1, 2},
      {"\"\xF8\x88\x80\x80\x80\"", Kind::Syntax, 1, 2},
      {"\xEF\xBB\xBF{}", Kind::Syntax, 1, 1},
      {"tru", Kind::Syntax, 1, 3},
      {"\v1", Kind::Syntax, 1, 1},
      {"[1]\n\n]", Kind::Syntax, 3, 1},
  };
  for (const auto& c : cases) {
    auto parsed = Json::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    const JsonError& e = parsed.error();
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.line(), c.line) << c.text;
    EXPECT_EQ(e.column(), c.column) << c.text;
  }
}

// The message text depends only on the kind, not on the path or position given to the error.
TEST(JsonRead, MessagesShowNeitherPathNorPosition) {
  EXPECT_EQ(JsonError::duplicate("a").message(),
            "a JSON record holds each member name once, and one name arrived twice");
  EXPECT_EQ(JsonError::not_finite().message(), "a JSON number is finite, so `NaN` and `Infinity` are refused");
  EXPECT_EQ(JsonError::too_deep().message(),
            "the JSON nests more than 127 levels of arrays and objects, the most this tool reads");
  EXPECT_EQ(JsonError::syntax(3, 4).message(), "the record is not valid JSON");
}

TEST(JsonRead, NumbersKeepTheirFormAndWriteBack) {
  struct Case {
    std::string text;
    Number::Form form;
    std::string written;
  };
  using F = Number::Form;
  // Integers that fit in 64 bits unsigned become Unsigned, negative ones that fit in 64 bits
  // signed become Signed, and anything larger becomes Double, as does -0. An integral Double is
  // written with .0. Exponent notation starts at 1e16 and below 1e-5, so 0.00001 stays plain and
  // 0.000001 becomes 1e-6. Values that underflow read as zero.
  const std::vector<Case> cases = {
      {"0", F::Unsigned, "0"},
      {"18446744073709551615", F::Unsigned, "18446744073709551615"},
      {"18446744073709551616", F::Double, "1.8446744073709552e+19"},
      {"-1", F::Signed, "-1"},
      {"-9223372036854775808", F::Signed, "-9223372036854775808"},
      {"-9223372036854775809", F::Double, "-9.223372036854776e+18"},
      {"-0", F::Double, "-0.0"},
      {"0.0", F::Double, "0.0"},
      {"1.0", F::Double, "1.0"},
      {"1e2", F::Double, "100.0"},
      {"1200", F::Unsigned, "1200"},
      {"1.2e3", F::Double, "1200.0"},
      {"12.34", F::Double, "12.34"},
      {"0.001234", F::Double, "0.001234"},
      {"0.00001", F::Double, "0.00001"},
      {"0.000001", F::Double, "1e-6"},
      {"1.5E-7", F::Double, "1.5e-7"},
      {"1e15", F::Double, "1000000000000000.0"},
      {"1e16", F::Double, "1e+16"},
      {"123456789012345678", F::Unsigned, "123456789012345678"},
      {"1.7976931348623157e308", F::Double, "1.7976931348623157e+308"},
      {"5e-324", F::Double, "5e-324"},
      {"1e-400", F::Double, "0.0"},
      {"-1e-400", F::Double, "0.0"},
      {"-0.0e-999", F::Double, "-0.0"},
      {"0.1", F::Double, "0.1"},
      {"-2.5", F::Double, "-2.5"},
      {"0.30000000000000004", F::Double, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto parsed = Json::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    ASSERT_TRUE(parsed->is_number()) << c.text;
    EXPECT_EQ(parsed->if_number()->form(), c.form) << c.text;
    EXPECT_EQ(parsed->to_text(), c.written) << c.text;
  }
}

TEST(JsonWrite, CompactWithEscapesAndStoredOrder) {
  struct Case {
    Json value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {Json(), "null"},
      {Json(true), "true"},
      {Json(std::int64_t{-7}), "-7"},
      {Json(std::int64_t{7}), "7"},
      {Json(std::nan("")), "null"},
      {Json(INFINITY), "null"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
      {Json("\x1f/\xC3\xA9\x7f"), "\"\\u001f/\xC3\xA9\x7f\""},
      {Json("\"\\\b\f\n\r\t\x01"), R"("\"\\\b\f\n\r\t\u0001")"},
      {Json(std::string("a\0b", 3)), R"("a\u0000b")"},
      {Json(Json::Array{}), "[]"},
      {Json(Json::Object{}), "{}"},
      {Json(Json::Object{{"b", 1}, {"a", Json::Array{Json(), "x"}}, {"b", 2}}), R"({"b":1,"a":[null,"x"],"b":2})"},
      {Json(Json::Object{{"k\"ey\n", "v"}}), R"({"k\"ey\n":"v"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_text(), c.written);

  struct Reparse {
    std::string text;
    std::string written;
  };
  // Escapes are decoded and written again in the writer's own form: \/ becomes /, a surrogate pair
  // becomes four UTF-8 bytes, and the whitespace between tokens is dropped.
  const std::vector<Reparse> reparse = {
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {R"({"x" : [ 1 , 2 ] })", R"({"x":[1,2]})"},
      {"\"\\u001F\\/\\u00e9\\ud83d\\ude00\"", "\"\\u001f/\xC3\xA9\xF0\x9F\x98\x80\""},
      {" \t\r\n[ true , false , null ] ", "[true,false,null]"},
  };
  for (const auto& c : reparse) {
    auto parsed = Json::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->to_text(), c.written) << c.text;
  }
}

TEST(JsonWrite, WriterPlacesSeparatorsForTypedRecords) {
  std::string out = "x=";
  // The writer appends to the text already in out, and raw() inserts its text as given, with only
  // a separator in front.
  Writer w(out);
  w.begin_object()
      .key("a")
      .unsigned_integer(1)
      .key("b")
      .begin_array()
      .signed_integer(-2)
      .floating(0.5)
      .begin_object()
      .end_object()
      .raw("{\"r\":1}")
      .string("s")
      .end_array()
      .key("c")
      .value(Json(Json::Array{1, 2}))
      .key("d")
      .null()
      .key("e")
      .boolean(false)
      .key("f")
      .number(Number::from_double(3.0))
      .end_object();
  EXPECT_EQ(out, R"(x={"a":1,"b":[-2,0.5,{},{"r":1},"s"],"c":[1,2],"d":null,"e":false,"f":3.0})");
}

TEST(JsonValue, EqualityByFormAndOrder) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Equality compares number forms, so 1 and 1.0 differ, while Double values compare by value, so
  // 0.0 equals -0.0. Arrays and objects are compared member by member in order.
  const std::vector<Case> cases = {
      {"1", "1.0", false},
      {"0.0", "-0.0", true},
      {"1e2", "100.0", true},
      {"-1", "-1.0", false},
      {"\"a\"", "\"\\u0061\"", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {"{}", "[]", false},
      {"null", "false", false},
      {R"({"a":[{}]})", R"({"a":[{}]})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*Json::parse(c.a) == *Json::parse(c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(Json(std::int64_t{5}), Json(std::uint64_t{5}));  // non-negative signed is unsigned
}

TEST(JsonValue, MemberFindsTheFirstOfItsName) {
  const Json built(Json::Object{{"a", 1}, {"a", 2}, {"b", Json()}});
  ASSERT_NE(built.member("a"), nullptr);
  EXPECT_EQ(*built.member("a"), Json(1));
  EXPECT_TRUE(built.member("b")->is_null());
  // member() gives nullptr both for an absent name and for any value that is not an object.
  EXPECT_EQ(built.member("c"), nullptr);
  EXPECT_EQ(Json(Json::Array{Json("a")}).member("a"), nullptr);
  EXPECT_EQ(Json("a").member("a"), nullptr);
}

TEST(JsonValue, CopyIsDeep) {
  Json a(Json::Object{{"list", Json::Array{1, 2}}});
  Json b = a;
  // Changing the copy's nested array must leave the original untouched.
  b.if_object()->front().value.if_array()->push_back(3);
  EXPECT_EQ(a.to_text(), R"({"list":[1,2]})");
  EXPECT_EQ(b.to_text(), R"({"list":[1,2,3]})");
}

// Every written decimal reads as the double nearest to it, whichever way the reader converts
// it: short and long digit strings, fractions, exponents near and beyond the exact powers.
TEST(JsonRead, DecimalsReadAsTheNearestDouble) {
  // The fixed seed makes every run draw the same 20000 texts.
  std::mt19937_64 rng(915);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  for (int i = 0; i < 20000; ++i) {
    // A leading digit from 1 to 9 followed by up to 20 more digits, so the integer part never
    // starts with a zero.
    std::string digits = std::to_string(pick(9) + 1);
    for (std::uint64_t k = pick(21); k > 0; --k) digits.push_back(static_cast<char>('0' + pick(10)));
    std::string text = pick(2) ? "-" : "";
    // A point at position 0 gives 0. followed by up to three zeros before the digits, and a point
    // at the end gives digits.0, so every text is a fraction.
    const std::size_t point = pick(digits.size() + 1);
    if (point == 0) {
      text += "0." + std::string(pick(4), '0') + digits;
    } else if (point == digits.size()) {
      text += digits + ".0";
    } else {
      text += digits.substr(0, point) + "." + digits.substr(point);
    }
    // The exponent is either a positive one written with e or a negative one written with E-, up
    // to 29.
    if (pick(2)) text += (pick(2) ? "e" : "E-") + std::to_string(pick(30));
    double want = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), want).ec, std::errc()) << text;
    auto parsed = Json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_TRUE(parsed->if_number()->is_double()) << text;
    const double got = parsed->if_number()->double_value();
    // The bits are compared rather than the values, so a sign or rounding difference in the last
    // place fails.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text;
    Reader r(text);
    auto pulled = r.read_number();
    ASSERT_TRUE(pulled.has_value()) << text;
    const double read = pulled->double_value();
    ASSERT_EQ(std::memcmp(&read, &want, sizeof read), 0) << text;
  }
}

// Random values within the reader's domain: finite doubles, negative signed integers, valid
// UTF-8 with any control character, unique member names, bounded depth.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Json value(int depth) {
    // Depth 0 draws only the six scalar kinds; above it, kinds 6 and 7 give arrays and 8 gives
    // objects, each holding up to four children one level shallower.
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0:
        return Json();
      case 1:
        return Json(pick(2) == 1);
      case 2:
        return Json(Number::from_unsigned(pick(2) ? rng_() : pick(1000)));
      case 3:
        // rng_() >> 1 lies in [0, 2^63 - 1], so the result lies in [-2^63, -1]. Only negatives are
        // drawn because a non-negative signed value would equal its unsigned form.
        return Json(Number::from_signed(-static_cast<std::int64_t>(rng_() >> 1) - 1));
      case 4:
        return Json(number());
      case 5:
        return Json(text());
      case 6:
      case 7: {
        Json::Array a;
        for (std::uint64_t i = pick(5); i > 0; --i) a.push_back(value(depth - 1));
        return Json(std::move(a));
      }
      default: {
        Json::Object o;
        // The #i suffix differs for every member, so names stay unique even when text() repeats
        // itself.
        for (std::uint64_t i = pick(5); i > 0; --i) o.push_back({text() + "#" + std::to_string(i), value(depth - 1)});
        return Json(std::move(o));
      }
    }
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  double number() {
    switch (pick(4)) {
      case 0: {
        std::uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Random bits that form NaN or infinity are replaced, since those would be written as null
        // and not read back as numbers.
        return std::isfinite(d) ? d : 1.5;
      }
      case 1:
        return static_cast<double>(static_cast<std::int64_t>(rng_() % 2000001) - 1000000) / 1000.0;
      case 2:
        // Integers from 1 to 1000 scaled by a power of two between 2^-60 and 2^59.
        return std::ldexp(static_cast<double>(pick(1000) + 1), static_cast<int>(pick(120)) - 60);
      default:
        return pick(2) ? 0.0 : -0.0;
    }
  }

  std::string text() {
    static const char* const pieces[] = {
        "a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string s;
    for (std::uint64_t i = pick(8); i > 0; --i) {
      // The extra slot past the last piece draws a NUL byte.
      const std::uint64_t k = pick(std::size(pieces) + 1);
      if (k == std::size(pieces))
        s.push_back('\0');
      else
        s += pieces[k];
    }
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(JsonRoundTrip, ParseOfWriteGivesTheValueAndWriteIsStable) {
  Generator gen(20240601);
  for (int i = 0; i < 3000; ++i) {
    const Json v = gen.value(4);
    const std::string written = v.to_text();
    auto back = Json::parse(written);
    ASSERT_TRUE(back.has_value()) << written;
    ASSERT_EQ(*back, v) << written;
    ASSERT_EQ(back->to_text(), written);
    // The pull reader skips the same text exactly.
    Reader r(written);
    // skip_value must return the exact text of the value, and finish() must then find nothing left
    // to read.
    auto skipped = r.skip_value();
    ASSERT_TRUE(skipped.has_value()) << written;
    EXPECT_EQ(*skipped, written);
    EXPECT_TRUE(r.finish().has_value());
  }
}

TEST(JsonPull, EventsWithDecodedTextAndWrittenForm) {
  Reader r(R"( {"a\u0062":[1.50,-0,"x\ny",true,null],"c":{}} )");
  struct Step {
    Event event;
    std::string text;
    std::string raw;
  };
  // text() gives the decoded key or string, while raw() gives the bytes as they stand in the
  // source, so 1.50 and -0 keep their spelling.
  const std::vector<Step> steps = {
      {Event::BeginObject, "", "{"}, {Event::Key, "ab", "\"a\\u0062\""},
      {Event::BeginArray, "", "["},  {Event::Number, "", "1.50"},
      {Event::Number, "", "-0"},     {Event::String, "x\ny", "\"x\\ny\""},
      {Event::Bool, "true", "true"}, {Event::Null, "null", "null"},
      {Event::EndArray, "", "]"},    {Event::Key, "c", "\"c\""},
      {Event::BeginObject, "", "{"}, {Event::EndObject, "", "}"},
      {Event::EndObject, "", "}"},   {Event::End, "", ""},
  };
  for (const auto& s : steps) {
    auto e = r.next();
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(*e, s.event) << s.raw;
    if (!s.text.empty()) {
      EXPECT_EQ(r.text(), s.text);
    }
    if (!s.raw.empty()) {
      EXPECT_EQ(r.raw(), s.raw);
    }
    if (s.raw == "1.50") {
      EXPECT_EQ(r.number(), Number::from_double(1.5));
    }
  }
  // Once End is reached, next() keeps returning End.
  EXPECT_EQ(*r.next(), Event::End);
}

// A small typed extractor as the wire formats write them: unknown members skipped, a listed
// member repeated refused, raw texts of values kept.
struct Reply {
  std::string model;
  std::vector<std::pair<std::string, std::string>> answers;
};

// Reads one object member by member. next_member() gives no name when the object closes, and
// has_model refuses a second model, since the reader itself does not track names here. Values
// under answers are kept as raw text, and finish() refuses anything after the object.
std::expected<Reply, JsonError> read_reply(std::string_view body) {
  Reader r(body);
  Reply reply;
  bool has_model = false;
  if (auto s = r.enter_object(); !s) return std::unexpected(s.error());
  while (true) {
    auto name = r.next_member();
    if (!name) return std::unexpected(name.error());
    if (!*name) break;
    if (**name == "model") {
      if (has_model) return std::unexpected(JsonError::duplicate("model"));
      auto m = r.read_string();
      if (!m) return std::unexpected(m.error());
      reply.model = *m;
      has_model = true;
    } else if (**name == "answers") {
      if (auto s = r.enter_object(); !s) return std::unexpected(s.error());
      while (true) {
        auto key = r.next_member();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const std::string_view k = **key;  // still valid after skipping the value
        auto raw = r.skip_value();
        if (!raw) return std::unexpected(raw.error());
        reply.answers.emplace_back(std::string(k), std::string(*raw));
      }
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(s.error());
    }
  }
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return reply;
}

TEST(JsonPull, TypedExtractorReadsMemberByMember) {
  auto ok = read_reply(
      R"({"extra":[{"x":1,"x":1}],"answers":{"q\u0031": {"type":"noul" ,"n\u006fu\u006c":0.8,"s":"\n"}},"model":"m"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->model, "m");
  ASSERT_EQ(ok->answers.size(), 1u);
  EXPECT_EQ(ok->answers[0].first, "q1");
  EXPECT_EQ(ok->answers[0].second, R"({"type":"noul" ,"n\u006fu\u006c":0.8,"s":"\n"})");

  struct Case {
    std::string body;
    Kind kind;
    std::uint64_t line = 0, column = 0;
  };
  // The column of {"model":1} is 10, where the 1 stands in place of a string.
  const std::vector<Case> cases = {
      {R"({"model":1})", Kind::Syntax, 1, 10},  // a number where a string belongs
      {R"([])", Kind::Syntax, 1, 1},            // not an object
      {R"({"model":"m","model":"n"})", Kind::Duplicate},
      {R"({"model":"m"} {})", Kind::Syntax, 1, 15},
      {R"({"model":"m","x":1e999})", Kind::NotFinite},
      {R"({"model":"m","x":[1,]})", Kind::Syntax, 1, 21},
  };
  for (const auto& c : cases) {
    auto r = read_reply(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    EXPECT_EQ(r.error().line(), c.line) << c.body;
    EXPECT_EQ(r.error().column(), c.column) << c.body;
  }
}

TEST(JsonPull, ArraysNullsAndValuesInsideOpenLevels) {
  Reader r(R"({"list":[1,null,"t",{"v":[true]}],"opt":null})");
  ASSERT_TRUE(r.enter_object());
  ASSERT_EQ(**r.next_member(), "list");
  ASSERT_TRUE(r.enter_array());
  std::vector<std::string> seen;
  while (true) {
    auto more = r.next_element();
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    // take_null() consumes a null and reports true, or leaves any other value in place for the
    // next read.
    if (*r.take_null()) {
      seen.push_back("null");
    } else if (*r.peek() == Event::Number) {
      seen.push_back(std::to_string(*r.read_number()->as_u64()));
    } else {
      auto v = r.read_value();
      ASSERT_TRUE(v.has_value());
      seen.push_back(v->to_text());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "null", "\"t\"", R"({"v":[true]})"}));
  ASSERT_EQ(**r.next_member(), "opt");
  EXPECT_TRUE(*r.take_null());
  // At the closing brace next_member() gives no name, ending the object.
  EXPECT_FALSE(r.next_member()->has_value());
  EXPECT_TRUE(r.finish().has_value());

  // A duplicate inside a value read within open levels carries the full path.
  Reader deep(R"({"a":[0,{"b":{"c":1,"c":2}}]})");
  ASSERT_TRUE(deep.enter_object());
  ASSERT_TRUE(deep.next_member());
  ASSERT_TRUE(deep.enter_array());
  // Skips the element 0; read_value() then reads the next element without a next_element() call.
  ASSERT_TRUE(deep.skip_value());
  auto v = deep.read_value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().path(), "a[1].b.c");
  // A failed reader stays failed with the same error.
  EXPECT_EQ(deep.next().error(), v.error());

  // Levels past the first few open and close as the first ones do, and the path runs through
  // all of them.
  Reader deeper(R"({"a":[[[{"b":[{"d":[[1]],"c":1,"c":2}]}]]]})");
  ASSERT_TRUE(deeper.enter_object());
  ASSERT_TRUE(deeper.next_member());
  // depth() counts the open levels: the outer object is 1, the three arrays are 2 to 4, the inner
  // object is 5 and its array is 6.
  for (std::size_t level = 2; level <= 4; ++level) {
    ASSERT_TRUE(deeper.enter_array());
    EXPECT_EQ(deeper.depth(), level);
  }
  ASSERT_TRUE(deeper.enter_object());
  ASSERT_EQ(**deeper.next_member(), "b");
  ASSERT_TRUE(deeper.enter_array());
  EXPECT_EQ(deeper.depth(), 6u);
  auto repeated = deeper.read_value();
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().path(), "a[0][0][0].b[0].c");
  Reader walked(R"([[[[{"x":[[{"y":[true]}]]}]]],7])");
  ASSERT_TRUE(walked.enter_array());
  // Skipping the whole deep first element returns the reader to depth 1, so the 7 is read next,
  // and the closing bracket brings the depth to 0.
  ASSERT_TRUE(walked.skip_value());
  EXPECT_EQ(walked.depth(), 1u);
  EXPECT_EQ(*walked.read_number()->as_u64(), 7u);
  EXPECT_FALSE(*walked.next_element());
  EXPECT_EQ(walked.depth(), 0u);
  EXPECT_TRUE(walked.finish().has_value());

  // A wrong kind is refused at the value's first byte, with its position.
  Reader wrong("{\n  \"n\": \"7\"}");
  ASSERT_TRUE(wrong.enter_object());
  ASSERT_TRUE(wrong.next_member());
  auto n = wrong.read_number();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), JsonError::syntax(2, 8));
  EXPECT_EQ(wrong.position(), (corvantis::core::json::Position{2, 8}));
}

}  // namespace
