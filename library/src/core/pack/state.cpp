#include "core/pack/state.hpp"

namespace corvantis::core::pack {

State::State(std::string text, std::uint64_t evidence_bytes)
    : text_(std::move(text)), evidence_bytes_(evidence_bytes) {}

const digest::Sha256Bytes& State::sha256() const {
  std::call_once(digested_, [this] {
    digest::Sha256 sha;
    sha.update(text_);
    sha256_ = sha.finish();
  });
  return sha256_;
}

std::shared_ptr<const State> State::make(std::string text, std::uint64_t evidence_bytes) {
  return std::make_shared<const State>(std::move(text), evidence_bytes);
}

}  // namespace corvantis::core::pack
