// SHA-256 digests written as 64 lowercase hexadecimal digits: the incremental hasher that
// every key and digest of the system is fed through, the plain byte digest and the question
// digest (the SHA-256 of a question's canonical line with its threshold and profile).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::core::question {
class Question;
}
namespace corvantis::core::threshold {
struct Threshold;
}

namespace corvantis::core::digest {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// An incremental SHA-256: pieces are fed one after another, never joined first. The state is
// held in place: starting, copying and dropping a hasher allocate nothing.
class Sha256 {
 public:
  Sha256();
  // A hasher that has been fed everything this one has, and goes on from there on its own: a
  // shared prefix is hashed once and finished many times with different endings.
  Sha256(const Sha256& other) = default;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  Sha256Bytes finish();

 private:
  // Room for the hash state of the digest library (its chaining values, bit count and one
  // pending block).
  alignas(8) unsigned char state_[112];
};

// Each byte as two lowercase hexadecimal digits, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes as given, in lowercase hex.
std::string bytes_sha256(std::string_view bytes);

// SHA-256 of the canonical line of the question with its optional threshold and profile, in
// lowercase hex; none when the line cannot be written.
std::optional<std::string> question_sha256_with_profile(const question::Question& question,
                                                        const std::optional<threshold::Threshold>& threshold,
                                                        std::optional<std::string_view> profile);

}  // namespace corvantis::core::digest
