#include "engine/roots.hpp"

#include <limits>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/failure.hpp"
#include "core/file_read.hpp"

namespace corvantis::engine::roots {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_body(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || is_space(c);
}

Refusal usage(std::string_view message) { return {Kind::Usage, message}; }

// Walks the certificate blocks of `bytes` in file order and hands each block's body (the bytes
// between its markers) to `each`; returns the number of blocks, or the first fault of shape.
// A body that `each` refuses ends the walk as a malformed certificate.
template <class Each>
std::expected<std::size_t, Refusal> walk(std::string_view bytes, Each&& each) {
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < bytes.size() && is_space(bytes[at])) ++at;
    if (at == bytes.size()) {
      if (count == 0) return std::unexpected(usage(messages::kEmpty));
      return count;
    }
    if (bytes.substr(at, kBegin.size()) != kBegin) return std::unexpected(usage(messages::kNotCertificate));
    std::size_t body = at + kBegin.size();
    std::size_t end = bytes.find(kEnd, body);
    if (end == std::string_view::npos) return std::unexpected(usage(messages::kUnmatched));
    for (std::size_t i = body; i < end; ++i) {
      if (!is_body(bytes[i])) return std::unexpected(usage(messages::kBadText));
    }
    if (++count > kMostCertificates) return std::unexpected(usage(messages::kTooMany));
    if (!each(bytes.substr(body, end - body))) return std::unexpected(usage(messages::kMalformed));
    at = end + kEnd.size();
  }
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

struct OpenSslFree {
  void operator()(void* memory) const { OPENSSL_free(memory); }
};

// Decodes one block's body with OpenSSL's PEM reader. The reader works line by line and wants
// each marker on a line of its own, so the block is handed over in that framing: the base64
// text without its white space, in lines of 64. The block must hold exactly one certificate,
// with nothing after it.
Roots::Owned read_block(std::string_view body) {
  std::string text(kBegin);
  text += '\n';
  std::size_t column = 0;
  for (char c : body) {
    if (is_space(c)) continue;
    text += c;
    if (++column == 64) {
      text += '\n';
      column = 0;
    }
  }
  if (column != 0) text += '\n';
  text += kEnd;
  text += '\n';
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int found = PEM_read_bio(in.get(), &name, &header, &data, &length);
  std::unique_ptr<char, OpenSslFree> owned_name(name);
  std::unique_ptr<char, OpenSslFree> owned_header(header);
  std::unique_ptr<unsigned char, OpenSslFree> owned_data(data);
  if (found != 1 || data == nullptr || length <= 0) return nullptr;
  const unsigned char* at = data;
  Roots::Owned certificate(d2i_X509(nullptr, &at, length));
  if (certificate && at != data + length) certificate.reset();
  return certificate;
}

}  // namespace

std::expected<std::size_t, Refusal> scan(std::string_view bytes) {
  return walk(bytes, [](std::string_view) { return true; });
}

std::expected<Bundle, Refusal> read(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(usage(messages::kNotAbsolute));
  std::string name(path);
  if (name.find('\0') != std::string::npos) return std::unexpected(Refusal{Kind::Local, messages::kUnreadable});
  // Only a regular file is read: a named pipe or a device in its place is refused at once
  // instead of holding the engine's construction.
  auto file = core::file_read::read(name, kMostBytes);
  if (!file) {
    if (file.error() == core::file_read::Failure::TooLarge) return std::unexpected(usage(messages::kTooLarge));
    return std::unexpected(Refusal{Kind::Local, messages::kUnreadable});
  }
  Bundle bundle;
  bundle.bytes = std::move(file->bytes);
  auto count = scan(bundle.bytes);
  if (!count) return core::failure(count);
  bundle.count = *count;
  return bundle;
}

void Roots::Free::operator()(X509* certificate) const { X509_free(certificate); }

Roots::Roots(Passkey, std::vector<Owned> certificates, std::string pem)
    : owned_(std::move(certificates)), pem_(std::move(pem)) {
  certificates_.reserve(owned_.size());
  for (const Owned& certificate : owned_) certificates_.push_back(certificate.get());
}

std::expected<std::shared_ptr<const Roots>, Refusal> decode(const Bundle& bundle) {
  // OpenSSL's error queue belongs to this thread: leave it as empty as it was found.
  ERR_clear_error();
  std::vector<Roots::Owned> certificates;
  auto walked = walk(bundle.bytes, [&](std::string_view body) {
    Roots::Owned certificate = read_block(body);
    if (!certificate) return false;
    certificates.push_back(std::move(certificate));
    return true;
  });
  ERR_clear_error();
  if (!walked || certificates.size() != bundle.count) {
    return std::unexpected(usage(messages::kMalformed));
  }

  std::string pem;
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  bool written = out != nullptr;
  for (const Roots::Owned& certificate : certificates) {
    if (!written) break;
    written = PEM_write_bio_X509(out.get(), certificate.get()) == 1;
  }
  if (written) {
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    pem.assign(data, static_cast<std::size_t>(size));
  }
  ERR_clear_error();
  if (!written) return std::unexpected(usage(messages::kMalformed));
  return std::make_shared<const Roots>(Roots::Passkey{}, std::move(certificates), std::move(pem));
}

}  // namespace corvantis::engine::roots
