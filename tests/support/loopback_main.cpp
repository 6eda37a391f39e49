// The loopback backend as a program, for test suites outside C++ (pytest).
//
//   loopback [--script FILE] [--pki DIR] [--port N]
//
// Prints the port it listens on (127.0.0.1) as the first line of stdout, then serves until
// SIGTERM or SIGINT. --script loads a script (JSON, format in support/loopback.hpp) before
// serving; later scripts come over the control endpoint (/_loopback/...). --pki serves TLS with
// DIR/localhost.pem and DIR/localhost.key, first making a test PKI in DIR (ca.pem, other-ca.pem,
// localhost.pem, localhost.key) with the openssl command when it is not there yet; clients trust
// DIR/ca.pem and reach the server as https://localhost:PORT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "support/loopback.hpp"
#include "support/pki.hpp"

int main(int argc, char** argv) {
  using corvantis::testing::Loopback;
  std::optional<std::string> script_file, pki_dir;
  Loopback::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) {
      script_file = argv[++i];
    } else if (arg == "--pki" && i + 1 < argc) {
      pki_dir = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::cerr << "usage: loopback [--script FILE] [--pki DIR] [--port N]\n";
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it
  try {
    if (pki_dir) {
      auto pki = corvantis::testing::make_pki(*pki_dir);
      options.tls = Loopback::Tls{pki.cert, pki.key};
    }
    Loopback server(options);
    if (script_file) {
      std::ifstream in(*script_file);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "loopback: cannot read " << *script_file << "\n";
        return 1;
      }
      if (std::string error = server.script(text.str()); !error.empty()) {
        std::cerr << "loopback: " << error << "\n";
        return 1;
      }
    }
    std::cout << server.port() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::cerr << "loopback: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
