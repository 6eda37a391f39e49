/*
 * Plans, sends and reads the questions of a recognize call. step_one splits the text into tokens,
 * trial-packs a single kind question, then registers one lazily planned place per window of tokens
 * and packs them once to surface profile limits; tag_rows sends those places and turns each answer
 * into a BILOU row. step_two plans kind and edge questions per name group, recording a stage per
 * question in the order pair_odds later takes the answers. Every answered place passes through a
 * Collector, which observes it, keeps its answers and adds its usage, model, requests and question
 * key to the shared Aggregate.
 */
#include "engine/facade/recognize.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/failure.hpp"
#include "core/recognize/questions.hpp"
#include "core/relation/pairs.hpp"
#include "core/text.hpp"
#include "engine/facade/annotate.hpp"
#include "engine/facade/relate.hpp"

namespace corvantis::engine::facade::recognize {
namespace {

namespace questions = core::recognize::questions;

// Planning failures are Defects carrying a fixed message; unreadable answers are
// RecognitionFailed.
error::Error defect(std::string_view text) { return error::Error(error::Defect{text}); }

error::Error failed() { return error::Error(error::RecognitionFailed{}); }

// Null when the answer's shape is not a Choice; every reader below turns that into
// RecognitionFailed.
const core::answer::Shape::Choice* choice_of(const core::answer::Answer& answer) {
  return std::get_if<core::answer::Shape::Choice>(&answer.shape.v);
}

// Both the trial and the step-one places are packed with no question cap of their own and
// without the backend's byte cap.
constexpr each::RequestCaps kCaps{};

}  // namespace

std::expected<core::plan::Plan, error::Error> window_plan(const core::backend::Backend& backend, std::string_view text,
                                                          std::span<const Piece> tokens, std::size_t first,
                                                          std::size_t last,
                                                          std::vector<core::question::Question> questions) {
  const std::size_t n = tokens.size();
  // first and last are inclusive token indices; either one past the end is a blank window.
  if (first >= n || last >= n) return std::unexpected(defect(messages::kBlankWindow));
  const auto context = questions::context(first, last, n);
  // The evidence text runs from the byte start of the context's first token to the byte end of its
  // last.
  auto evidence = core::text::Evidence::text(
      std::string(questions::stretch(text, tokens[context.first].byte_start, tokens[context.last].byte_end)));
  if (!evidence) return std::unexpected(defect(messages::kBlankWindow));
  auto plan = core::plan::Plan::make(std::move(*evidence), backend.model.text(), backend.local, std::move(questions));
  // Plan::make refusing the questions is reported as a Defect, not as the plan's own error.
  if (!plan) return std::unexpected(defect(messages::kAsksNothing));
  return std::move(*plan);
}

std::expected<StepOne, error::Error> step_one(const core::backend::Backend& backend,
                                              const std::optional<core::backend_profile::BackendProfile>& profile,
                                              std::span<const core::question::Label> kinds, std::string_view text,
                                              std::uint64_t limit) {
  // The limit counts bytes of text; a text exactly at the limit passes.
  if (text.size() > limit) return std::unexpected(error::Error(error::RecognizeTextTooLarge{text.size(), limit}));
  StepOne step{core::recognize::pieces::pieces(text), {}};
  const std::vector<Piece>& tokens = step.tokens;
  // A text with no tokens yields a step with no places and skips the trial.
  if (tokens.empty()) return step;

  if (!kinds.empty()) {
    // The kind question of the first token stands for every kind question the call may ask.
    auto question = questions::kind_question(text, tokens, 0, 0, kinds);
    if (!question) return std::unexpected(error::Error(error::RecognizeKinds{}));
    std::vector<core::question::Question> one;
    one.push_back(std::move(*question));
    auto plan = window_plan(backend, text, tokens, 0, 0, std::move(one));
    if (!plan) return core::failure(std::move(plan));
    // The trial is added and packed only so an add or packer error ends the step early; its asks
    // are then dropped.
    each::Asks trial;
    if (auto added = trial.add(backend, *plan); !added) return core::failure(std::move(added));
    if (auto packed = trial.count_requests(backend, profile, kCaps); !packed) {
      return core::failure(std::move(packed));
    }
  }

  // What the windows' plans are written from, shared by them all.
  struct Source {
    core::backend::Backend backend;
    std::string text;
    std::vector<Piece> tokens;
    std::vector<core::question::Label> kinds;
  };
  // Each window's closure holds this shared copy, so plans written after step_one returns do not
  // depend on the caller's text, tokens or kinds.
  const auto source = std::make_shared<const Source>(
      Source{backend, std::string(text), tokens, std::vector<core::question::Label>(kinds.begin(), kinds.end())});
  // Windows cover the tokens without overlap: with 10 tokens and a window of 4 they would be
  // [0,4), [4,8) and [8,10).
  for (std::size_t start = 0; start < tokens.size(); start += questions::kWindow) {
    const std::size_t end = std::min(start + questions::kWindow, tokens.size());
    // The place is registered with its token count and a closure that plans it on demand; end - 1
    // turns the half-open window into window_plan's inclusive last.
    step.asks.add(backend, end - start, [source, start, end]() -> std::expected<core::plan::Plan, error::Error> {
      auto asked = questions::step_one_questions(source->text, source->tokens, start, end, source->kinds);
      if (!asked) return std::unexpected(defect(messages::kBoundaryQuestions));
      return window_plan(source->backend, source->text, source->tokens, start, end - 1, std::move(*asked));
    });
  }

  // Packed once so that a profile limit fails here; the requests themselves are not kept.
  if (auto packed = step.asks.count_requests(backend, profile, kCaps); !packed) {
    return core::failure(std::move(packed));
  }
  return step;
}

std::expected<core::recognize::bilou::Row, error::Error> tag_row(const core::answer::Answer& answer) {
  // Each tag of kTags is looked up by label in turn and its probability stored at the same index;
  // a missing tag fails the row, extra labels are ignored and a repeated label uses its first
  // entry.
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
  // Every entry is copied in the distribution's order, with no filtering.
  Odds out;
  out.reserve(choice->distribution.size());
  for (const core::answer::Entry& entry : choice->distribution.entries())
    out.emplace_back(entry.label, entry.probability);
  return out;
}

std::expected<StepTwo, error::Error> step_two(const core::backend::Backend& backend, std::string_view text,
                                              std::span<const Piece> tokens, std::span<const Span> spans,
                                              std::span<const core::question::Label> kinds) {
  StepTwo step;
  // Per asked name, stages go kind first and then edge, one per question, the order pair_odds
  // takes the answers in; edge is asked only with at least two options.
  for (const questions::Group group : questions::name_groups(spans)) {
    auto planned = core::recognize::step_two_questions(text, tokens, spans, group, kinds);
    if (!planned) return std::unexpected(defect(messages::kStepTwoLabels));
    for (const Asked& asked : planned->asked) {
      if (asked.kind_asked) step.stages.push_back(core::recognize::stages::kKind);
      if (asked.options.size() >= 2) step.stages.push_back(core::recognize::stages::kEdge);
    }
    // Every group's asked entries are kept, including a group that plans no questions; such a
    // group adds no place.
    std::move(planned->asked.begin(), planned->asked.end(), std::back_inserter(step.asked));
    if (planned->questions.empty()) continue;
    // The window runs from the first token of the group's first span to the last token of its last
    // span.
    auto plan = window_plan(backend, text, tokens, spans[group.begin].first, spans[group.end - 1].last,
                            std::move(planned->questions));
    if (!plan) return core::failure(std::move(plan));
    if (auto added = step.asks.add(backend, *plan); !added) return core::failure(std::move(added));
  }
  return step;
}

std::expected<std::vector<NameOdds>, error::Error> pair_odds(std::span<const Asked> asked,
                                                             std::span<const core::answer::Answer> answers,
                                                             std::span<const Span> spans,
                                                             std::span<const Piece> tokens) {
  std::vector<NameOdds> out;
  out.reserve(std::min(asked.size(), spans.size()));
  // next walks the answers in order, so they must arrive in the order step_two recorded the
  // questions.
  std::size_t next = 0;
  auto take = [&]() -> std::expected<Odds, error::Error> {
    // Running out of answers is RecognitionFailed; surplus answers are ignored.
    if (next >= answers.size()) return std::unexpected(failed());
    return odds(answers[next++]);
  };
  // Names stop at the shorter of asked and spans. Example: asked {kind, 3 options} then {no kind,
  // 1 option} takes answer 0 as the first name's kind, answer 1 as its boundary, and nothing for
  // the second.
  for (std::size_t i = 0; i < asked.size() && i < spans.size(); ++i) {
    NameOdds name;
    if (asked[i].kind_asked) {
      auto kind = take();
      if (!kind) return core::failure(std::move(kind));
      name.kind = std::move(*kind);
    }
    if (asked[i].options.size() >= 2) {
      auto boundary = take();
      if (!boundary) return core::failure(std::move(boundary));
      name.boundary = std::move(*boundary);
    }
    // Character bounds are filled only when both token indices are in range; otherwise they keep
    // their defaults.
    if (spans[i].first < tokens.size() && spans[i].last < tokens.size()) {
      name.char_start = tokens[spans[i].first].char_start;
      name.char_end = tokens[spans[i].last].char_end;
    }
    out.push_back(std::move(name));
  }
  return out;
}

std::expected<void, error::Error> Collector::operator()(std::uint64_t place, Answered row) {
  // The place must index both the stages and the asks.
  if (place >= stages_.size() || place >= asks_->places()) return std::unexpected(failed());
  // The observer runs before any answer is kept, so an observer error leaves this place
  // unrecorded.
  if (*observer_) {
    auto question = asks_->question_of(place);
    if (!question) return core::failure(std::move(question));
    if (auto observed = (*observer_)(stages_[place], **question, row); !observed) return observed;
  }
  for (const core::reply::AnswerOutcome& outcome : row.reply.outcomes) {
    const core::answer::Answer* answer = outcome.if_answer();
    // A non-answer outcome fails the place; answers of this row kept before it stay kept.
    if (answer == nullptr) return std::unexpected(failed());
    // With keep_ set, answers go to it and answers_ stays empty.
    if (keep_) {
      keep_(*answer);
    } else {
      answers_.push_back(*answer);
    }
  }

  Aggregate& aggregate = *aggregate_;
  // A cached row only fills the cached model if none is set yet; a live row's model goes through
  // check_model against model_, whose error fails the place.
  if (row.cached) {
    if (!aggregate.models.cached) aggregate.models.cached = row.reply.model;
  } else if (auto checked = annotate::check_model(aggregate.models.live, row.reply.model, model_); !checked) {
    return checked;
  }
  aggregate.usage.add(row.reply.usage);
  if (!row.cached) aggregate.live = true;
  // Example: with aggregate.requests at max - 2, a row of 3 requests fails with TokenCountOverflow
  // instead of wrapping; its usage and live flag have already been added by then.
  if (row.requests > std::numeric_limits<std::uint64_t>::max() - aggregate.requests)
    return std::unexpected(error::Error(error::TokenCountOverflow{}));
  aggregate.requests += row.requests;
  aggregate.question_keys.push_back(std::move(row.question_key));
  return {};
}

namespace {

// A step's places sent with the caps, each answered place handed to a collector with `keep`;
// the answers it collected.
std::expected<std::vector<core::answer::Answer>, error::Error> collected(const Engine& engine, const each::Places& asks,
                                                                         const each::RequestCaps& caps,
                                                                         std::span<const std::string_view> stages,
                                                                         Aggregate& aggregate, const Observer& observer,
                                                                         const Cancel& cancel, Collector::Keep keep) {
  // Exactly one stage per place is required.
  if (stages.size() != asks.places()) return std::unexpected(failed());
  // No places means nothing is sent.
  if (asks.places() == 0) return std::vector<core::answer::Answer>{};
  // Read before keep is moved into the collector.
  const bool kept = static_cast<bool>(keep);
  Collector collector(stages, asks, observer, aggregate, engine.backend.model.text(), std::move(keep));
  // Reserved only when answers are stored rather than handed to keep.
  if (!kept) collector.answers().reserve(asks.places());
  if (auto ran = engine.ask_each(asks, caps, cancel, collector); !ran) return core::failure(std::move(ran));
  return std::move(collector.answers());
}

}  // namespace

std::expected<std::vector<core::recognize::bilou::Row>, error::Error> tag_rows(const Engine& engine,
                                                                               const each::Places& asks,
                                                                               Aggregate& aggregate,
                                                                               const Observer& observer,
                                                                               const Cancel& cancel) {
  const std::vector<std::string_view> stages(asks.places(), core::recognize::stages::kBoundary);
  std::vector<core::recognize::bilou::Row> rows;
  rows.reserve(asks.places());
  // keep returns nothing, so the first unreadable answer is remembered and later ones are skipped;
  // that error is returned once sending ends.
  std::optional<error::Error> unread;
  auto ran = collected(engine, asks, {}, stages, aggregate, observer, cancel, [&](const core::answer::Answer& answer) {
    if (unread) return;
    auto row = tag_row(answer);
    if (row) {
      rows.push_back(*row);
    } else {
      unread = std::move(row.error());
    }
  });
  // A send error is reported ahead of an unreadable row.
  if (!ran) return core::failure(std::move(ran));
  if (unread) return std::unexpected(std::move(*unread));
  return rows;
}

}  // namespace corvantis::engine::facade::recognize

namespace corvantis::engine::facade {

std::expected<std::vector<core::answer::Answer>, error::Error> Engine::execute(
    const each::Places& asks, const each::RequestCaps& caps, std::span<const std::string_view> stages,
    recognize::Aggregate& aggregate, const recognize::Observer& observer, const Cancel& cancel) const {
  // With no keep, the collector stores every answer and execute returns them.
  return recognize::collected(*this, asks, caps, stages, aggregate, observer, cancel, {});
}

std::expected<std::optional<std::vector<recognize::RecognizedEdge>>, error::Error> Engine::relations(
    std::span<const core::relation::RelationRule> rules, double cut, std::string_view text,
    std::span<const core::recognize::RecognizedName> names, recognize::Aggregate& aggregate,
    const recognize::Observer& observer, const Cancel& cancel) const {
  namespace pairs = core::relation::pairs;
  using recognize::kRelationNames;
  using recognize::kRelationQuestions;
  const auto defect = [](std::string_view message) { return std::unexpected(error::Error(error::Defect{message})); };
  // No rules gives no result at all, which differs from an empty edge list.
  if (rules.empty()) return std::nullopt;

  // The rule set is refused by its counts, before any question is written.
  const pairs::Count count = pairs::count_pairs(names, rules);
  // When the counts do not fit, too many names is reported first; otherwise too many questions,
  // without a question count.
  if (!count.fits) {
    if (count.names > kRelationNames) {
      return std::unexpected(error::Error(error::TooManyNames{count.names, kRelationNames}));
    }
    return std::unexpected(
        error::Error(error::TooManyRelationQuestions{count.names, std::nullopt, kRelationQuestions}));
  }
  // Zero questions gives no edges, ahead of the name check below.
  if (count.questions == 0) return std::vector<recognize::RecognizedEdge>{};
  // The limits are checked again even when the counts fit.
  if (count.names > kRelationNames) {
    return std::unexpected(error::Error(error::TooManyNames{count.names, kRelationNames}));
  }
  if (count.questions > kRelationQuestions) {
    return std::unexpected(
        error::Error(error::TooManyRelationQuestions{count.names, count.questions, kRelationQuestions}));
  }

  auto planned = pairs::plan_pairs(text, names, rules, pairs::Opening::Stated);
  // plan_pairs failing is a Defect; an empty plan has no pair to ask, so no edges.
  if (!planned) return defect(relate::messages::kPlanningFailed);
  if (!*planned) return std::vector<recognize::RecognizedEdge>{};
  const pairs::PairPlan& plan = **planned;

  // Pair questions are packed with caps taken from the profile.
  const each::RequestCaps caps = each::Bound::pairs(profile);
  auto made = core::plan::Plan::make(plan.state, backend.model.text(), backend.local, plan.questions);
  if (!made) return defect(relate::messages::kNoQuestions);
  each::Asks asks;
  if (auto added = asks.add(backend, *made); !added) return core::failure(std::move(added));
  // Every place is a relation stage, so the observer sees each under that name.
  const std::vector<std::string_view> stages(asks.places(), core::recognize::stages::kRelation);
  auto answers = execute(asks, caps, stages, aggregate, observer, cancel);
  if (!answers) return core::failure(std::move(answers));

  // Only as many pairs as there are answers are recorded, answer k going with pair k.
  const std::size_t answered = std::min(answers->size(), plan.pairs.size());
  for (std::size_t k = 0; k < answered; ++k) {
    const pairs::Pair& pair = plan.pairs[k];
    // Out-of-range rule or name indices are a Defect.
    if (pair.rule >= rules.size() || pair.source >= names.size() || pair.target >= names.size()) {
      return defect(relate::messages::kNoRuleOrName);
    }
    const std::optional<double> p = pairs::yes_probability((*answers)[k]);
    // An answer without a yes probability fails the step, leaving earlier pairs recorded in
    // aggregate.
    if (!p) return std::unexpected(error::Error(error::RecognitionFailed{}));
    const core::recognize::RecognizedName& source = names[pair.source];
    const core::recognize::RecognizedName& target = names[pair.target];
    aggregate.pairs.push_back(
        recognize::PairOdds{rules[pair.rule].name, {source.start, source.end}, {target.start, target.end}, *p});
  }
  // The edges come from pair_edges over the names, rules, pairs and all answers against cut.
  return pairs::pair_edges(names, rules, plan.pairs, cut, *answers);
}

}  // namespace corvantis::engine::facade
