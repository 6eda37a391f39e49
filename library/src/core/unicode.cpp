#include "core/unicode.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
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

bool is_not_printable(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return in(kNotPrintable, c);
}

bool is_grapheme_extend(char32_t c) { return c >= 0x300 && in(kGraphemeExtend, c); }

Decoded decode(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data() + at);
  switch (utf8_length(text, at)) {
    case 1: return {s[0], 1};
    case 2: return {static_cast<char32_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F)), 2};
    case 3: return {static_cast<char32_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F)), 3};
    case 4:
      return {static_cast<char32_t>(((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) |
                                    (s[3] & 0x3F)),
              4};
    default: return {0xFFFD, 1};
  }
}

bool is_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t at = 0;
  while (at < n) {
    // Eight ASCII bytes at a time.
    if (n - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      const std::uint64_t high = word & 0x8080808080808080ULL;
      if (high == 0) {
        at += 8;
        continue;
      }
      // Step over the ASCII bytes before the first high one.
      if constexpr (std::endian::native == std::endian::little) {
        at += static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
    }
    const std::size_t length = utf8_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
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
