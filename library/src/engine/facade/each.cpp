/*
 * Implements the places of plan-driven facade calls and the `Each` asker that runs them. `Asks`
 * writes every plan's wire asks at once and records one span per question. `Deferred` keeps only a
 * writer per plan and rewrites a plan when its places are needed, keeping the last written plan
 * and the questions of handed-out places. Both feed `Places::pack`, which walks the places in
 * order through one packer and either collects the requests or only counts them.
 * `Engine::ask_each` counts requests first, the pipeline then calls `Each::asks` and `Each::row`
 * per place, and `RowFrame` and `settled` check the outcome.
 */
#include "engine/facade/each.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <variant>

#include "core/adapters/ostrivel/response.hpp"
#include "core/failure.hpp"
#include "core/pack.hpp"
#include "engine/pack_errors.hpp"
#include "engine/pipeline/receipt.hpp"

namespace corvantis::engine::facade::each {

namespace {

error::Error defect(std::string_view text) { return error::Error(error::Defect{text}); }

// The engine error of a packer refusal.
error::Error refused(const core::pack::packer::PackRefusal& refusal) {
  // Only a profile refusal maps to its own engine error; every other refusal kind is reported as a
  // planned state read as a context.
  if (const auto* profile = refusal.if_profile()) return pack_errors::of(*profile);
  return defect(messages::kStateAsContext);
}

// Whether the place's span lies within the asks.
bool spanned(const Asks& asks, std::uint64_t place) {
  // Tests `start <= size - count` after `count <= size`, so `start + count` is never formed and
  // cannot overflow; with 5 asks, span {3, 2} passes and span {4, 2} fails.
  if (place >= asks.spans().size()) return false;
  const Span span = asks.spans()[place];
  return span.count <= asks.asks().size() && span.start <= asks.asks().size() - span.count;
}

// A plan's wire asks for the backend at `url`, with the spans of its questions counted from
// `base` and the question of each.
struct Laid {
  std::vector<core::pack::Ask> asks;
  std::vector<std::shared_ptr<const core::question::Question>> questions;
  std::vector<Span> spans;
};

// Each question's span starts where the previous one ended, beginning at `base`. With base 7 and
// widths 1, 3, 1 the spans are {7,1}, {8,3}, {11,1} and `position` ends at 12, so the wire must
// hold exactly 5 asks.
std::expected<Laid, error::Error> laid(std::string_view url, const core::plan::Plan& plan, std::uint64_t base) {
  auto wire = core::pack::asks(url, plan);
  if (!wire) return std::unexpected(defect(messages::kUnwritable));

  Laid out;
  out.spans.reserve(plan.questions.size());
  std::uint64_t position = base;
  for (const core::question::Question& question : plan.questions) {
    const std::uint64_t count = core::pack::width(question);
    out.spans.push_back(Span{position, count});
    position += count;
  }
  // Guards the indexing `(*wire)[start - base]` below: if the wire held another number of asks
  // than the widths sum to, a span could point past it.
  if (base + wire->size() != position) return std::unexpected(defect(messages::kWireMismatch));

  out.questions.reserve(plan.questions.size());
  for (std::size_t i = 0; i < plan.questions.size(); ++i) {
    const core::question::Question& question = plan.questions[i];
    // A single-ask place shares its ask's decoder; a tag place keeps the tag question itself.
    out.questions.push_back(question.kind() == core::question::Kind::Tag
                                ? std::make_shared<const core::question::Question>(question)
                                : (*wire)[out.spans[i].start - base].question);
  }
  out.asks = std::move(*wire);
  return out;
}

}  // namespace

std::expected<void, error::Error> Asks::add(const core::backend::Backend& backend, const core::plan::Plan& plan) {
  // Spans are numbered from the current end of `asks_`, so a second plan's spans continue where
  // the first plan's asks stop.
  auto made = laid(backend.url.text(), plan, asks_.size());
  if (!made) return core::failure(std::move(made));
  // All fallible work happens in `laid` before anything is appended, which leaves the `Asks`
  // unchanged on failure; `changed` drops the kept request count because the packing now differs.
  changed();
  questions_.insert(questions_.end(), made->questions.begin(), made->questions.end());
  asks_.insert(asks_.end(), std::make_move_iterator(made->asks.begin()), std::make_move_iterator(made->asks.end()));
  spans_.insert(spans_.end(), made->spans.begin(), made->spans.end());
  return {};
}

std::expected<std::vector<core::pack::Ask>, error::Error> Asks::asks_of(std::uint64_t place) const {
  if (!spanned(*this, place)) return std::unexpected(defect(messages::kAsksNothing));
  const Span span = spans_[place];
  // `spanned` has proved the span lies within `asks_`, so both iterator offsets are in range.
  const auto first = asks_.begin() + static_cast<std::ptrdiff_t>(span.start);
  return std::vector<core::pack::Ask>(first, first + static_cast<std::ptrdiff_t>(span.count));
}

std::expected<std::shared_ptr<const core::question::Question>, error::Error> Asks::question_of(
    std::uint64_t place) const {
  if (place >= questions_.size()) return std::unexpected(defect(messages::kNoAnswer));
  return questions_[place];
}

std::expected<void, error::Error> Asks::walk(const Visit& visit) const {
  for (std::uint64_t place = 0; place < places(); ++place) {
    // Every span is checked again, so a visitor never receives a subspan outside `asks_`.
    if (!spanned(*this, place)) return std::unexpected(defect(messages::kAsksNothing));
    const Span span = spans_[place];
    if (auto visited = visit(place, std::span<const core::pack::Ask>(asks_).subspan(span.start, span.count));
        !visited) {
      return visited;
    }
  }
  return {};
}

void Deferred::add(const core::backend::Backend& backend, std::uint64_t count, Write write) {
  // A zero count adds no plan, so every plan owns at least one place and `plan_of` maps each place
  // to exactly one plan.
  if (count == 0) return;
  changed();
  // `places_` only grows, so `plans_` stays sorted by `first`, which the binary search in
  // `plan_of` needs.
  plans_.push_back(Plan{places_, count, std::string(backend.url.text()), std::move(write)});
  places_ += count;
}

std::size_t Deferred::plan_of(std::uint64_t place) const {
  // Finds the first plan starting after the place and steps back one: with plans starting at 0, 3
  // and 5, place 4 stops at index 2, giving plan 1.
  const auto after = std::upper_bound(plans_.begin(), plans_.end(), place,
                                      [](std::uint64_t at, const Plan& plan) { return at < plan.first; });
  return static_cast<std::size_t>(after - plans_.begin()) - 1;
}

std::expected<Deferred::Written, error::Error> Deferred::written(std::size_t index) const {
  const Plan& plan = plans_[index];
  // The writer runs on every call, so the plan is built anew each time; `laid` numbers its spans
  // from the plan's first place.
  auto made = plan.write();
  if (!made) return core::failure(std::move(made));
  auto out = laid(plan.url, *made, plan.first);
  if (!out) return core::failure(std::move(out));
  // Every deferred place must have one question with exactly one wire ask, so a question needing
  // several asks, or a plan of another size, is refused here.
  if (out->questions.size() != plan.count || out->asks.size() != plan.count) {
    return std::unexpected(defect(messages::kWireMismatch));
  }
  return Written{index, std::move(out->asks)};
}

std::expected<const Deferred::Written*, error::Error> Deferred::kept(std::uint64_t place) const {
  if (place >= places_) return std::unexpected(defect(messages::kAsksNothing));
  const std::size_t index = plan_of(place);
  // Consecutive places of one plan reuse `last_`. The old plan is dropped before the next is
  // written, so two plans' texts are not held together, and a failed write leaves nothing kept.
  if (!last_ || last_->plan != index) {
    last_.reset();
    auto made = written(index);
    if (!made) return core::failure(std::move(made));
    last_.emplace(std::move(*made));
  }
  return &*last_;
}

std::expected<std::vector<core::pack::Ask>, error::Error> Deferred::asks_of(std::uint64_t place) const {
  auto plan = kept(place);
  if (!plan) return core::failure(std::move(plan));
  const core::pack::Ask& ask = (*plan)->asks[place - plans_[(*plan)->plan].first];
  // The question stays held while the place is in the call's hands.
  if (held_.empty() || place != held_from_ + held_.size()) {
    held_.clear();
    held_from_ = place;
  }
  held_.push_back(ask.question);
  return std::vector<core::pack::Ask>{ask};
}

std::expected<std::shared_ptr<const core::question::Question>, error::Error> Deferred::question_of(
    std::uint64_t place) const {
  // Within the held run the question comes from `held_`, even when `last_` has moved on to a later
  // plan.
  if (place >= held_from_ && place - held_from_ < held_.size()) {
    // The places are answered in order: those before this one are done with.
    for (; held_from_ < place; ++held_from_) held_.pop_front();
    return held_.front();
  }
  // A place outside the held run falls back to its plan, writing it again unless it is the one
  // kept.
  auto plan = kept(place);
  if (!plan) return core::failure(std::move(plan));
  return (*plan)->asks[place - plans_[(*plan)->plan].first].question;
}

std::expected<void, error::Error> Deferred::walk(const Visit& visit) const {
  for (std::size_t index = 0; index < plans_.size(); ++index) {
    // Written on its own: the plan kept for the coordinator stays as it is.
    auto plan = written(index);
    if (!plan) return core::failure(std::move(plan));
    // Each place is visited with a one-ask span over its own ask, numbered from the plan's first
    // place.
    for (std::uint64_t i = 0; i < plans_[index].count; ++i) {
      if (auto visited = visit(plans_[index].first + i, std::span<const core::pack::Ask>(&plan->asks[i], 1));
          !visited) {
        return visited;
      }
    }
  }
  return {};
}

std::expected<void, error::Error> Places::pack(const core::backend::Backend& backend,
                                               const std::optional<core::backend_profile::BackendProfile>& profile,
                                               const RequestCaps& caps,
                                               const std::function<void(Packed&&)>& sink) const {
  // An unwritable model fails before any place is walked or packed.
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
  auto walked =
      walk([&](std::uint64_t place, std::span<const core::pack::Ask> asks) -> std::expected<void, error::Error> {
        std::vector<core::pack::packer::Entry<std::uint64_t>> entries;
        entries.reserve(asks.size());
        for (const core::pack::Ask& ask : asks) {
          // A choose question passes its label count to the packer; any other ask, or one without
          // a question, passes 0.
          const std::uint64_t options =
              ask.question && ask.question->kind() == core::question::Kind::Choose ? ask.question->labels()->size() : 0;
          entries.push_back(core::pack::packer::Entry<std::uint64_t>{place, ask.state, ask.json, options});
        }
        // Requests closed while adding this place land in `closed`, go to the sink at once and are
        // cleared, so only one place's worth is held here.
        if (auto added = packer.add(std::move(entries), closed); !added) {
          if (const auto* refusal = std::get_if<core::pack::packer::PackRefusal>(&added.error())) {
            return std::unexpected(refused(*refusal));
          }
          return std::unexpected(pack_errors::of(std::get<core::pack::packer::SizeOverflow>(added.error())));
        }
        for (Packed& packed : closed) sink(std::move(packed));
        closed.clear();
        return {};
      });
  if (!walked) return walked;
  // The request still open after the last place is closed and handed over; with no places there
  // may be none.
  if (auto last = packer.close()) sink(std::move(*last));
  return {};
}

std::expected<std::vector<Request>, error::Error> Places::requests(
    const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
    const RequestCaps& caps) const {
  std::vector<Packed> packed;
  auto walked = pack(backend, profile, caps, [&packed](Packed&& request) { packed.push_back(std::move(request)); });
  if (!walked) return core::failure(std::move(walked));
  return core::recording::digested(std::move(packed), backend.url.text());
}

std::expected<std::uint64_t, error::Error> Places::count_requests(
    const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
    const RequestCaps& caps) const {
  // The kept count is given again only when backend, profile and caps all compare equal; `changed`
  // clears it when a place is added.
  if (counted_ && counted_->caps == caps && counted_->profile == profile && counted_->backend == backend) {
    return counted_->requests;
  }
  std::uint64_t count = 0;
  // Each request is dropped as it closes: only the number is kept.
  auto walked = pack(backend, profile, caps, [&count](Packed&&) { ++count; });
  if (!walked) return core::failure(std::move(walked));
  counted_.emplace(Counted{backend, profile, caps, count});
  return count;
}

RequestCaps Bound::pairs(const std::optional<core::backend_profile::BackendProfile>& profile) {
  std::uint64_t questions = kPairQuestions;
  // The profile only lowers the cap: a `max_questions` of 250 gives 250, one of 1000 leaves 400.
  if (profile && profile->max_questions) questions = std::min(questions, *profile->max_questions);
  return RequestCaps{questions, true};
}

std::expected<std::vector<core::pack::Ask>, error::Error> Each::asks(std::uint64_t place) const {
  return places_->asks_of(place);
}

std::expected<Answered, error::Error> Each::row(std::uint64_t place, std::vector<pipeline::Answered> answers) const {
  // Refuses a place past the last, and an empty answer list, before `answers.front()` is read
  // below.
  if (place >= places_->places() || answers.empty()) return std::unexpected(defect(messages::kNoAnswer));
  auto question = places_->question_of(place);
  if (!question) return core::failure(std::move(question));
  std::vector<core::pack::RawAnswer> raw;
  raw.reserve(answers.size());
  for (const pipeline::Answered& answered : answers) raw.push_back(pipeline::raw_answer(answered));
  // The first answer's model is passed to decoding; without one an empty view is used.
  const std::string_view model = answers.front().model ? std::string_view(*answers.front().model) : std::string_view();
  // The place's single question decodes all its raw answers, so a tag place reads one answer per
  // label.
  auto outcomes = core::pack::read(std::span<const core::question::Question>(question->get(), 1), raw, model);
  if (!outcomes) return std::unexpected(error::Error(error::ReplyRefused{std::move(outcomes.error())}));
  return pipeline::receipt::receipt(answers, std::move(*outcomes));
}

error::Error failure(const pipeline::Failed<error::Error>& failed) {
  // Tried in order: a refusal, then a miss; any other failure is the engine error it carries.
  if (const auto* refusal = failed.if_refused()) return refused(refusal->refusal);
  if (const auto* miss = failed.if_miss()) return miss->miss;
  return *failed.engine_error();
}

std::expected<void, error::Error> settled(Frame& frame, std::uint64_t requests, std::uint64_t places,
                                          const Cancel& cancel) {
  if (frame.error) return std::unexpected(std::move(*frame.error));
  // The stop check applies only when the call was packed into two or more requests.
  if (requests >= 2) {
    // Only a stop counts here: the answers are all in, so a deadline that passed meanwhile is
    // not acted upon.
    if (auto left = cancel.remaining_without_check(); !left && left.error().is<error::Cancelled>()) {
      return core::failure(std::move(left));
    }
  }
  // The frame counts every row, failed or answered, so a shortfall means the run ended before some
  // place gave a row.
  if (frame.rows != places) return std::unexpected(defect(messages::kUnanswered));
  return {};
}

std::expected<Found, error::Error> chosen(const core::find::Find& find, std::optional<Answered> kept) {
  if (!kept) return std::unexpected(defect(messages::kFindUnanswered));
  const auto& outcomes = kept->reply.outcomes;
  // Only a reply with exactly one outcome that is an answer is read; no outcome, several outcomes,
  // or a failure outcome is a defect.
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
  if (auto added = asks.add(backend, find.plan); !added) return core::failure(std::move(added));
  // A plan with no questions would never give a row to keep, so it fails before any request is
  // counted or sent.
  if (asks.places() == 0) return std::unexpected(error::Error(error::Defect{each::messages::kFindUnanswered}));

  // The last answered place is kept.
  std::optional<Answered> kept;
  // Default caps set no question cap of the call's own and leave the backend's byte cap off.
  auto ran = ask_each(asks, each::RequestCaps{}, cancel,
                      [&kept](std::uint64_t /*place*/, Answered row) -> std::expected<void, error::Error> {
                        // Each row replaces the one before; the eager host gives rows in place
                        // order, so the last place's row remains.
                        kept.reset();
                        kept.emplace(std::move(row));
                        return {};
                      });
  if (!ran) return core::failure(std::move(ran));
  // The selection is read only after `ask_each` has settled, so a kept error or an unanswered
  // place ends the find first.
  return each::chosen(find, std::move(kept));
}

}  // namespace corvantis::engine::facade
