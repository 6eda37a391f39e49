// What an answer tells about itself, for the call's attempt observer: the server's own time
// and its request id, both only when they are well formed and safe to show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::engine::http {
struct Request;
}

namespace corvantis::engine::http::observation {

// A request id is shown only when it has 1 to this many bytes.
inline constexpr std::size_t kLongestRequestId = 128;

// A header value that holds only printable ASCII, space and tab; any other byte makes the header
// count as absent.
std::optional<std::string_view> visible(const std::optional<std::string>& value);

// An attempt's wall time in whole milliseconds, rounded up, at least 1.
std::uint64_t wall_ms(std::chrono::nanoseconds elapsed);

struct ResponseInfo {
  std::optional<std::uint64_t> server_ms;
  std::optional<std::string> request_id;
  std::uint16_t status = 0;

  // `upstream` is the text of `x-envoy-upstream-service-time`, `request_id` that of
  // `x-quandrel-request-id`. A request id is dropped when it occurs inside the request's key
  // (when it has one), its address or its body, so that no secret or input comes back out.
  static ResponseInfo of(std::uint16_t status, std::optional<std::string_view> upstream,
                         std::optional<std::string_view> request_id, const Request& request);

  bool operator==(const ResponseInfo&) const = default;
};

}  // namespace corvantis::engine::http::observation
