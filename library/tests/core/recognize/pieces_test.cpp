#include "core/recognize/pieces.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace corvantis::core::recognize::pieces {
namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (const Piece& p : pieces(text)) out.emplace_back(text.substr(p.byte_start, p.byte_end - p.byte_start));
  return out;
}

TEST(Pieces, PositionsInBytesAndCharacters) {
  struct Case {
    std::string text;
    std::vector<Piece> tokens;
  };
  const Case cases[] = {
      {"Hello, world!", {{0, 5, 0, 5}, {5, 6, 5, 6}, {7, 12, 7, 12}, {12, 13, 12, 13}}},
      {"", {}},
      {" \t\n\xC2\xA0\xE3\x80\x80 ", {}},  // ASCII white space, U+00A0, U+3000
      // U+10400 (a letter outside the BMP) is four bytes and one character.
      {"\xF0\x90\x90\x80x y", {{0, 5, 0, 2}, {6, 7, 3, 4}}},
      // An emoji is a mark token of its own; the word after it starts right behind it.
      {"a\xF0\x9F\x98\x80"
       "b",
       {{0, 1, 0, 1}, {1, 5, 1, 2}, {5, 6, 2, 3}}},
      // A combining acute after a comma joins the comma's token...
      {"a,\xCC\x81 b", {{0, 1, 0, 1}, {1, 4, 1, 3}, {5, 6, 4, 5}}},
      // ... after a space it starts a word...
      {"a \xCC\x81"
       "b",
       {{0, 1, 0, 1}, {2, 5, 2, 4}}},
      // ... and at the start of the text too.
      {"\xCC\x81"
       "a",
       {{0, 3, 0, 2}}},
      // Inside a word it continues the word; after a mark that follows a word it joins the mark.
      {"e\xCC\x81.\xE2\x80\x8D", {{0, 3, 0, 2}, {3, 7, 2, 4}}},
      // Several extenders after one mark all join it.
      {"!\xCC\x81\xCC\x81", {{0, 5, 0, 3}}},
      // U+0903 is a spacing mark (Mc): a word character.
      {"\xE0\xA4\x83", {{0, 3, 0, 1}}},
      // A stray byte is one U+FFFD character, a mark token one byte long.
      {"a\x80"
       "b\xE2\x82",
       {{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}, {3, 4, 3, 4}, {4, 5, 4, 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(c.text), c.tokens) << ::testing::PrintToString(c.text);
}

TEST(Pieces, WordsAndMarks) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"Acme, Inc.", {"Acme", ",", "Inc", "."}},
      {"U.S.", {"U", ".", "S", "."}},
      {"$5", {"$", "5"}},
      {"2024", {"2024"}},
      {"rock\xE2\x80\x94n-roll", {"rock", "\xE2\x80\x94", "n", "-", "roll"}},  // em dash
      {"caf\xC3\xA9\xE3\x80\x80ok", {"caf\xC3\xA9", "ok"}},                    // U+3000 separates
      {"\x01x\x7F", {"\x01x\x7F"}},                                            // controls are word characters
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.text), c.tokens) << c.text;
}

TEST(Pieces, AsciiClassesEqualTheUnicodeTables) {
  for (char32_t c = 0; c < 128; ++c) {
    const CharClass expected = unicode::is_white_space(c) ? CharClass::WhiteSpace
                               : unicode::is_mark(c)      ? CharClass::Mark
                               : unicode::is_extender(c)  ? CharClass::Extender
                                                          : CharClass::Word;
    EXPECT_EQ(char_class(c), expected) << static_cast<std::uint32_t>(c);
    // The walk reads ASCII bytes without decoding: a lone byte must tokenise as its class says.
    const std::string one(1, static_cast<char>(c));
    const std::size_t count = pieces(one).size();
    EXPECT_EQ(count, expected == CharClass::WhiteSpace ? 0u : 1u) << static_cast<std::uint32_t>(c);
  }
}

TEST(Pieces, IsMark) {
  const std::string text = "a \xE2\x80\x94 \xF0\x9F\x98\x80";  // a, em dash, emoji
  EXPECT_FALSE((Piece{0, 1, 0, 1}.is_mark(text)));
  EXPECT_TRUE((Piece{2, 5, 2, 3}.is_mark(text)));
  EXPECT_FALSE((Piece{3, 5, 3, 4}.is_mark(text)));  // inside the dash
  EXPECT_TRUE((Piece{6, 10, 4, 5}.is_mark(text)));
  EXPECT_FALSE((Piece{10, 10, 5, 5}.is_mark(text)));  // the end of the text
  EXPECT_FALSE((Piece{99, 100, 0, 0}.is_mark(text)));
  for (const Piece& p : pieces("x,\xCC\x81y")) EXPECT_EQ(p.is_mark("x,\xCC\x81y"), p.byte_start == 1);
}

// The rules one by one, with the class functions of the tables and no shortcut.
std::vector<Piece> reference(std::string_view text) {
  std::vector<Piece> out;
  std::optional<std::pair<std::size_t, std::size_t>> open;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++chars) {
    const unicode::Decoded d = unicode::decode(text, at);
    if (unicode::is_white_space(d.c) || unicode::is_mark(d.c)) {
      if (open) out.push_back({open->first, at, open->second, chars});
      open.reset();
      if (unicode::is_mark(d.c)) out.push_back({at, at + d.length, chars, chars + 1});
    } else if (!open) {
      if (unicode::is_extender(d.c) && !out.empty() && out.back().byte_end == at) {
        out.back().byte_end = at + d.length;
        out.back().char_end = chars + 1;
      } else {
        open.emplace(at, chars);
      }
    }
    at += d.length;
  }
  if (open) out.push_back({open->first, text.size(), open->second, chars});
  return out;
}

TEST(Pieces, AgreesWithTheRulesOnAnyBytes) {
  const std::string parts[] = {" ",
                               "a",
                               "Z",
                               "7",
                               ",",
                               "$",
                               "\t",
                               "\xCC\x81",
                               "\x80",
                               "\xC3",
                               "\xE2",
                               "\xF0",
                               "\xC3\xA9",
                               "\xC2\xA0",
                               "\xE2\x80\x8D",
                               "\xF0\x9F\x98\x80",
                               "\xEF\xBF\xBD",
                               "\xF0\x91\x9C\x9E",
                               "\xE0\xA4\x83"};
  std::uint32_t seed = 2024;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    seed = seed * 1664525U + 1013904223U;
    const int count = static_cast<int>(seed >> 28);
    for (int i = 0; i < count; ++i) {
      seed = seed * 1664525U + 1013904223U;
      text += parts[(seed >> 16) % std::size(parts)];
    }
    const std::vector<Piece> got = pieces(text);
    ASSERT_EQ(got, reference(text)) << ::testing::PrintToString(text);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].byte_end, got[i].byte_start);
  }
}

}  // namespace
}  // namespace corvantis::core::recognize::pieces
