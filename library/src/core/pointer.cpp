/*
 * Parses RFC 6901 pointer text into decoded reference tokens and walks those tokens through a JSON
 * value. Pointer::make splits the text at each slash and hands every piece to part, which refuses
 * wildcard and negative-index tokens and unescapes tilde sequences; the first refusal is returned
 * as the result. resolve reads each token as an index when the current value is an array and as a
 * member name when it is an object, and select gathers what several pointers name into one object.
 */
#include "core/pointer.hpp"

#include <charconv>
#include <utility>

#include "core/failure.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::pointer {

// Indexes kErrors by the enum's numeric code, so enumerators and table entries must stay in the
// same order.
std::string_view message(PointerError error) { return text::kErrors[static_cast<std::size_t>(error)]; }

namespace {

// An array index as RFC 6901 writes it: `0`, or digits without a leading zero, within 64 bits.
bool array_index(std::string_view token, std::uint64_t& index) {
  // Refuses the empty token and leading zeros such as "01"; "0" alone passes.
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  // The digit loop keeps signs out; from_chars still fails for a value past 64 bits, such as a
  // 21-digit token, so it names no element.
  const auto r = std::from_chars(token.data(), token.data() + token.size(), index);
  return r.ec == std::errc() && r.ptr == token.data() + token.size();
}

}  // namespace

std::expected<std::string, PointerError> part(std::string_view token) {
  if (token.empty()) return std::string();
  // A token of only asterisks, "*" or "**", is refused; the empty token returned above is a valid
  // member name.
  if (token.find_first_not_of('*') == std::string_view::npos) return std::unexpected(PointerError::Wildcard);
  // Only "-" followed by digits counts: "-" alone and "-a" stay ordinary tokens.
  if (token.size() > 1 && token.front() == '-' && token.find_first_not_of("0123456789", 1) == std::string_view::npos)
    return std::unexpected(PointerError::NegativeIndex);
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c != '~') {
      out.push_back(c);
      continue;
    }
    // A tilde at the end has no follower; '\0' then falls through to BadTilde.
    const char next = i + 1 < token.size() ? token[i + 1] : '\0';
    if (next == '0')
      out.push_back('~');
    else if (next == '1')
      out.push_back('/');
    else
      return std::unexpected(PointerError::BadTilde);
    // Skips the escape's second character, so "~01" decodes to "~1" rather than "/".
    ++i;
  }
  return out;
}

std::expected<Pointer, PointerError> Pointer::make(std::string_view text) { return make(std::string(text)); }

std::expected<Pointer, PointerError> Pointer::make(std::string text) {
  // Control characters are checked over the whole text before splitting, so NotPrintable outranks
  // every other error.
  if (unicode::has_control(text)) return std::unexpected(PointerError::NotPrintable);
  Pointer p;
  if (!text.empty()) {
    // Only the empty text may lack a leading slash; it keeps no tokens and names the whole
    // document.
    if (text.front() == '#') return std::unexpected(PointerError::Fragment);
    if (text.front() != '/') return std::unexpected(PointerError::NotAbsolute);
    std::string_view rest(text);
    rest.remove_prefix(1);
    while (true) {
      const std::size_t slash = rest.find('/');
      // With no slash left, substr(0, npos) takes the rest; "/a/" gives the tokens "a" and the
      // empty name.
      auto token = part(rest.substr(0, slash));
      if (!token) return core::failure(token);
      p.tokens_.push_back(std::move(*token));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // The text is moved only after the loop, because rest is a view into its characters.
  p.text_ = std::move(text);
  return p;
}

const json::Json* Pointer::resolve(const json::Json& value) const {
  const json::Json* at = &value;
  for (const std::string& token : tokens_) {
    if (const auto* array = at->if_array()) {
      std::uint64_t index = 0;
      // An array takes only a canonical index below its size; "-" or a name against an array gives
      // null.
      if (!array_index(token, index) || index >= array->size()) return nullptr;
      at = &(*array)[static_cast<std::size_t>(index)];
    } else if (at->is_object()) {
      at = at->member(token);
      if (at == nullptr) return nullptr;
    } else {
      // A scalar with tokens left names nothing.
      return nullptr;
    }
  }
  return at;
}

std::expected<json::Json, Unresolved> select(std::span<const Pointer> pointers, const json::Json& record) {
  json::Json::Object members;
  members.reserve(pointers.size());
  for (const Pointer& p : pointers) {
    const json::Json* found = p.resolve(record);
    if (found == nullptr) return std::unexpected(Unresolved{p.text()});
    // Members are named by the last token, so "/a/x" and "/b/x" both add a member named "x",
    // pushed in pointer order.
    members.push_back({p.tokens().empty() ? std::string() : p.tokens().back(), *found});
  }
  return json::Json(std::move(members));
}

}  // namespace corvantis::core::pointer
