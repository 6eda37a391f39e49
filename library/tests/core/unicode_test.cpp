#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace corvantis::core::unicode {
namespace {

namespace tables {
struct Range {
  char32_t low;
  char32_t high;
};
#include "core/unicode_tables.inc"
}  // namespace tables

template <std::size_t N>
void expect_sorted_and_disjoint(const tables::Range (&table)[N], const char* name) {
  for (std::size_t i = 0; i < N; ++i) {
    EXPECT_LE(table[i].low, table[i].high) << name << " " << i;
    if (i > 0) {
      EXPECT_LT(table[i - 1].high, table[i].low) << name << " " << i;
    }
  }
}

TEST(Unicode, GeneratedTables) {
  EXPECT_EQ(std::size(tables::kWhiteSpace), 10u);
  EXPECT_EQ(std::size(tables::kMark), 338u);
  EXPECT_EQ(std::size(tables::kExtender), 357u);
  expect_sorted_and_disjoint(tables::kWhiteSpace, "white space");
  expect_sorted_and_disjoint(tables::kMark, "mark");
  expect_sorted_and_disjoint(tables::kExtender, "extender");
  // Each range's ends and neighbours answer as the table says.
  for (const auto& r : tables::kMark) {
    EXPECT_TRUE(is_mark(r.low) && is_mark(r.high)) << std::hex << static_cast<std::uint32_t>(r.low);
    EXPECT_FALSE(is_extender(r.low) || is_white_space(r.low));
  }
  for (const auto& r : tables::kExtender) {
    EXPECT_TRUE(is_extender(r.low) && is_extender(r.high)) << std::hex << static_cast<std::uint32_t>(r.low);
    EXPECT_FALSE(is_mark(r.low) || is_white_space(r.low));
  }
  EXPECT_TRUE(is_extender(0x1171E));
  EXPECT_FALSE(is_mark(0x0903) || is_extender(0x0903) || is_white_space(0x0903));  // a word character
  EXPECT_TRUE(is_mark(0xFFFD));
}

TEST(Unicode, EscapeClasses) {
  expect_sorted_and_disjoint(tables::kNotPrintable, "not printable");
  expect_sorted_and_disjoint(tables::kGraphemeExtend, "grapheme extend");
  // Controls, format characters, surrogates, private use, unassigned code points, the line and
  // paragraph separators and every space but U+0020.
  for (char32_t c : {0x00u, 0x09u, 0x1Fu, 0x7Fu, 0x85u, 0xA0u, 0xADu, 0x200Bu, 0x2028u, 0x2029u, 0x3000u, 0xD800u,
                     0xE000u, 0x0378u, 0xFFFFu, 0x10FFFFu, 0xE0001u}) {
    EXPECT_TRUE(is_not_printable(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x20u, 0x21u, 0x7Eu, 0xE9u, 0x0301u, 0x4E2Du, 0x1F600u, 0xFFFDu}) {
    EXPECT_FALSE(is_not_printable(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Non-spacing and enclosing marks and the other grapheme extenders (ZWNJ, the half-width sound
  // marks, the tag characters); ZWJ, a spacing mark and an emoji modifier are not among them.
  for (char32_t c : {0x0300u, 0x0301u, 0x036Fu, 0x20DDu, 0x200Cu, 0xFF9Eu, 0xE0020u}) {
    EXPECT_TRUE(is_grapheme_extend(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x41u, 0xE9u, 0x200Du, 0x0903u, 0x1F3FBu}) {
    EXPECT_FALSE(is_grapheme_extend(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Unicode, WhiteSpaceIsExactlyTheListedSet) {
  const char32_t listed[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : listed) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Neighbours and look-alikes that are not white space.
  const char32_t others[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,
                             0x180E, 0x200B, 0x2060, 0xFEFF, 0x2027, 0x202A, 0x3001, 0x1FFF};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Unicode, ControlAndClasses) {
  EXPECT_TRUE(is_control(0x00));
  EXPECT_TRUE(is_control(0x1F));
  EXPECT_FALSE(is_control(0x20));
  EXPECT_FALSE(is_control(0x7E));
  EXPECT_TRUE(is_control(0x7F));
  EXPECT_TRUE(is_control(0x9F));
  EXPECT_FALSE(is_control(0xA0));

  EXPECT_TRUE(is_mark(U'!'));
  EXPECT_TRUE(is_mark(U'$'));     // Sc
  EXPECT_TRUE(is_mark(0x2014));   // em dash, Pd
  EXPECT_TRUE(is_mark(0x1F600));  // emoji, So
  EXPECT_FALSE(is_mark(U'a'));
  EXPECT_FALSE(is_mark(U'7'));
  EXPECT_TRUE(is_extender(0x0301));   // combining acute, Mn
  EXPECT_TRUE(is_extender(0x200D));   // zero width joiner, Cf
  EXPECT_TRUE(is_extender(0x1171E));  // Mn in Unicode 15.0
  EXPECT_FALSE(is_extender(0x0903));  // Mc: a word character
  EXPECT_FALSE(is_extender(U'a'));
  EXPECT_FALSE(is_mark(0x0301));
}

TEST(Unicode, TrimAndBlank) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"\t a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0 and U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"x\xC2\x85", "x"},                  // U+0085
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

// Trimming walks back from the end; reading forward character by character must agree with it
// on any bytes, malformed sequences and stray continuation bytes included.
TEST(Unicode, TrimAgreesWithAForwardReadingOnAnyBytes) {
  auto forward = [](std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_white_space(decode(text, begin).c)) begin += decode(text, begin).length;
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
      const Decoded d = decode(text, at);
      at += d.length;
      if (!is_white_space(d.c)) end = at;
    }
    return text.substr(begin, end - begin);
  };
  const std::string pieces[] = {
      " ",    "\t",   "x",    "\xC2", "\x85",     "\xA0",         "\x80",         "\x9A",        "\xE1",
      "\xE3", "\xE2", "\xF0", "\x9F", "\xC2\xA0", "\xE3\x80\x80", "\xE1\x9A\x80", "\xE2\x80\xA8"};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    seed = seed * 1664525U + 1013904223U;
    const int count = static_cast<int>(seed >> 28);
    for (int i = 0; i < count; ++i) {
      seed = seed * 1664525U + 1013904223U;
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    ASSERT_EQ(trim_white_space(text), forward(text)) << ::testing::PrintToString(text);
    ASSERT_EQ(is_blank(text), forward(text).empty()) << ::testing::PrintToString(text);
  }
}

TEST(Unicode, DecodeRefusesMalformedSequences) {
  struct Case {
    std::string text;
    char32_t c;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xE2\x82", 0xFFFD, 1},          // cut short
      {"\x80", 0xFFFD, 1},              // lone continuation
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.text, 0);
    EXPECT_EQ(d.c, c.c);
    EXPECT_EQ(d.length, c.length);
  }
  EXPECT_TRUE(has_control("a\xC2\x80"));  // U+0080
  EXPECT_FALSE(has_control("a\xC2\xA0"));
}

// Every scalar value encodes to the sequence the reading takes back whole; every other byte
// sequence, tried exhaustively up to two bytes and over the boundary leads beyond, is refused.
TEST(Unicode, TheReadingAcceptsExactlyTheEncodingsOfScalarValues) {
  std::set<std::string> encodings;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, c);
    ASSERT_EQ(utf8_length(one, 0), one.size()) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(decode(one, 0).c, c);
    ASSERT_TRUE(is_utf8(one));
    if (one.size() <= 3) encodings.insert(one);
  }
  // A text is well formed when it splits into encodings.
  auto splits = [&](auto& self, const std::string& bytes) -> bool {
    if (bytes.empty()) return true;
    for (std::size_t length = 1; length <= std::min<std::size_t>(3, bytes.size()); ++length)
      if (encodings.contains(bytes.substr(0, length)) && self(self, bytes.substr(length))) return true;
    return false;
  };
  auto check = [&](const std::string& bytes) {
    ASSERT_EQ(utf8_length(bytes, 0) == bytes.size(), encodings.contains(bytes)) << ::testing::PrintToString(bytes);
    ASSERT_EQ(is_utf8(bytes), splits(splits, bytes)) << ::testing::PrintToString(bytes);
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  for (int lead : {0xE0, 0xE1, 0xED, 0xEE, 0xEF})
    for (int b = 0x70; b < 0xD0; ++b)
      for (int c = 0x70; c < 0xD0; ++c) check({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
  // Four bytes: only the lead and the second byte decide, given sound continuation bytes.
  for (int lead = 0xEF; lead <= 0xF5; ++lead)
    for (int b = 0; b < 256; ++b) {
      const std::string bytes = {static_cast<char>(lead), static_cast<char>(b), '\x80', '\x80'};
      const bool valid = (lead == 0xF0 && b >= 0x90 && b <= 0xBF) ||
                         (lead >= 0xF1 && lead <= 0xF3 && b >= 0x80 && b <= 0xBF) ||
                         (lead == 0xF4 && b >= 0x80 && b <= 0x8F);
      ASSERT_EQ(is_utf8(bytes), valid) << lead << " " << b;
    }
}

// The whole-text check reads eight ASCII bytes at a time: a fault is found at any offset.
TEST(Unicode, AFaultIsFoundWhereverItStands) {
  for (std::size_t at = 0; at < 20; ++at) {
    for (std::string_view bad : {"\x80", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
      std::string text(20, 'a');
      text.insert(at, bad);
      EXPECT_FALSE(is_utf8(text)) << at << " " << ::testing::PrintToString(std::string(bad));
    }
    std::string good(20, 'a');
    good.insert(at, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(is_utf8(good)) << at;
  }
  EXPECT_TRUE(is_utf8(""));
}

// The eight-byte ASCII steps of the whole-text check agree with reading one character at a time
// over random bytes, mostly ASCII with stray high bytes at every position.
TEST(Unicode, TheWholeTextCheckAgreesWithTheCharacterReader) {
  std::mt19937 random(42);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, 'a');
    for (char& c : text) {
      const unsigned roll = random() % 16;
      c = static_cast<char>(roll < 12 ? 0x20 + random() % 0x5F : random() % 256);
    }
    bool by_character = true;
    for (std::size_t at = 0; at < text.size() && by_character;) {
      const Decoded d = decode(text, at);
      const bool replaced = d.c == U'\uFFFD' && utf8_length(text, at) == 0;
      by_character = !replaced;
      at += d.length;
    }
    ASSERT_EQ(is_utf8(text), by_character) << ::testing::PrintToString(text);
  }
}

// Texts of 64 bytes and more are checked 32 bytes at a time. Over random texts built from
// encodings of random scalar values, with a few bytes replaced by random ones, it agrees with
// reading one character at a time, wherever the fault sits against the 32-byte blocks.
TEST(Unicode, TheBlockCheckAgreesWithTheCharacterReader) {
  std::mt19937 random(7);
  auto scalar = [&]() -> char32_t {
    switch (random() % 4) {
      case 0:
        return 0x20 + random() % 0x5F;
      case 1:
        return 0x80 + random() % 0x780;
      case 2: {
        const char32_t c = 0x800 + random() % 0xF800;
        return c >= 0xD800 && c <= 0xDFFF ? c - 0x800 : c;
      }
      default:
        return 0x10000 + random() % 0x100000;
    }
  };
  // Bytes that sit at the edges of the rules: leads, continuations, their limits.
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  auto by_character = [](const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t length = utf8_length(text, at);
      if (length == 0) return false;
      at += length;
    }
    return true;
  };
  int valid = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const std::size_t target = 60 + random() % 200;
    while (text.size() < target) append_utf8(text, scalar());
    const int changes = static_cast<int>(random() % 3);
    for (int change = 0; change < changes; ++change) {
      const std::size_t at = random() % text.size();
      text[at] = static_cast<char>(random() % 2 ? edges[random() % std::size(edges)] : random() % 256);
    }
    if (random() % 4 == 0) text.resize(text.size() - random() % 4);  // maybe cut a character short
    const bool expected = by_character(text);
    valid += expected ? 1 : 0;
    ASSERT_EQ(is_utf8(text), expected) << ::testing::PrintToString(text);
  }
  EXPECT_GT(valid, 5000);
  // One bad sequence at every place of a long ASCII or Greek text, a cut one at its very end.
  for (std::string_view fill : {"a", "\xCE\xB1"}) {
    std::string base;
    while (base.size() < 150) base += fill;
    for (std::size_t at = 0; at <= base.size(); at += fill.size()) {
      for (std::string_view bad :
           {"\x80", "\xC3", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xF0\x9F\x98"}) {
        std::string text = base;
        text.insert(at, bad);
        ASSERT_FALSE(is_utf8(text)) << at << " " << ::testing::PrintToString(text);
      }
      std::string good = base;
      good.insert(at, "\xF0\x9F\x98\x80");
      ASSERT_TRUE(is_utf8(good)) << at;
    }
  }
}

}  // namespace
}  // namespace corvantis::core::unicode
