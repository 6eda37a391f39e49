// JSON pointers (RFC 6901) naming a part of a structured record, as the `on` member of a
// question gives them: read and checked into a `Pointer`, resolved against a `Json` value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvantis::core::pointer {

// The forms of pointer text that are refused, in the order of their codes.
enum class PointerError : std::uint8_t {
  NotAbsolute = 0,    // a non-empty text that does not begin with `/`
  Fragment = 1,       // a text that begins with `#`
  Wildcard = 2,       // a reference token made only of `*`
  NegativeIndex = 3,  // a reference token `-` followed by decimal digits only
  BadTilde = 4,       // a `~` not followed by `0` or `1`
  NotPrintable = 5,   // a character below U+0020 or from U+007F to U+009F
};

// The fixed texts of this module, indexed by the error's code.
namespace text {
inline constexpr std::string_view kErrors[] = {
    "a pointer is RFC 6901, so it is empty or begins with `/`",
    "a pointer is RFC 6901, and a leading `#` is the URI fragment form of one",
    "a pointer is RFC 6901, which has no wildcard",
    "a pointer is RFC 6901, which has no negative index",
    "a pointer is RFC 6901, so `~` is followed by `0` or by `1`",
    "a pointer is one line of printable text",
};
}  // namespace text

std::string_view message(PointerError error);

// Decodes one reference token (`~0` is `~`, `~1` is `/`).
std::expected<std::string, PointerError> part(std::string_view token);

// A checked pointer: its text exactly as given and its decoded reference tokens. The empty text
// has no tokens and names the whole document.
class Pointer {
 public:
  static std::expected<Pointer, PointerError> make(std::string_view text);
  static std::expected<Pointer, PointerError> make(std::string text);
  static std::expected<Pointer, PointerError> make(const char* text) { return make(std::string_view(text)); }

  const std::string& text() const { return text_; }
  const std::vector<std::string>& tokens() const { return tokens_; }

  // The value this pointer names inside `value`, or null when there is none. Borrows only.
  const json::Json* resolve(const json::Json& value) const;

  bool operator==(const Pointer&) const = default;

 private:
  Pointer() = default;
  std::string text_;
  std::vector<std::string> tokens_;
};

// The first pointer of a selection that named nothing in the record.
struct Unresolved {
  std::string pointer;  // its text as given
  bool operator==(const Unresolved&) const = default;
};

// Resolves each pointer against `record`, in order, into one object whose members are named
// after each pointer's last token (the empty name for the empty pointer) and hold a copy of
// what it names.
std::expected<json::Json, Unresolved> select(std::span<const Pointer> pointers, const json::Json& record);

}  // namespace corvantis::core::pointer
