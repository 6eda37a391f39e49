// A throw-away certificate authority for TLS tests, made with the openssl command: a test CA,
// a certificate for localhost (and 127.0.0.1) signed by it, and an unrelated second CA that
// must not be trusted for that certificate.
#pragma once

#include <filesystem>

namespace corvantis::testing {

struct Pki {
  std::filesystem::path dir;
  std::filesystem::path ca;        // ca.pem: the test CA's certificate
  std::filesystem::path cert;      // localhost.pem: the server certificate, signed by the CA
  std::filesystem::path key;       // localhost.key: its private key
  std::filesystem::path other_ca;  // other-ca.pem: a CA that signed nothing used here
};

// Makes the files in `dir` (created when missing) unless they are all there already.
// Throws std::runtime_error when the openssl command fails.
Pki make_pki(const std::filesystem::path& dir);

// This process's test PKI, made once in a private temporary folder removed at exit.
const Pki& test_pki();

}  // namespace corvantis::testing
