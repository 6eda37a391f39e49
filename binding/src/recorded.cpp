/*
 * Implements the compact recording of question events and the locked list that engine threads push
 * them into. `Observations::push` finds or adds the shared `Event::Question` strings in a
 * most-recent-first list of 64 entries. It then builds an `Asked` through `Event::asked`, whose
 * `Chances` take label lists from the call's `Recent`, and appends the result to `Events`.
 * `Events` stores events in shared blocks of 1024 and copies a block before writing into one that
 * is shared, so snapshots stay fixed. Readers call `snapshot` or `take`, and `Event::to_json`
 * rebuilds the full JSON form from the compact parts on demand.
 */
#include "recorded.hpp"

#include <algorithm>

namespace corvantis::binding::result {

using api::results::observation::QuestionEvent;
using core::json::Json;

// --- Event -----------------------------------------------------------------------------------

RequestKeys::RequestKeys(std::span<const Key> keys) {
  // Only a list of exactly one key is kept in place. An empty list leaves `listed_` null, so
  // `keys()` gives back an empty list.
  single_ = keys.size() == 1;
  if (single_) {
    one_ = keys.front();
  } else if (!keys.empty()) {
    listed_ = std::make_shared<const std::vector<Key>>(keys.begin(), keys.end());
  }
}

std::vector<RequestKeys::Key> RequestKeys::keys() const {
  if (single_) return {one_};
  if (listed_) return *listed_;
  return {};
}

std::shared_ptr<const Chances::Labels> Chances::Recent::of(const api::results::Probabilities::Pairs& pairs) {
  const auto same = [&](const std::shared_ptr<const Labels>& labels) {
    // `ranges::equal` also compares lengths. Pairs ("yes", .7), ("no", .3) match a kept ["yes",
    // "no"], but not ["no", "yes"] or ["yes", "no", "maybe"].
    return std::ranges::equal(pairs, *labels,
                              [](const auto& pair, const std::string& label) { return pair.first == label; });
  };
  auto found = std::ranges::find_if(lists_, same);
  if (found == lists_.end()) {
    auto written = std::make_shared<Labels>();
    written->reserve(pairs.size());
    for (const auto& pair : pairs) written->push_back(pair.first);
    // With eight lists already kept, the least recently used one is dropped before the new list
    // goes to the front. Events that already hold it keep their own reference to it.
    if (lists_.size() == kLists) lists_.pop_back();
    lists_.insert(lists_.begin(), std::move(written));
  } else {
    // Rotation moves the match to the front and shifts the lists before it back by one, keeping
    // them in recency order.
    std::rotate(lists_.begin(), found, found + 1);
  }
  return lists_.front();
}

Chances::Chances(const api::results::Probabilities& given, Recent& recent) {
  // A bare double is a probability of yes. The only other alternative is the list of
  // label–probability pairs.
  if (const double* yes = std::get_if<double>(&given.v)) {
    form_ = Form::Yes;
    near_[0] = *yes;
    return;
  }
  const auto& pairs = std::get<api::results::Probabilities::Pairs>(given.v);
  form_ = Form::Listed;
  labels_ = recent.of(pairs);
  // Up to four probabilities fit in `near_`. A fifth pair sends all of them to `far_`, and `near_`
  // stays zero.
  if (pairs.size() <= kInPlace) {
    for (std::size_t at = 0; at < pairs.size(); ++at) near_[at] = pairs[at].second;
    return;
  }
  auto values = std::make_shared<double[]>(pairs.size());
  for (std::size_t at = 0; at < pairs.size(); ++at) values[at] = pairs[at].second;
  far_ = std::move(values);
}

std::optional<api::results::Probabilities> Chances::value() const {
  switch (form_) {
    case Form::None:
      return std::nullopt;
    case Form::Yes:
      return api::results::Probabilities{near_[0]};
    case Form::Listed:
      break;
  }
  const Labels& labels = *labels_;
  api::results::Probabilities::Pairs pairs;
  pairs.reserve(labels.size());
  for (std::size_t at = 0; at < labels.size(); ++at) {
    // `far_` is set only for lists longer than `kInPlace`, so its presence chooses where the
    // values are read from.
    pairs.emplace_back(labels[at], far_ != nullptr ? far_[at] : near_[at]);
  }
  return api::results::Probabilities{std::move(pairs)};
}

Event::Asked Event::asked(const QuestionEvent& event, std::shared_ptr<const Question> question,
                          Chances::Recent& labels) {
  const api::results::observation::ObservedQuestion& q = event.question;
  Asked asked;
  asked.question = std::move(question);
  asked.index = event.index;
  asked.position = event.position;
  asked.requests_sent = q.requests_sent;
  asked.requests = Requests(q.requests);
  asked.answer = q.answer;
  // With no probabilities, `Chances` stays in `Form::None`, and `to_json` writes none.
  if (q.probabilities) asked.probabilities = Chances(*q.probabilities, labels);
  asked.confidence = q.confidence;
  asked.usage = q.usage;
  asked.failed = q.failed;
  asked.cached = q.cached;
  return asked;
}

bool Event::names(const Question& question, const QuestionEvent& event) {
  const auto same = [](const std::optional<std::string>& kept, std::optional<std::string_view> given) {
    // Two values are the same only when both are present and equal, or both are absent.
    return kept ? given && *kept == *given : !given;
  };
  return question.question_sha256 == event.question.question_sha256 && question.model == event.question.model &&
         question.url == event.question.url && same(question.member, event.member) && same(question.stage, event.stage);
}

Event::Question Event::question_of(const QuestionEvent& event) {
  const auto copied = [](std::optional<std::string_view> given) {
    return given ? std::optional<std::string>(std::string(*given)) : std::nullopt;
  };
  return Question{event.question.question_sha256, event.question.model, event.question.url, copied(event.member),
                  copied(event.stage)};
}

Json Event::to_json() const {
  const Asked* asked = if_asked();
  // A plain JSON event is returned as stored.
  if (asked == nullptr) return std::get<Json>(v_);
  const Question& shared = *asked->question;
  api::results::observation::ObservedQuestion q;
  q.confidence = asked->confidence;
  q.usage = asked->usage;
  q.question_sha256 = shared.question_sha256;
  q.model = shared.model;
  q.url = shared.url;
  q.requests = asked->requests.keys();
  q.probabilities = asked->probabilities.value();
  q.answer = asked->answer;
  q.requests_sent = asked->requests_sent;
  q.failed = asked->failed;
  q.cached = asked->cached;
  const auto viewed = [](const std::optional<std::string>& kept) {
    return kept ? std::optional<std::string_view>(*kept) : std::nullopt;
  };
  // The views point into `shared`, which `asked` keeps alive for the whole conversion.
  const QuestionEvent event{q, asked->index, viewed(shared.member), viewed(shared.stage), asked->position};
  return api::results::observation::QuestionJson{event}.to_json();
}

// --- Events ----------------------------------------------------------------------------------

Events::Events(std::initializer_list<Event> events) {
  for (const Event& event : events) push_back(event);
}

Events::Events(std::vector<Json> forms) {
  for (Json& form : forms) push_back(Event(std::move(form)));
}

// A block is shared when another `Events` copy or a `held` result still holds it. Writing then
// goes to a private copy so that the other holder is unaffected.
Event& Events::changed(std::size_t at) {
  std::shared_ptr<Block>& block = blocks_[at / kBlock];
  // For example, `at` = 1500 falls in block 1 at place 476.
  if (block.use_count() > 1) block = std::make_shared<Block>(*block);
  return (*block)[at % kBlock];
}

std::pair<std::shared_ptr<const Events::Block>, std::size_t> Events::held(std::size_t at) const {
  return {blocks_[at / kBlock], at % kBlock};
}

void Events::make_room() {
  // A new block starts when there is none yet or when the last one holds 1024 events.
  if (blocks_.empty() || blocks_.back()->size() == kBlock) {
    auto block = std::make_shared<Block>();
    // The first block grows as a call's events come; later ones are made whole at once.
    if (!blocks_.empty()) block->reserve(kBlock);
    blocks_.push_back(std::move(block));
  } else if (blocks_.back().use_count() > 1) {
    // A copy shares this block: it keeps the events it saw.
    auto copied = std::make_shared<Block>();
    copied->reserve(kBlock);
    copied->insert(copied->end(), blocks_.back()->begin(), blocks_.back()->end());
    blocks_.back() = std::move(copied);
  }
}

void Events::append(const Events& more) {
  // `more`'s events are pushed one at a time, so these events never share `more`'s blocks.
  more.each([this](const Event& event) { push_back(event); });
}

// Events are compared by their JSON forms, so each comparison rebuilds the JSON of both events.
bool operator==(const Events& a, const Events& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t at = 0; at < a.size(); ++at) {
    if (!(a[at] == b[at])) return false;
  }
  return true;
}

// --- Observations ----------------------------------------------------------------------------

// Handing an event to `record` and into the list moves it, which must not throw in `push`.
static_assert(std::is_nothrow_move_constructible_v<std::optional<Event>>);

// Each new list gets its own `Held`. Copies of this object share it.
Observations::Observations() : held_(std::make_shared<Held>()) {}

void Observations::push(const api::results::observation::Observation& event) const noexcept {
  const QuestionEvent* question = event.if_question();
  // Only question events are kept. Anything else returns before the lock is taken.
  if (question == nullptr) return;
  // The event is written under the lock: the strings it shares with the events before it are
  // found there.
  const std::lock_guard lock(held_->mutex);
  try {
    std::vector<std::shared_ptr<const Event::Question>>& seen = held_->questions;
    auto found = std::find_if(seen.begin(), seen.end(), [&](const std::shared_ptr<const Event::Question>& kept) {
      return Event::names(*kept, *question);
    });
    if (found == seen.end()) {
      // A match found here keeps its place, unlike the label lists in `Recent`. Only a new
      // question goes to the front, and the oldest entry is dropped beyond 64.
      if (seen.size() == kQuestions) seen.pop_back();
      seen.insert(seen.begin(), std::make_shared<const Event::Question>(Event::question_of(*question)));
      found = seen.begin();
    }
    held_->events.emplace_back(Event::asked(*question, *found, held_->labels));
  } catch (...) {
    held_->broken = true;
  }
}

void Observations::record(std::optional<Event> event) const noexcept {
  // `event` is a parameter: what it still holds is dropped after the lock is released.
  const std::lock_guard lock(held_->mutex);
  // An empty optional stands for an event that could not be built, so it breaks the list just as a
  // failed append does.
  if (!event) {
    held_->broken = true;
    return;
  }
  try {
    held_->events.push_back(std::move(*event));
  } catch (...) {
    held_->broken = true;
  }
}

Observations::Snapshot Observations::snapshot() const {
  const std::lock_guard lock(held_->mutex);
  if (held_->broken) return std::unexpected(text::kEventUnwritten);
  // The copy shares the blocks. A later push copies a shared last block in `make_room` before
  // writing, so the snapshot does not change.
  return held_->events;
}

Observations::Snapshot Observations::take() const {
  Events events;
  {
    const std::lock_guard lock(held_->mutex);
    if (held_->broken) return std::unexpected(text::kEventUnwritten);
    // The swap leaves the held list empty. The broken flag and the question and label caches are
    // not changed.
    std::swap(events, held_->events);
  }
  return events;
}

}  // namespace corvantis::binding::result
