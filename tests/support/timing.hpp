// The room a test's wall-clock upper bound leaves for a loaded machine: a shared two-core host
// running the suite at full parallelism under AddressSanitizer can delay a thread's wake-up by a
// few hundred milliseconds. An upper bound proves that something did not wait its whole length
// (a Retry-After, a deadline, a backoff), so what it proves must stay clear of this slack.
#pragma once

#include <chrono>

namespace corvantis::testing {

inline constexpr std::chrono::milliseconds kSlack{500};

}  // namespace corvantis::testing
