// The program's own JSON value: an ordered document tree that keeps object members in written
// order and every number in the form it was read in; its strict reader (`Json::parse`), its
// compact writer (`Writer`), and the pull reader (`Reader`) that both the strict reader and the
// typed readers of the other formats are built on.
//
// Strict rules, shared by every way of reading:
//  - RFC 8259 JSON in UTF-8: whitespace is space, tab, line feed and carriage return only; no
//    comments, no trailing commas, no `NaN`/`Infinity`, no leading `+` or leading zeros;
//    strings hold valid UTF-8, control characters only escaped, surrogate escapes only in pairs.
//  - At most 127 arrays and objects nested (`JsonError::TooDeep` at the 128th opening bracket).
//  - A number beyond the double range is `JsonError::NotFinite`; one that underflows is zero.
//  - A member name repeated within one object is `JsonError::Duplicate`, with the path of the
//    repeated member (`items[0].x`). `Json::parse` and `Reader::read_value` always check this;
//    the event interface of `Reader` leaves it to its callers, which look for the names they
//    read.
//  - Every other fault is `JsonError::Syntax` with the line (from 1) and the byte column (from 1)
//    where reading stopped; at the end of the text the column is the length of the last line.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/variant_kind.hpp"

namespace corvantis::core::json {

// The fixed texts of this module.
namespace text {
inline constexpr std::string_view kDuplicate = "a JSON record holds each member name once, and one name arrived twice";
inline constexpr std::string_view kNotFinite = "a JSON number is finite, so `NaN` and `Infinity` are refused";
inline constexpr std::string_view kTooDeep =
    "the JSON nests more than 127 levels of arrays and objects, the most this tool reads";
inline constexpr std::string_view kSyntax = "the record is not valid JSON";
}  // namespace text

// The deepest nesting of arrays and objects that is read.
inline constexpr std::size_t kMaxDepth = 127;

// A line (from 1) and a byte column (from 1) in a text.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// The reader's error. Its message shows neither the duplicate's path nor the syntax position:
// callers that want them read `path()`, `line()` and `column()`.
class JsonError {
 public:
  enum class Kind : std::uint8_t { Duplicate, NotFinite, TooDeep, Syntax };

  static JsonError duplicate(std::string path);
  static JsonError not_finite();
  static JsonError too_deep();
  static JsonError syntax(std::uint64_t line, std::uint64_t column);

  Kind kind() const { return kind_; }
  // The repeated member's path (Duplicate only; empty otherwise).
  const std::string& path() const { return path_; }
  // Where reading stopped (Syntax only; zero otherwise).
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  std::string_view message() const;

  bool operator==(const JsonError&) const = default;

 private:
  Kind kind_ = Kind::Syntax;
  std::string path_;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
};

// Carries a duplicate's path one level outward: `piece` is the name of the member whose value
// failed, or `[i]` for the element of an array. Other errors come back unchanged.
JsonError prefix_duplicate(JsonError error, std::string_view piece);

// A JSON number in one of three forms: an unsigned 64-bit integer (every integer from 0), a
// negative signed 64-bit integer, or a double (finite when read). A non-negative integer given
// as signed is held in the unsigned form.
class Number {
 public:
  enum class Form : std::uint8_t { Unsigned, Signed, Double };

  constexpr Number() = default;
  static constexpr Number from_unsigned(std::uint64_t v) {
    Number n;
    n.form_ = Form::Unsigned;
    n.u_ = v;
    return n;
  }
  static constexpr Number from_signed(std::int64_t v) {
    if (v >= 0) return from_unsigned(static_cast<std::uint64_t>(v));
    Number n;
    n.form_ = Form::Signed;
    n.i_ = v;
    return n;
  }
  static constexpr Number from_double(double v) {
    Number n;
    n.form_ = Form::Double;
    n.d_ = v;
    return n;
  }

  Form form() const { return form_; }
  bool is_unsigned() const { return form_ == Form::Unsigned; }
  bool is_signed() const { return form_ == Form::Signed; }
  bool is_double() const { return form_ == Form::Double; }

  // The value in its held form; asking for another form is a programming fault (checked).
  std::uint64_t unsigned_value() const;
  std::int64_t signed_value() const;
  double double_value() const;

  // Conversions: the unsigned form only; either integer form when it fits; any form as double.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  double as_f64() const;

  // Same form and same value; doubles compare as IEEE doubles (0.0 equals -0.0).
  bool operator==(const Number& other) const;

 private:
  Form form_ = Form::Unsigned;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double d_;
  };
};

class Writer;
class Reader;

// One JSON value. It owns its whole tree; a copy is a deep copy.
class Json {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Bool = bool;
  using Number = json::Number;
  using String = std::string;
  struct Member;
  using Array = std::vector<Json>;
  // Members in stored order; built by code it may hold a name twice, read it never does.
  using Object = std::vector<Member>;
  // The variants, in this order.
  using Value = std::variant<Null, Bool, Number, String, Array, Object>;
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<Value, Kind::Null, Null>);
  static_assert(variant_kind::names_alternative<Value, Kind::Bool, Bool>);
  static_assert(variant_kind::names_alternative<Value, Kind::Number, Number>);
  static_assert(variant_kind::names_alternative<Value, Kind::String, String>);
  static_assert(variant_kind::names_alternative<Value, Kind::Array, Array>);
  static_assert(variant_kind::names_alternative<Value, Kind::Object, Object>);
  static_assert(variant_kind::names_every_alternative<Value, Kind::Object>);

  // (Defined below, once `Member` is complete.)
  Json();
  Json(std::nullptr_t);
  Json(Null);
  Json(bool b);
  Json(json::Number n);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Json(I v);
  Json(double v);
  Json(std::string s);
  Json(std::string_view s);
  Json(const char* s);
  Json(Array a);
  Json(Object o);

  // Reads exactly one JSON document under the strict rules above.
  static std::expected<Json, JsonError> parse(std::string_view text);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // The held value of one variant, or null when the value is another variant.
  const bool* if_bool() const { return std::get_if<Bool>(&value_); }
  const json::Number* if_number() const { return std::get_if<json::Number>(&value_); }
  const std::string* if_string() const { return std::get_if<String>(&value_); }
  const Array* if_array() const { return std::get_if<Array>(&value_); }
  Array* if_array() { return std::get_if<Array>(&value_); }
  const Object* if_object() const { return std::get_if<Object>(&value_); }
  Object* if_object() { return std::get_if<Object>(&value_); }

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  // On an object, the value of the first member named `name` (byte for byte); null when this
  // is not an object or has no such member. A linear scan.
  const Json* member(std::string_view name) const;

  // Writes the compact form into `writer` / appends it to `out` / returns it.
  void write(Writer& writer) const;
  void write(std::string& out) const;
  std::string to_text() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  friend struct Scan;
  Value value_;
};

struct Json::Member {
  Member() = default;
  Member(std::string n, Json v) : name(std::move(n)), value(std::move(v)) {}
  explicit Member(std::string_view n) : name(n) {}

  std::string name;
  Json value;
  bool operator==(const Member&) const = default;
};

inline Json::Json() = default;
inline Json::Json(std::nullptr_t) {}
inline Json::Json(Null) {}
inline Json::Json(bool b) : value_(b) {}
inline Json::Json(json::Number n) : value_(n) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
inline Json::Json(I v)
    : value_(std::is_signed_v<I> ? json::Number::from_signed(static_cast<std::int64_t>(v))
                                 : json::Number::from_unsigned(static_cast<std::uint64_t>(v))) {}
inline Json::Json(double v) : value_(json::Number::from_double(v)) {}
inline Json::Json(std::string s) : value_(std::move(s)) {}
inline Json::Json(std::string_view s) : value_(std::string(s)) {}
inline Json::Json(const char* s) : value_(std::string(s)) {}
inline Json::Json(Array a) : value_(std::move(a)) {}
inline Json::Json(Object o) : value_(std::move(o)) {}

// The compact writer: no whitespace anywhere. Commas and colons are placed by the writer; the
// caller only says what comes next. The output is appended to the string it was given.
//   Writer w(out); w.begin_object().key("a").unsigned_integer(1).key("b").begin_array()...
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  Writer& null();
  Writer& boolean(bool b);
  Writer& unsigned_integer(std::uint64_t v);
  Writer& signed_integer(std::int64_t v);
  // The shortest digits that read back to the same double: plain notation with a fraction for
  // decimal exponents -5 to 15 (`100.0`, `0.00001`), else `1e+16`, `1.5e-7`; a double that is
  // not finite is written `null`.
  Writer& floating(double v);
  Writer& number(const Number& n);
  Writer& string(std::string_view s);
  Writer& value(const Json& v);
  // A complete JSON value already written by this writer's rules, copied as it is.
  Writer& raw(std::string_view json_text);
  Writer& begin_array();
  Writer& end_array();
  Writer& begin_object();
  Writer& end_object();
  // The next member's name; its value follows.
  Writer& key(std::string_view name);

  std::string& out() { return *out_; }

 private:
  void separate() {
    if (comma_) out_->push_back(',');
  }
  std::string* out_;
  bool comma_ = false;
};

// Runs `write` with a writer over a fresh text and gives the text. The writer fails only when
// memory runs out: that failure comes back as its message text, never as an exception.
template <class Write>
std::expected<std::string, std::string> write_text(Write&& write) {
  try {
    std::string out;
    out.reserve(128);
    Writer writer(out);
    write(writer);
    return out;
  } catch (const std::bad_alloc& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Appends `s` escaped as the contents of a JSON string (no quotes).
void append_escaped(std::string& out, std::string_view s);
// Appends a double as the writer writes it.
void append_double(std::string& out, double v);

// What the pull reader reads next.
enum class Event : std::uint8_t {
  Null,
  Bool,
  Number,
  String,
  Key,  // a member name; the member's value follows
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  End,  // the document ended (only whitespace followed it)
};

// The strict tokenizer as a pull reader: reads one JSON document event by event, with the
// strict rules above, and remembers where each event began.
//
//   Reader r(text);
//   if (auto s = r.enter_object(); !s) return error;          // `{`
//   while (true) {
//     auto name = r.next_member();                              // a name, or none at `}`
//     if (!name) return error;
//     if (!*name) break;
//     if (**name == "model") { auto m = r.read_string(); ... }  // typed values
//     else if (auto s = r.skip_value(); !s) return error;       // or skip any value
//   }
//   if (auto s = r.finish(); !s) return error;                  // only whitespace may follow
//
// A value of another kind than a typed call asks for is refused as `JsonError::Syntax` at the
// value's first byte; callers that accept several kinds look with `peek()` first. After any
// failure the reader stays failed and returns the same error. A decoded member name stays
// valid until the next member name is read, a decoded string until the next string value is
// read (`skip_value` and `read_value` keep both); raw texts point into the input and live as
// long as it does.
class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}
  // Reads a value that stands `enclosing` arrays and objects deep inside a larger document: the
  // depth limit counts those levels too.
  Reader(std::string_view text, std::size_t enclosing) : in_(text), enclosing_(enclosing) {}

  // The kind of the next event, without reading it.
  std::expected<Event, JsonError> peek();
  // Reads the next event. After `End` it keeps answering `End`.
  std::expected<Event, JsonError> next();

  // Data of the last event read by `next()`.
  bool boolean() const { return bool_; }
  // Bool / String / Key: the decoded text of the string, or the literal.
  std::string_view text() const { return text_; }
  // Number: the value in its form.
  const json::Number& number() const { return number_; }
  // Scalars and names: the written form, exactly as in the input (strings with their quotes).
  std::string_view raw() const { return raw_; }

  // Typed reading at a value position: each reads one whole value.
  std::expected<void, JsonError> enter_object();
  // Inside an object: the next member's name, or none after reading the closing `}`.
  std::expected<std::optional<std::string_view>, JsonError> next_member();
  std::expected<void, JsonError> enter_array();
  // Inside an array: true when an element follows, false after reading the closing `]`.
  std::expected<bool, JsonError> next_element();
  std::expected<std::string_view, JsonError> read_string();
  std::expected<json::Number, JsonError> read_number();
  std::expected<bool, JsonError> read_bool();
  // True, and the null is read, when the next value is `null`; false and nothing read else.
  std::expected<bool, JsonError> take_null();
  // Skips one whole value and gives its written text exactly as in the input.
  std::expected<std::string_view, JsonError> skip_value();
  // Reads one whole value as a `Json` (its members always checked for repeats).
  std::expected<Json, JsonError> read_value();
  // The document is complete: only whitespace follows.
  std::expected<void, JsonError> finish();

  // Where the last event began, or where reading stopped after a failure.
  Position position() const;
  std::size_t offset() const { return failed_ ? fail_at_ : token_at_; }
  // The number of arrays and objects open.
  std::size_t depth() const { return levels_.size(); }

 private:
  enum class State : std::uint8_t { First, AfterValue, NeedValue, NeedKey };
  struct Level {
    bool object;
    State state;
    std::uint64_t count;       // elements begun (arrays)
    std::string_view raw_key;  // the current member's written name (objects)
  };
  // The open levels, innermost last: the first few in place, deeper ones on the heap, so that
  // reading a shallow document allocates nothing for them.
  class Levels {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    Level& operator[](std::size_t i) { return i < kInline ? inline_[i] : deeper_[i - kInline]; }
    const Level& operator[](std::size_t i) const { return i < kInline ? inline_[i] : deeper_[i - kInline]; }
    Level& back() { return (*this)[size_ - 1]; }
    const Level& back() const { return (*this)[size_ - 1]; }
    void push_back(const Level& level) {
      if (size_ < kInline) {
        inline_[size_] = level;
      } else {
        deeper_.push_back(level);
      }
      ++size_;
    }
    void pop_back() {
      --size_;
      if (size_ >= kInline) deeper_.pop_back();
    }

   private:
    static constexpr std::size_t kInline = 4;
    std::array<Level, kInline> inline_{};
    std::vector<Level> deeper_;
    std::size_t size_ = 0;
  };

  std::expected<Event, JsonError> fail_here(std::size_t at);
  std::unexpected<JsonError> fail(JsonError error, std::size_t at);
  std::unexpected<JsonError> failure() const { return std::unexpected(error_); }
  std::expected<Event, JsonError> value_event(std::size_t at);
  // Reads the event that `peek()` just gave (defined with the reader, where it is used).
  inline std::expected<Event, JsonError> take(Event event);
  std::expected<void, JsonError> expect(Event want);
  void after_value();
  std::string outer_path(std::string inner, std::size_t levels) const;

  std::string_view in_;
  std::size_t enclosing_ = 0;
  std::size_t pos_ = 0;
  bool done_ = false;      // the top-level value was read
  bool skipping_ = false;  // inside skip_value: strings are checked, not decoded
  bool failed_ = false;
  JsonError error_;
  std::size_t fail_at_ = 0;
  std::size_t token_at_ = 0;
  Levels levels_;
  // Last event's data.
  bool bool_ = false;
  json::Number number_;
  std::string_view text_;
  std::string_view raw_;
  std::string key_buf_;
  std::string str_buf_;
};

}  // namespace corvantis::core::json
