#include "core/recognize/pieces.hpp"

#include <array>

#include "core/unicode.hpp"

namespace corvantis::core::recognize::pieces {
namespace {

// The classes of the 128 ASCII characters, so that the common case skips the table searches:
// white space is U+0009..U+000D and U+0020; the marks are the four runs of ASCII punctuation
// and symbols; no ASCII character is an extender; controls, digits and letters are words.
constexpr std::array<CharClass, 128> kAscii = [] {
  std::array<CharClass, 128> table{};
  for (unsigned c = 0; c < 128; ++c) {
    const bool white = (c >= 0x09 && c <= 0x0D) || c == 0x20;
    const bool mark =
        (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
    table[c] = white ? CharClass::WhiteSpace : mark ? CharClass::Mark : CharClass::Word;
  }
  return table;
}();

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

CharClass char_class(char32_t c) {
  if (c < 0x80) return kAscii[c];
  if (unicode::is_white_space(c)) return CharClass::WhiteSpace;
  if (unicode::is_mark(c)) return CharClass::Mark;
  if (unicode::is_extender(c)) return CharClass::Extender;
  return CharClass::Word;
}

bool Piece::is_mark(std::string_view text) const {
  if (byte_start >= text.size() || continuation(static_cast<unsigned char>(text[byte_start]))) return false;
  return char_class(unicode::decode(text, byte_start).c) == CharClass::Mark;
}

std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> tokens;
  // Tokens never outnumber bytes; growing the list as it fills costs more than the walk.
  tokens.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  bool open = false;  // a word is open
  std::size_t word_byte = 0;
  std::size_t word_char = 0;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++chars) {
    CharClass cls;
    std::size_t length = 1;
    if (bytes[at] < 0x80) {
      cls = kAscii[bytes[at]];
    } else {
      const unicode::Decoded d = unicode::decode(text, at);
      cls = char_class(d.c);
      length = d.length;
    }
    switch (cls) {
      case CharClass::WhiteSpace:
        if (open) tokens.push_back({word_byte, at, word_char, chars});
        open = false;
        break;
      case CharClass::Mark:
        if (open) tokens.push_back({word_byte, at, word_char, chars});
        open = false;
        tokens.push_back({at, at + length, chars, chars + 1});
        break;
      case CharClass::Extender:
      case CharClass::Word:
        if (open) break;
        // With no word open, a token ending right here can only be a mark token: an extender
        // written directly after it belongs to it.
        if (cls == CharClass::Extender && !tokens.empty() && tokens.back().byte_end == at) {
          tokens.back().byte_end = at + length;
          tokens.back().char_end = chars + 1;
          break;
        }
        open = true;
        word_byte = at;
        word_char = chars;
        break;
    }
    at += length;
  }
  if (open) tokens.push_back({word_byte, text.size(), word_char, chars});
  return tokens;
}

}  // namespace corvantis::core::recognize::pieces
