/*
 * Builds what the attempt observer learns from an answer. The upstream service time becomes a
 * millisecond count only when it is a plain decimal that fits 64 bits. The request id is kept only
 * when it is 1 to 128 id characters and occurs nowhere in the request's key, URL or body.
 * `visible` screens header bytes before `of` sees them, and `wall_ms` turns an attempt's elapsed
 * time into the reported milliseconds.
 */
#include "engine/http/observation.hpp"

#include <algorithm>
#include <charconv>

#include "engine/http/client.hpp"

namespace corvantis::engine::http::observation {
namespace {

// Empty text fails here, so an empty header gives no server time; so does any sign or space, which
// this rejects before `from_chars` sees it.
bool digits_only(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::optional<std::string_view> visible(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return std::nullopt;
  }
  return std::string_view(*value);
}

std::uint64_t wall_ms(std::chrono::nanoseconds elapsed) {
  auto ns = elapsed.count();
  if (ns <= 0) return 1;
  // Rounds up by adding 1 for any remainder: 1,000,001 ns gives 1 + 1 = 2 ms, while exactly
  // 2,000,000 ns gives 2.
  auto ms = static_cast<std::uint64_t>(ns / 1'000'000) + (ns % 1'000'000 != 0 ? 1 : 0);
  return std::max<std::uint64_t>(ms, 1);
}

ResponseInfo ResponseInfo::of(std::uint16_t status, std::optional<std::string_view> upstream,
                              std::optional<std::string_view> request_id, const Request& request) {
  ResponseInfo info;
  info.status = status;
  if (upstream && digits_only(*upstream)) {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(upstream->data(), upstream->data() + upstream->size(), ms);
    // Digit runs past the 64-bit range make `from_chars` report an error, so `server_ms` stays
    // empty.
    if (ec == std::errc{} && end == upstream->data() + upstream->size()) info.server_ms = ms;
  }
  if (request_id && !request_id->empty() && request_id->size() <= kLongestRequestId &&
      std::all_of(request_id->begin(), request_id->end(), id_char)) {
    bool in_key = !request.key.empty() && request.key.find(*request_id) != std::string_view::npos;
    bool in_url = request.url.find(*request_id) != std::string_view::npos;
    bool in_body = request.body.find(*request_id) != std::string_view::npos;
    // The id is kept only when it occurs in none of the three texts.
    if (!in_key && !in_url && !in_body) info.request_id = std::string(*request_id);
  }
  return info;
}

}  // namespace corvantis::engine::http::observation
