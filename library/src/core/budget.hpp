// The refusal of the estimated-input send budget: a request whose estimated input tokens would
// pass the process's limit.
#pragma once

#include <cstdint>
#include <string>

namespace corvantis::core::budget {

// When the refusal happened.
enum class When : std::uint8_t {
  FirstRequest = 0,    // before the call's first request
  AnotherRequest = 1,  // before another request in this call
  Retry = 2,           // before retrying a status
};

struct EstimatedInputDenial {
  When when = When::FirstRequest;
  std::uint16_t status = 0;  // the status whose retry was refused; meaningful for Retry
  std::uint64_t limit = 0;   // the estimated-input limit that would be passed

  // "max_estimated_input_tokens_total=LIMIT (encoded-body-bytes-908-v1) would be exceeded ..."
  std::string text() const;

  friend bool operator==(const EstimatedInputDenial&, const EstimatedInputDenial&) = default;
};

}  // namespace corvantis::core::budget
