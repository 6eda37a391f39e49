// Tokens of a text for entity recognition: words and single punctuation or symbol characters,
// each with its place in bytes and in characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvantis::core::recognize::pieces {

// One token. Byte positions are offsets into the UTF-8 text; char positions count Unicode
// scalar values, as a Python string is indexed. Ends are exclusive.
struct Piece {
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
  std::size_t char_start = 0;
  std::size_t char_end = 0;

  // Whether the character at the token's byte start is a mark (punctuation or symbol); false
  // when that offset is the end of the text or falls inside a character.
  bool is_mark(std::string_view text) const;

  friend bool operator==(const Piece&, const Piece&) = default;
};

// The classes a character falls in for tokenisation; the first three are disjoint and
// everything else is a word character.
enum class CharClass : std::uint8_t { WhiteSpace, Mark, Extender, Word };

CharClass char_class(char32_t c);

// The tokens of a text in text order. White space separates tokens and is dropped; each mark
// is a token of its own, one character long, and takes along the extenders (combining marks,
// format characters) written right after it; every other run of characters is a word. A byte
// that does not start well-formed UTF-8 reads as one U+FFFD character, which is a mark.
std::vector<Piece> pieces(std::string_view text);

}  // namespace corvantis::core::recognize::pieces
