/*
 * Builds the refusal text of the estimated-input budget: the limit, then the moment of refusal. A
 * refused retry of status 429 ends "before retrying status 429".
 */
#include "core/budget.hpp"

#include <fmt/format.h>

namespace corvantis::core::budget {

std::string EstimatedInputDenial::text() const {
  std::string moment;
  switch (when) {
    case When::FirstRequest:
      moment = "before this call's first request";
      break;
    case When::AnotherRequest:
      moment = "before another request in this call";
      break;
    case When::Retry:
      moment = fmt::format("before retrying status {}", status);
      break;
  }
  return fmt::format("max_estimated_input_tokens_total={} (encoded-body-bytes-908-v1) would be exceeded {}", limit,
                     moment);
}

}  // namespace corvantis::core::budget
