// Backends: the rules that turn a base address written by a user into the address requests
// are sent to, and the host tests that keep each API key on its own servers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace corvantis::core::backend {

// The fixed texts of refused addresses and names.
namespace messages {
inline constexpr std::string_view kScheme = "a base address begins with `http://` or `https://`";
inline constexpr std::string_view kUserInfo = "a base address carries no user information";
inline constexpr std::string_view kPort = "a port is digits naming a number from 0 to 65535";
inline constexpr std::string_view kQueryOrFragment = "a base address carries no query or fragment";
inline constexpr std::string_view kNoHost = "a base address has a host";
inline constexpr std::string_view kPlainHttp =
    "`http://` sends the key across the network in clear text, so it reaches localhost, 127.0.0.1, and [::1] alone";
inline constexpr std::string_view kSpaces = "a base address holds no spaces or control characters";
inline constexpr std::string_view kName = "a backend name uses 1 to 32 lowercase letters, digits, and hyphens";
// With the name and the list of built-in names.
inline constexpr std::string_view kUnknown =
    "unknown backend `{}`; the built-in backends are {}, and the configuration file may name more";
// With the backend, the variable, the built-in backend owning the variable and the one whose host matched.
inline constexpr std::string_view kKeyCrossing =
    "backend `{}` reads `{}`, the key of backend `{}`, which never goes to the address of backend `{}`";
}  // namespace messages

// Why an address, a model or a backend name was refused.
struct BackendError {
  enum class Kind : std::uint8_t {
    Blank,  // `blank` says which text
    Scheme,
    UserInfo,
    Port,
    QueryOrFragment,
    NoHost,
    PlainHttp,
    Name,
    Unknown,      // `name`
    KeyCrossing,  // `name`, `variable`, `owner`, `other`
    Spaces,
  };

  Kind kind = Kind::Blank;
  text::BlankTextError blank = text::BlankTextError::Url;
  std::string name;
  std::string variable;
  // Backend names, owned: the error may outlive whatever named them.
  std::string owner;
  std::string other;

  static BackendError of(Kind kind) {
    BackendError e;
    e.kind = kind;
    return e;
  }
  static BackendError blank_text(text::BlankTextError error);
  static BackendError unknown(std::string name);
  static BackendError key_crossing(std::string name, std::string variable, std::string_view owner,
                                   std::string_view other);

  std::string message() const;

  friend bool operator==(const BackendError&, const BackendError&) = default;
};

// The hard request-byte cap of a freshly resolved backend.
inline constexpr std::uint64_t kDefaultMaxRequestBytes = 96'000;

// A resolved backend: where its requests go and what they ask.
struct Backend {
  // The normalised base address followed by `/ostrivel`: every request is POSTed to exactly
  // this text, which also keys the retry cooldown, the request digest and the question key.
  text::Url url;
  text::ModelName model;
  std::uint64_t max_request_bytes = kDefaultMaxRequestBytes;
  std::uint32_t requests_per_minute = 0;  // 0: none
  bool local = false;                     // descriptions go as plain text

  // Resolves the given address, else the fallback, else the default service's, with the
  // model; checks the address's scheme, authority and characters along the way.
  static std::expected<Backend, BackendError> resolve(std::optional<std::string_view> given,
                                                      std::optional<std::string_view> fallback, std::string_view model);

  // The host part of `url`, or nothing.
  std::optional<std::string> host() const;
  // Whether the host is localhost, 127.0.0.1 or [::1] (ASCII case ignored).
  bool is_loopback() const;

  friend bool operator==(const Backend&, const Backend&) = default;
};

// The host of an authority (the text between the scheme and the first `/`): a bracketed
// host, or the text before an optional `:port` whose port is decimal digits up to 65535.
std::expected<std::string_view, BackendError> host_of(std::string_view authority);

// Whether a host is one of the three loopback names, ignoring ASCII case.
bool is_loopback_host(std::string_view host);

}  // namespace corvantis::core::backend
