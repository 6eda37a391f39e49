// Unicode character classes (Unicode 15.0) and the UTF-8 walking that the text checks share:
// white space, control characters, and the mark and extender classes of tokenisation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::core::unicode {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// A control character: below U+0020, or U+007F..U+009F.
bool is_control(char32_t c);

// General category Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc, Sk or So (punctuation and symbols).
bool is_mark(char32_t c);

// General category Mn, Me or Cf (non-spacing and enclosing marks, format characters).
bool is_extender(char32_t c);

// Not printable: general category Cc, Cf, Cs, Co or Cn (unassigned), Zl, Zp, or Zs other than
// U+0020.
bool is_not_printable(char32_t c);

// The Grapheme_Extend property: the characters that extend the grapheme before them (combining
// marks and their like).
bool is_grapheme_extend(char32_t c);

// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts at byte `at`
// (which must be below text.size()), or 0 when none starts there: a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF or a sequence cut short. This is the one
// definition of well-formed UTF-8 that every reader of text uses.
inline std::size_t utf8_length(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return 1;
  // The k-th byte after the lead lies in [low, high].
  auto next = [&](std::size_t k, unsigned char low, unsigned char high) {
    if (at + k >= n) return false;
    const auto b = static_cast<unsigned char>(text[at + k]);
    return b >= low && b <= high;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return next(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return next(1, 0xA0, 0xBF) && next(2, 0x80, 0xBF) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return next(1, 0x80, 0xBF) && next(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xED) return next(1, 0x80, 0x9F) && next(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return next(1, 0x90, 0xBF) && next(2, 0x80, 0xBF) && next(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return next(1, 0x80, 0xBF) && next(2, 0x80, 0xBF) && next(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 == 0xF4) return next(1, 0x80, 0x8F) && next(2, 0x80, 0xBF) && next(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// One character read from UTF-8 text: its scalar value and its length in bytes. A byte that
// does not start a well-formed sequence reads as U+FFFD of length 1.
struct Decoded {
  char32_t c;
  std::size_t length;
};

// Reads the character that starts at byte `at` (which must be below text.size()).
Decoded decode(std::string_view text, std::size_t at);

// Whether the text is well-formed UTF-8.
bool is_utf8(std::string_view text);

// Appends the UTF-8 form of the scalar value `c` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// Empty, or white space only.
bool is_blank(std::string_view text);

// Whether any character of the text is a control character.
bool has_control(std::string_view text);

// Whether the texts are equal once ASCII letters A-Z are lowered; other bytes compare as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace corvantis::core::unicode
