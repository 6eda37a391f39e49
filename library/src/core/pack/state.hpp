// The state of one plan's requests: the text every request carrying its asks holds as its
// `state` member, with the digest that decides which asks may share a request.
//
// This belongs to `corvantis::core::pack` beside the question key of "core/pack.hpp".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/digest.hpp"

namespace corvantis::core::pack {

// The state of one plan's requests: the `state` member of every body that carries its asks.
// Built once per plan and shared, immutable, by its asks and by every request holding them.
class State {
 public:
  // Keeps the text, its SHA-256 and the evidence byte count (what the profile limit
  // `max_evidence_bytes` measures). It cannot fail.
  static std::shared_ptr<const State> make(std::string text, std::uint64_t evidence_bytes);

  // The state of this text with other evidence bytes: the text and its digest are shared, so
  // that the digest is taken at most once for both.
  std::shared_ptr<const State> with_evidence(std::uint64_t evidence_bytes) const;

  const std::string& text() const { return text_->text; }
  // Taken at first use: a record served wholly from the answer store never needs it.
  const digest::Sha256Bytes& sha256() const;
  std::uint64_t evidence_bytes() const { return evidence_bytes_; }

  // Two states belong in one request exactly when their digests are equal.
  bool same_request(const State& other) const {
    return this == &other || text_ == other.text_ || sha256() == other.sha256();
  }

  // The same as `make`, for a state held by value.
  State(std::string text, std::uint64_t evidence_bytes);

 private:
  // The text with its digest, once taken.
  struct Text {
    std::string text;
    std::once_flag digested;
    digest::Sha256Bytes sha256{};
  };
  struct Sharing {};

 public:
  // A state over another's text, as `with_evidence` makes it; only a state can name `Sharing`.
  State(Sharing, std::shared_ptr<Text> text, std::uint64_t evidence_bytes);

 private:
  std::shared_ptr<Text> text_;
  std::uint64_t evidence_bytes_;
};

using SharedState = std::shared_ptr<const State>;
// A question's wire text, shared by the asks, packer entries and jobs that carry it.
using SharedText = std::shared_ptr<const std::string>;

}  // namespace corvantis::core::pack
