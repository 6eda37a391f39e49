#include "engine/facade/each.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <variant>

#include "core/adapters/ostrivel/response.hpp"
#include "core/pack.hpp"
#include "engine/pipeline/receipt.hpp"

namespace corvantis::engine::facade::each {

namespace {

error::Error defect(std::string_view text) { return error::Error(error::Defect{text}); }

// The engine error of a packer refusal.
error::Error refused(const core::pack::packer::PackRefusal& refusal) {
  if (const auto* profile = refusal.if_profile()) return profile->error();
  return defect(messages::kStateAsContext);
}

// Whether the place's span lies within the asks.
bool spanned(const Asks& asks, std::uint64_t place) {
  if (place >= asks.spans().size()) return false;
  const Span span = asks.spans()[place];
  return span.count <= asks.asks().size() && span.start <= asks.asks().size() - span.count;
}

}  // namespace

std::expected<void, error::Error> Asks::add(const core::backend::Backend& backend, const core::plan::Plan& plan) {
  auto wire = core::pack::asks(backend.url.text(), plan);
  if (!wire) return std::unexpected(defect(messages::kUnwritable));

  const std::uint64_t base = asks_.size();
  std::vector<Span> spans;
  spans.reserve(plan.questions.size());
  std::uint64_t position = base;
  for (const core::question::Question& question : plan.questions) {
    const std::uint64_t count = core::pack::width(question);
    spans.push_back(Span{position, count});
    position += count;
  }
  if (base + wire->size() != position) return std::unexpected(defect(messages::kWireMismatch));

  questions_.reserve(questions_.size() + plan.questions.size());
  for (std::size_t i = 0; i < plan.questions.size(); ++i) {
    const core::question::Question& question = plan.questions[i];
    // A single-ask place shares its ask's decoder; a tag place keeps the tag question itself.
    questions_.push_back(question.kind() == core::question::Kind::Tag
                             ? std::make_shared<const core::question::Question>(question)
                             : (*wire)[spans[i].start - base].question);
  }
  asks_.insert(asks_.end(), std::make_move_iterator(wire->begin()), std::make_move_iterator(wire->end()));
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  return {};
}

std::expected<void, error::Error> Asks::pack(const core::backend::Backend& backend,
                                             const std::optional<core::backend_profile::BackendProfile>& profile,
                                             const RequestCaps& caps,
                                             const std::function<void(Packed&&)>& sink) const {
  auto model = core::pack::model_json(backend.model.text());
  if (!model) return std::unexpected(defect(facade::messages::kModelUnwritable));
  core::pack::packer::Limits limits;
  limits.question_cap = caps.questions;
  limits.profile = profile;
  if (caps.cap) limits.hard_cap = backend.max_request_bytes;
  limits.records_per_request = inputs();
  limits.strict = false;
  core::pack::packer::Packer<std::uint64_t> packer(std::move(limits), std::move(*model));

  std::vector<Packed> closed;
  for (std::uint64_t place = 0; place < places(); ++place) {
    if (!spanned(*this, place)) return std::unexpected(defect(messages::kAsksNothing));
    const Span span = spans_[place];
    std::vector<core::pack::packer::Entry<std::uint64_t>> entries;
    entries.reserve(span.count);
    for (std::uint64_t i = span.start; i < span.start + span.count; ++i) {
      const core::pack::Ask& ask = asks_[i];
      const std::uint64_t options = ask.question && ask.question->kind() == core::question::Kind::Choose
                                        ? ask.question->labels()->size()
                                        : 0;
      entries.push_back(core::pack::packer::Entry<std::uint64_t>{place, ask.state, ask.json, options});
    }
    if (auto added = packer.add(std::move(entries), closed); !added) {
      if (const auto* refusal = std::get_if<core::pack::packer::PackRefusal>(&added.error())) {
        return std::unexpected(refused(*refusal));
      }
      return std::unexpected(std::get<error::Error>(std::move(added.error())));
    }
    for (Packed& packed : closed) sink(std::move(packed));
    closed.clear();
  }
  if (auto last = packer.close()) sink(std::move(*last));
  return {};
}

std::expected<std::vector<Request>, error::Error> Asks::requests(
    const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
    const RequestCaps& caps) const {
  std::vector<Packed> packed;
  auto walked = pack(backend, profile, caps, [&packed](Packed&& request) { packed.push_back(std::move(request)); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return core::recording::digested(std::move(packed), backend.url.text());
}

std::expected<std::uint64_t, error::Error> Asks::count_requests(
    const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
    const RequestCaps& caps) const {
  std::uint64_t count = 0;
  // Each request is dropped as it closes: only the number is kept.
  auto walked = pack(backend, profile, caps, [&count](Packed&&) { ++count; });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return count;
}

RequestCaps Bound::pairs(const std::optional<core::backend_profile::BackendProfile>& profile) {
  std::uint64_t questions = kPairQuestions;
  if (profile && profile->max_questions) questions = std::min(questions, *profile->max_questions);
  return RequestCaps{questions, true};
}

std::expected<std::vector<core::pack::Ask>, error::Error> Each::asks(std::uint64_t place) const {
  if (!spanned(*asks_, place)) return std::unexpected(defect(messages::kAsksNothing));
  const Span span = asks_->spans()[place];
  const auto first = asks_->asks().begin() + static_cast<std::ptrdiff_t>(span.start);
  return std::vector<core::pack::Ask>(first, first + static_cast<std::ptrdiff_t>(span.count));
}

std::expected<Answered, error::Error> Each::row(std::uint64_t place, std::vector<pipeline::Answered> answers) const {
  if (place >= asks_->questions().size() || answers.empty()) return std::unexpected(defect(messages::kNoAnswer));
  std::vector<core::pack::RawAnswer> raw;
  raw.reserve(answers.size());
  for (const pipeline::Answered& answered : answers) raw.push_back(pipeline::raw_answer(answered));
  const std::string_view model = answers.front().model ? std::string_view(*answers.front().model) : std::string_view();
  auto outcomes = core::pack::read(std::span<const core::question::Question>(asks_->questions()[place].get(), 1), raw, model);
  if (!outcomes) return std::unexpected(error::Error(error::ReplyRefused{std::move(outcomes.error())}));
  return pipeline::receipt::receipt(answers, std::move(*outcomes));
}

error::Error failure(const pipeline::Failed<error::Error>& failed) {
  if (const auto* refusal = failed.if_refused()) return refused(refusal->refusal);
  if (const auto* miss = failed.if_miss()) return miss->miss;
  return *failed.engine_error();
}

std::expected<void, error::Error> settled(Frame& frame, std::uint64_t requests, std::uint64_t places,
                                          const Cancel& cancel) {
  if (frame.error) return std::unexpected(std::move(*frame.error));
  if (requests >= 2) {
    // Only a stop counts here: the answers are all in, so a deadline that passed meanwhile is
    // not acted upon.
    if (auto left = cancel.remaining_without_check(); !left && left.error().is<error::Cancelled>()) {
      return std::unexpected(std::move(left.error()));
    }
  }
  if (frame.rows != places) return std::unexpected(defect(messages::kUnanswered));
  return {};
}

std::expected<Found, error::Error> chosen(const core::find::Find& find, std::optional<Answered> kept) {
  if (!kept) return std::unexpected(defect(messages::kFindUnanswered));
  const auto& outcomes = kept->reply.outcomes;
  const core::answer::Answer* answer = outcomes.size() == 1 ? outcomes.front().if_answer() : nullptr;
  if (answer == nullptr) return std::unexpected(defect(messages::kNoQuestionAnswered));
  auto selection = find.select(*answer);
  if (!selection) return std::unexpected(defect(messages::kFindUnmapped));
  return Found{std::move(*selection), std::move(*kept)};
}

}  // namespace corvantis::engine::facade::each

namespace corvantis::engine::facade {

std::expected<Found, error::Error> Engine::find(const core::find::Find& find, const Cancel& cancel) const {
  each::Asks asks;
  if (auto added = asks.add(backend, find.plan); !added) return std::unexpected(std::move(added.error()));
  if (asks.places() == 0) return std::unexpected(error::Error(error::Defect{each::messages::kFindUnanswered}));

  // The last answered place is kept.
  std::optional<Answered> kept;
  auto ran = ask_each(asks, each::RequestCaps{}, cancel,
                      [&kept](std::uint64_t /*place*/, Answered row) -> std::expected<void, error::Error> {
                        kept.reset();
                        kept.emplace(std::move(row));
                        return {};
                      });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return each::chosen(find, std::move(kept));
}

}  // namespace corvantis::engine::facade
