// Places: the questions of plans built in advance, laid out for the request pipeline.
//
// Find, recognition and relations do not ask about input records; they ask the questions of
// plans they built themselves. Each question of such a plan is a place, numbered from 0 in the
// order the plans were added, and owns a contiguous span of wire asks (one ask, or one per label
// of a tag question). `Asks` collects the places of one call with every plan written, `Deferred`
// writes each plan only when its places are needed; either packs them in advance, so that a
// profile limit fails the call before anything is sent. `Each` is the pipeline asker whose
// records are place numbers; `Engine::ask_each` runs a call over its places, each finished row
// going through the facade row frame to the call's own row callback.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend.hpp"
#include "core/backend_profile.hpp"
#include "core/failure.hpp"
#include "core/find.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/packer.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/recording.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/facade/answered.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/facade/facade.hpp"
#include "engine/pipeline.hpp"
#include "engine/pipeline/host.hpp"

namespace corvantis::engine::facade {

// What `Engine::find` gives back: the selection the answer makes among the units, and the
// answered place it was read from.
struct Found {
  core::find::Selection selection;
  Answered answered;
};

}  // namespace corvantis::engine::facade

namespace corvantis::engine::facade::each {

// The fixed texts of this module (each a defect's text).
namespace messages {
inline constexpr std::string_view kUnwritable = "a request could not be written as JSON";
inline constexpr std::string_view kWireMismatch = "a plan's wire questions do not match its questions";
inline constexpr std::string_view kAsksNothing = "a place asks nothing";
inline constexpr std::string_view kNoAnswer = "a place has no answer";
inline constexpr std::string_view kStateAsContext = "a planned state was read as a context";
inline constexpr std::string_view kUnanswered = "a planned question had no answer";
inline constexpr std::string_view kFindUnanswered = "a find question had no answer";
inline constexpr std::string_view kNoQuestionAnswered = "the adapter answered no question";
inline constexpr std::string_view kFindUnmapped = "a find choice could not be mapped";
}  // namespace messages

// The most relation pair questions one request carries.
inline constexpr std::uint64_t kPairQuestions = 400;

// The request limits a call sets besides the backend profile: the most questions one request
// may carry (none: no cap of its own), and whether the backend's request-byte cap applies.
struct RequestCaps {
  std::optional<std::uint64_t> questions;
  bool cap = false;

  friend bool operator==(const RequestCaps&, const RequestCaps&) = default;
};

// One request packed in advance: the place number of each of its wire questions, in packing
// order (a tag place appears once per label it carries), its body and its digest.
using Request = core::recording::Digested<std::vector<std::uint64_t>>;

// The asks of one place: its first ask's index in the call's asks, and how many it has.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t count = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

// The places of one facade call, however they are held: their count, each place's asks and
// question, and their packing into requests. A call's coordinator walks them on one thread.
class Places {
 public:
  virtual ~Places() = default;

  virtual std::uint64_t places() const = 0;
  // The number of asks, at least 1: the records per request of the call, so that only the
  // profile, the question cap and the byte cap split its requests.
  virtual std::uint64_t inputs() const = 0;
  // The place's asks in order, sharing their states, texts and decoders. A place past the last
  // is the defect `messages::kAsksNothing`.
  virtual std::expected<std::vector<core::pack::Ask>, error::Error> asks_of(std::uint64_t place) const = 0;
  // The place's question. For a decide, choose or score place this is the decoder of its only
  // ask; a tag place holds the tag question itself.
  virtual std::expected<std::shared_ptr<const core::question::Question>, error::Error> question_of(
      std::uint64_t place) const = 0;

  // Every place packed in order into requests for the backend, under the profile and the caps.
  // A place the profile refuses is `ProfileLimit`.
  std::expected<std::vector<Request>, error::Error> requests(
      const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
      const RequestCaps& caps) const;

  // As `requests`, keeping only how many requests the packing closes. The count of the last
  // backend, profile and caps is kept until a place is added, and given again for the same.
  std::expected<std::uint64_t, error::Error> count_requests(
      const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
      const RequestCaps& caps) const;

 protected:
  Places() = default;
  Places(const Places&) = default;
  Places(Places&&) = default;
  Places& operator=(const Places&) = default;
  Places& operator=(Places&&) = default;

  // Every place's asks in place order, each handed to `visit` (place number, its asks); the
  // first error ends the walk.
  using Visit = std::function<std::expected<void, error::Error>(std::uint64_t, std::span<const core::pack::Ask>)>;
  virtual std::expected<void, error::Error> walk(const Visit& visit) const = 0;

  // Forgets the kept count: a place was added.
  void changed() { counted_.reset(); }

 private:
  using Packed = core::pack::packer::Packed<std::uint64_t>;

  // Packs every place in order, handing each request to `sink` as it closes.
  std::expected<void, error::Error> pack(const core::backend::Backend& backend,
                                         const std::optional<core::backend_profile::BackendProfile>& profile,
                                         const RequestCaps& caps, const std::function<void(Packed&&)>& sink) const;

  struct Counted {
    core::backend::Backend backend;
    std::optional<core::backend_profile::BackendProfile> profile;
    RequestCaps caps;
    std::uint64_t requests = 0;
  };
  mutable std::optional<Counted> counted_;
};

// The places of one facade call, every plan written when it is added. Starts empty and grows
// only through `add`; the spans follow one another without gaps and the last one ends at the
// end of the asks.
class Asks final : public Places {
 public:
  // Adds every question of the plan as a place, with the plan's wire asks for the backend.
  // After a failure the `Asks` is left as it was, and the call ends.
  std::expected<void, error::Error> add(const core::backend::Backend& backend, const core::plan::Plan& plan);

  std::uint64_t inputs() const override { return asks_.empty() ? 1 : asks_.size(); }
  std::uint64_t places() const override { return spans_.size(); }
  std::expected<std::vector<core::pack::Ask>, error::Error> asks_of(std::uint64_t place) const override;
  std::expected<std::shared_ptr<const core::question::Question>, error::Error> question_of(
      std::uint64_t place) const override;

  // Every wire ask of every place, in place order.
  const std::vector<core::pack::Ask>& asks() const { return asks_; }
  // One per place: its question (see `question_of`).
  const std::vector<std::shared_ptr<const core::question::Question>>& questions() const { return questions_; }
  // One per place.
  const std::vector<Span>& spans() const { return spans_; }

 protected:
  std::expected<void, error::Error> walk(const Visit& visit) const override;

 private:
  std::vector<core::pack::Ask> asks_;
  std::vector<std::shared_ptr<const core::question::Question>> questions_;
  std::vector<Span> spans_;
};

// Places whose plans are written only when they are needed: to pack them, and once more as the
// call's coordinator takes them in, so that a long call never holds the texts of all its places
// at once. Each plan's places, one ask each, follow those of the plan before; the plan last
// written is kept while its places are taken, and each place's question from when its asks are
// handed out until the question of a later place is asked for.
class Deferred final : public Places {
 public:
  // Writes the plan of some places.
  using Write = std::function<std::expected<core::plan::Plan, error::Error>()>;

  // Adds `count` places (at least 1) for the backend, asked by the questions of the plan `write`
  // gives, each question one wire ask. A plan that asks another number of questions or wire asks
  // is the defect `messages::kWireMismatch` when it is written.
  void add(const core::backend::Backend& backend, std::uint64_t count, Write write);

  std::uint64_t inputs() const override { return places_ == 0 ? 1 : places_; }
  std::uint64_t places() const override { return places_; }
  std::expected<std::vector<core::pack::Ask>, error::Error> asks_of(std::uint64_t place) const override;
  std::expected<std::shared_ptr<const core::question::Question>, error::Error> question_of(
      std::uint64_t place) const override;

 protected:
  std::expected<void, error::Error> walk(const Visit& visit) const override;

 private:
  struct Plan {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::string url;
    Write write;
  };
  // A written plan: its index and its wire asks, one per place.
  struct Written {
    std::size_t plan = 0;
    std::vector<core::pack::Ask> asks;
  };

  // The index of the plan that holds the place; the place must be below `places_`.
  std::size_t plan_of(std::uint64_t place) const;
  std::expected<Written, error::Error> written(std::size_t plan) const;
  // The written plan that holds the place, written now unless it is the one kept.
  std::expected<const Written*, error::Error> kept(std::uint64_t place) const;

  std::vector<Plan> plans_;
  std::uint64_t places_ = 0;
  // The plan written last, and the questions of the places handed out from `held_from_` on.
  mutable std::optional<Written> last_;
  mutable std::deque<std::shared_ptr<const core::question::Question>> held_;
  mutable std::uint64_t held_from_ = 0;
};

// The request caps of relation pair questions.
struct Bound {
  // At most 400 questions, fewer when the profile's `max_questions` is smaller; the backend's
  // byte cap applies.
  static RequestCaps pairs(const std::optional<core::backend_profile::BackendProfile>& profile);
};

// The first live model and the first cached model a call's rows named.
struct Models {
  std::optional<std::string> live;
  std::optional<std::string> cached;

  friend bool operator==(const Models&, const Models&) = default;
};

// The pipeline asker of a facade call: its records are place numbers of the borrowed places.
class Each {
 public:
  using Record = std::uint64_t;
  using Row = Answered;
  using Miss = error::Error;

  explicit Each(const Places& places) : places_(&places) {}

  // The record number of a place: its number plus one.
  std::uint64_t number(std::uint64_t place) const { return place + 1; }
  // The place's asks in order, sharing their states, texts and decoders.
  std::expected<std::vector<core::pack::Ask>, Miss> asks(std::uint64_t place) const;
  // The place's receipt, its outcome decoded from its answers (one per ask, in order).
  std::expected<Answered, Miss> row(std::uint64_t place, std::vector<pipeline::Answered> answers) const;

 private:
  const Places* places_;
};

// A row as the facade row frame receives it.
using Row = pipeline::Row<Each>;

// The engine error a failed row stands for: a refusal of the profile is `ProfileLimit`, any other
// refusal the defect `messages::kStateAsContext`; the other failures give the error they carry.
error::Error failure(const pipeline::Failed<error::Error>& failed);

// A facade call's row callback: takes the place number and its answered row; accepts it or gives
// the error that ends the call.
template <class C>
concept RowCallback =
    std::invocable<C&, std::uint64_t, Answered> &&
    std::same_as<std::invoke_result_t<C&, std::uint64_t, Answered>, std::expected<void, error::Error>>;

// The state of the facade row frame: the rows seen so far (the place number of the next row,
// since an eager host gives its rows in place order) and the error that stopped the call.
struct Frame {
  std::uint64_t rows = 0;
  std::optional<error::Error> error;
};

// The row step of every facade call: a failed row becomes its engine error, an answered row goes
// to the callback; every row counts; an error is kept and stops the coordinator.
template <RowCallback C>
class RowFrame {
 public:
  RowFrame(Frame& frame, C& callback) : frame_(&frame), callback_(&callback) {}

  bool operator()(std::uint64_t /*number*/, Row row) {
    std::optional<error::Error> error;
    if (row) {
      if (auto taken = std::invoke(*callback_, frame_->rows, std::move(*row)); !taken) error = std::move(taken.error());
    } else {
      error = failure(row.error());
    }
    ++frame_->rows;
    if (!error) return false;
    frame_->error = std::move(error);
    return true;
  }

 private:
  Frame* frame_;
  C* callback_;
};

// The checks after a facade call's run, in order: the kept error; when the call was packed into
// two or more requests, its stop flags (a passed deadline is not acted upon); every place must
// have given a row.
std::expected<void, error::Error> settled(Frame& frame, std::uint64_t requests, std::uint64_t places,
                                          const Cancel& cancel);

// What a find reads from its last answered place: the selection its only answer makes. No place,
// or no single decoded answer, or an answer that selects no unit, is a defect.
std::expected<Found, error::Error> chosen(const core::find::Find& find, std::optional<Answered> kept);

}  // namespace corvantis::engine::facade::each

namespace corvantis::engine::facade {

// Packs the places in advance (a profile limit fails here, before anything is opened or sent),
// then runs them through the pipeline entry with the `Each` asker and an eager host over the
// place numbers, whose row step is the facade row frame around `callback`.
template <class Callback>
std::expected<void, error::Error> Engine::ask_each(const each::Places& asks, const each::RequestCaps& caps,
                                                   const Cancel& cancel, Callback&& callback) const {
  static_assert(each::RowCallback<std::remove_reference_t<Callback>>,
                "a row callback takes a place number and its answered row");
  auto requests = asks.count_requests(backend, profile, caps);
  if (!requests) return core::failure(std::move(requests));

  std::vector<std::uint64_t> places(asks.places());
  std::iota(places.begin(), places.end(), std::uint64_t{0});
  const AskOptions options{.batch = asks.inputs(), .questions = caps.questions, .cap = caps.cap};
  each::Each asker(asks);
  each::Frame frame;
  auto ran =
      ask_all(asker, options, pipeline::eager<each::Each>(std::move(places), each::RowFrame(frame, callback)), cancel);
  if (!ran) return ran;
  return each::settled(frame, *requests, asks.places(), cancel);
}

}  // namespace corvantis::engine::facade
