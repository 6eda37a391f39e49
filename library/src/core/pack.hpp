// The identity of one asked wire question (the answer cache's key) and the model name in the
// JSON form that goes into keys and request bodies.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest.hpp"

namespace corvantis::core::pack {

// The 32-byte SHA-256 identity of one asked wire question, written as 64 lowercase hex digits.
struct QuestionKey {
  std::array<std::uint8_t, 32> bytes{};

  // SHA-256 over "ostrivel", LF, the backend's address, LF, the model JSON, LF, the state text,
  // LF and the question's wire text (no LF after it), fed piece by piece.
  static QuestionKey of(std::string_view url, std::string_view model_json, std::string_view state,
                        std::string_view question);

  // Exactly 64 lowercase hexadecimal digits, high nibble first; anything else gives none.
  static std::optional<QuestionKey> parse(std::string_view text);

  std::string hex() const;

  friend bool operator==(const QuestionKey&, const QuestionKey&) = default;
  friend auto operator<=>(const QuestionKey&, const QuestionKey&) = default;
};

// The keys of the wire questions that share one address, model and state: what comes before the
// question text is hashed once, and every key finishes a copy of that hash. The keys are those of
// `QuestionKey::of`.
class KeyPrefix {
 public:
  KeyPrefix(std::string_view url, std::string_view model_json, std::string_view state);

  QuestionKey of(std::string_view question) const;

 private:
  digest::Sha256 sha_;
};

// The model name written as a JSON string, quotes included ("ozm-1.13.0" becomes
// "\"ozm-1.13.0\""); a writer failure gives its message.
std::expected<std::string, std::string> model_json(std::string_view model);

}  // namespace corvantis::core::pack

template <>
struct std::hash<corvantis::core::pack::QuestionKey> {
  std::size_t operator()(const corvantis::core::pack::QuestionKey& key) const noexcept {
    // The bytes are a SHA-256 value already: any eight of them are a well-spread hash.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | key.bytes[i];
    return h;
  }
};
