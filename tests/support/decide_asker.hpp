// A small decide asker for end-to-end pipeline tests: each text record is asked one decide
// question, and its row is the decision with its probability and usage receipt. Also a key
// source that always gives the same outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pack/ask.hpp"
#include "core/question.hpp"
#include "engine/error.hpp"
#include "engine/facade/answered.hpp"
#include "engine/facade/facade.hpp"
#include "engine/pipeline.hpp"

namespace corvantis::testing {

// One input text with its position, counted from 0.
struct TextRecord {
  std::string text;
  std::uint64_t position = 0;
};

// One decided record.
struct Decision {
  std::uint64_t position = 0;
  std::optional<bool> yes;   // the decision against a cut of 0.5
  double probability = 0.0;  // of yes
  engine::facade::Answered receipt;
};

class DecideAsker {
 public:
  using Record = TextRecord;
  using Row = Decision;
  using Miss = engine::error::Error;

  // Asks `question` (a decide question) about every record, of the backend at `url` (the address
  // requests are posted to) and its `model`.
  DecideAsker(std::string url, std::string model, std::string_view question);

  std::uint64_t number(const Record& record) const { return record.position; }
  // A blank text is refused with the evidence sentence as a usage error.
  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Record& record) const;
  // A failed answer is the row's failure.
  std::expected<Row, Miss> row(Record record, std::vector<engine::pipeline::Answered> answers) const;

  // How many records were asked, and how many rows were made.
  std::uint64_t asked() const { return *asked_; }
  std::uint64_t rows() const { return *rows_; }

 private:
  std::string url_;
  std::string model_;
  std::shared_ptr<const core::question::Question> question_;
  std::shared_ptr<std::uint64_t> asked_ = std::make_shared<std::uint64_t>(0);
  std::shared_ptr<std::uint64_t> rows_ = std::make_shared<std::uint64_t>(0);
};

// The asker for an engine's backend.
DecideAsker decide_asker(const engine::facade::Engine& engine, std::string_view question);

// A key source that gives `key` at every call, or `NoKey` naming `variables` when there is none.
std::shared_ptr<const engine::facade::KeySource> key_source(std::optional<std::string> key,
                                                            std::string variables = "TEST_API_KEY");

// An engine built for this process from `settings`, with the key "test-key" and fresh counters
// where the settings give none, trusting the public roots; aborts when it cannot be built.
engine::facade::Engine test_engine(engine::facade::Settings settings);

// The records of these texts, numbered from 0.
std::vector<TextRecord> text_records(const std::vector<std::string>& texts);

}  // namespace corvantis::testing
