// Row receipts: what the answers of one row cost and who gave them, and the running token usage
// of several rows.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/reply.hpp"
#include "engine/error.hpp"
#include "engine/facade/answered.hpp"
#include "engine/pipeline.hpp"

namespace corvantis::engine::pipeline::receipt {

// The fixed texts of this module.
namespace messages {
// A row without answers, or whose first answer names a blank model.
inline constexpr std::string_view kNoModel = "a reply named no model";
}  // namespace messages

// The receipt of the answers read together (in question order) and the outcomes decoded from
// them, which move into it unchanged. The model is the first answer's, untrimmed; the usage is
// the answers' shares summed, none when any answer reported none; the requests are the answers'
// shares of requests sent, summed. Fails with the defect `messages::kNoModel` for no answers or a
// blank first model, and with `TokenCountOverflow` when every answer reported usage and the sums
// overflow.
std::expected<facade::Answered, error::Error> receipt(std::span<const Answered> answers,
                                                      std::vector<core::reply::AnswerOutcome> outcomes);

// The running token usage of several rows.
struct RowUsage {
  // None until a row with usage is added.
  std::optional<core::reply::Usage> usage;
  // Some added row reported no usage.
  bool missing = false;
  // An addition overflowed and was not applied.
  bool overflow = false;

  // Adds one row's usage; never fails.
  void add(const std::optional<core::reply::Usage>& row);

  friend bool operator==(const RowUsage&, const RowUsage&) = default;
};

}  // namespace corvantis::engine::pipeline::receipt
