// POST throughput of the HTTP client against a plain libcurl loop, sequential and 8-way
// concurrent, with a 2 KB body, against a fast loopback peer: nginx answering /ostrivel with a
// fixed reply. The bench starts its own nginx on a free 127.0.0.1 port, with its configuration
// in a temporary folder, and stops it at the end.
//
//   http_bench [requests per measurement, default 90000]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/http/client.hpp"
#include "engine/limits.hpp"
#include "engine/process.hpp"
#include "engine/usage.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace http = corvantis::engine::http;

// The concurrent width, used both as the thread count of the second measurement and as the width
// selected on the engine's limits.
constexpr int kWidth = 8;
// Nine rounds, odd, so each median is one measured value.
constexpr int kRounds = 9;

// Sorts a copy and takes the element at size / 2: for nine rates, index 4, the fifth smallest.
// Callers pass kRounds values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
// The fixed body nginx returns for every POST to /ostrivel; it is placed inside a single-quoted
// nginx return directive, so it can hold no single quote.
const char* const kReply =
    R"({"model":"ozm-1.13.0","answers":{"q1":{"type":"noul","noul":0.75}},"usage":{"input_tokens":512,"output_tokens":1}})";

// Binds a socket to port 0 on loopback so the kernel chooses an unused port, reads that port back
// with getsockname, then closes the socket, leaving the port for nginx to listen on.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True once a TCP connect to the port on loopback succeeds, that is, once something listens there;
// the probe socket is closed in both cases.
bool accepting(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground, configured in its own temporary folder.
class Nginx {
 public:
  // Makes a unique folder with mkdtemp, writes a configuration whose pid file, error log and every
  // temp path lie inside it, forks nginx, then polls the port. "daemon off" keeps nginx running as
  // the forked child, so the pid kept here is the one the destructor signals.
  Nginx() {
    std::string pattern = (fs::temp_directory_path() / "corvantis-nginx-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = pattern;
    port_ = free_port();
    std::ofstream conf(dir_ / "nginx.conf");
    // A very high keepalive_requests and a 60 s timeout keep each client connection open for a
    // whole run, so a run measures requests rather than reconnects.
    conf << "daemon off;\nmaster_process on;\nworker_processes 4;\nuser root;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "error.log").string() << " error;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
         << "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n  client_body_buffer_size 64k;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    location = /ostrivel {\n      default_type application/json;\n"
         << "      return 200 '" << kReply << "';\n    }\n  }\n}\n";
    conf.close();
    pid_ = ::fork();
    // The child replaces itself with nginx; when exec fails it leaves through _exit with 127,
    // which skips the copied destructors and atexit handlers of the parent's state.
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 200 probes 10 ms apart, about two seconds, before giving up with the error log's path.
    for (int i = 0; i < 200 && !accepting(port_); ++i) std::this_thread::sleep_for(10ms);
    if (!accepting(port_)) throw std::runtime_error("nginx did not start; see " + (dir_ / "error.log").string());
  }
  // SIGTERM and then waitpid, so nginx has exited before its folder, holding the pid file and
  // logs, is removed; removal errors are ignored.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ostrivel"; }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Builds a 1900-character a-to-z run into a request body and pads it with spaces to exactly 2048
// bytes; whitespace after the closing brace still leaves valid JSON.
std::string two_kb_body() {
  std::string state(1900, 'x');
  for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<char>('a' + i % 26);
  std::string body =
      R"({"state":")" + state +
      R"(","model":"ozm-1.13.0","questions":{"q1":{"type":"noul","instructions":"Is this a billing problem?"}}})";
  body.resize(2048, ' ');
  return body;
}

// Runs `one` `total` times split over `threads` threads; requests per second.
template <class MakeWorker>
double measure(int threads, int total, MakeWorker make_worker) {
  // Atomic because every worker thread adds its failures to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  // The clock starts before the threads are created, so thread start-up and each worker's setup
  // through make_worker count toward the measured time.
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto one = make_worker();
      // Spreads total as evenly as possible: for total 9001 over 8 threads, each gets 9001 / 8 =
      // 1125 and thread 0 one more, since 9001 % 8 = 1.
      int share = total / threads + (t < total % threads ? 1 : 0);
      for (int i = 0; i < share; ++i)
        if (!one()) ++failures;
    });
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures.load());
  // The rate counts every request, failed ones included; failures show only on stderr.
  return total / seconds;
}

// libcurl's write callback: appends each chunk to the string passed as user data and returns size
// * n, telling libcurl every byte was taken.
std::size_t append(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The reference: one easy handle per thread, reused for every request.
auto plain_worker(const std::string& url, const std::string& body) {
  // measure calls this factory once per thread; it builds that thread's easy handle and returns a
  // request closure holding it through a shared_ptr, so the handle is freed with the closure. url
  // and body are captured by reference and must outlive the run.
  return [&url, &body] {
    struct Handle {
      CURL* easy = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
      std::string reply;
      ~Handle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
      }
    };
    auto h = std::make_shared<Handle>();
    curl_easy_setopt(h->easy, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals, which matters when several threads run handles at once.
    curl_easy_setopt(h->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, h->headers);
    // libcurl reads the body's bytes in place for each request, with the size given explicitly, so
    // the body string must stay alive while the handle is used.
    curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, &h->reply);
    return [h] {
      // The reply buffer is cleared each time so it does not grow over the run; a request counts
      // as done only with CURLE_OK and status 200.
      h->reply.clear();
      long status = 0;
      return curl_easy_perform(h->easy) == CURLE_OK &&
             curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    };
  };
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 90000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    Nginx nginx;
    const std::string url = nginx.url();
    const std::string body = two_kb_body();

    corvantis::engine::Cancel cancel;
    auto limits = corvantis::engine::limits::current(corvantis::engine::process::current(), cancel);
    (*limits)->widths.select(kWidth);  // an engine with throttle 8
    corvantis::engine::usage::Counters counters(std::nullopt);
    // Each run starts from fresh connections on both sides: nginx spreads connections over its
    // workers as they arrive, and a run that kept one lucky or unlucky spread for its whole length
    // would measure that spread rather than the client.
    std::optional<http::Client> client;
    // Each call emplaces a new client, destroying the previous one and its connections. All worker
    // threads of a run share that one client.
    auto ours = [&](int threads, int n) {
      client.emplace(http::Client::with_roots(30s, false, *limits, nullptr));
      return measure(threads, n, [&] {
        return [&] {
          // A fresh attempts counter for each request; its value is not read afterwards.
          std::atomic<std::uint64_t> attempts{0};
          http::Request request{.url = url, .body = body};
          return client->post_with_reservation_check(request, cancel, counters, attempts).has_value();
        };
      });
    };

    std::printf("http_bench: %d POSTs of %zu bytes per run against nginx on loopback\n", total, body.size());
    // Measured once sequentially and once with kWidth threads, with the same total per run.
    for (int threads : {1, kWidth}) {
      // Warm both up, then alternate short runs and take medians, to even out the drift of a
      // shared machine.
      ours(threads, total / 10);
      measure(threads, total / 10, plain_worker(url, body));
      std::vector<double> client_rates, plain_rates, ratios;
      for (int round = 0; round < kRounds; ++round) {
        // Each ratio comes from the two rates of the same round, so the median ratio printed need
        // not equal the ratio of the two median rates.
        client_rates.push_back(ours(threads, total / kRounds));
        plain_rates.push_back(measure(threads, total / kRounds, plain_worker(url, body)));
        ratios.push_back(client_rates.back() / plain_rates.back());
      }
      std::printf("%-12s client %9.0f req/s   plain libcurl loop %9.0f req/s   ratio %.2f (median of %d)\n",
                  threads == 1 ? "sequential" : "8-way", median(client_rates), median(plain_rates), median(ratios),
                  kRounds);
    }
  } catch (const std::exception& e) {
    // Errors thrown while setting up nginx end the program here with status 1.
    std::fprintf(stderr, "http_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
