/*
 * Implements the JSON value, its writers and two readers that share the same scanning routines.
 * Writing goes through escape_into, number_into and format_double, either straight into a string
 * (Writer's single calls) or through a 4 KB Sink for a whole tree. Reading is done by a pull
 * Reader, whose peek/take pair keeps a stack of open levels. read_value hands a whole subtree to a
 * one-pass Builder, which reports its fault back so the Reader can turn it into a JsonError with a
 * line and column or a member path. parse is read_value followed by a check that only whitespace
 * remains.
 */
#include "core/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "core/failure.hpp"
#include "core/hex.hpp"
#include "core/panic.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::json {

// ---------------------------------------------------------------------------------------------
// Errors

JsonError JsonError::duplicate(std::string path) {
  JsonError e;
  e.kind_ = Kind::Duplicate;
  e.path_ = std::move(path);
  return e;
}

JsonError JsonError::not_finite() {
  JsonError e;
  e.kind_ = Kind::NotFinite;
  return e;
}

JsonError JsonError::too_deep() {
  JsonError e;
  e.kind_ = Kind::TooDeep;
  return e;
}

JsonError JsonError::syntax(std::uint64_t line, std::uint64_t column) {
  JsonError e;
  e.kind_ = Kind::Syntax;
  e.line_ = line;
  e.column_ = column;
  return e;
}

std::string_view JsonError::message() const {
  switch (kind_) {
    case Kind::Duplicate:
      return text::kDuplicate;
    case Kind::NotFinite:
      return text::kNotFinite;
    case Kind::TooDeep:
      return text::kTooDeep;
    case Kind::Syntax:
      break;
  }
  return text::kSyntax;
}

// Builds a duplicate path from the inside out: a name piece is joined with a dot and an index
// piece with none, so "a" before "[2].b" gives "a[2].b" and "a" before "b" gives "a.b". An empty
// inner path (a repeated empty name) still gets the dot. Errors of other kinds pass through
// unchanged.
JsonError prefix_duplicate(JsonError error, std::string_view piece) {
  if (error.kind() != JsonError::Kind::Duplicate) return error;
  const std::string& inner = error.path();
  std::string path;
  path.reserve(piece.size() + 1 + inner.size());
  path.append(piece);
  if (inner.empty() || inner.front() != '[') path.push_back('.');
  path.append(inner);
  return JsonError::duplicate(std::move(path));
}

// ---------------------------------------------------------------------------------------------
// Numbers

std::uint64_t Number::unsigned_value() const {
  // Each of these accessors panics on a form mismatch; the as_ functions below are the checked way
  // to read a number.
  if (form_ != Form::Unsigned) panic("a JSON number read in a form it does not hold");
  return u_;
}

std::int64_t Number::signed_value() const {
  if (form_ != Form::Signed) panic("a JSON number read in a form it does not hold");
  return i_;
}

double Number::double_value() const {
  if (form_ != Form::Double) panic("a JSON number read in a form it does not hold");
  return d_;
}

std::optional<std::uint64_t> Number::as_u64() const {
  if (form_ == Form::Unsigned) return u_;
  return std::nullopt;
}

std::optional<std::int64_t> Number::as_i64() const {
  if (form_ == Form::Signed) return i_;
  // An unsigned value up to 2^63-1 also reads as signed; a larger one gives none.
  if (form_ == Form::Unsigned && u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(u_);
  return std::nullopt;
}

// An integer above 2^53 may not be held exactly by the double it becomes.
double Number::as_f64() const {
  switch (form_) {
    case Form::Unsigned:
      return static_cast<double>(u_);
    case Form::Signed:
      return static_cast<double>(i_);
    case Form::Double:
      break;
  }
  return d_;
}

bool Number::operator==(const Number& other) const {
  // Forms must match, so unsigned 1 and double 1.0 compare unequal; doubles compare with ==, so
  // 0.0 equals -0.0.
  if (form_ != other.form_) return false;
  switch (form_) {
    case Form::Unsigned:
      return u_ == other.u_;
    case Form::Signed:
      return i_ == other.i_;
    case Form::Double:
      break;
  }
  return d_ == other.d_;
}

// ---------------------------------------------------------------------------------------------
// The value

const Json* Json::member(std::string_view name) const {
  // A linear scan that returns the first member with the name; an object built by the parser holds
  // no repeated names, since the builder refuses them.
  const Object* object = if_object();
  if (object == nullptr) return nullptr;
  for (const Member& m : *object) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

bool operator==(const Json& a, const Json& b) { return a.value_ == b.value_; }

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Bytes of x that are zero (the lowest marked byte is exact).
inline std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// Bytes of x below 0x20 (the lowest marked byte is exact).
inline std::uint64_t control_bytes(std::uint64_t x) { return (x - kOnes * 0x20) & ~x & kHighs; }

// The offset of the first byte at or after `i` that a string writer must escape, or `n`.
inline std::size_t next_escape(const char* s, std::size_t i, std::size_t n) {
  // On little-endian targets eight bytes are tested per step. countr_zero of the mask finds the
  // first marked byte, because the lowest byte in memory is the lowest in the word; only the
  // lowest mark is relied on, as the helpers promise.
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      const std::uint64_t x = load8(s + i);
      const std::uint64_t m =
          (control_bytes(x) | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\'))) & ~(x & kHighs);
      if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
      i += 8;
    }
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
    ++i;
  }
  return n;
}

// Output gathered in a local buffer and appended to the string a block at a time.
class Sink {
 public:
  // The destructor flushes, so the string holds the output only once the Sink has ended;
  // Json::write relies on its sink going out of scope on return.
  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { flush(); }

  void put(char c) {
    if (n_ == kSize) flush();
    buf_[n_++] = c;
  }
  void write(const char* p, std::size_t k) {
    // A piece that does not fit flushes the buffer first; a piece larger than half the buffer then
    // goes straight to the string rather than being copied twice.
    if (k > kSize - n_) {
      flush();
      if (k > kSize / 2) {
        out_.append(p, k);
        return;
      }
    }
    std::memcpy(buf_ + n_, p, k);
    n_ += k;
  }
  // Room for `k` (at most 64) bytes; `commit` says how many were written.
  char* room(std::size_t k) {
    // After the flush the returned pointer has k free bytes, as long as k is within the buffer;
    // format_double needs 32.
    if (kSize - n_ < k) flush();
    return buf_ + n_;
  }
  void commit(std::size_t k) { n_ += k; }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 4096;
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[kSize];
};

// Writes a double as the writer writes it into `dst` (room for 32 bytes); gives its length.
std::size_t format_double(char* dst, double v) {
  // The JSON form of a double: plain decimal for decimal exponents -5 to 15, exponent form outside
  // that range, and null for a value that is not finite. A whole value keeps ".0" so that it reads
  // back as a double, where "2" would read as an unsigned integer.
  if (!std::isfinite(v)) {
    std::memcpy(dst, "null", 4);
    return 4;
  }
  // Zero is written apart so its sign survives; "-0.0" reads back as the double -0.0.
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(dst, "-0.0", 4);
      return 4;
    }
    std::memcpy(dst, "0.0", 3);
    return 3;
  }
  // The shortest round-trip digits, in the form [-]d[.ddd]e±x.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  std::size_t t = 0;
  if (*p == '-') {
    dst[t++] = '-';
    ++p;
  }
  // A shortest round-trip has at most 17 significant digits, so 24 places are ample.
  char digits[24];
  std::size_t nd = 0;
  digits[nd++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[nd++] = *p++;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign
  int e = 0;
  while (p < r.ptr) e = e * 10 + (*p++ - '0');
  if (negative_exponent) e = -e;

  if (e >= -5 && e <= 15) {
    // Digits "15" with e = -3 give "0.0015": -e-1 = 2 zeros come between the point and the digits.
    if (e < 0) {
      dst[t++] = '0';
      dst[t++] = '.';
      for (int z = 0; z < -e - 1; ++z) dst[t++] = '0';
      std::memcpy(dst + t, digits, nd);
      return t + nd;
    }
    const std::size_t whole = static_cast<std::size_t>(e) + 1;
    // A whole value is padded with zeros and ends in ".0": digits "15" with e = 2 give "150.0".
    if (nd <= whole) {
      std::memcpy(dst + t, digits, nd);
      t += nd;
      for (std::size_t z = nd; z < whole; ++z) dst[t++] = '0';
      dst[t++] = '.';
      dst[t++] = '0';
      return t;
    }
    // The point falls inside the digits: "125" with e = 1 gives "12.5".
    std::memcpy(dst + t, digits, whole);
    t += whole;
    dst[t++] = '.';
    std::memcpy(dst + t, digits + whole, nd - whole);
    return t + nd - whole;
  }
  // The exponent is written without leading zeros: 1.5e-6 stays "1.5e-6", and 1e16 becomes
  // "1e+16".
  dst[t++] = digits[0];
  if (nd > 1) {
    dst[t++] = '.';
    std::memcpy(dst + t, digits + 1, nd - 1);
    t += nd - 1;
  }
  dst[t++] = 'e';
  dst[t++] = e < 0 ? '-' : '+';
  const auto er = std::to_chars(dst + t, dst + 32, e < 0 ? -e : e);
  return static_cast<std::size_t>(er.ptr - dst);
}

template <class Out>
void escape_into(Out& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (true) {
    const std::size_t j = next_escape(p, i, n);
    out.write(p + i, j - i);
    if (j == n) return;
    const auto c = static_cast<unsigned char>(p[j]);
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t len = 2;
    switch (c) {
      case '"':
        esc[1] = '"';
        break;
      case '\\':
        esc[1] = '\\';
        break;
      case '\b':
        esc[1] = 'b';
        break;
      case '\t':
        esc[1] = 't';
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\f':
        esc[1] = 'f';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = hex::kDigits[c >> 4];
        esc[5] = hex::kDigits[c & 15];
        len = 6;
    }
    out.write(esc, len);
    i = j + 1;
  }
}

// Appends to a string directly (for the single calls of `Writer`).
struct Direct {
  // Has Sink's put/write pair without buffering, so the templates here serve both.
  std::string& out;
  void put(char c) { out.push_back(c); }
  void write(const char* p, std::size_t k) { out.append(p, k); }
};

template <class Out>
void string_into(Out& out, std::string_view s) {
  out.put('"');
  escape_into(out, s);
  out.put('"');
}

// Integers are written with to_chars; 20 digits and a sign fit in 32 bytes, as does the longest
// double text.
template <class Out>
void number_into(Out& out, const Number& n) {
  char buf[32];
  std::size_t len = 0;
  switch (n.form()) {
    case Number::Form::Unsigned:
      len = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n.unsigned_value()).ptr - buf);
      break;
    case Number::Form::Signed:
      len = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n.signed_value()).ptr - buf);
      break;
    case Number::Form::Double:
      len = format_double(buf, n.double_value());
      break;
  }
  out.write(buf, len);
}

// Recurses once per level of nesting and writes members and elements in their stored order, with
// no spaces.
void value_into(Sink& out, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out.write("null", 4);
      return;
    case Json::Kind::Bool:
      if (*v.if_bool())
        out.write("true", 4);
      else
        out.write("false", 5);
      return;
    case Json::Kind::Number: {
      const Number& n = *v.if_number();
      if (n.is_double()) {
        // A double is formatted straight into the sink's buffer, skipping the copy that
        // number_into would make.
        out.commit(format_double(out.room(32), n.double_value()));
        return;
      }
      number_into(out, n);
      return;
    }
    case Json::Kind::String:
      string_into(out, *v.if_string());
      return;
    case Json::Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Json& item : *v.if_array()) {
        if (!first) out.put(',');
        first = false;
        value_into(out, item);
      }
      out.put(']');
      return;
    }
    case Json::Kind::Object: {
      out.put('{');
      bool first = true;
      for (const Json::Member& m : *v.if_object()) {
        if (!first) out.put(',');
        first = false;
        string_into(out, m.name);
        out.put(':');
        value_into(out, m.value);
      }
      out.put('}');
      return;
    }
  }
}

inline void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  Direct direct{out};
  escape_into(direct, s);
}

void append_double(std::string& out, double v) {
  char buf[32];
  out.append(buf, format_double(buf, v));
}

void Json::write(std::string& out) const {
  Sink sink(out);
  value_into(sink, *this);
}

void Json::write(Writer& writer) const { writer.value(*this); }

std::string Json::to_text() const {
  std::string out;
  write(out);
  return out;
}

// comma_ is true after a complete value and false right after an opening bracket or a key. Each
// call that starts a value or a key first calls separate(); end_array and end_object do not, so a
// closing bracket never takes a comma.
Writer& Writer::null() {
  separate();
  out_->append("null", 4);
  comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  if (b)
    out_->append("true", 4);
  else
    out_->append("false", 5);
  comma_ = true;
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) { return number(Number::from_unsigned(v)); }

Writer& Writer::signed_integer(std::int64_t v) { return number(Number::from_signed(v)); }

Writer& Writer::floating(double v) { return number(Number::from_double(v)); }

Writer& Writer::number(const Number& n) {
  separate();
  Direct direct{*out_};
  number_into(direct, n);
  comma_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  Direct direct{*out_};
  string_into(direct, s);
  comma_ = true;
  return *this;
}

// The whole tree goes through Json::write's buffered sink into the same string.
Writer& Writer::value(const Json& v) {
  separate();
  v.write(*out_);
  comma_ = true;
  return *this;
}

// The text is appended unchecked; the output stays valid JSON only if it is one complete value.
Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_->append(json_text);
  comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_->push_back('[');
  comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_->push_back(']');
  comma_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  separate();
  out_->push_back('{');
  comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_->push_back('}');
  comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  Direct direct{*out_};
  string_into(direct, name);
  out_->push_back(':');
  comma_ = false;
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Reading: the scanning core

// Gives the value builder access to a value's variant.
struct Scan {
  // Lets the builder fill a Json's variant in place through emplace, with no constructor per kind.
  static Json::Value& value_of(Json& j) { return j.value_; }
};

namespace {

enum class Fault : std::uint8_t { Syntax, NotFinite, TooDeep, Duplicate };

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// The unsigned wrap turns this into one comparison: bytes below '0' wrap to large values.
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The `len` bytes of `in` from `at`, which the caller knows to lie within it.
inline std::string_view slice(std::string_view in, std::size_t at, std::size_t len) { return {in.data() + at, len}; }

inline void skip_ws(std::string_view in, std::size_t& pos) {
  const std::size_t n = in.size();
  while (pos < n && is_ws(in[pos])) ++pos;
}

// The offset of the first byte at or after `i` that ends a plain run inside a string (a quote,
// a backslash, a control character or a non-ASCII byte), or `n`.
inline std::size_t next_special(const char* s, std::size_t i, std::size_t n) {
  // Unlike next_escape, this stops at bytes at or above 0x80, since each of them must be checked
  // as UTF-8.
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      const std::uint64_t x = load8(s + i);
      const std::uint64_t m =
          control_bytes(x) | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) | (x & kHighs);
      if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
      i += 8;
    }
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
    ++i;
  }
  return n;
}

// Four hex digits at `i`; -1 when they are not.
inline long hex4(std::string_view in, std::size_t i) {
  // Returns long so that -1 stands apart from every value; the largest, "FFFF", is 65535.
  if (i + 4 > in.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex::value(in[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Reads the string whose opening quote is at `pos`. On success `pos` is past the closing quote
// and `result` is its decoded text: a view into the input when it holds no escape, otherwise
// into `*buf` (when `buf` is null the text is only checked and `result` is the written content).
// On failure `fail_at` is the byte at which reading stopped.
bool scan_string(std::string_view in, std::size_t& pos, std::string* buf, std::string_view& result,
                 std::size_t& fail_at) {
  // An escape-free string costs no copy, because result views the input. At the first escape buf
  // is cleared. From then on each plain run and each decoded escape is appended, and run marks
  // where the next plain run begins.
  const char* s = in.data();
  const std::size_t n = in.size();
  const std::size_t start = ++pos;
  std::size_t run = start;
  bool decoded = false;
  while (true) {
    pos = next_special(s, pos, n);
    // An unterminated string fails at the end of input.
    if (pos >= n) {
      fail_at = n;
      return false;
    }
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      if (decoded) {
        buf->append(s + run, pos - run);
        result = *buf;
      } else {
        result = slice(in, start, pos - start);
      }
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (buf != nullptr) {
        if (!decoded) {
          buf->clear();
          decoded = true;
        }
        buf->append(s + run, pos - run);
      }
      // A backslash as the last byte also fails at the end of input.
      if (pos + 1 >= n) {
        fail_at = n;
        return false;
      }
      const char e = s[pos + 1];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          const long hi = hex4(in, pos + 2);
          if (hi < 0) {
            fail_at = pos;
            return false;
          }
          std::uint32_t cp = static_cast<std::uint32_t>(hi);
          std::size_t len = 6;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_at = pos;
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // pos + 7 < n guards the two bytes read here; hex4 checks its own bounds.
            const long lo = (pos + 7 < n && s[pos + 6] == '\\' && s[pos + 7] == 'u') ? hex4(in, pos + 8) : -1;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              fail_at = pos;
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
            len = 12;
          }
          if (buf != nullptr) unicode::append_utf8(*buf, cp);
          pos += len;
          run = pos;
          continue;
        }
        default:
          fail_at = pos + 1;
          return false;
      }
      if (buf != nullptr) buf->push_back(plain);
      pos += 2;
      run = pos;
      continue;
    }
    // Raw control bytes must be escaped in JSON, so one inside a string is an error.
    if (c < 0x20) {
      fail_at = pos;
      return false;
    }
    // A non-ASCII byte must start a whole sequence that utf8_length accepts; a zero length fails
    // the read at that byte.
    const std::size_t len = unicode::utf8_length(in, pos);
    if (len == 0) {
      fail_at = pos;
      return false;
    }
    pos += len;
  }
}

// Whether a number whose double conversion went out of range overflowed (rather than
// underflowed): the decimal exponent of its first significant digit is positive.
bool overflowed(std::string_view t) {
  // For "0.00012e-400" lead is -4 and the sum is negative, so it underflowed; for "123e400" lead
  // is 2 and the sum is 402, so it overflowed.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::int64_t lead = 0;  // exponent of the first significant digit before the written exponent
  bool significant = false;
  std::int64_t whole = 0;
  while (i < t.size() && is_digit(t[i])) {
    if (significant || t[i] != '0') {
      significant = true;
      ++whole;
    }
    ++i;
  }
  if (significant) {
    lead = whole - 1;
  } else if (i < t.size() && t[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    while (i < t.size() && t[i] == '0') {
      ++zeros;
      ++i;
    }
    lead = -(zeros + 1);
  }
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  std::int64_t exponent = 0;
  if (i < t.size()) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    while (i < t.size() && is_digit(t[i])) {
      // The cap keeps the accumulated exponent from overflowing.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

// Whether the eight bytes of `x` (in memory order) are all decimal digits.
inline bool eight_digits(std::uint64_t x) {
  // A byte passes when its high nibble is 3 and adding 6 to it leaves that nibble unchanged, that
  // is, when its low nibble is at most 9.
  return ((x & 0xF0F0F0F0F0F0F0F0ULL) | (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
         0x3333333333333333ULL;
}

// The value of eight decimal digits loaded little-endian (the first digit is the lowest byte).
inline std::uint64_t eight_digits_value(std::uint64_t x) {
  // For "12345678" the first step forms the byte pairs 12, 34, 56 and 78. The two products put
  // 12·10^6 + 56·100 and 34·10^4 + 78 in the upper half, and the shift brings their sum, 12345678,
  // down.
  x -= 0x3030303030303030ULL;
  x = x * 10 + (x >> 8);  // pairs of digits in every other byte
  const std::uint64_t mask = 0x000000FF000000FFULL;
  const std::uint64_t pairs01 = 100 + (1000000ULL << 32);
  const std::uint64_t pairs23 = 1 + (10000ULL << 32);
  return (((x & mask) * pairs01) + (((x >> 16) & mask) * pairs23)) >> 32;
}

// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Reads the number that begins at `pos`.
bool scan_number(std::string_view in, std::size_t& pos, Number& out, Fault& fault, std::size_t& fail_at) {
  // Tries three ways in turn. An integer that fits 64 bits becomes Unsigned or Signed. A value
  // whose digits are at most 2^53 and whose decimal exponent lies within ±22 takes one exact
  // multiplication or division. Anything else goes to from_chars over the same bytes.
  const char* s = in.data();
  const std::size_t n = in.size();
  const std::size_t start = pos;
  std::size_t p = pos;  // a local index: the digit loops keep it in a register
  auto refuse = [&](std::size_t at) {
    fault = Fault::Syntax;
    fail_at = at;
    pos = p;
    return false;
  };
  const bool negative = s[p] == '-';
  if (negative) ++p;
  // A lone "-" fails at the end of input.
  if (p >= n) return refuse(p);
  // The digits, fraction included, as one integer `v`; `big` when they may not fit in it (more
  // than 19 of them, the whole part exactly checked).
  std::uint64_t v = 0;
  std::size_t count = 0;
  // Gathers a run of digits into v, which may wrap past 19 digits, and adds the run's length to
  // count; it returns where the run began.
  auto digits = [&] {
    const std::size_t first = p;
    if constexpr (std::endian::native == std::endian::little) {
      while (p + 8 <= n) {
        const std::uint64_t x = load8(s + p);
        if (!eight_digits(x)) break;
        v = v * 100000000 + eight_digits_value(x);
        p += 8;
      }
    }
    while (p < n && is_digit(s[p])) v = v * 10 + static_cast<std::uint64_t>(s[p++] - '0');
    count += p - first;
    return first;
  };
  bool big = false;
  // A leading zero stands alone: "012" ends after the 0, and the '1' then fails as unexpected
  // text.
  if (s[p] == '0') {
    ++p;
  } else if (is_digit(s[p])) {
    const std::size_t first = digits();
    // 19 digits always fit in 64 bits and 20 may not, so the whole part is redone with overflow
    // checks, and big records whether it overflowed.
    if (count > 19) {
      // Past 19 digits only an exact check tells whether the whole part fits.
      v = 0;
      for (std::size_t i = first; i < p; ++i) {
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        big |= __builtin_mul_overflow(v, std::uint64_t{10}, &v);
        big |= __builtin_add_overflow(v, d, &v);
      }
    }
  } else {
    return refuse(p);
  }
  bool integer = true;
  std::int64_t exponent = 0;  // of the last digit gathered in `v`
  if (p < n && s[p] == '.') {
    ++p;
    if (p >= n || !is_digit(s[p])) return refuse(p);
    const std::size_t first = digits();
    // The fraction's digits count negatively: "12.345" gives v = 12345 and exponent -3.
    exponent = -static_cast<std::int64_t>(p - first);
    // With a fraction, more than 19 digits in all counts as big without an exact check.
    big = big || count > 19;
    integer = false;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    bool minus = false;
    if (p < n && (s[p] == '+' || s[p] == '-')) minus = s[p++] == '-';
    if (p >= n || !is_digit(s[p])) return refuse(p);
    std::int64_t written = 0;
    while (p < n && is_digit(s[p])) {
      // Past a million the written exponent stops growing; such values fail the fast path's range
      // and are left to from_chars.
      if (written < 1'000'000) written = written * 10 + (s[p] - '0');
      ++p;
    }
    exponent += minus ? -written : written;
    integer = false;
  }
  pos = p;
  if (integer && !big) {
    if (!negative) {
      out = Number::from_unsigned(v);
      return true;
    }
    // "-0" becomes the double -0.0, because no integer form holds a negative zero.
    if (v == 0) {
      out = Number::from_double(-0.0);
      return true;
    }
    // The range reaches down to -2^63, where v = 2^63 negates to the smallest int64 in two's
    // complement; a larger magnitude falls through to from_chars.
    if (v <= (std::uint64_t{1} << 63)) {
      out = Number::from_signed(static_cast<std::int64_t>(~v + 1));
      return true;
    }
  }
  // Digits that a double holds exactly, scaled by a power of ten it holds exactly: one
  // correctly rounded multiplication or division gives the nearest double, as the full
  // conversion would.
  if (!integer && !big && v <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // "0.1" gives v = 1 and exponent -1, so 1.0 / 10.0, which is the nearest double to 0.1.
    double d = static_cast<double>(v);
    // 10^22 is the largest power of ten a double holds exactly, which is why the exponent is
    // bounded by ±22.
    d = exponent < 0 ? d / kExactPowers[-exponent] : d * kExactPowers[exponent];
    out = Number::from_double(negative ? -d : d);
    return true;
  }
  double d = 0;
  const auto r = std::from_chars(s + start, s + p, d);
  // Out of range covers both huge and tiny magnitudes; overflowed tells them apart, and a tiny
  // value becomes zero instead of being refused.
  if (r.ec == std::errc::result_out_of_range) {
    if (overflowed(in.substr(start, p - start))) {
      fault = Fault::NotFinite;
      fail_at = start;
      return false;
    }
    d = 0.0;  // below the smallest double, whatever its sign
  } else if (r.ec != std::errc() || r.ptr != s + p) {
    fault = Fault::Syntax;
    fail_at = start;
    return false;
  }
  if (!std::isfinite(d)) {
    fault = Fault::NotFinite;
    fail_at = start;
    return false;
  }
  out = Number::from_double(d);
  return true;
}

// Matches the literal `word` at `pos`.
inline bool scan_literal(std::string_view in, std::size_t& pos, std::string_view word, std::size_t& fail_at) {
  // Fails at the first byte that differs or lies past the end, so "nul" at the end of input fails
  // there.
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos + k >= in.size() || in[pos + k] != word[k]) {
      fail_at = pos + k;
      return false;
    }
  }
  pos += word.size();
  return true;
}

// Each newline before the offset adds a line. An offset at the end of input gets the column of the
// line's last byte: in "ab\ncd", offset 5 gives column 2, like 'd' at offset 4.
Position position_of(std::string_view in, std::size_t offset) {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < in.size(); ++i) {
    if (in[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset < in.size() ? offset - line_start + 1 : offset - line_start;
  return p;
}

// Repeated names are found by comparing each new name with the earlier names of its object.
// Up to kLinearNames names that is a plain scan; past it an open-addressing table of the
// names' positions keeps a large object (a reply with thousands of answers) linear in time.
// The table is a deliberate departure from scanning every earlier name: it finds the same
// first repeat at the same place, with the same path, and only its cost differs.
constexpr std::size_t kLinearNames = 16;

// Folds the hash to 32 bits so it fits in the slot's upper half beside the position.
inline std::uint32_t name_hash(std::string_view name) {
  const std::size_t h = std::hash<std::string_view>{}(name);
  return static_cast<std::uint32_t>(h ^ (static_cast<std::uint64_t>(h) >> 32));
}

// Slots hold (hash << 32) | (position + 1); zero is empty. `name_at(position)` gives a name.
// Adds `name` at `position`; false when an equal name is already there.
template <class NameAt>
bool table_insert(std::vector<std::uint64_t>& slots, std::size_t& used, std::string_view name, std::uint32_t position,
                  NameAt&& name_at) {
  // The table is kept at most half full, and its size is a power of two (64 to start, then
  // doubled), so the mask works and every probe ends at an empty slot. Growing moves the stored
  // slots without hashing the names again, since each slot keeps its hash.
  if ((used + 1) * 2 > slots.size()) {
    std::vector<std::uint64_t> grown(std::max<std::size_t>(64, slots.size() * 2), 0);
    const std::size_t mask = grown.size() - 1;
    for (std::uint64_t slot : slots) {
      if (slot == 0) continue;
      std::size_t i = static_cast<std::size_t>(slot >> 32) & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = slot;
    }
    slots.swap(grown);
  }
  const std::uint32_t h = name_hash(name);
  const std::size_t mask = slots.size() - 1;
  std::size_t i = h & mask;
  while (slots[i] != 0) {
    // A matching hash is confirmed by comparing the names, so a collision alone never reports a
    // repeat.
    if ((slots[i] >> 32) == h && name_at(static_cast<std::uint32_t>(slots[i]) - 1) == name) return false;
    i = (i + 1) & mask;
  }
  slots[i] = (static_cast<std::uint64_t>(h) << 32) | (static_cast<std::uint64_t>(position) + 1);
  ++used;
  return true;
}

// Whether `name` is new among the `count` earlier names of one object, remembering it as the
// name at position `count`.
template <class NameAt>
bool unique_name(std::vector<std::uint64_t>& slots, std::size_t& used, std::string_view name, std::size_t count,
                 NameAt&& name_at) {
  // A new name is compared with each earlier one while there are fewer than 16 of them.
  if (count < kLinearNames) {
    for (std::size_t i = 0; i < count; ++i) {
      if (name_at(static_cast<std::uint32_t>(i)) == name) return false;
    }
    return true;
  }
  // At the 17th name the 16 earlier ones are loaded into the table once; after that only each new
  // name is inserted.
  if (count == kLinearNames) {
    for (std::size_t i = 0; i < count; ++i)
      table_insert(slots, used, name_at(static_cast<std::uint32_t>(i)), static_cast<std::uint32_t>(i), name_at);
  }
  return table_insert(slots, used, name, static_cast<std::uint32_t>(count), name_at);
}

// Builds a `Json` tree in one pass. Elements and members are gathered on two shared stacks and
// moved into exactly sized arrays and objects when their closing bracket is read.
class Builder {
 public:
  Builder(std::string_view in, std::size_t pos) : pos_(pos), in_(in) {}

  // Reads the value at `pos_` (whitespace skipped); `depth` is the number of open brackets.
  bool value(Json::Value& out, std::size_t depth) {
    // Expects pos_ on an existing non-space byte, which every caller checks first.
    const char c = in_[pos_];
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      default:
        return scalar(out);
    }
  }

  // These four are read by Reader::read_value after value returns, to advance the reader or to
  // build its error.
  std::size_t pos_;
  Fault fault_ = Fault::Syntax;
  std::size_t fail_at_ = 0;
  std::string path_;

 private:
  bool syntax(std::size_t at) {
    fault_ = Fault::Syntax;
    fail_at_ = at;
    return false;
  }

  bool scalar(Json::Value& out) {
    const char c = in_[pos_];
    switch (c) {
      case '"': {
        std::string_view text;
        if (!scan_string(in_, pos_, &scratch_, text, fail_at_)) return syntax(fail_at_);
        out.emplace<Json::String>(text);
        return true;
      }
      case 't':
        if (!scan_literal(in_, pos_, "true", fail_at_)) return syntax(fail_at_);
        out.emplace<Json::Bool>(true);
        return true;
      case 'f':
        if (!scan_literal(in_, pos_, "false", fail_at_)) return syntax(fail_at_);
        out.emplace<Json::Bool>(false);
        return true;
      case 'n':
        if (!scan_literal(in_, pos_, "null", fail_at_)) return syntax(fail_at_);
        out.emplace<Json::Null>();
        return true;
      default:
        if (c == '-' || is_digit(c)) {
          Number number;
          // scan_number sets fault_ itself, which may be NotFinite rather than Syntax.
          if (!scan_number(in_, pos_, number, fault_, fail_at_)) return false;
          out.emplace<Number>(number);
          return true;
        }
        return syntax(pos_);
    }
  }

  bool element(Json::Value& out, std::size_t depth) {
    if (pos_ >= in_.size()) return syntax(pos_);
    return value(out, depth);
  }

  // Opens an array or object at `pos_`: checks the depth, steps over the bracket and any
  // whitespace; true in `empty` when the closing bracket follows at once (it is read too).
  bool open(std::size_t depth, char close, bool& empty) {
    // depth counts this container together with the Reader's open levels passed to value, so the
    // limit covers the document as read so far.
    if (depth > kMaxDepth) {
      fault_ = Fault::TooDeep;
      fail_at_ = pos_;
      return false;
    }
    ++pos_;
    skip_ws(in_, pos_);
    empty = pos_ < in_.size() && in_[pos_] == close;
    if (empty) ++pos_;
    return true;
  }

  // After an element or member: true in `more` after a comma, false after the closing bracket.
  bool separator(char close, bool& more) {
    skip_ws(in_, pos_);
    if (pos_ >= in_.size()) return syntax(pos_);
    const char c = in_[pos_];
    if (c != ',' && c != close) return syntax(pos_);
    ++pos_;
    more = c == ',';
    return true;
  }

  // The items of one array or object: on the shared stack while few, in their own vector once
  // there are many (so a large container is not copied from the stack at its end).
  template <class Item>
  class Items {
   public:
    // Items start on the shared stack above start_, and the 33rd push moves them into own_. A
    // nested container pushes onto the same stack above them and takes its items before it
    // returns, so whenever this container pushes, its items are the top of the stack.
    explicit Items(std::vector<Item>& stack) : stack_(stack), start_(stack.size()) {}
    std::size_t size() const { return own_.empty() ? stack_.size() - start_ : own_.size(); }
    Item& operator[](std::size_t i) { return own_.empty() ? stack_[start_ + i] : own_[i]; }
    template <class... Args>
    Item& push(Args&&... args) {
      // own_.empty() serves as the "still on the stack" flag; once filled, own_ stays non-empty
      // until take.
      if (own_.empty() && stack_.size() - start_ == kStackItems) {
        own_.reserve(kStackItems * 4);
        auto first = stack_.begin() + static_cast<std::ptrdiff_t>(start_);
        own_.assign(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
        stack_.erase(first, stack_.end());
      }
      std::vector<Item>& to = own_.empty() ? stack_ : own_;
      return to.emplace_back(std::forward<Args>(args)...);
    }
    std::vector<Item> take() {
      if (!own_.empty()) return std::move(own_);
      auto first = stack_.begin() + static_cast<std::ptrdiff_t>(start_);
      // Moves the items into an exactly sized vector and pops them off the shared stack.
      std::vector<Item> out(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
      stack_.erase(first, stack_.end());
      return out;
    }

   private:
    static constexpr std::size_t kStackItems = 32;
    std::vector<Item>& stack_;
    std::size_t start_;
    std::vector<Item> own_;
  };

  bool array(Json::Value& out, std::size_t depth) {
    bool empty = false;
    if (!open(depth, ']', empty)) return false;
    if (empty) {
      out.emplace<Json::Array>();
      return true;
    }
    Items<Json> items(values_);
    for (bool more = true; more;) {
      skip_ws(in_, pos_);
      if (pos_ >= in_.size()) return syntax(pos_);
      const char c = in_[pos_];
      // A nested container is built into a local Json first: a pushed element's reference into
      // values_ could be left dangling when the nested container's own pushes reallocate the
      // stack.
      if (c == '[' || c == '{') {
        const std::size_t index = items.size();
        Json item;
        if (!value(Scan::value_of(item), depth)) {
          // index is taken before the push, so a repeat inside the third element gets a path such
          // as "[2].b".
          if (fault_ == Fault::Duplicate) path_ = prefix_index(index);
          return false;
        }
        items.push(std::move(item));
      } else if (!scalar(Scan::value_of(items.push()))) {
        return false;
      }
      if (!separator(']', more)) return false;
    }
    out.emplace<Json::Array>(items.take());
    return true;
  }

  bool object(Json::Value& out, std::size_t depth) {
    bool empty = false;
    if (!open(depth, '}', empty)) return false;
    if (empty) {
      out.emplace<Json::Object>();
      return true;
    }
    Items<Json::Member> members(members_);
    std::vector<std::uint64_t> table;
    std::size_t used = 0;
    // Names are read from the members gathered so far, wherever Items keeps them.
    auto earlier = [&](std::uint32_t i) -> std::string_view { return members[i].name; };
    for (bool more = true; more;) {
      skip_ws(in_, pos_);
      if (pos_ >= in_.size() || in_[pos_] != '"') return syntax(pos_);
      const std::size_t name_at = pos_;
      std::string_view name;
      // The key is decoded through scratch_ as well, so name may point into scratch_ until the
      // name is stored.
      if (!scan_string(in_, pos_, &scratch_, name, fail_at_)) return syntax(fail_at_);
      if (!unique_name(table, used, name, members.size(), earlier)) {
        fault_ = Fault::Duplicate;
        fail_at_ = name_at;
        // The path starts as the bare name, and the enclosing containers put their pieces in front
        // as the failure returns outward.
        path_ = std::string(name);
        return false;
      }
      skip_ws(in_, pos_);
      if (pos_ >= in_.size() || in_[pos_] != ':') return syntax(pos_);
      ++pos_;
      skip_ws(in_, pos_);
      if (pos_ >= in_.size()) return syntax(pos_);
      const char c = in_[pos_];
      if (c == '[' || c == '{') {
        std::string owned(name);  // the value's strings reuse the scratch buffer
        Json item;
        if (!value(Scan::value_of(item), depth)) {
          if (fault_ == Fault::Duplicate)
            path_ = prefix_duplicate(JsonError::duplicate(std::move(path_)), owned).path();
          return false;
        }
        members.push(std::move(owned), std::move(item));
      } else if (!scalar(Scan::value_of(members.push(name).value))) {
        return false;
      }
      if (!separator('}', more)) return false;
    }
    out.emplace<Json::Object>(members.take());
    return true;
  }

  std::string prefix_index(std::size_t index) {
    std::string piece = "[";
    append_u64(piece, index);
    piece.push_back(']');
    return prefix_duplicate(JsonError::duplicate(std::move(path_)), piece).path();
  }

  std::string_view in_;
  std::string scratch_;  // decoded text of the last string that held an escape
  std::vector<Json> values_;
  std::vector<Json::Member> members_;
};

}  // namespace

// The same reader must reach End after the value, so any trailing text other than whitespace is a
// syntax error.
std::expected<Json, JsonError> Json::parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return core::failure(end);
  return value;
}

// ---------------------------------------------------------------------------------------------
// The pull reader

std::unexpected<JsonError> Reader::fail(JsonError error, std::size_t at) {
  // Failure persists: failed_ makes every later peek fail at once with this error.
  failed_ = true;
  fail_at_ = at;
  error_ = std::move(error);
  return std::unexpected(error_);
}

std::expected<Event, JsonError> Reader::fail_here(std::size_t at) {
  // Only syntax errors are given a line and column; for every kind, fail_at_ keeps the byte
  // offset.
  const Position p = position_of(in_, at);
  return fail(JsonError::syntax(p.line, p.column), at);
}

Position Reader::position() const { return position_of(in_, offset()); }

// The kind of the value that begins at `at`.
std::expected<Event, JsonError> Reader::value_event(std::size_t at) {
  // Only the first byte is judged here, so "tru" is reported as Bool and fails when it is taken.
  if (at >= in_.size()) return fail_here(at);
  switch (in_[at]) {
    case '{':
      return Event::BeginObject;
    case '[':
      return Event::BeginArray;
    case '"':
      return Event::String;
    case 't':
    case 'f':
      return Event::Bool;
    case 'n':
      return Event::Null;
    default:
      if (in_[at] == '-' || is_digit(in_[at])) return Event::Number;
      return fail_here(at);
  }
}

// peek moves past whitespace and, after a value, past the comma, but reads no token, so two calls
// in a row give the same event. First follows an opening bracket, AfterValue follows a member or
// element, NeedKey follows a comma in an object, and NeedValue follows a key.
std::expected<Event, JsonError> Reader::peek() {
  if (failed_) return failure();
  skip_ws(in_, pos_);
  if (levels_.empty()) {
    // At the top level one value is read, and after it only End may follow.
    if (!done_) return value_event(pos_);
    if (pos_ == in_.size()) return Event::End;
    return fail_here(pos_);
  }
  Level& level = levels_.back();
  const bool at_end = pos_ >= in_.size();
  const char c = at_end ? '\0' : in_[pos_];
  if (level.object) {
    switch (level.state) {
      case State::First:
        if (c == '}') return Event::EndObject;
        if (c == '"') return Event::Key;
        return fail_here(pos_);
      case State::AfterValue:
        if (c == '}') return Event::EndObject;
        if (c != ',') return fail_here(pos_);
        ++pos_;
        skip_ws(in_, pos_);
        level.state = State::NeedKey;
        // The comma is already consumed, so a trailing comma before '}' fails as a missing key.
        [[fallthrough]];
      case State::NeedKey:
        if (pos_ < in_.size() && in_[pos_] == '"') return Event::Key;
        return fail_here(pos_);
      case State::NeedValue:
        return value_event(pos_);
    }
  }
  switch (level.state) {
    case State::First:
      if (c == ']') return Event::EndArray;
      return value_event(pos_);
    case State::AfterValue:
      if (c == ']') return Event::EndArray;
      // A trailing comma before ']' fails in value_event, since ']' starts no value.
      if (c != ',') return fail_here(pos_);
      ++pos_;
      skip_ws(in_, pos_);
      level.state = State::NeedValue;
      return value_event(pos_);
    case State::NeedValue:
    case State::NeedKey:
      break;
  }
  return value_event(pos_);
}

// At the top level the document is done; inside a container the next token must be a comma or the
// closing bracket.
void Reader::after_value() {
  if (levels_.empty())
    done_ = true;
  else
    levels_.back().state = State::AfterValue;
}

// Walks the open levels from the innermost outward, adding the current key for an object and count
// - 1 for an array. The raw key is scanned again because its decoded text may have been
// overwritten. An array at element 0 around an object at key "x", with inner "y", gives "[0].x.y".
std::string Reader::outer_path(std::string inner, std::size_t count) const {
  JsonError e = JsonError::duplicate(std::move(inner));
  for (std::size_t i = count; i-- > 0;) {
    const Level& level = levels_[i];
    if (level.object) {
      std::string name;
      std::string_view text;
      std::size_t at = 0;
      std::size_t fail_at = 0;
      scan_string(level.raw_key, at, &name, text, fail_at);
      e = prefix_duplicate(std::move(e), text);
    } else {
      std::string piece = "[";
      append_u64(piece, level.count - 1);
      piece.push_back(']');
      e = prefix_duplicate(std::move(e), piece);
    }
  }
  return e.path();
}

std::expected<Event, JsonError> Reader::next() {
  auto event = peek();
  if (!event) return event;
  return take(*event);
}

[[gnu::always_inline]] inline std::expected<Event, JsonError> Reader::take(Event event) {
  // token_at_ marks where this token starts; raw_ becomes the token's text as written.
  token_at_ = pos_;
  switch (event) {
    case Event::End:
      return Event::End;
    case Event::EndArray:
    case Event::EndObject: {
      ++pos_;
      levels_.pop_back();
      after_value();
      raw_ = slice(in_, token_at_, 1);
      return event;
    }
    case Event::Key: {
      std::size_t fail_at = 0;
      std::string_view name;
      // While skipping, keys are checked without decoding, so key_buf_ keeps the last key handed
      // out.
      std::string* buf = skipping_ ? nullptr : &key_buf_;
      if (!scan_string(in_, pos_, buf, name, fail_at)) return fail_here(fail_at);
      Level& level = levels_.back();
      // The raw key is kept on its level for outer_path.
      level.raw_key = slice(in_, token_at_, pos_ - token_at_);
      raw_ = level.raw_key;
      text_ = name;
      skip_ws(in_, pos_);
      if (pos_ >= in_.size() || in_[pos_] != ':') return fail_here(pos_);
      ++pos_;
      level.state = State::NeedValue;
      return Event::Key;
    }
    default:
      break;
  }
  // An array counts each element as it starts, so count - 1 is the index of the element being
  // read.
  if (!levels_.empty() && !levels_.back().object) ++levels_.back().count;
  switch (event) {
    case Event::BeginArray:
    case Event::BeginObject: {
      // The limit counts enclosing_ together with the open levels and the new one.
      if (enclosing_ + levels_.size() + 1 > kMaxDepth) return fail(JsonError::too_deep(), pos_);
      ++pos_;
      levels_.push_back(Level{event == Event::BeginObject, State::First, 0, {}});
      raw_ = slice(in_, token_at_, 1);
      return event;
    }
    case Event::String: {
      std::size_t fail_at = 0;
      if (!scan_string(in_, pos_, skipping_ ? nullptr : &str_buf_, text_, fail_at)) return fail_here(fail_at);
      break;
    }
    case Event::Number: {
      Fault fault = Fault::Syntax;
      std::size_t fail_at = 0;
      if (!scan_number(in_, pos_, number_, fault, fail_at)) {
        if (fault == Fault::NotFinite) return fail(JsonError::not_finite(), fail_at);
        return fail_here(fail_at);
      }
      break;
    }
    case Event::Bool: {
      std::size_t fail_at = 0;
      // The first byte picks the literal to match; "trux" fails at the 'x'.
      bool_ = in_[pos_] == 't';
      if (!scan_literal(in_, pos_, bool_ ? "true" : "false", fail_at)) return fail_here(fail_at);
      text_ = slice(in_, token_at_, pos_ - token_at_);
      break;
    }
    case Event::Null: {
      std::size_t fail_at = 0;
      if (!scan_literal(in_, pos_, "null", fail_at)) return fail_here(fail_at);
      text_ = slice(in_, token_at_, pos_ - token_at_);
      break;
    }
    default:
      break;
  }
  raw_ = slice(in_, token_at_, pos_ - token_at_);
  after_value();
  return event;
}

// peek, then take: a different event is a syntax error at that token, and the reader stays failed.
std::expected<void, JsonError> Reader::expect(Event want) {
  auto event = peek();
  if (!event) return core::failure(event);
  if (*event != want) {
    auto f = fail_here(pos_);
    return core::failure(f);
  }
  auto read = take(want);
  if (!read) return core::failure(read);
  return {};
}

std::expected<void, JsonError> Reader::enter_object() { return expect(Event::BeginObject); }

std::expected<void, JsonError> Reader::enter_array() { return expect(Event::BeginArray); }

// The key returned may view key_buf_, which the next key reuses. The member's value must be read
// or skipped before this is called again.
std::expected<std::optional<std::string_view>, JsonError> Reader::next_member() {
  auto event = peek();
  if (!event) return core::failure(event);
  if (*event != Event::Key && *event != Event::EndObject) return std::unexpected(fail_here(pos_).error());
  auto read = take(*event);
  if (!read) return core::failure(read);
  if (*read == Event::EndObject) return std::optional<std::string_view>();
  return std::optional<std::string_view>(text_);
}

// The element itself is not taken: true leaves it for a read or skip call, and false means the ']'
// was consumed.
std::expected<bool, JsonError> Reader::next_element() {
  auto event = peek();
  if (!event) return core::failure(event);
  if (levels_.empty() || levels_.back().object) return std::unexpected(fail_here(pos_).error());
  if (*event != Event::EndArray) return true;
  auto read = take(*event);
  if (!read) return core::failure(read);
  return false;
}

std::expected<std::string_view, JsonError> Reader::read_string() {
  if (auto r = expect(Event::String); !r) return core::failure(r);
  return text_;
}

std::expected<Number, JsonError> Reader::read_number() {
  if (auto r = expect(Event::Number); !r) return core::failure(r);
  return number_;
}

std::expected<bool, JsonError> Reader::read_bool() {
  if (auto r = expect(Event::Bool); !r) return core::failure(r);
  return bool_;
}

// Any other value is left unread and false is returned, so a caller can test for null first and
// then read the value.
std::expected<bool, JsonError> Reader::take_null() {
  auto event = peek();
  if (!event) return core::failure(event);
  if (*event != Event::Null) return false;
  auto read = take(*event);
  if (!read) return core::failure(read);
  return true;
}

namespace {
bool is_value_event(Event e) {
  return e != Event::End && e != Event::EndArray && e != Event::EndObject && e != Event::Key;
}
}  // namespace

// Steps token by token until the level count is back where it began, which takes one step for a
// scalar. The view returned is the value's text as it appears in the input.
std::expected<std::string_view, JsonError> Reader::skip_value() {
  auto event = peek();
  if (!event) return core::failure(event);
  if (!is_value_event(*event)) return std::unexpected(fail_here(pos_).error());
  const std::size_t start = pos_;
  const std::size_t depth = levels_.size();
  // Texts handed out before stay valid: skipped strings are checked, not decoded.
  skipping_ = true;
  do {
    auto read = next();
    if (!read) {
      skipping_ = false;
      return core::failure(read);
    }
  } while (levels_.size() > depth);
  skipping_ = false;
  return in_.substr(start, pos_ - start);
}

// Builds the subtree with Builder instead of event by event, counting it as an array element
// first, as take would. Failures go through fail so the reader stays failed, and a repeated name's
// path gets the pieces of the open levels in front.
std::expected<Json, JsonError> Reader::read_value() {
  auto event = peek();
  if (!event) return core::failure(event);
  if (!is_value_event(*event)) return std::unexpected(fail_here(pos_).error());
  token_at_ = pos_;
  if (!levels_.empty() && !levels_.back().object) ++levels_.back().count;
  Builder builder(in_, pos_);
  Json value;
  if (!builder.value(Scan::value_of(value), levels_.size())) {
    switch (builder.fault_) {
      case Fault::Duplicate:
        return fail(JsonError::duplicate(outer_path(std::move(builder.path_), levels_.size())), builder.fail_at_);
      case Fault::NotFinite:
        return fail(JsonError::not_finite(), builder.fail_at_);
      case Fault::TooDeep:
        return fail(JsonError::too_deep(), builder.fail_at_);
      case Fault::Syntax:
        break;
    }
    // fail_here records the syntax error with its line and column.
    return std::unexpected(fail_here(builder.fail_at_).error());
  }
  // The builder's position is adopted only on success.
  pos_ = builder.pos_;
  raw_ = slice(in_, token_at_, pos_ - token_at_);
  after_value();
  return value;
}

// Only whitespace may remain after the top-level value.
std::expected<void, JsonError> Reader::finish() { return expect(Event::End); }

}  // namespace corvantis::core::json
