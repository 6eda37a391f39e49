/*
 * Normalises a user's base address into the exact URL that requests go to, and names the reason
 * when an address is refused. Backend::resolve picks the given, fallback or default address, trims
 * it and rejects white space or control characters. It then strips trailing slashes and checks the
 * scheme, user information, query or fragment, and authority in that order, mapping each failure
 * to a BackendError kind. Plain http is accepted only for a loopback host. The built URL lowers
 * the host's letters outside percent escapes, keeps the rest as written and appends the fixed
 * endpoint; host and is_loopback later re-parse that stored URL.
 */
#include "core/backend.hpp"

#include <fmt/format.h>

#include "core/backend/named.hpp"
#include "core/failure.hpp"
#include "core/hex.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::backend {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kEndpoint = "/ostrivel";

// Only A–Z change; every other byte, including the bytes of multibyte UTF-8 sequences, passes
// through.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Split {
  bool https;
  std::string_view rest;  // after the scheme
};

// The scheme, ASCII case ignored, and the text after it.
std::optional<Split> split_scheme(std::string_view address) {
  if (address.size() >= kHttp.size() && unicode::equal_ignoring_ascii_case(address.substr(0, kHttp.size()), kHttp)) {
    return Split{false, address.substr(kHttp.size())};
  }
  if (address.size() >= kHttps.size() && unicode::equal_ignoring_ascii_case(address.substr(0, kHttps.size()), kHttps)) {
    return Split{true, address.substr(kHttps.size())};
  }
  return std::nullopt;
}

// Any white space or control character, anywhere: such text would reach the question keys,
// the cache and the request line.
bool holds_space_or_control(std::string_view text) {
  // Walks decoded code points rather than bytes, advancing by each one's encoded length.
  for (std::size_t at = 0; at < text.size();) {
    unicode::Decoded d = unicode::decode(text, at);
    if (unicode::is_white_space(d.c) || unicode::is_control(d.c)) return true;
    at += d.length;
  }
  return false;
}

}  // namespace

// Each factory fills only the fields its kind uses and leaves the rest at their defaults, which
// operator== also compares.
BackendError BackendError::blank_text(text::BlankTextError error) {
  BackendError e = of(Kind::Blank);
  e.blank = error;
  return e;
}

BackendError BackendError::unknown(std::string name) {
  BackendError e = of(Kind::Unknown);
  e.name = std::move(name);
  return e;
}

BackendError BackendError::key_crossing(std::string name, std::string variable, std::string_view owner,
                                        std::string_view other) {
  BackendError e = of(Kind::KeyCrossing);
  e.name = std::move(name);
  e.variable = std::move(variable);
  e.owner = std::string(owner);
  e.other = std::string(other);
  return e;
}

std::string BackendError::message() const {
  switch (kind) {
    case Kind::Blank:
      return std::string(text::message(blank));
    case Kind::Scheme:
      return std::string(messages::kScheme);
    case Kind::UserInfo:
      return std::string(messages::kUserInfo);
    case Kind::Port:
      return std::string(messages::kPort);
    case Kind::QueryOrFragment:
      return std::string(messages::kQueryOrFragment);
    case Kind::NoHost:
      return std::string(messages::kNoHost);
    case Kind::PlainHttp:
      return std::string(messages::kPlainHttp);
    case Kind::Name:
      return std::string(messages::kName);
    case Kind::Unknown:
      return fmt::format(fmt::runtime(messages::kUnknown), name, named::built_in_list());
    case Kind::KeyCrossing:
      return fmt::format(fmt::runtime(messages::kKeyCrossing), name, variable, owner, other);
    case Kind::Spaces:
      return std::string(messages::kSpaces);
  }
  // Reached only for a kind outside the enumerators, which gives an empty message.
  return {};
}

std::expected<std::string_view, BackendError> host_of(std::string_view authority) {
  std::size_t split = 0;
  // A bracketed host runs to the first `]` and keeps its brackets, so `[::1]:8080` gives `[::1]`;
  // only nothing or a colon may follow it.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']', 1);
    if (close == std::string_view::npos) return std::unexpected(BackendError::of(BackendError::Kind::NoHost));
    split = close + 1;
  } else {
    // Otherwise the host ends at the first colon. An empty authority, or one beginning with `:`,
    // has no host.
    split = std::min(authority.find(':'), authority.size());
    if (split == 0) return std::unexpected(BackendError::of(BackendError::Kind::NoHost));
  }
  std::string_view host = authority.substr(0, split);
  if (split == authority.size()) return host;
  if (authority[split] != ':') return std::unexpected(BackendError::of(BackendError::Kind::NoHost));
  std::string_view port = authority.substr(split + 1);
  if (port.empty()) return std::unexpected(BackendError::of(BackendError::Kind::Port));
  // Checking after every digit stops the value long before it can overflow. Leading zeros pass
  // (`:00080`), and `:65536` is refused at its last digit.
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(BackendError::of(BackendError::Kind::Port));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65'535) return std::unexpected(BackendError::of(BackendError::Kind::Port));
  }
  return host;
}

bool is_loopback_host(std::string_view host) {
  // Only localhost ignores case. The numeric forms must match exactly, so `127.1` or `[::0001]` is
  // not loopback.
  return unicode::equal_ignoring_ascii_case(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

std::expected<Backend, BackendError> Backend::resolve(std::optional<std::string_view> given,
                                                      std::optional<std::string_view> fallback,
                                                      std::string_view model) {
  using Kind = BackendError::Kind;
  std::string_view address = given ? *given : fallback ? *fallback : named::kQuandrelAddress;
  address = unicode::trim_white_space(address);
  if (address.empty()) return std::unexpected(BackendError::blank_text(text::BlankTextError::Url));
  // The check runs after trimming, so white space is forgiven only at the two ends.
  if (holds_space_or_control(address)) return std::unexpected(BackendError::of(Kind::Spaces));
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  // An address made only of slashes is empty by now and is refused for lacking a scheme.
  if (address.empty()) return std::unexpected(BackendError::of(Kind::Scheme));

  std::optional<Split> scheme = split_scheme(address);
  if (!scheme) return std::unexpected(BackendError::of(Kind::Scheme));
  std::string_view rest = scheme->rest;
  // The authority is the text up to the first slash after the scheme. `@` is refused only there,
  // so a path may hold it, while `?` or `#` anywhere after the scheme is refused.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return std::unexpected(BackendError::of(Kind::UserInfo));
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(BackendError::of(Kind::QueryOrFragment));
  }
  auto host = host_of(authority);
  // Passes on host_of's NoHost or Port error.
  if (!host) return core::failure(host);
  if (!scheme->https && !is_loopback_host(*host)) return std::unexpected(BackendError::of(Kind::PlainHttp));

  std::string resolved(scheme->https ? kHttps : kHttp);
  resolved.reserve(resolved.size() + rest.size() + kEndpoint.size());
  // A bracketed host is copied unchanged together with everything after it, letter case included.
  if (host->front() == '[') {
    resolved += rest;
  } else {
    // Letters are lowered; a percent escape keeps its digits as written.
    for (std::size_t i = 0; i < host->size(); ++i) {
      char c = (*host)[i];
      // For `EX%4Ample.COM` the output is `ex%4Ample.com`: the escape's hex digits keep their case
      // while the other letters are lowered.
      if (c == '%' && i + 2 < host->size() && hex::value((*host)[i + 1]) >= 0 && hex::value((*host)[i + 2]) >= 0) {
        resolved += host->substr(i, 3);
        i += 2;
      } else {
        resolved += lower(c);
      }
    }
    // The port and path after the host are copied as written.
    resolved += rest.substr(host->size());
  }
  resolved += kEndpoint;

  // Url::make and ModelName::make can still refuse the text as blank; their error is wrapped as a
  // Blank kind.
  auto url = text::Url::make(std::move(resolved));
  if (!url) return std::unexpected(BackendError::blank_text(url.error()));
  auto name = text::ModelName::make(model);
  if (!name) return std::unexpected(BackendError::blank_text(name.error()));
  return Backend{std::move(*url), std::move(*name)};
}

std::optional<std::string> Backend::host() const {
  // Re-splits the stored URL. The appended endpoint lies after the first slash, so it never
  // reaches host_of.
  std::optional<Split> scheme = split_scheme(url.text());
  if (!scheme) return std::nullopt;
  auto host = host_of(scheme->rest.substr(0, scheme->rest.find('/')));
  if (!host) return std::nullopt;
  return std::string(*host);
}

bool Backend::is_loopback() const {
  std::optional<std::string> name = host();
  return name && is_loopback_host(*name);
}

}  // namespace corvantis::core::backend
