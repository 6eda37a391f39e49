#include "core/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace corvantis::core::unicode {
namespace {

struct Range {
  char32_t low;
  char32_t high;
};

#include "core/unicode_tables.inc"

template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const Range& r) { return value < r.low; });
  return it != std::begin(table) && c <= std::prev(it)->high;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return in(kWhiteSpace, c);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_mark(char32_t c) { return in(kMark, c); }

bool is_extender(char32_t c) { return in(kExtender, c); }

Decoded decode(std::string_view text, std::size_t at) {
  constexpr Decoded bad{0xFFFD, 1};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t left = text.size() - at;
  const unsigned char b0 = s[at];
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !continuation(s[at + 1])) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[at + 1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !continuation(s[at + 1]) || !continuation(s[at + 2])) return bad;
    char32_t c = ((b0 & 0x0F) << 12) | ((s[at + 1] & 0x3F) << 6) | (s[at + 2] & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return bad;
    return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !continuation(s[at + 1]) || !continuation(s[at + 2]) ||
        !continuation(s[at + 3]))
      return bad;
    char32_t c = ((b0 & 0x07) << 18) | ((s[at + 1] & 0x3F) << 12) | ((s[at + 2] & 0x3F) << 6) |
                 (s[at + 3] & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return bad;
    return {c, 4};
  }
  return bad;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode(text, at);
    if (d.c == U'\uFFFD' && d.length == 1) return false;
    at += d.length;
  }
  return true;
}

namespace {

// The length of the white-space character that ends exactly at `end` (and starts at or after
// `floor`), or 0. Every byte that is not a continuation byte starts a character of the forward
// reading, so the candidate lead bytes a few places back are the only starts to try.
std::size_t white_space_ending_at(std::string_view text, std::size_t floor, std::size_t end) {
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  if (!continuation(last)) return 0;
  for (std::size_t length = 2; length <= 4 && end - floor >= length; ++length) {
    const auto lead = static_cast<unsigned char>(text[end - length]);
    if (continuation(lead)) continue;
    const Decoded d = decode(text, end - length);
    return d.length == length && is_white_space(d.c) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode(text, begin);
    if (!is_white_space(d.c)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = white_space_ending_at(text, begin, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decode(text, at);
    if (!is_white_space(d.c)) return false;
    at += d.length;
  }
  return true;
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decode(text, at);
    if (is_control(d.c)) return true;
    at += d.length;
  }
  return false;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace corvantis::core::unicode
