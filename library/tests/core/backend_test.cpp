/*
 * Tests Backend::resolve, which turns a given address, a fallback address and a model name into a
 * backend or a BackendError naming the first fault. An accepted backend's URL is normalised and
 * ends in /ostrivel. Helpers reduce each outcome to a string, so accepted URLs and refusal
 * messages sit in one table. Further tests cover host_of on bare authorities, the host and
 * loopback checks of a resolved backend, and the wording of each error.
 */
#include "core/backend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/backend/named.hpp"

namespace backend = corvantis::core::backend;
using backend::Backend;
using Kind = backend::BackendError::Kind;

namespace {

// Returns the normalised URL text, or "refused: " followed by the message, so accepted and refused
// cases compare the same way.
std::string resolved(std::string_view address) {
  auto got = Backend::resolve(address, std::nullopt, "ozm-1.13.0");
  return got ? got->url.text() : "refused: " + got.error().message();
}

// Builds the expected refusal text from the kind alone, so tables name a kind instead of copying
// its message.
std::string refusal(Kind kind) { return "refused: " + backend::BackendError::of(kind).message(); }

}  // namespace

TEST(BackendResolve, NormalisesAcceptedAddresses) {
  // White space at the ends, non-ASCII spaces included, is trimmed, and the scheme and host are
  // lowered. Bracketed hosts and the path keep their case, and trailing slashes collapse before
  // /ostrivel is appended. Ports keep leading zeros, both 0 and 65535 are allowed, and an @ in the
  // path is not taken as user info.
  const std::pair<std::string, std::string> cases[] = {
      {"  HTTPS://API.Example.COM:8443/V1///  ", "https://api.example.com:8443/V1/ostrivel"},
      {"https://host.example", "https://host.example/ostrivel"},
      {"hTtPs://h/a/b/", "https://h/a/b/ostrivel"},
      {"\t\u3000https://h/v1\u00a0\n", "https://h/v1/ostrivel"},
      {"http://LOCALHOST:8080", "http://localhost:8080/ostrivel"},
      {"http://127.0.0.1/v1", "http://127.0.0.1/v1/ostrivel"},
      {"HTTP://[::1]:9/p", "http://[::1]:9/p/ostrivel"},
      {"https://[FE80::AB]:443/Path", "https://[FE80::AB]:443/Path/ostrivel"},
      {"https://[]", "https://[]/ostrivel"},
      {"https://h:00080/x", "https://h:00080/x/ostrivel"},
      {"https://h:0", "https://h:0/ostrivel"},
      {"https://h:65535", "https://h:65535/ostrivel"},
      {"https://h/user@path", "https://h/user@path/ostrivel"},
      // a percent escape keeps its digits as written while the letters around it are lowered
      {"https://AB%2fCD%C3%a9X.Example/P%2F", "https://ab%2fcd%C3%a9x.example/P%2F/ostrivel"},
      {"https://A%zZB%4", "https://a%zzb%4/ostrivel"},
      {"https://\xc3\x89XAMPLE.com", "https://\xc3\x89xample.com/ostrivel"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(resolved(address), want) << address;
}

TEST(BackendResolve, RefusesUnsafeOrMalformedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "refused: a URL is text, not white space"},
      {" \t\u2028 ", "refused: a URL is text, not white space"},
      {"///", refusal(Kind::Scheme)},
      {"https://", refusal(Kind::Scheme)},
      {"https:///", refusal(Kind::Scheme)},
      {"ftp://h", refusal(Kind::Scheme)},
      {"//h/v1", refusal(Kind::Scheme)},
      {"h.example/v1", refusal(Kind::Scheme)},
      {"http:/h", refusal(Kind::Scheme)},
      {"https:h", refusal(Kind::Scheme)},
      {"https://user:pw@h/v1", refusal(Kind::UserInfo)},
      {"https://@h", refusal(Kind::UserInfo)},
      {"https://h/v1?key=1", refusal(Kind::QueryOrFragment)},
      {"https://h/v1#top", refusal(Kind::QueryOrFragment)},
      {"https://h?x", refusal(Kind::QueryOrFragment)},
      {"https://h#", refusal(Kind::QueryOrFragment)},
      {"https://:443/v1", refusal(Kind::NoHost)},
      {"https://[::1/v1", refusal(Kind::NoHost)},
      {"https://[::1]x", refusal(Kind::NoHost)},
      {"https://[::1]x:80", refusal(Kind::NoHost)},
      {"https://h:", refusal(Kind::Port)},
      {"https://h:65536", refusal(Kind::Port)},
      {"https://h:99999999999999999999999", refusal(Kind::Port)},
      {"https://h:+80", refusal(Kind::Port)},
      {"https://h:-1", refusal(Kind::Port)},
      {"https://h:8a", refusal(Kind::Port)},
      {"https://h:80:81", refusal(Kind::Port)},
      {"https://[::1]:99999", refusal(Kind::Port)},
      {"http://127.0.0.2", refusal(Kind::PlainHttp)},
      {"http://example.com", refusal(Kind::PlainHttp)},
      {"http://localhost.", refusal(Kind::PlainHttp)},
      {"http://[::2]:80", refusal(Kind::PlainHttp)},
      {"http://0x7f.0.0.1", refusal(Kind::PlainHttp)},
      // white space or control characters inside the address, not only at its ends
      {"https://h/v 1", refusal(Kind::Spaces)},
      {"https://h\t/v1", refusal(Kind::Spaces)},
      {"https://h/v1\r\nX-Injected: 1", refusal(Kind::Spaces)},
      {"https://h/\x7f", refusal(Kind::Spaces)},
      {"https://h/\xc2\x85x", refusal(Kind::Spaces)},
      {"https://h/\xc2\xa0x", refusal(Kind::Spaces)},
      {std::string("https://h/\0x", 12), refusal(Kind::Spaces)},
      {"ftp://a b", refusal(Kind::Spaces)},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(resolved(address), want) << address;
  EXPECT_EQ(refusal(Kind::Spaces), "refused: a base address holds no spaces or control characters");
}

TEST(BackendResolve, TakesTheGivenThenTheFallbackThenTheDefaultAddress) {
  // A given address wins, even over a fallback that would be refused, since the fallback is then
  // not checked. Without a given address the fallback is checked. Without either, the default
  // address is used.
  auto given = Backend::resolve("https://given", "https://fallback", "m");
  auto fallback = Backend::resolve(std::nullopt, "https://fallback", "m");
  auto fallback_refused = Backend::resolve(std::nullopt, "ftp://fallback", "m");
  auto fallback_shadowed = Backend::resolve("https://given", "ftp://fallback", "m");
  auto neither = Backend::resolve(std::nullopt, std::nullopt, "m");
  ASSERT_TRUE(given && fallback && fallback_shadowed && neither);
  EXPECT_EQ(given->url.text(), "https://given/ostrivel");
  EXPECT_EQ(fallback->url.text(), "https://fallback/ostrivel");
  EXPECT_EQ(fallback_shadowed->url.text(), "https://given/ostrivel");
  ASSERT_FALSE(fallback_refused);
  EXPECT_EQ(fallback_refused.error().kind, Kind::Scheme);
  EXPECT_EQ(neither->url.text(), std::string(backend::named::kQuandrelAddress) + "/ostrivel");
  // The default backend carries a request limit of 96000 bytes and a rate of 0, and it is not
  // local.
  EXPECT_EQ(neither->max_request_bytes, 96'000u);
  EXPECT_EQ(neither->requests_per_minute, 0u);
  EXPECT_FALSE(neither->local);
}

TEST(BackendResolve, ChecksTheModelAfterTheAddress) {
  // The model is trimmed at both ends. A blank model, or one holding an inner control character or
  // any white space other than a plain space, is a Blank fault.
  auto trimmed = Backend::resolve("https://h", std::nullopt, "  ozm-1.13.0\t ");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->model.text(), "ozm-1.13.0");
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "a model name is text, not white space"},
      {"my\tmodel", "a model name holds no control character or white space but a plain space"},
      {"my\u00a0model", "a model name holds no control character or white space but a plain space"},
  };
  for (const auto& [model, want] : cases) {
    auto got = Backend::resolve("https://h", std::nullopt, model);
    ASSERT_FALSE(got) << model;
    EXPECT_EQ(got.error().kind, Kind::Blank);
    EXPECT_EQ(got.error().message(), want);
  }
  // The address is refused first.
  auto both = Backend::resolve("ftp://h", std::nullopt, " ");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, Kind::Scheme);
}

TEST(HostOf, SplitsHostsFromPorts) {
  struct Case {
    std::string authority;
    std::optional<std::string> host;
    Kind fault = Kind::NoHost;
  };
  // host_of takes an authority without a scheme. It drops the port, keeps the host's case and
  // brackets, and refuses a bracket left open or followed by anything but a port. An empty port,
  // one above 65535 or one holding a space is a Port fault, and ":80" alone has no host.
  const Case cases[] = {
      {"h", "h"},
      {"h:1", "h"},
      {"Example.COM:00443", "Example.COM"},
      {"[::1]", "[::1]"},
      {"[::1]:65535", "[::1]"},
      {"[]", "[]"},
      {"[a]b", std::nullopt, Kind::NoHost},
      {"[a", std::nullopt, Kind::NoHost},
      {"", std::nullopt, Kind::NoHost},
      {":80", std::nullopt, Kind::NoHost},
      {"h:", std::nullopt, Kind::Port},
      {"h:65536", std::nullopt, Kind::Port},
      {"[::1]:", std::nullopt, Kind::Port},
      {"h: 80", std::nullopt, Kind::Port},
  };
  for (const Case& c : cases) {
    auto got = backend::host_of(c.authority);
    if (c.host) {
      ASSERT_TRUE(got) << c.authority;
      EXPECT_EQ(*got, *c.host);
    } else {
      ASSERT_FALSE(got) << c.authority;
      EXPECT_EQ(got.error().kind, c.fault) << c.authority;
    }
  }
}

TEST(BackendHost, NamesTheHostAndTheLoopbackBackends) {
  struct Case {
    std::string address;
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"http://LocalHost:11434/v1", "localhost", true},
      {"http://127.0.0.1:1", "127.0.0.1", true},
      {"http://[::1]/x", "[::1]", true},
      {"https://localhost", "localhost", true},
      {"https://localhost.localdomain", "localhost.localdomain", false},
      {"https://127.0.0.10", "127.0.0.10", false},
      {"https://[0:0::1]", "[0:0::1]", false},
      {"https://api.example.com:8443/v1", "api.example.com", false},
  };
  for (const Case& c : cases) {
    auto got = Backend::resolve(c.address, std::nullopt, "m");
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(got->host(), c.host);
    EXPECT_EQ(got->is_loopback(), c.loopback) << c.address;
  }
}

TEST(BackendError, WordsEachRefusal) {
  using E = backend::BackendError;
  EXPECT_EQ(E::unknown("nosuch").message(),
            "unknown backend `nosuch`; the built-in backends are `liquid`, `ollama` and `quandrel`, and the "
            "configuration file may name more");
  EXPECT_EQ(E::key_crossing("box", "QUANDREL_API_KEY", "quandrel", "liquid").message(),
            "backend `box` reads `QUANDREL_API_KEY`, the key of backend `quandrel`, which never goes to the "
            "address of backend `liquid`");
  // The error keeps its own copies of the backend names it was given.
  auto crossing = [] {
    std::string owner = "configured-owner", other = "configured-other";
    return E::key_crossing("box", "BOX_KEY", owner, other);
  }();
  EXPECT_EQ(crossing.owner, "configured-owner");
  EXPECT_EQ(crossing.other, "configured-other");
  EXPECT_EQ(E::of(Kind::PlainHttp).message(),
            "`http://` sends the key across the network in clear text, so it reaches localhost, 127.0.0.1, and "
            "[::1] alone");
  // Backend names allow hyphens but not underscores, unlike profile names.
  EXPECT_EQ(E::of(Kind::Name).message(), "a backend name uses 1 to 32 lowercase letters, digits, and hyphens");
}
