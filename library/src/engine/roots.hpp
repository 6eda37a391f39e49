// The trusted roots of a CA bundle: a PEM file of certificates that takes the place of the
// public root set. Reading checks the file's shape; decoding turns its blocks into
// certificates with OpenSSL's PEM reader. A bad bundle fails before any request is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace corvantis::engine::roots {

// The fixed texts of a refused bundle.
namespace messages {
inline constexpr std::string_view kNotAbsolute = "CORVANTIS_CA_BUNDLE must name an absolute local file";
inline constexpr std::string_view kUnreadable = "CORVANTIS_CA_BUNDLE file could not be read";
inline constexpr std::string_view kTooLarge = "CORVANTIS_CA_BUNDLE exceeds 2 MiB";
inline constexpr std::string_view kEmpty = "CORVANTIS_CA_BUNDLE needs at least one PEM certificate";
inline constexpr std::string_view kNotCertificate = "CORVANTIS_CA_BUNDLE accepts only PEM CERTIFICATE blocks";
inline constexpr std::string_view kUnmatched = "CORVANTIS_CA_BUNDLE has an unmatched PEM block";
inline constexpr std::string_view kBadText = "CORVANTIS_CA_BUNDLE has malformed PEM certificate text";
inline constexpr std::string_view kTooMany = "CORVANTIS_CA_BUNDLE holds more than 256 certificates";
inline constexpr std::string_view kMalformed = "CORVANTIS_CA_BUNDLE has a malformed PEM certificate";
}  // namespace messages

// The largest bundle read, in bytes, and the most certificates it may hold.
inline constexpr std::size_t kMostBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMostCertificates = 256;

// Whose fault a refusal is: the user's setting (usage) or the machine's file (local).
enum class Kind : std::uint8_t { Usage, Local };

struct Refusal {
  Kind kind;
  std::string_view message;  // one of `messages`
};

// A bundle as read: the file's bytes, kept whole for the PEM reader, and the number of
// certificate blocks the scan counted (1 to 256).
struct Bundle {
  std::string bytes;
  std::size_t count = 0;
};

// Reads the bundle at an absolute path (symbolic links followed) and checks its shape. Only a
// regular file is read: a named pipe, a device or a folder there is refused at once.
std::expected<Bundle, Refusal> read(std::string_view path);

// The shape check alone, over bytes in memory: the number of certificate blocks.
std::expected<std::size_t, Refusal> scan(std::string_view bytes);

// The trusted root set: exactly the bundle's certificates, in file order. Shared by
// reference counting between an engine's configuration and the agents built from it.
class Roots {
  struct Passkey {};

 public:
  struct Free {
    void operator()(X509* certificate) const;
  };
  using Owned = std::unique_ptr<X509, Free>;

  Roots(Passkey, std::vector<Owned> certificates, std::string pem);

  // The certificates, owned by this set (a TLS store that keeps one takes its own reference).
  std::span<X509* const> certificates() const { return certificates_; }
  // The same certificates written again as PEM text, for TLS stacks that take a blob.
  const std::string& pem() const { return pem_; }

 private:
  friend std::expected<std::shared_ptr<const Roots>, Refusal> decode(const Bundle& bundle);

  std::vector<Owned> owned_;
  std::vector<X509*> certificates_;
  std::string pem_;
};

// Decodes every block of a bundle with OpenSSL's PEM reader. A reader fault, or a number of
// certificates other than the scan's count, refuses the bundle as malformed.
std::expected<std::shared_ptr<const Roots>, Refusal> decode(const Bundle& bundle);

}  // namespace corvantis::engine::roots
