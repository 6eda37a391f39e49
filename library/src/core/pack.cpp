#include "core/pack.hpp"

#include "core/digest.hpp"
#include "core/json.hpp"

namespace corvantis::core::pack {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

QuestionKey QuestionKey::of(std::string_view url, std::string_view model_json,
                            std::string_view state, std::string_view question) {
  digest::Sha256 sha;
  sha.update("ostrivel\n").update(url).update("\n").update(model_json).update("\n");
  sha.update(state).update("\n").update(question);
  return QuestionKey{sha.finish()};
}

KeyPrefix::KeyPrefix(std::string_view url, std::string_view model_json, std::string_view state) {
  sha_.update("ostrivel\n").update(url).update("\n").update(model_json).update("\n");
  sha_.update(state).update("\n");
}

QuestionKey KeyPrefix::of(std::string_view question) const {
  digest::Sha256 sha(sha_);
  sha.update(question);
  return QuestionKey{sha.finish()};
}

std::optional<QuestionKey> QuestionKey::parse(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  QuestionKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return key;
}

std::string QuestionKey::hex() const { return digest::hex(bytes); }

std::expected<std::string, std::string> model_json(std::string_view model) {
  try {
    std::string out;
    json::Writer(out).string(model);
    return out;
  } catch (const std::bad_alloc& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace corvantis::core::pack
