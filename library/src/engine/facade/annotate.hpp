// The per-call model check: every live reply of one call must name the same model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reply.hpp"
#include "core/result.hpp"
#include "engine/facade/answered.hpp"

#include "engine/error.hpp"

namespace corvantis::engine::facade::annotate {

// One question of an annotated record: its outcome (an answer or the backend's failure value)
// and its own usage receipt (whose outcomes have moved into `outcome`).
struct Entry {
  core::reply::AnswerOutcome outcome;
  Answered receipt;
};

// The engine-side row of one record asked a question set: each member's name with its value and
// with its entry, in set order, the record's summed usage receipt and the model that answered.
struct Annotation {
  std::vector<std::pair<std::string, core::result::AnnotatedValue>> values;
  std::vector<std::pair<std::string, Entry>> entries;
  // The record's token totals (none when a member's counts are unknown), its requests sent and
  // whether every answer came from the answer store.
  std::optional<core::reply::Usage> usage;
  std::uint64_t requests = 0;
  bool cached = false;
  std::string model;
};

// Checks the model a live reply named against the call's kept name: the first name is kept, the
// same name again passes, another name is `ModelVersions` and leaves the kept name as it was.
// The error carries both names, in ascending byte order, only when each may be quoted against
// the model the call `asked` for; otherwise none.
std::expected<void, error::Error> check_model(std::optional<std::string>& kept, std::string_view model,
                                              std::string_view asked);

}  // namespace corvantis::engine::facade::annotate
