// The HTTP client of one engine and process: the only code that talks to the network. It sends
// one `ostrivel` request body to a backend and brings back the reply body, or the engine error
// that ends the attempt series.
//
// Around the bare POST it enforces, in a fixed order, everything that decides whether and when a
// request may go out: the per-address cooldown that retrying workers share, the process's
// in-flight permits, the engine's request pacing, the usage attempt, the send budget and the
// call's cancellation and deadline. It classifies every outcome, retries the retryable statuses
// after the server's Retry-After or a jittered, doubling backoff, and reports each attempt put on
// the wire to the call's attempt observer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/http/agent.hpp"
#include "engine/limits.hpp"
#include "engine/roots.hpp"
#include "engine/usage.hpp"

namespace corvantis::engine {
class Cancel;
}

namespace corvantis::engine::http {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kKeyControl = "the API key contains a control character";
}

// A 400 whose small JSON body names this error type is `BadRequest`.
inline constexpr std::string_view kMaxTokensExceeded = "max_tokens_exceeded";
// The largest 400 body read for that test.
inline constexpr std::uint64_t kBadRequestBodyLimit = 4096;

// One request as the sender hands it over. The texts are borrowed for the call.
struct Request {
  std::chrono::nanoseconds initial_backoff{std::chrono::seconds(1)};  // the first backoff base
  std::string_view url;           // the backend's resolved address, POSTed to unchanged; keys the gates
  std::string_view body;          // the request bytes
  std::string_view key;           // the API key; empty: no authorization header
  std::uint32_t max_retries = 3;  // retries after the first attempt
};

// A successful reply.
struct HttpAnswer {
  std::string body;
};

// The reply limit of a 2xx answer to a body of `body_bytes`: 8 bytes per request byte plus
// 1 MiB, saturating.
std::uint64_t reply_limit(std::uint64_t body_bytes);

// A key character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view key);

class Client {
 public:
  // The client of an engine's per-process state: the engine timeout, whether the backend address
  // begins with `https://`, the process's limits (its widths count the in-flight permits, its
  // gates keep the cooldowns and pacing slots) and the trusted roots (none: the system's public
  // roots). It has no pacing; the caller sets it.
  static Client with_roots(std::chrono::nanoseconds timeout, bool https, std::shared_ptr<limits::Limits> limits,
                           std::shared_ptr<const roots::Roots> roots);

  // The spacing between request starts to one address; none without a request rate.
  std::optional<std::chrono::nanoseconds> pacing;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  const agent::Agent& agent() const { return *agent_; }

  // Sends the request with retries. Each POST attempt is prepared and marked in the engine's
  // usage counters; `attempts` gains one per attempt put on the wire.
  std::expected<HttpAnswer, error::Error> post_with_reservation_check(const Request& request, const Cancel& cancel,
                                                                      usage::Counters& counters,
                                                                      std::atomic<std::uint64_t>& attempts) const;

 private:
  Client(std::shared_ptr<agent::Agent> agent, std::shared_ptr<limits::Limits> limits, std::chrono::nanoseconds timeout)
      : agent_(std::move(agent)), limits_(std::move(limits)), timeout_(timeout) {}

  std::shared_ptr<agent::Agent> agent_;     // shared by all workers of the engine in this process
  std::shared_ptr<limits::Limits> limits_;  // the process's
  std::chrono::nanoseconds timeout_;
};

}  // namespace corvantis::engine::http
