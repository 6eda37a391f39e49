#include "engine/http/agent.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.hpp"
#include "support/pki.hpp"

namespace {

using namespace std::chrono_literals;
using corvantis::engine::http::agent::Agent;
using corvantis::engine::http::agent::Exchange;
using corvantis::testing::Action;
using corvantis::testing::Loopback;
using corvantis::testing::Reply;
namespace agent = corvantis::engine::http::agent;

// Every post sends this body, so recorded request bodies and Content-Length values can be compared
// against it byte for byte.
constexpr std::string_view kBody =
    R"({"state":"s","model":"m","questions":{"q1":{"type":"noul","instructions":"Is it?"}}})";

// Copies the whole file through the stream buffer, so the agent receives the PEM roots as one text
// string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A peer on 127.0.0.1 that answers every connection with the same raw bytes, whatever it was
// sent, and closes it a little later.
class RawPeer {
 public:
  // Binds to port 0 on the loopback interface so the kernel picks a free port, then reads that
  // port back with getsockname. Setup failures are only reported as a non-fatal test failure, and
  // construction carries on.
  explicit RawPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "raw peer: " << std::strerror(errno);
    port_ = ntohs(address.sin_port);
    // Serves one connection at a time. It reads at most one buffer of the request and writes the
    // answer once, only if something was read. It then keeps the connection open for 200 ms before
    // closing it, so the close comes after the answer.
    thread_ = std::thread([this] {
      for (;;) {
        int client = accept(fd_, nullptr, nullptr);
        // Once the destructor shuts the listening socket down, accept fails and the thread
        // returns. A connection accepted after stop_ is set is closed without an answer.
        if (client < 0 || stop_) {
          if (client >= 0) close(client);
          return;
        }
        char buffer[8192];
        // (void)! discards write's result, which would otherwise draw an unused-result warning. A
        // short or failed write is not retried.
        if (read(client, buffer, sizeof buffer) > 0) (void)!write(client, answer_.data(), answer_.size());
        std::this_thread::sleep_for(200ms);
        close(client);
      }
    });
  }
  // stop_ is set before the shutdown so that the woken accept loop sees it and returns. The join
  // comes before close, so the thread never touches a closed descriptor.
  ~RawPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/ostrivel";
  }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the accept thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Posts once with a key and once with an empty key. Both recorded requests must have the same
// method, target, body, JSON content type and exact Content-Length, and neither may have an Expect
// header. Only the first may carry a Bearer authorization.
TEST(Agent, SendsJsonAndTheKeyOnlyWhenThereIsOne) {
  Loopback server;
  Agent a({});
  auto with_key = a.post(server.url(), kBody, "sk-123", 5s, 1 << 20);
  auto without = a.post(server.url(), kBody, "", 5s, 1 << 20);
  ASSERT_EQ(with_key.kind, Exchange::Kind::Answer);
  ASSERT_EQ(without.kind, Exchange::Kind::Answer);
  EXPECT_EQ(with_key.status, 200);
  EXPECT_NE(with_key.body.find(R"("q1":{"type":"noul")"), std::string::npos);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ostrivel");
    EXPECT_EQ(r.body, kBody);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("expect"), std::nullopt);
    EXPECT_EQ(r.header("content-length"), std::to_string(kBody.size()));
  }
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-123");
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
}

TEST(Agent, ReusesConnectionsAndDropsThemAfterOneIdleSecond) {
  Loopback server;
  Agent a({});
  for (int i = 0; i < 5; ++i) ASSERT_EQ(a.post(server.url(), kBody, "", 5s, 1 << 20).status, 200);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(a.idle(), 1u);
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(a.post(server.url(), kBody, "", 5s, 1 << 20).status, 200);
  EXPECT_EQ(server.connections(), 2u);

  // Concurrent senders share the pool; what stays idle is bounded.
  std::vector<std::thread> threads;
  // 40 threads each post 5 times through the same agent. Afterwards at most 32 connections stay
  // idle, and at most one new connection per thread was opened beyond the earlier two.
  for (int t = 0; t < 40; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(a.post(server.url(), kBody, "", 5s, 1 << 20).status, 200);
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(a.idle(), 32u);
  EXPECT_LE(server.connections(), 2u + 40u);
}

// With a 50,000-byte limit, a body of exactly 50,000 bytes is an Answer and 50,001 bytes is
// TooLarge, with Content-Length and with chunked coding alike. A chunked reply of 500,000 bytes
// must also end as TooLarge.
TEST(Agent, RefusesABodyPastItsLimitWhileReading) {
  Loopback server;
  Agent a({});
  constexpr std::uint64_t limit = 50'000;
  struct Case {
    std::size_t size;
    bool chunked;
    Exchange::Kind kind;
  } cases[] = {{limit, false, Exchange::Kind::Answer},
               {limit + 1, false, Exchange::Kind::TooLarge},
               {limit, true, Exchange::Kind::Answer},
               {limit + 1, true, Exchange::Kind::TooLarge},
               {10 * limit, true, Exchange::Kind::TooLarge}};
  for (const auto& c : cases) {
    server.push(Reply{.pad_to = c.size, .chunked = c.chunked});
    auto got = a.post(server.url(), kBody, "", 5s, limit);
    EXPECT_EQ(got.kind, c.kind) << c.size << (c.chunked ? " chunked" : "");
    if (c.kind == Exchange::Kind::Answer) {
      EXPECT_EQ(got.body.size(), c.size);
    }
  }
  // Outside 2xx the body is read up to 1 MiB; a longer one is left unread, the status stays.
  for (bool chunked : {false, true}) {
    // A 503 body of exactly kErrorBodyLimit bytes is read whole, even though it is larger than the
    // 50,000-byte success limit. One byte more leaves the body empty and body_read false, while
    // kind stays Answer and status stays 503.
    server.push(Reply{.status = 503, .body = "x", .pad_to = agent::kErrorBodyLimit, .chunked = chunked});
    auto read = a.post(server.url(), kBody, "", 5s, limit);
    EXPECT_EQ(read.kind, Exchange::Kind::Answer);
    EXPECT_EQ(read.status, 503);
    EXPECT_TRUE(read.body_read);
    EXPECT_EQ(read.body.size(), agent::kErrorBodyLimit);
    server.push(Reply{.status = 503, .body = "x", .pad_to = agent::kErrorBodyLimit + 1, .chunked = chunked});
    auto unread = a.post(server.url(), kBody, "", 5s, limit);
    EXPECT_EQ(unread.kind, Exchange::Kind::Answer);
    EXPECT_EQ(unread.status, 503);
    EXPECT_FALSE(unread.body_read);
    EXPECT_TRUE(unread.body.empty());
  }
}

TEST(Agent, ReadsTheFirstOfEachReplyHeader) {
  Loopback server;
  Agent a({});
  // Header names match case-insensitively and the first occurrence wins. The padded " 7 " comes
  // back trimmed to 7, and the later retry-after of 9 is ignored.
  server.push(Reply{.status = 429,
                    .headers = {{"Retry-After", " 7 "},
                                {"retry-after", "9"},
                                {"RETRY-AFTER-MS", "1500"},
                                {"x-envoy-upstream-service-time", "12"},
                                {"X-Quandrel-Request-Id", "req-1"}}});
  auto got = a.post(server.url(), kBody, "", 5s, 1 << 20);
  ASSERT_EQ(got.kind, Exchange::Kind::Answer);
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(got.headers.retry_after, "7");
  EXPECT_EQ(got.headers.retry_after_ms, "1500");
  EXPECT_EQ(got.headers.upstream_ms, "12");
  EXPECT_EQ(got.headers.request_id, "req-1");
  // Redirects come back as they are.
  server.push(Reply{.status = 302, .headers = {{"location", "/elsewhere"}}});
  got = a.post(server.url(), kBody, "", 5s, 1 << 20);
  EXPECT_EQ(got.status, 302);
  // A count of 2 shows the agent returned the 302 as it was and did not follow the location with a
  // third request.
  EXPECT_EQ(server.count(), 2u);
}

TEST(Agent, TellsTransportFailuresApart) {
  Agent a({});
  // Taking the port of a Loopback that is destroyed at once gives a port that nothing listens on,
  // so connecting there is refused.
  int closed_port;
  {
    Loopback gone;
    closed_port = gone.port();
  }
  auto refused = a.post("http://127.0.0.1:" + std::to_string(closed_port) + "/ostrivel", kBody, "", 5s, 1 << 20);
  EXPECT_EQ(refused.kind, Exchange::Kind::Failed);
  EXPECT_EQ(refused.sub_kind, agent::kRefused);

  Loopback server;
  struct Case {
    Reply reply;
    std::uint8_t sub_kind;
  } cases[] = {{Reply{.action = Action::Close}, agent::kClosed},
               {Reply{.action = Action::Reset}, agent::kClosed},
               {Reply{.action = Action::Hang}, agent::kTimedOut},
               {Reply{.action = Action::Cut}, agent::kClosed},  // the 2xx body ends early
               {Reply{.chunked = true, .action = Action::Cut}, agent::kClosed},
               {Reply{.delay = 2s}, agent::kTimedOut}};
  // A fresh Agent per case keeps pooled connections from earlier cases out of play. With a 300 ms
  // timeout, each failure must arrive within 1.5 s, and both a hang and a 2 s delay must be
  // classed as kTimedOut.
  for (const auto& c : cases) {
    Agent fresh({});
    server.push(c.reply);
    auto t0 = std::chrono::steady_clock::now();
    auto got = fresh.post(server.url(), kBody, "", 300ms, 1 << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(got.kind, Exchange::Kind::Failed);
    EXPECT_EQ(got.sub_kind, c.sub_kind);
  }
}

// The first post leaves a pooled connection, and each later failing post reuses it. The server
// count rising by exactly one shows the dead request was not resent on a new connection. The next
// post then succeeds on a fresh connection.
TEST(Agent, NeverReplaysARequestWhoseConnectionDied) {
  Loopback server;
  Agent a({});
  ASSERT_EQ(a.post(server.url(), kBody, "", 5s, 1 << 20).status, 200);
  for (Action action : {Action::Close, Action::Reset}) {
    server.push(Reply{.action = action});
    std::size_t before = server.count();
    auto got = a.post(server.url(), kBody, "", 5s, 1 << 20);  // on the reused connection
    EXPECT_EQ(got.kind, Exchange::Kind::Failed);
    EXPECT_EQ(got.sub_kind, agent::kClosed);
    EXPECT_EQ(server.count(), before + 1);
    ASSERT_EQ(a.post(server.url(), kBody, "", 5s, 1 << 20).status, 200);
  }
}

// A program the process starts must not inherit the agent's connections: a kept-alive
// connection would stay open to the backend (and writable) for as long as that program runs.
TEST(Agent, KeepsItsConnectionsFromProgramsTheProcessStarts) {
  Loopback server;
  Agent a({});
  ASSERT_EQ(a.post(server.url(), kBody, "", 5s, 1 << 20).status, 200);
  ASSERT_EQ(a.idle(), 1u);
  std::size_t connections = 0;
  // Walks the process's open descriptors and keeps only IPv4 sockets whose peer port is the
  // server's. Other descriptors, including the one held by the directory iteration itself, fail
  // getpeername and are skipped. Exactly one should remain, the pooled connection, and it must
  // carry FD_CLOEXEC.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != server.port())
      continue;
    ++connections;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(connections, 1u);
}

// The server's certificate is signed by pki.ca, so an agent given that root succeeds. Agents given
// other_ca or no roots_pem fail as kTls, and a count of 1 shows their failed handshakes never
// delivered a request.
TEST(Agent, TrustsExactlyTheGivenRoots) {
  const auto& pki = corvantis::testing::test_pki();
  Loopback server(Loopback::Options{.tls = Loopback::Tls{pki.cert, pki.key}});
  Agent trusted({.https = true, .roots_pem = read_file(pki.ca)});
  auto ok = trusted.post(server.url(), kBody, "", 5s, 1 << 20);
  EXPECT_EQ(ok.kind, Exchange::Kind::Answer);
  EXPECT_EQ(ok.status, 200);
  Agent other({.https = true, .roots_pem = read_file(pki.other_ca)});
  Agent system({.https = true});
  for (Agent* a : {&other, &system}) {
    auto got = a->post(server.url(), kBody, "", 5s, 1 << 20);
    EXPECT_EQ(got.kind, Exchange::Kind::Failed);
    EXPECT_EQ(got.sub_kind, agent::kTls);
  }
  EXPECT_EQ(server.count(), 1u);
  // A TLS client meeting a plain server fails the TLS way too.
  Loopback plain;
  // An https URL aimed at the plain server must also fail as kTls, not as kClosed or kOther.
  auto mixed = trusted.post("https://127.0.0.1:" + std::to_string(plain.port()) + "/ostrivel", kBody, "", 5s, 1 << 20);
  EXPECT_EQ(mixed.kind, Exchange::Kind::Failed);
  EXPECT_EQ(mixed.sub_kind, agent::kTls);
}

TEST(Agent, PlainAddressesNeverGoThroughTheEnvironmentsProxy) {
  Loopback server;
  const auto& pki = corvantis::testing::test_pki();
  Loopback tls_server(Loopback::Options{.tls = Loopback::Tls{pki.cert, pki.key}});
  int closed_port;
  {
    Loopback gone;
    closed_port = gone.port();
  }
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  // Every proxy variable points at a refused port and no_proxy is cleared. The plain agent must
  // still reach its server directly, while the TLS agent goes to the proxy and fails as kRefused.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Agent plain({});
  auto direct = plain.post(server.url(), kBody, "", 5s, 1 << 20);
  Agent tls({.https = true, .roots_pem = read_file(pki.ca)});
  auto proxied = tls.post(tls_server.url(), kBody, "", 5s, 1 << 20);
  // Unset right after the two posts, so later tests run without a proxy.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  EXPECT_EQ(direct.kind, Exchange::Kind::Answer);
  EXPECT_EQ(server.count(), 1u);
  // A TLS address takes the proxy the environment names (here one that refuses).
  EXPECT_EQ(proxied.kind, Exchange::Kind::Failed);
  EXPECT_EQ(proxied.sub_kind, agent::kRefused);
  EXPECT_EQ(tls_server.count(), 0u);
}

TEST(Agent, AMalformedBodyIsNeitherARefusalNorAClosedConnection) {
  // A 2xx body in a broken chunked coding is invalid data, also on a pooled handle whose earlier
  // exchange met a refused connection.
  RawPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
  int closed_port;
  {
    Loopback gone;
    closed_port = gone.port();
  }
  Agent fresh({});
  auto first = fresh.post(peer.url(), kBody, "", 5s, 1 << 20);
  EXPECT_EQ(first.kind, Exchange::Kind::Failed);
  EXPECT_EQ(first.sub_kind, agent::kOther);

  // This agent first meets a refused connection and then posts to the peer. The malformed body
  // must still be classed kOther, not the kRefused left over from the exchange before.
  Agent reused({});
  auto refused = reused.post("http://127.0.0.1:" + std::to_string(closed_port) + "/ostrivel", kBody, "", 5s, 1 << 20);
  ASSERT_EQ(refused.sub_kind, agent::kRefused);
  auto after = reused.post(peer.url(), kBody, "", 5s, 1 << 20);
  EXPECT_EQ(after.kind, Exchange::Kind::Failed);
  EXPECT_EQ(after.sub_kind, agent::kOther);
}

TEST(Agent, AProxysRefusalIsATransportFailureNotTheBackendsStatus) {
  // The fake proxy answers any request, including the CONNECT for an https target, with 503 and a
  // Retry-After header. The result must be a Failed exchange with status 0, kOther and no
  // retry_after, so the proxy's answer is not taken for the backend's.
  RawPeer proxy("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, address.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Agent tls({.https = true});
  auto got = tls.post("https://localhost:9/ostrivel", kBody, "", 5s, 1 << 20);
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) unsetenv(name);
  EXPECT_EQ(got.kind, Exchange::Kind::Failed);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.sub_kind, agent::kOther);
  EXPECT_EQ(got.headers.retry_after, std::nullopt);
}

// Each row maps a curl result code, the socket errno, whether the URL is https, and whether the
// failure came while reading the body to one sub_kind. For example, CURLE_COULDNT_CONNECT splits
// on errno into kRefused, kTimedOut or kOther. CURLE_RECV_ERROR with errno 0 is kClosed for https,
// but kOther for a plain body read.
TEST(Agent, SubKindsFromCurlResultAndSocketError) {
  struct Case {
    int code, os_errno;
    bool https, in_body;
    std::uint8_t want;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, false, false, agent::kTimedOut},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, false, agent::kHostNotFound},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false, agent::kRefused},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, false, false, agent::kTimedOut},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, false, agent::kOther},
      {CURLE_RECV_ERROR, ECONNRESET, false, false, agent::kClosed},
      {CURLE_SEND_ERROR, EPIPE, false, false, agent::kClosed},
      {CURLE_RECV_ERROR, ECONNABORTED, true, true, agent::kClosed},
      {CURLE_RECV_ERROR, 0, true, false, agent::kClosed},
      {CURLE_RECV_ERROR, 0, false, true, agent::kOther},
      {CURLE_RECV_ERROR, EIO, false, false, agent::kOther},
      {CURLE_GOT_NOTHING, 0, false, false, agent::kClosed},
      {CURLE_PARTIAL_FILE, 0, false, true, agent::kClosed},
      {CURLE_SEND_FAIL_REWIND, 0, false, false, agent::kClosed},
      {CURLE_PEER_FAILED_VERIFICATION, 0, true, false, agent::kTls},
      {CURLE_SSL_CONNECT_ERROR, 0, true, false, agent::kTls},
      {CURLE_WEIRD_SERVER_REPLY, 0, true, false, agent::kTls},
      {CURLE_WEIRD_SERVER_REPLY, 0, false, false, agent::kOther},
      {CURLE_WEIRD_SERVER_REPLY, 0, true, true, agent::kOther},
      {CURLE_OUT_OF_MEMORY, 0, false, false, agent::kOther},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::sub_kind(c.code, c.os_errno, c.https, c.in_body), c.want)
        << "curl " << c.code << " errno " << c.os_errno << " https " << c.https << " body " << c.in_body;
}

}  // namespace
