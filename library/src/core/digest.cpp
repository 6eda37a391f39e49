#include "core/digest.hpp"

// The SHA-256 routines below are marked as superseded by the generic digest contexts, which
// allocate per digest; they stay supported, and they are what hashing many small keys needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/hex.hpp"
#include "core/panic.hpp"
#include "core/render.hpp"

namespace corvantis::core::digest {

// The digest library's plain SHA-256 routines work on a state held by the caller: unlike its
// generic digest contexts they allocate nothing and fetch nothing from a provider (which costs
// more than hashing a question), and they keep no state shared between threads, so a fork()
// cannot cut anything in two.
namespace {

SHA256_CTX* context(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) <= sizeof(state_) && alignof(SHA256_CTX) <= 8);
  if (SHA256_Init(context(state_)) != 1) core::panic("defect: the SHA-256 digest could not be started");
}

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && SHA256_Update(context(state_), bytes.data(), bytes.size()) != 1) {
    core::panic("defect: the SHA-256 digest could not take more bytes");
  }
  return *this;
}

Sha256Bytes Sha256::finish() {
  Sha256Bytes out{};
  if (SHA256_Final(out.data(), context(state_)) != 1) core::panic("defect: the SHA-256 digest could not be finished");
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* next = out.data();
  for (std::uint8_t b : bytes) {
    *next++ = hex::kDigits[b >> 4];
    *next++ = hex::kDigits[b & 0x0F];
  }
  return out;
}

std::string bytes_sha256(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

std::optional<std::string> question_sha256_with_profile(const question::Question& question,
                                                        const std::optional<threshold::Threshold>& threshold,
                                                        std::optional<std::string_view> profile) {
  std::optional<std::string> line =
      render::json_line(render::Canonical{question, threshold ? &*threshold : nullptr, profile});
  if (!line) return std::nullopt;
  return bytes_sha256(*line);
}

}  // namespace corvantis::core::digest
