#include "core/digest.hpp"

#include <openssl/evp.h>

#include "core/panic.hpp"
#include "core/render.hpp"

namespace corvantis::core::digest {

namespace {

const EVP_MD* fetch_sha256() {
  const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

// The algorithm is fetched from the provider once, when the library is loaded, and kept for the
// life of the process: fetching it again for every digest costs more than hashing a question.
// Fetching it at first use instead would let a fork() cut that first fetch in two, and the child
// would wait for ever for a fetch that no thread of its own makes.
const EVP_MD* const kSha256 = fetch_sha256();

// A digest taken during static initialization, before the fetch above has run, lets the
// library find the algorithm for itself.
const EVP_MD* algorithm() { return kSha256 != nullptr ? kSha256 : EVP_sha256(); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_), algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    core::panic("defect: the SHA-256 digest could not be started");
  }
}

Sha256::Sha256(const Sha256& other) : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(context_), static_cast<const EVP_MD_CTX*>(other.context_)) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    core::panic("defect: the SHA-256 digest could not be copied");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty() &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    core::panic("defect: the SHA-256 digest could not take more bytes");
  }
  return *this;
}

Sha256Bytes Sha256::finish() {
  Sha256Bytes out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length) != 1 ||
      length != out.size()) {
    core::panic("defect: the SHA-256 digest could not be finished");
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string bytes_sha256(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

std::optional<std::string> question_sha256_with_profile(
    const question::Question& question, const std::optional<threshold::Threshold>& threshold,
    std::optional<std::string_view> profile) {
  std::optional<std::string> line =
      render::json_line(render::Canonical{question, threshold ? &*threshold : nullptr, profile});
  if (!line) return std::nullopt;
  return bytes_sha256(*line);
}

}  // namespace corvantis::core::digest
