// The test decide asker as a pull call feeds it: its miss is the public error (the engine error
// of the wrapped asker converted), and a test may make its `asks` throw from some record on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "api/error.hpp"
#include "core/pack/ask.hpp"
#include "engine/pipeline.hpp"
#include "support/decide_asker.hpp"

namespace corvantis::testing {

class PullDecideAsker {
 public:
  using Record = TextRecord;
  using Row = Decision;
  using Miss = api::error::Error;

  explicit PullDecideAsker(DecideAsker asker) : asker_(std::move(asker)) {}

  std::uint64_t number(const Record& record) const { return asker_.number(record); }
  // Throws for every record from `throw_from` on.
  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Record& record) const;
  std::expected<Row, Miss> row(Record record, std::vector<engine::pipeline::Answered> answers) const;

  // The first record number whose asks throw; none never throws.
  std::optional<std::uint64_t> throw_from;

  const DecideAsker& inner() const { return asker_; }

 private:
  DecideAsker asker_;
};

// A failed row as the public error: the miss itself, the engine error of a request or of the
// call, a packer refusal as its engine error.
api::error::Error failure(const engine::pipeline::Failed<api::error::Error>& failed);

}  // namespace corvantis::testing
