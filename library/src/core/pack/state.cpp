/*
 * States are thin handles over a shared Text holding the string, its lazily taken SHA-256 and a
 * once_flag. with_evidence builds a new handle over the same Text, so every state sharing it
 * reuses one digest. Both public construction paths end in the Sharing constructor.
 */
#include "core/pack/state.hpp"

namespace corvantis::core::pack {

State::State(std::string text, std::uint64_t evidence_bytes)
    : State(Sharing{}, std::make_shared<Text>(std::move(text)), evidence_bytes) {}

State::State(Sharing, std::shared_ptr<Text> text, std::uint64_t evidence_bytes)
    : text_(std::move(text)), evidence_bytes_(evidence_bytes) {}

const digest::Sha256Bytes& State::sha256() const {
  Text& text = *text_;
  std::call_once(text.digested, [&text] {
    digest::Sha256 sha;
    sha.update(text.text);
    text.sha256 = sha.finish();
  });
  return text.sha256;
}

std::shared_ptr<const State> State::make(std::string text, std::uint64_t evidence_bytes) {
  return std::make_shared<const State>(std::move(text), evidence_bytes);
}

std::shared_ptr<const State> State::with_evidence(std::uint64_t evidence_bytes) const {
  return std::make_shared<const State>(Sharing{}, text_, evidence_bytes);
}

}  // namespace corvantis::core::pack
