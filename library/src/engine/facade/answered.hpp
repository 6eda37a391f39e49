// The usage receipt of answers read together: those of one finished row, or of one chunk of an
// annotated record's question group.
#pragma once

#include <cstdint>

#include "core/pack.hpp"
#include "core/reply.hpp"

namespace corvantis::engine::facade {

struct Answered {
  // The summed token usage (none when an answer reported none), the model the first answer
  // names, and the decoded outcomes in question order.
  core::reply::Reply reply;
  // The first answer's question key.
  core::pack::QuestionKey question_key;
  // The answers' shares of the HTTP requests sent, summed.
  std::uint64_t requests = 0;
  // Every answer came from the answer store.
  bool cached = false;

  friend bool operator==(const Answered&, const Answered&) = default;
};

}  // namespace corvantis::engine::facade
