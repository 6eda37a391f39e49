// One decided question as the engine hands it to the public layer: the usage receipt of its
// answers, the decoded answer and the value read from it against the question's threshold.
#pragma once

#include "core/answer.hpp"
#include "engine/facade/answered.hpp"

namespace corvantis::engine::facade {

struct Judgment {
  // The receipt: usage share (`reply.usage`), answering model (`reply.model`), the question key
  // of the first answer, requests sent and the cached flag. Its outcomes have been read into
  // `answer`, so `reply.outcomes` is empty.
  Answered answered;
  core::answer::Answer answer;
  core::answer::Value value;

  friend bool operator==(const Judgment&, const Judgment&) = default;
};

}  // namespace corvantis::engine::facade
