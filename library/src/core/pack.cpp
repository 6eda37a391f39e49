/*
 * Builds question keys as SHA-256 over the address, model JSON, state and question text, joined by
 * LF. KeyPrefix hashes everything before the question once so it can finish many keys. Keys parse
 * from and print as 64 hex digits, and the model name is written as a JSON string.
 */
#include "core/pack.hpp"

#include "core/digest.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"

namespace corvantis::core::pack {
QuestionKey QuestionKey::of(std::string_view url, std::string_view model_json, std::string_view state,
                            std::string_view question) {
  digest::Sha256 sha;
  // Fed in the same pieces and order as the KeyPrefix constructor, so both paths give equal keys
  // for equal inputs.
  sha.update("ostrivel\n").update(url).update("\n").update(model_json).update("\n");
  sha.update(state).update("\n").update(question);
  return QuestionKey{sha.finish()};
}

KeyPrefix::KeyPrefix(std::string_view url, std::string_view model_json, std::string_view state) {
  sha_.update("ostrivel\n").update(url).update("\n").update(model_json).update("\n");
  sha_.update(state).update("\n");
}

QuestionKey KeyPrefix::of(std::string_view question) const {
  // Works on a copy of the prefix hash, so the stored state is never finished and serves every
  // later call.
  digest::Sha256 sha(sha_);
  sha.update(question);
  return QuestionKey{sha.finish()};
}

std::optional<QuestionKey> QuestionKey::parse(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  QuestionKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    int high = hex::lower_value(text[2 * i]);
    int low = hex::lower_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // A negative value from either digit rejects the whole text; "a0" gives 10 << 4 | 0 = 160.
    key.bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return key;
}

std::string QuestionKey::hex() const { return digest::hex(bytes); }

std::expected<std::string, std::string> model_json(std::string_view model) {
  return json::write_text([&](json::Writer& out) { out.string(model); });
}

}  // namespace corvantis::core::pack
