// What is recorded of a request as sent: its digest over the backend's address and the body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::core::recording {

// A borrowed view of one request as sent: the backend's address (the normalised base address
// followed by /ostrivel) and the request body text.
struct Exchange {
  std::string_view url;
  std::string_view body;

  // SHA-256 over "ostrivel", LF, the address, LF and the body exactly as sent, in lowercase hex.
  std::string digest() const;
};

// One packed request as kept for sending: its entries, its written body and its digest.
template <class Entries>
struct Digested {
  Entries entries;
  std::string body;
  std::string digest;
};

// Keeps each packed request's entries and body, adds the request's digest over the address and
// the body, and releases the request's reference to its context state. A packed request is any
// value with the members `entries`, `body` (text) and `state` (a shared reference).
template <class Packed>
auto digested(std::vector<Packed> packed, std::string_view url) {
  using Entries = decltype(std::declval<Packed&>().entries);
  std::vector<Digested<Entries>> out;
  out.reserve(packed.size());
  for (Packed& request : packed) {
    request.state.reset();
    std::string digest = Exchange{url, request.body}.digest();
    out.push_back(Digested<Entries>{std::move(request.entries), std::move(request.body), std::move(digest)});
  }
  return out;
}

}  // namespace corvantis::core::recording
