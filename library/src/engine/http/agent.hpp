// The HTTP agent under the client: libcurl over OpenSSL, one per engine and process.
//
// It keeps a pool of easy handles that the engine's workers share; each handle holds at most
// one idle connection, at most 32 handles are kept, and a handle (with its connection) idle for
// more than 1 s is closed. Requests are HTTP/1.1 POSTs without redirects, without an `Expect:`
// header and without signals; plain `http://` addresses never go through a proxy. The reply
// body is read under a byte limit and refused while it is read. A request is never sent twice
// on one exchange: when a connection dies after the body went out, the exchange fails rather
// than being replayed on a new connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::engine::http::agent {

// Transport sub-kinds of the engine error.
inline constexpr std::uint8_t kTimedOut = 0;
inline constexpr std::uint8_t kHostNotFound = 1;
inline constexpr std::uint8_t kRefused = 2;
inline constexpr std::uint8_t kClosed = 3;
inline constexpr std::uint8_t kTls = 4;
inline constexpr std::uint8_t kOther = 5;

// The body limit of an answer outside 2xx; a longer body is left unread.
inline constexpr std::uint64_t kErrorBodyLimit = 1'048'576;

struct Settings {
  bool https = false;                    // the backend address begins with https://
  std::optional<std::string> roots_pem;  // trust exactly these PEM certificates; none: the system set
};

// The raw texts of the reply headers the client reads (the first occurrence of each).
struct Headers {
  std::optional<std::string> retry_after_ms;
  std::optional<std::string> retry_after;
  std::optional<std::string> upstream_ms;  // x-envoy-upstream-service-time
  std::optional<std::string> request_id;   // x-quandrel-request-id
};

struct Exchange {
  enum class Kind : std::uint8_t {
    Answer,    // a status arrived; for 2xx the whole body is in `body`
    Failed,    // no usable answer: `sub_kind` says why
    TooLarge,  // a 2xx body passed the limit while it was read
  };
  Kind kind = Kind::Failed;
  std::uint8_t sub_kind = kOther;
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  bool body_read = false;  // outside 2xx: the body was read within kErrorBodyLimit
};

// The sub-kind of a failed transfer, from the curl result and the socket error. `in_body` is set
// when the failure came while a 2xx body was being read, where invalid data is not a TLS fault.
std::uint8_t sub_kind(int curl_code, int os_errno, bool https, bool in_body);

class Agent {
 public:
  explicit Agent(Settings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // POSTs `body` to `url` with `content-type: application/json` and, for a non-empty key,
  // `authorization: Bearer KEY`, within `limit` for the whole exchange; a 2xx body longer than
  // `body_limit` bytes is refused as TooLarge.
  Exchange post(std::string_view url, std::string_view body, std::string_view key, std::chrono::nanoseconds limit,
                std::uint64_t body_limit);

  // Idle handles kept right now (each holding at most one connection).
  std::size_t idle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::engine::http::agent
