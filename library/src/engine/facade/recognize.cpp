#include "engine/facade/recognize.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "core/recognize/questions.hpp"
#include "core/text.hpp"
#include "engine/facade/annotate.hpp"

namespace corvantis::engine::facade::recognize {
namespace {

namespace questions = core::recognize::questions;

error::Error defect(std::string_view text) { return error::Error(error::Defect{text}); }

error::Error failed() { return error::Error(error::RecognitionFailed{}); }

const core::answer::Shape::Choice* choice_of(const core::answer::Answer& answer) {
  return std::get_if<core::answer::Shape::Choice>(&answer.shape.v);
}

// Both the trial and the step-one places are packed with no question cap of their own and
// without the backend's byte cap.
constexpr each::RequestCaps kCaps{};

}  // namespace

std::expected<core::plan::Plan, error::Error> window_plan(const core::backend::Backend& backend,
                                                          std::string_view text, std::span<const Piece> tokens,
                                                          std::size_t first, std::size_t last,
                                                          std::vector<core::question::Question> questions) {
  const std::size_t n = tokens.size();
  if (first >= n || last >= n) return std::unexpected(defect(messages::kBlankWindow));
  const auto context = questions::context(first, last, n);
  auto evidence = core::text::Evidence::text(
      std::string(questions::stretch(text, tokens[context.first].byte_start, tokens[context.last].byte_end)));
  if (!evidence) return std::unexpected(defect(messages::kBlankWindow));
  auto plan = core::plan::Plan::make(std::move(*evidence), backend.model.text(), backend.local, std::move(questions));
  if (!plan) return std::unexpected(defect(messages::kAsksNothing));
  return std::move(*plan);
}

std::expected<StepOne, error::Error> step_one(const core::backend::Backend& backend,
                                              const std::optional<core::backend_profile::BackendProfile>& profile,
                                              std::span<const core::question::Label> kinds, std::string_view text,
                                              std::uint64_t limit) {
  if (text.size() > limit) return std::unexpected(error::Error(error::RecognizeTextTooLarge{text.size(), limit}));
  StepOne step{core::recognize::pieces::pieces(text), {}};
  const std::vector<Piece>& tokens = step.tokens;
  if (tokens.empty()) return step;

  if (!kinds.empty()) {
    // The kind question of the first token stands for every kind question the call may ask.
    auto question = questions::kind_question(text, tokens, 0, 0, kinds);
    if (!question) return std::unexpected(error::Error(error::RecognizeKinds{}));
    std::vector<core::question::Question> one;
    one.push_back(std::move(*question));
    auto plan = window_plan(backend, text, tokens, 0, 0, std::move(one));
    if (!plan) return std::unexpected(std::move(plan.error()));
    each::Asks trial;
    if (auto added = trial.add(backend, *plan); !added) return std::unexpected(std::move(added.error()));
    if (auto packed = trial.count_requests(backend, profile, kCaps); !packed) {
      return std::unexpected(std::move(packed.error()));
    }
  }

  for (std::size_t start = 0; start < tokens.size(); start += questions::kWindow) {
    const std::size_t end = std::min(start + questions::kWindow, tokens.size());
    auto asked = questions::step_one_questions(text, tokens, start, end, kinds);
    if (!asked) return std::unexpected(defect(messages::kBoundaryQuestions));
    auto plan = window_plan(backend, text, tokens, start, end - 1, std::move(*asked));
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto added = step.asks.add(backend, *plan); !added) return std::unexpected(std::move(added.error()));
  }

  // Packed once so that a profile limit fails here; the requests themselves are not kept.
  if (auto packed = step.asks.count_requests(backend, profile, kCaps); !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  return step;
}

std::expected<core::recognize::bilou::Row, error::Error> tag_row(const core::answer::Answer& answer) {
  const auto* choice = choice_of(answer);
  if (choice == nullptr) return std::unexpected(failed());
  const auto& entries = choice->distribution.entries();
  core::recognize::bilou::Row row{};
  for (std::size_t k = 0; k < row.size(); ++k) {
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const core::answer::Entry& e) {
      return e.label == questions::texts::kTags[k].name;
    });
    if (entry == entries.end()) return std::unexpected(failed());
    row[k] = entry->probability;
  }
  return row;
}

std::expected<Odds, error::Error> odds(const core::answer::Answer& answer) {
  const auto* choice = choice_of(answer);
  if (choice == nullptr) return std::unexpected(failed());
  Odds out;
  out.reserve(choice->distribution.size());
  for (const core::answer::Entry& entry : choice->distribution.entries()) out.emplace_back(entry.label, entry.probability);
  return out;
}

std::expected<StepTwo, error::Error> step_two(const core::backend::Backend& backend, std::string_view text,
                                              std::span<const Piece> tokens, std::span<const Span> spans,
                                              std::span<const core::question::Label> kinds) {
  StepTwo step;
  for (const questions::Group group : questions::name_groups(spans)) {
    auto planned = core::recognize::step_two_questions(text, tokens, spans, group, kinds);
    if (!planned) return std::unexpected(defect(messages::kStepTwoLabels));
    for (const Asked& asked : planned->asked) {
      if (asked.kind_asked) step.stages.push_back(core::recognize::stages::kKind);
      if (asked.options.size() >= 2) step.stages.push_back(core::recognize::stages::kEdge);
    }
    std::move(planned->asked.begin(), planned->asked.end(), std::back_inserter(step.asked));
    if (planned->questions.empty()) continue;
    auto plan = window_plan(backend, text, tokens, spans[group.begin].first, spans[group.end - 1].last,
                            std::move(planned->questions));
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto added = step.asks.add(backend, *plan); !added) return std::unexpected(std::move(added.error()));
  }
  return step;
}

std::expected<std::vector<NameOdds>, error::Error> pair_odds(std::span<const Asked> asked,
                                                             std::span<const core::answer::Answer> answers,
                                                             std::span<const Span> spans,
                                                             std::span<const Piece> tokens) {
  std::vector<NameOdds> out;
  out.reserve(std::min(asked.size(), spans.size()));
  std::size_t next = 0;
  auto take = [&]() -> std::expected<Odds, error::Error> {
    if (next >= answers.size()) return std::unexpected(failed());
    return odds(answers[next++]);
  };
  for (std::size_t i = 0; i < asked.size() && i < spans.size(); ++i) {
    NameOdds name;
    if (asked[i].kind_asked) {
      auto kind = take();
      if (!kind) return std::unexpected(std::move(kind.error()));
      name.kind = std::move(*kind);
    }
    if (asked[i].options.size() >= 2) {
      auto boundary = take();
      if (!boundary) return std::unexpected(std::move(boundary.error()));
      name.boundary = std::move(*boundary);
    }
    if (spans[i].first < tokens.size() && spans[i].last < tokens.size()) {
      name.char_start = tokens[spans[i].first].char_start;
      name.char_end = tokens[spans[i].last].char_end;
    }
    out.push_back(std::move(name));
  }
  return out;
}

std::expected<void, error::Error> Collector::operator()(std::uint64_t place, Answered row) {
  if (place >= stages_.size() || place >= asks_->questions().size()) return std::unexpected(failed());
  if (*observer_) {
    if (auto observed = (*observer_)(stages_[place], *asks_->questions()[place], row); !observed) return observed;
  }
  for (const core::reply::AnswerOutcome& outcome : row.reply.outcomes) {
    const core::answer::Answer* answer = outcome.if_answer();
    if (answer == nullptr) return std::unexpected(failed());
    answers_.push_back(*answer);
  }

  Aggregate& aggregate = *aggregate_;
  if (row.cached) {
    if (!aggregate.models.cached) aggregate.models.cached = row.reply.model;
  } else if (auto checked = annotate::check_model(aggregate.models.live, row.reply.model, model_); !checked) {
    return checked;
  }
  aggregate.usage.add(row.reply.usage);
  if (!row.cached) aggregate.live = true;
  if (row.requests > std::numeric_limits<std::uint64_t>::max() - aggregate.requests) return std::unexpected(error::Error(error::TokenCountOverflow{}));
  aggregate.requests += row.requests;
  aggregate.question_keys.push_back(std::move(row.question_key));
  return {};
}

}  // namespace corvantis::engine::facade::recognize

namespace corvantis::engine::facade {

std::expected<std::vector<core::answer::Answer>, error::Error> Engine::execute(
    const each::Asks& asks, const each::RequestCaps& caps, std::span<const std::string_view> stages,
    recognize::Aggregate& aggregate, const recognize::Observer& observer, const Cancel& cancel) const {
  if (stages.size() != asks.places()) return std::unexpected(error::Error(error::RecognitionFailed{}));
  if (asks.places() == 0) return std::vector<core::answer::Answer>{};
  recognize::Collector collector(stages, asks, observer, aggregate, backend.model.text());
  collector.answers().reserve(asks.places());
  if (auto ran = ask_each(asks, caps, cancel, collector); !ran) return std::unexpected(std::move(ran.error()));
  return std::move(collector.answers());
}

}  // namespace corvantis::engine::facade
