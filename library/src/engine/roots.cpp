#include "engine/roots.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvantis::engine::roots {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_body(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || is_space(c);
}

Refusal usage(std::string_view message) { return {Kind::Usage, message}; }

// Reads at most `limit` bytes; false on a read failure.
bool read_at_most(int fd, std::size_t limit, std::string& out) {
  out.resize(limit);
  std::size_t have = 0;
  while (have < limit) {
    ssize_t got = ::read(fd, out.data() + have, limit - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return true;
}

// Never asks for a pass phrase: a bundle holds no encrypted blocks.
int no_pass_phrase(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

std::expected<std::size_t, Refusal> scan(std::string_view bytes) {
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
    at = end + kEnd.size();
  }
}

std::expected<Bundle, Refusal> read(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(usage(messages::kNotAbsolute));
  std::string name(path);
  if (name.find('\0') != std::string::npos) return std::unexpected(Refusal{Kind::Local, messages::kUnreadable});
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Refusal{Kind::Local, messages::kUnreadable});
  Bundle bundle;
  bool ok = read_at_most(fd, kMostBytes + 1, bundle.bytes);
  ::close(fd);
  if (!ok) return std::unexpected(Refusal{Kind::Local, messages::kUnreadable});
  if (bundle.bytes.size() > kMostBytes) return std::unexpected(usage(messages::kTooLarge));
  auto count = scan(bundle.bytes);
  if (!count) return std::unexpected(count.error());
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
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(bundle.bytes.data(), static_cast<int>(bundle.bytes.size())));
  bool fault = in == nullptr;
  while (!fault) {
    Roots::Owned certificate(PEM_read_bio_X509(in.get(), nullptr, no_pass_phrase, nullptr));
    if (!certificate) {
      // The reader's clean end is "no start line" after the last block; anything else is a fault.
      unsigned long error = ERR_peek_last_error();
      fault = !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
      break;
    }
    certificates.push_back(std::move(certificate));
    if (certificates.size() > kMostCertificates) fault = true;
  }
  ERR_clear_error();
  if (fault || certificates.size() != bundle.count) {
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
