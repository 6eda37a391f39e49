// One observed request attempt: what the HTTP client hands to a call's attempt observer for
// every attempt it puts on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::core::result::attempt {

// How an attempt ended: an answer in the 2xx range, another status, or no usable answer.
enum class Outcome : std::uint8_t { Ok, Status, Transport };

// The outcome as written in results and events: "ok", "status" or "transport".
constexpr std::string_view outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Status:
      return "status";
    case Outcome::Transport:
      return "transport";
  }
  return "transport";
}

struct AttemptObservation {
  std::uint64_t ordinal = 0;   // the attempt's number within its call, from 1
  std::string request_sha256;  // the request digest the observer carries
  std::uint64_t wall_ms = 0;   // wall time, rounded up, at least 1
  Outcome outcome = Outcome::Transport;
  std::optional<std::uint16_t> status;     // the answer's status, when one arrived
  std::optional<std::uint64_t> server_ms;  // the server's own time, when it told it
  std::optional<std::string> request_id;   // the server's request id, when safe to show

  bool operator==(const AttemptObservation&) const = default;
};

}  // namespace corvantis::core::result::attempt
