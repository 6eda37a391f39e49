#include "core/unicode.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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
    case 1:
      return {s[0], 1};
    case 2:
      return {static_cast<char32_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F)), 3};
    case 4:
      return {
          static_cast<char32_t>(((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F)),
          4};
    default:
      return {0xFFFD, 1};
  }
}

namespace {

// Whole-text check one character at a time, stepping over eight ASCII bytes at once.
bool is_utf8_bytewise(std::string_view text) {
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

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANTIS_UTF8_WIDE 1

// The 32-byte check: each byte is classed with its predecessor through three nibble lookups (the
// high and low nibble of the byte before, the high nibble of the byte itself), whose AND is
// non-zero exactly when the pair cannot stand in well-formed UTF-8; the third and fourth bytes
// of long sequences are then matched against the leads two and three places back. It accepts
// what `utf8_length` accepts, character after character (a property test holds the two together).
namespace wide {

constexpr char kTooShort = 1 << 0;        // a lead not followed by a continuation
constexpr char kTooLong = 1 << 1;         // a continuation after ASCII
constexpr char kOverlong3 = 1 << 2;       // E0 80..9F
constexpr char kTooLarge = 1 << 3;        // F4 90..BF, F5..FF
constexpr char kSurrogate = 1 << 4;       // ED A0..BF
constexpr char kOverlong2 = 1 << 5;       // C0, C1
constexpr char kTooLarge1000 = 1 << 6;    // F5..FF 80..8F
constexpr char kOverlong4 = 1 << 6;       // F0 80..8F
constexpr char kTwoConts = char(1 << 7);  // a continuation after a continuation
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

#define CORVANTIS_WIDE __attribute__((target("avx2"), always_inline)) inline

CORVANTIS_WIDE __m256i table(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7, char b8, char b9,
                             char b10, char b11, char b12, char b13, char b14, char b15) {
  return _mm256_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b0, b1, b2, b3, b4, b5,
                          b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}

CORVANTIS_WIDE __m256i high_nibbles(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// The bytes `N` places back: the last `N` of `previous`, then all but the last `N` of `input`.
template <int N>
CORVANTIS_WIDE __m256i back(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

CORVANTIS_WIDE __m256i faults(__m256i input, __m256i previous) {
  const __m256i prev1 = back<1>(input, previous);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
            kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(prev1));
  constexpr char kAbove = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
            kAbove, kAbove, kAbove, kAbove, kAbove, kAbove, kAbove, kAbove, kAbove | kSurrogate, kAbove, kAbove),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr char kContinuation = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte_2_high =
      _mm256_shuffle_epi8(table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                kContinuation | kOverlong3 | kTooLarge1000 | kOverlong4,
                                kContinuation | kOverlong3 | kTooLarge, kContinuation | kSurrogate | kTooLarge,
                                kContinuation | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
                          high_nibbles(input));
  const __m256i pairs = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // A third byte (lead E0..FF two back) or fourth byte (lead F0..FF three back) must be a
  // continuation after a continuation: exactly the pairs flagged kTwoConts, no others.
  const __m256i third = _mm256_subs_epu8(back<2>(input, previous), _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(back<3>(input, previous), _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i expected = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(expected, pairs);
}

// Non-zero where the block ends inside a sequence (a lead among its last three bytes that needs
// more bytes than remain).
CORVANTIS_WIDE __m256i unfinished(__m256i input) {
  const __m256i most =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
  return _mm256_subs_epu8(input, most);
}

struct Scan {
  __m256i error;
  __m256i previous;
  __m256i previous_unfinished;
};

CORVANTIS_WIDE void step(Scan& scan, __m256i input) {
  if (_mm256_movemask_epi8(input) == 0) {
    scan.error = _mm256_or_si256(scan.error, scan.previous_unfinished);
    scan.previous_unfinished = _mm256_setzero_si256();
  } else {
    scan.error = _mm256_or_si256(scan.error, faults(input, scan.previous));
    scan.previous_unfinished = unfinished(input);
  }
  scan.previous = input;
}

__attribute__((target("avx2"))) bool is_utf8(const char* data, std::size_t n) {
  Scan scan{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t at = 0;
  for (; n - at >= 32; at += 32) {
    step(scan, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at)));
    // Stop early once a fault is seen, every 1 KiB.
    if ((at & 1023) == 992 && !_mm256_testz_si256(scan.error, scan.error)) return false;
  }
  if (at < n) {
    // The last bytes, followed by zeros (ASCII, which a cut sequence cannot precede).
    alignas(32) char last[32] = {};
    std::memcpy(last, data + at, n - at);
    step(scan, _mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  const __m256i error = _mm256_or_si256(scan.error, scan.previous_unfinished);
  return _mm256_testz_si256(error, error) != 0;
}

#undef CORVANTIS_WIDE

bool available() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

}  // namespace wide
#endif

}  // namespace

bool is_utf8(std::string_view text) {
#ifdef CORVANTIS_UTF8_WIDE
  // Short texts (names, labels, most rows) are checked a character at a time.
  if (text.size() >= 64 && wide::available()) return wide::is_utf8(text.data(), text.size());
#endif
  return is_utf8_bytewise(text);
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
