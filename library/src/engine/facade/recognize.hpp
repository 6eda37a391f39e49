// Entity recognition over the facade: step one cuts the text into tokens and plans one question
// per token (where does it stand in a name), 40 tokens to a window, each window's questions
// asked over the window's text with a few tokens of context. Its answers, read into tag rows and
// decoded, give the found names; step two plans a kind and a boundary question about each, and
// its answers, paired with the names, are settled into the recognized names. `Engine::execute`
// sends the places of one step through the pipeline and gives one answer per place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.hpp"
#include "core/backend.hpp"
#include "core/backend_profile.hpp"
#include "core/pack.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/recognize/bilou.hpp"
#include "core/recognize/names.hpp"
#include "core/recognize/pieces.hpp"
#include "core/relation.hpp"
#include "engine/error.hpp"
#include "engine/facade/answered.hpp"
#include "engine/facade/each.hpp"
#include "engine/pipeline/receipt.hpp"

namespace corvantis::engine::facade::recognize {

// The fixed texts of this module (each a defect's text).
namespace messages {
inline constexpr std::string_view kBlankWindow = "a recognize window is blank";
inline constexpr std::string_view kAsksNothing = "a recognize request asks nothing";
inline constexpr std::string_view kBoundaryQuestions = "fixed boundary questions are invalid";
inline constexpr std::string_view kStepTwoLabels = "a step-two question has invalid labels";
}  // namespace messages

// The longest text, in bytes, a recognize call takes.
inline constexpr std::uint64_t kTextLimit = 600'000;

// The most distinct relation-eligible names, and relation questions, one text may have.
inline constexpr std::uint64_t kRelationNames = 255;
inline constexpr std::uint64_t kRelationQuestions = 4000;

using core::recognize::Asked;
using core::recognize::NameOdds;
using core::recognize::Odds;
using core::recognize::bilou::Span;
using core::recognize::pieces::Piece;
// A relation found between two recognized names.
using RecognizedEdge = core::relation::RelationEdge<core::recognize::RecognizedName>;

// The tokens of a text and the planned step-one places: one per token, in token order, each
// window's plan written when its places are needed. The places keep their own copy of the
// text, the tokens, the kinds and the backend.
struct StepOne {
  std::vector<Piece> tokens;
  each::Deferred asks;
};

// The plan asking `questions` about the text of tokens first..last with up to 6 tokens of context
// on each side as its evidence, written as it stands. A blank evidence text (or one whose bounds
// are not the text's) and an empty question list are defects.
std::expected<core::plan::Plan, error::Error> window_plan(const core::backend::Backend& backend, std::string_view text,
                                                          std::span<const Piece> tokens, std::size_t first,
                                                          std::size_t last,
                                                          std::vector<core::question::Question> questions);

// Step one of a recognize call. Refuses a text over `limit` bytes; with kinds listed, first
// checks that their kind question can be made and packed under the profile; then plans every
// window's places and packs them all once, so that a profile limit (or a question that cannot
// be made) is met before anything is sent. A text without tokens gives no places.
std::expected<StepOne, error::Error> step_one(const core::backend::Backend& backend,
                                              const std::optional<core::backend_profile::BackendProfile>& profile,
                                              std::span<const core::question::Label> kinds, std::string_view text,
                                              std::uint64_t limit);

// The five probabilities of a step-one answer, in tag order, each of the first entry labelled
// exactly so; other labels are ignored. An answer that is not a choice, or lacks a tag, is
// `RecognitionFailed`.
std::expected<core::recognize::bilou::Row, error::Error> tag_row(const core::answer::Answer& answer);

// The (label, probability) pairs of a step-two answer in option order; an answer that is not a
// choice is `RecognitionFailed`.
std::expected<Odds, error::Error> odds(const core::answer::Answer& answer);

// The planned step-two places: one per question, each found name's kind question (when kinds
// are listed) before its boundary question (when its boundary is in doubt); what was asked about
// each found name; and the stage of each place.
struct StepTwo {
  each::Asks asks;
  std::vector<Asked> asked;
  std::vector<std::string_view> stages;
};

// Step two over the found names of a text: the names in groups that share a window, each group
// that asks anything planned over the text from its first name to its last with their context.
// A question that cannot be made is the defect `messages::kStepTwoLabels`.
std::expected<StepTwo, error::Error> step_two(const core::backend::Backend& backend, std::string_view text,
                                              std::span<const Piece> tokens, std::span<const Span> spans,
                                              std::span<const core::question::Label> kinds);

// The step-two answers of each found name, taken in place order: its kind odds when a kind
// question was asked, then its boundary odds when it has two or more options. Running out of
// answers, or an answer that is not a choice, is `RecognitionFailed`.
std::expected<std::vector<NameOdds>, error::Error> pair_odds(std::span<const Asked> asked,
                                                             std::span<const core::answer::Answer> answers,
                                                             std::span<const Span> spans,
                                                             std::span<const Piece> tokens);

// The yes-probability of one relation pair question between two recognized names.
struct PairOdds {
  struct Place {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Place&, const Place&) = default;
  };
  std::string relation;
  Place source;
  Place target;
  double probability = 0.0;
  friend bool operator==(const PairOdds&, const PairOdds&) = default;
};

// What the steps of one recognize call have recorded of their answered places.
struct Aggregate {
  pipeline::receipt::RowUsage usage;
  // Each recorded place's question key, in the order the places were answered.
  std::vector<core::pack::QuestionKey> question_keys;
  // The first live and the first cached model.
  each::Models models;
  std::uint64_t requests = 0;
  // Some place was answered by the backend, not from the answer store.
  bool live = false;
  std::vector<PairOdds> pairs;

  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

// The row callback of a recognize step: observes each answered place under its stage, collects
// its answer (or hands it to `keep`, when given, instead) and records its model, usage, requests
// and question key in the aggregate.
class Collector {
 public:
  using Keep = std::function<void(const core::answer::Answer&)>;

  Collector(std::span<const std::string_view> stages, const each::Places& asks, const Observer& observer,
            Aggregate& aggregate, std::string_view model, Keep keep = {})
      : stages_(stages),
        asks_(&asks),
        observer_(&observer),
        aggregate_(&aggregate),
        model_(model),
        keep_(std::move(keep)) {}

  std::expected<void, error::Error> operator()(std::uint64_t place, Answered row);

  // The answers collected so far, in place order.
  std::vector<core::answer::Answer>& answers() { return answers_; }

 private:
  std::span<const std::string_view> stages_;
  const each::Places* asks_;
  const Observer* observer_;
  Aggregate* aggregate_;
  std::string_view model_;
  Keep keep_;
  std::vector<core::answer::Answer> answers_;
};

// Sends the places of step one (stage "boundary") as `Engine::execute` does and gives each
// place's tag row, read as its answer comes in so that the answers are not kept. An answer that
// gives no tag row is `RecognitionFailed` once every place was answered.
std::expected<std::vector<core::recognize::bilou::Row>, error::Error> tag_rows(const Engine& engine,
                                                                               const each::Places& asks,
                                                                               Aggregate& aggregate,
                                                                               const Observer& observer,
                                                                               const Cancel& cancel);

}  // namespace corvantis::engine::facade::recognize
