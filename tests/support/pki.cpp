/*
 * Builds a throw-away PKI by running the openssl command. make_pki makes two self-signed EC CAs,
 * writes a certificate extension file, then creates a localhost key and signing request and signs
 * them with the first CA. test_pki does this once per process, in a fresh temporary folder that an
 * atexit handler removes.
 */
#include "support/pki.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;

// Each command's output is discarded. Any nonzero status from std::system, including a shell that
// could not run it, throws with the command text, so make_pki stops at the first failed step.
void run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("test PKI: command failed: " + command);
}

// Single quotes make a path with spaces reach the shell as one word.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void make_ca(const fs::path& dir, const std::string& name, const std::string& subject) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650"
      " -subj '/CN=" +
      subject +
      "'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout " +
      quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".pem")));
}

}  // namespace

Pki make_pki(const fs::path& dir) {
  Pki pki{dir, dir / "ca.pem", dir / "localhost.pem", dir / "localhost.key", dir / "other-ca.pem"};
  // An existing directory is reused only when all four outputs are present. If any one is missing,
  // everything is made again, including both CAs.
  if (fs::exists(pki.ca) && fs::exists(pki.cert) && fs::exists(pki.key) && fs::exists(pki.other_ca)) return pki;
  fs::create_directories(dir);
  make_ca(dir, "ca", "corvantis loopback test CA");
  make_ca(dir, "other-ca", "corvantis unrelated test CA");
  {
    std::ofstream ext(dir / "localhost.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
      " -keyout " +
      quoted(pki.key) + " -out " + quoted(dir / "localhost.csr"));
  run("openssl x509 -req -days 3650 -in " + quoted(dir / "localhost.csr") + " -CA " + quoted(pki.ca) + " -CAkey " +
      quoted(dir / "ca.key") + " -CAcreateserial -extfile " + quoted(dir / "localhost.ext") + " -out " +
      quoted(pki.cert));
  return pki;
}

const Pki& test_pki() {
  // The pointer is set once by thread-safe static initialization. If the lambda throws, it stays
  // unset and the next call tries again.
  static const Pki* pki = [] {
    std::string pattern = (fs::temp_directory_path() / "corvantis-pki-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test PKI: no temporary folder");
    // This is a function static because the atexit callback cannot capture, and the path must
    // outlive this lambda.
    static fs::path made(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    return new Pki(make_pki(made));
  }();
  return *pki;
}

}  // namespace corvantis::testing
