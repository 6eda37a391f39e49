#include "engine/roots.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace roots = corvantis::engine::roots;
namespace messages = corvantis::engine::roots::messages;

namespace {

using namespace std::chrono_literals;

// A fresh self-signed certificate as PEM text.
std::string make_certificate(const char* common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), certificate.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

const std::string& certificate_a() {
  static const std::string pem = make_certificate("roots test a");
  return pem;
}
const std::string& certificate_b() {
  static const std::string pem = make_certificate("roots test b");
  return pem;
}

std::string repeat(const std::string& block, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += block;
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/roots-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

constexpr const char* kBlock = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";

}  // namespace

TEST(RootsScan, CountsBlocksOrNamesTheFirstFault) {
  struct Case {
    std::string bytes;
    std::size_t count;         // when accepted
    std::string_view refusal;  // when refused
  };
  const std::string block = kBlock;
  const Case cases[] = {
      {"", 0, messages::kEmpty},
      {" \t\r\n\f", 0, messages::kEmpty},
      {block, 1, {}},
      {"\r\n  " + block + "\n\n\t" + block + "  \f", 2, {}},
      // back to back, no line break between them
      {"-----BEGIN CERTIFICATE-----QUJD-----END CERTIFICATE----------BEGIN CERTIFICATE-----QUJD-----END "
       "CERTIFICATE-----",
       2,
       {}},
      // a vertical tab is no white space here
      {"\v" + block, 0, messages::kNotCertificate},
      {"-----begin certificate-----\nQUJD\n-----end certificate-----\n", 0, messages::kNotCertificate},
      {block + "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n", 0, messages::kNotCertificate},
      {block + "# a trailing comment\n", 0, messages::kNotCertificate},
      {"-----BEGIN CERTIFICATE----", 0, messages::kNotCertificate},
      {"-----BEGIN CERTIFICATE-----\nQUJD\n", 0, messages::kUnmatched},
      {"-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE----", 0, messages::kUnmatched},
      // a second begin marker before the end marker puts a `-` inside the body
      {"-----BEGIN CERTIFICATE-----\n" + block, 0, messages::kBadText},
      {"-----BEGIN CERTIFICATE-----\nQU-JD\n-----END CERTIFICATE-----\n", 0, messages::kBadText},
      {"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n-----END CERTIFICATE-----\n", 0, messages::kBadText},
      {std::string("-----BEGIN CERTIFICATE-----\nQU") + '\0' + "JD\n-----END CERTIFICATE-----\n", 0,
       messages::kBadText},
      {repeat(block, 256), 256, {}},
      {repeat(block, 257), 0, messages::kTooMany},
      // the 257th block is refused for its number even when a later one is broken
      {repeat(block, 257) + "junk", 0, messages::kTooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    auto got = roots::scan(c.bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.count);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, roots::Kind::Usage);
      EXPECT_EQ(got.error().message, c.refusal);
    }
  }
}

TEST_F(TempDir, ReadRefusesRelativePathsBeforeTouchingTheFile) {
  write("bundle.pem", certificate_a());
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (const char* path : {"bundle.pem", "./bundle.pem", "", " /tmp/bundle.pem"}) {
    auto got = roots::read(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().kind, roots::Kind::Usage);
    EXPECT_EQ(got.error().message, messages::kNotAbsolute);
  }
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(TempDir, ReadReportsLocalFailuresWithoutTheirCause) {
  // A named pipe with no writer and an endless device are refused at once, not waited on.
  const std::string fifo = dir_ + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {dir_ + "/missing.pem", dir_, dir_ + "/missing/bundle.pem", fifo, std::string("/dev/zero")}) {
    const auto started = std::chrono::steady_clock::now();
    auto got = roots::read(path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << path;
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().kind, roots::Kind::Local);
    EXPECT_EQ(got.error().message, messages::kUnreadable);
  }
}

// A named pipe with no writer would hold a blocking open for ever, and a device such as
// /dev/zero never ends: whatever is not a regular file is refused at once.
TEST_F(TempDir, ReadRefusesWhatIsNotARegularFileAtOnce) {
  const std::string fifo = dir_ + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_, std::string("/dev/zero")}) {
    auto reading = std::async(std::launch::async, [&path] { return roots::read(path); });
    if (reading.wait_for(1s) != std::future_status::ready) {
      // Let a read held by the pipe go, so that the test fails instead of hanging.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << path << " held the read";
    }
    auto got = reading.get();
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().kind, roots::Kind::Local) << path;
    EXPECT_EQ(got.error().message, messages::kUnreadable) << path;
  }
}

TEST_F(TempDir, ReadAcceptsExactlyTwoMebibytes) {
  std::string bytes = certificate_a();
  bytes.resize(roots::kMostBytes, '\n');
  auto exact = roots::read(write("exact.pem", bytes));
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->count, 1u);
  EXPECT_EQ(exact->bytes, bytes);

  auto over = roots::read(write("over.pem", bytes + "\n"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, roots::Kind::Usage);
  EXPECT_EQ(over.error().message, messages::kTooLarge);
}

TEST_F(TempDir, ReadChecksTheShapeOfWhatItRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t count;         // when accepted
    std::string_view refusal;  // when refused
  };
  const std::string block = kBlock;
  const Case cases[] = {
      {"empty", "", 0, messages::kEmpty},
      {"blank", "\n \t\r\n\f\n", 0, messages::kEmpty},
      {"spaced", "\n\n" + repeat(block + " \t\r\n", 256), 256, {}},
      {"too many", repeat(block + "\n", 257), 0, messages::kTooMany},
      {"dash", block + "-----BEGIN CERTIFICATE-----\nQU-JD\n-----END CERTIFICATE-----\n", 0, messages::kBadText},
      {"key", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n", 0, messages::kNotCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = roots::read(write(std::string(c.name) + ".pem", c.bytes));
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->count, c.count);
      EXPECT_EQ(got->bytes, c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, roots::Kind::Usage);
      EXPECT_EQ(got.error().message, c.refusal);
    }
  }
}

TEST_F(TempDir, ReadFollowsSymbolicLinksAndKeepsTheBytesWhole) {
  std::string bytes = "\n" + certificate_a() + "\n" + certificate_b();
  std::string target = write("real.pem", bytes);
  std::string link = dir_ + "/link.pem";
  std::filesystem::create_symlink(target, link);
  auto got = roots::read(link);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->bytes, bytes);
  EXPECT_EQ(got->count, 2u);
}

TEST(RootsDecode, YieldsTheBundlesCertificatesInFileOrder) {
  std::string bytes = certificate_a() + "\n\n" + certificate_b() + certificate_a();
  auto scanned = roots::scan(bytes);
  ASSERT_TRUE(scanned.has_value());
  auto decoded = roots::decode({bytes, *scanned});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const roots::Roots& set = **decoded;
  ASSERT_EQ(set.certificates().size(), 3u);
  char name[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(set.certificates()[1]), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "roots test b");
  // The PEM text written back is the same three certificates.
  EXPECT_EQ(set.pem(), certificate_a() + certificate_b() + certificate_a());
}

TEST(RootsDecode, DecodesEveryBlockTheScanAccepts) {
  // Framing that the scan takes and OpenSSL's line-oriented reader does not on its own: blocks
  // back to back, a body starting on the begin line or ending on the end line, form feeds.
  const std::string a = certificate_a();
  const std::string b = certificate_b();
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  auto rewrite = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"back to back", a.substr(0, a.size() - 1) + b, {"roots test a", "roots test b"}},
      {"body on the marker lines", rewrite(rewrite(a, begin + "\n", begin), "\n" + end, end), {"roots test a"}},
      {"form feeds and carriage returns", rewrite(a, "\n", "\r\n\f") + b, {"roots test a", "roots test b"}},
      {"spaces and tabs", rewrite(b, "\n", " \t\n "), {"roots test b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scanned = roots::scan(c.bytes);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
    ASSERT_EQ(*scanned, c.names.size());
    auto decoded = roots::decode({c.bytes, *scanned});
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    ASSERT_EQ((*decoded)->certificates().size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      char name[64];
      X509_NAME_get_text_by_NID(X509_get_subject_name((*decoded)->certificates()[i]), NID_commonName, name,
                                sizeof name);
      EXPECT_EQ(name, c.names[i]);
    }
  }
}

TEST(RootsDecode, AcceptsTheMostCertificates) {
  std::string bytes = repeat(certificate_a(), roots::kMostCertificates);
  auto decoded = roots::decode({bytes, *roots::scan(bytes)});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)->certificates().size(), roots::kMostCertificates);
}

TEST(RootsDecode, RefusesBlocksThatPassTheScanButAreNoCertificates) {
  const std::string& good = certificate_a();
  std::string truncated = good;
  truncated.erase(40, 20);  // still base64 in shape, no longer a certificate
  // A whole certificate with bytes after it in the same block.
  std::string trailing = good;
  trailing.insert(trailing.find("-----END"), "QUJD\n");
  const std::string cases[] = {
      kBlock,                                                            // base64 of "ABC"
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",  // not even base64 (never scanned)
      "-----BEGIN CERTIFICATE-----\n=A==\n-----END CERTIFICATE-----\n",
      "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
      truncated,
      trailing,
      good + kBlock,
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 80));
    auto scanned = roots::scan(bytes);
    std::size_t count = scanned ? *scanned : 1;
    auto decoded = roots::decode({bytes, count});
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, roots::Kind::Usage);
    EXPECT_EQ(decoded.error().message, messages::kMalformed);
  }
}

TEST(RootsDecode, RefusesACountThatDiffersFromTheScan) {
  std::string bytes = certificate_a() + certificate_b();
  EXPECT_TRUE(roots::decode({bytes, 2}).has_value());
  for (std::size_t count : {0u, 1u, 3u}) {
    auto decoded = roots::decode({bytes, count});
    ASSERT_FALSE(decoded.has_value()) << count;
    EXPECT_EQ(decoded.error().message, messages::kMalformed);
  }
}
