/*
 * Wraps a DecideAsker so that its asks and rows fail with the public error type. It also maps a
 * pipeline failure back to that public error.
 */
#include "pull_asker.hpp"

#include <stdexcept>
#include <utility>

#include "engine/pack_errors.hpp"

namespace corvantis::testing {

std::expected<std::vector<core::pack::Ask>, PullDecideAsker::Miss> PullDecideAsker::asks(const Record& record) const {
  // For records at or past throw_from, asks throws instead of returning a miss, so the exception
  // escapes the expected result.
  if (throw_from && record.position >= *throw_from) throw std::runtime_error("a test asker failed");
  auto asks = asker_.asks(record);
  if (!asks) return std::unexpected(Miss(std::move(asks).error()));
  return std::move(*asks);
}

std::expected<PullDecideAsker::Row, PullDecideAsker::Miss> PullDecideAsker::row(
    Record record, std::vector<engine::pipeline::Answered> answers) const {
  auto row = asker_.row(std::move(record), std::move(answers));
  if (!row) return std::unexpected(Miss(std::move(row).error()));
  return std::move(*row);
}

// Checks a miss first, then a refusal: a profile refusal goes through pack_errors, any other
// refusal becomes a usage error. Otherwise the call's engine error is returned.
api::error::Error failure(const engine::pipeline::Failed<api::error::Error>& failed) {
  if (const auto* miss = failed.if_miss()) return miss->miss;
  if (const auto* refused = failed.if_refused()) {
    if (const auto* profile = refused->refusal.if_profile()) return api::error::Error(engine::pack_errors::of(*profile));
    return api::error::Error::usage("a record does not fit a request");
  }
  return api::error::Error(*failed.engine_error());
}

}  // namespace corvantis::testing
