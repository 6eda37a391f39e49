// The attempts of a call as the HTTP client itself reports them: an observer to install on the
// call's Cancel that keeps each attempt's span and request digest. Counting on the client side
// does not lag the way a backend's own count does (a request the client gave up on may still be
// arriving at the backend long after).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/cancel.hpp"

namespace corvantis::testing {

class AttemptLog {
 public:
  AttemptLog();

  // Installs the log's observer on `cancel` (and an observer text when it has none, which the
  // client needs to observe at all; the request sender of a call replaces it with the digest).
  void watch(engine::Cancel& cancel) const;

  // The number of attempts observed.
  std::size_t count() const;
  // The most attempts on the wire at one time. Each observation arrives at the end of its
  // attempt while the attempt still holds its in-flight permit, so the span counted for it lies
  // inside the time it held the permit.
  std::size_t most_at_once() const;
  // The number of observed attempts that started after `at`.
  std::size_t started_after(std::chrono::steady_clock::time_point at) const;
  // The request digests of the observed attempts.
  std::set<std::string> digests() const;

 private:
  struct Span {
    std::chrono::steady_clock::time_point start, end;
    std::string digest;
  };
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Span> spans;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const engine::AttemptObserver> observer_;
};

}  // namespace corvantis::testing
