// Unicode character classes (Unicode 15.0) and the UTF-8 walking that the text checks share:
// white space, control characters, and the mark and extender classes of tokenisation.
#pragma once

#include <cstddef>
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

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// Empty, or white space only.
bool is_blank(std::string_view text);

// Whether any character of the text is a control character.
bool has_control(std::string_view text);

// Whether the texts are equal once ASCII letters A-Z are lowered; other bytes compare as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace corvantis::core::unicode
