/*
 * Fits one decide question to the asker shape a pipeline drives: asks turns a record's text into
 * the packed requests for that question, and row reads the returned answers back into a Decision
 * with its receipt. The constructor builds the question once and shares it, so asks and row use
 * the same question object. The asked and rows counters sit behind shared pointers, so copies of
 * an asker add to the same counts. The free helpers build engines, key sources and numbered
 * records for tests.
 */
#include "decide_asker.hpp"

#include <cstdlib>
#include <span>
#include <utility>

#include "core/json.hpp"
#include "core/pack/ask.hpp"
#include "core/panic.hpp"
#include "core/plan.hpp"
#include "core/text.hpp"
#include "engine/pipeline/receipt.hpp"
#include "engine/process.hpp"
#include "engine/usage.hpp"

namespace corvantis::testing {

namespace error = engine::error;

namespace {
constexpr std::string_view kUnwritable = "a request could not be written as JSON";
constexpr std::string_view kFailedAnswer = "the backend failed the question";
}  // namespace

DecideAsker::DecideAsker(std::string url, std::string model, std::string_view question)
    : url_(std::move(url)), model_(std::move(model)) {
  auto text = core::text::QuestionText::make(core::json::Json(std::string(question)));
  // A blank question is an error in the test itself, so it panics rather than returning a miss.
  if (!text) core::panic("a test question is blank");
  question_ = std::make_shared<const core::question::Question>(
      core::question::Question::Decide{std::move(*text), std::nullopt, std::nullopt});
}

std::expected<std::vector<core::pack::Ask>, DecideAsker::Miss> DecideAsker::asks(const Record& record) const {
  // The count goes up before any check, so a record refused below still counts as asked.
  ++*asked_;
  auto evidence = core::text::Evidence::text(record.text);
  // A blank record text becomes a Usage error carrying the evidence message.
  if (!evidence) return std::unexpected(error::Error(error::Usage{core::text::message(evidence.error())}));
  auto plan = core::plan::Plan::make(std::move(*evidence), model_, false, {*question_});
  if (!plan) core::panic("a test plan asks nothing");
  auto asks = core::pack::asks(url_, *plan);
  if (!asks) return std::unexpected(error::Error(error::Defect{kUnwritable}));
  return std::move(*asks);
}

std::expected<Decision, DecideAsker::Miss> DecideAsker::row(Record record,
                                                            std::vector<engine::pipeline::Answered> answers) const {
  ++*rows_;
  std::vector<core::pack::RawAnswer> raw;
  raw.reserve(answers.size());
  for (const auto& answered : answers) {
    // A missing answer is kept as an absent raw answer, so each raw entry stays at the same place
    // as its answer.
    raw.push_back(answered.answer ? engine::pipeline::raw_answer(answered) : core::pack::RawAnswer::absent());
  }
  // The model comes from the first answer; with no answers, or a first answer with no model, it is
  // empty.
  const std::string model = answers.empty() || !answers.front().model ? std::string() : *answers.front().model;
  // A decide question is its own decoder.
  auto outcomes = core::pack::read(std::span<const core::question::Question>(question_.get(), 1), raw, model);
  if (!outcomes) return std::unexpected(error::Error(error::ReplyRefused{std::move(outcomes.error())}));
  auto receipt = engine::pipeline::receipt::receipt(answers, std::move(*outcomes));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  Decision decision;
  decision.position = record.position;
  const auto& outcome = receipt->reply.outcomes.front();
  const core::answer::Answer* answer = outcome.if_answer();
  if (answer == nullptr) return std::unexpected(error::Error(error::Defect{kFailedAnswer}));
  // Only a yes/no shape sets the probability; any other shape leaves it at 0.0.
  if (const auto* yes_no = std::get_if<core::answer::Shape::YesNo>(&answer->shape.v)) {
    decision.probability = yes_no->probability;
  }
  const auto [value, pile] = answer->read(std::nullopt);
  // yes stays empty unless the read value is a decision.
  if (const auto* decided = std::get_if<core::answer::Value::Decision>(&value.v)) decision.yes = decided->yes;
  decision.receipt = std::move(*receipt);
  return decision;
}

DecideAsker decide_asker(const engine::facade::Engine& engine, std::string_view question) {
  return DecideAsker(engine.backend.url.text(), engine.backend.model.text(), question);
}

std::shared_ptr<const engine::facade::KeySource> key_source(std::optional<std::string> key, std::string variables) {
  return std::make_shared<const engine::facade::KeySource>(
      [key = std::move(key), variables = std::move(variables)]() -> std::expected<std::string, error::Error> {
        if (key) return *key;
        return std::unexpected(error::Error(error::NoKey{variables}));
      });
}

engine::facade::Engine test_engine(engine::facade::Settings settings) {
  // Only settings without their own key source or counters get these defaults.
  if (!settings.key_source) settings.key_source = key_source("test-key");
  if (!settings.counters) settings.counters = std::make_shared<engine::usage::Counters>(std::nullopt);
  auto engine = engine::facade::Engine::built_with_roots(std::move(settings), engine::process::current(), nullptr);
  if (!engine) std::abort();
  return std::move(*engine);
}

std::vector<TextRecord> text_records(const std::vector<std::string>& texts) {
  std::vector<TextRecord> records;
  // Each record's position is its index, so the texts {"a","b"} give positions 0 and 1.
  for (std::size_t i = 0; i < texts.size(); ++i) records.push_back(TextRecord{texts[i], i});
  return records;
}

}  // namespace corvantis::testing
