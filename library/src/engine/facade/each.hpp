// Places: the questions of plans built in advance, laid out for the request pipeline.
//
// Find, recognition and relations do not ask about input records; they ask the questions of
// plans they built themselves. Each question of such a plan is a place, numbered from 0 in the
// order the plans were added, and owns a contiguous span of wire asks (one ask, or one per label
// of a tag question). `Asks` collects the places of one call and packs them in advance, so that
// a profile limit fails the call before anything is sent; `Each` is the pipeline asker whose
// records are place numbers; `Engine::ask_each` runs a call over its places, each finished row
// going through the facade row frame to the call's own row callback.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend.hpp"
#include "core/backend_profile.hpp"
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

// The places of one facade call. Starts empty and grows only through `add`; the spans follow
// one another without gaps and the last one ends at the end of the asks.
class Asks {
 public:
  // Adds every question of the plan as a place, with the plan's wire asks for the backend.
  // After a failure the `Asks` is left as it was, and the call ends.
  std::expected<void, error::Error> add(const core::backend::Backend& backend, const core::plan::Plan& plan);

  // The number of asks, at least 1: the records per request of the call, so that only the
  // profile, the question cap and the byte cap split its requests.
  std::uint64_t inputs() const { return asks_.empty() ? 1 : asks_.size(); }

  // Every place packed in order into requests for the backend, under the profile and the caps.
  // A place the profile refuses is `ProfileLimit`.
  std::expected<std::vector<Request>, error::Error> requests(
      const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
      const RequestCaps& caps) const;

  // As `requests`, keeping only how many requests the packing closes.
  std::expected<std::uint64_t, error::Error> count_requests(
      const core::backend::Backend& backend, const std::optional<core::backend_profile::BackendProfile>& profile,
      const RequestCaps& caps) const;

  std::uint64_t places() const { return spans_.size(); }
  // Every wire ask of every place, in place order.
  const std::vector<core::pack::Ask>& asks() const { return asks_; }
  // One per place: its question. For a decide, choose or score place this is the decoder of its
  // only ask; a tag place holds the tag question itself.
  const std::vector<std::shared_ptr<const core::question::Question>>& questions() const { return questions_; }
  // One per place.
  const std::vector<Span>& spans() const { return spans_; }

 private:
  using Packed = core::pack::packer::Packed<std::uint64_t>;

  // Packs every place in order, handing each request to `sink` as it closes.
  std::expected<void, error::Error> pack(const core::backend::Backend& backend,
                                         const std::optional<core::backend_profile::BackendProfile>& profile,
                                         const RequestCaps& caps, const std::function<void(Packed&&)>& sink) const;

  std::vector<core::pack::Ask> asks_;
  std::vector<std::shared_ptr<const core::question::Question>> questions_;
  std::vector<Span> spans_;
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

// The pipeline asker of a facade call: its records are place numbers of the borrowed `Asks`.
class Each {
 public:
  using Record = std::uint64_t;
  using Row = Answered;
  using Miss = error::Error;

  explicit Each(const Asks& asks) : asks_(&asks) {}

  // The record number of a place: its number plus one.
  std::uint64_t number(std::uint64_t place) const { return place + 1; }
  // The place's asks in order, sharing their states, texts and decoders.
  std::expected<std::vector<core::pack::Ask>, Miss> asks(std::uint64_t place) const;
  // The place's receipt, its outcome decoded from its answers (one per ask, in order).
  std::expected<Answered, Miss> row(std::uint64_t place, std::vector<pipeline::Answered> answers) const;

 private:
  const Asks* asks_;
};

// A row as the facade row frame receives it.
using Row = pipeline::Row<Each>;

// The engine error a failed row stands for: a refusal of the profile is `ProfileLimit`, any other
// refusal the defect `messages::kStateAsContext`; the other failures give the error they carry.
error::Error failure(const pipeline::Failed<error::Error>& failed);

// A facade call's row callback: takes the place number and its answered row; accepts it or gives
// the error that ends the call.
template <class C>
concept RowCallback = std::invocable<C&, std::uint64_t, Answered> &&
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
std::expected<void, error::Error> Engine::ask_each(const each::Asks& asks, const each::RequestCaps& caps,
                                                   const Cancel& cancel, Callback&& callback) const {
  static_assert(each::RowCallback<std::remove_reference_t<Callback>>,
                "a row callback takes a place number and its answered row");
  auto requests = asks.count_requests(backend, profile, caps);
  if (!requests) return std::unexpected(std::move(requests.error()));

  std::vector<std::uint64_t> places(asks.places());
  std::iota(places.begin(), places.end(), std::uint64_t{0});
  const AskOptions options{.batch = asks.inputs(), .questions = caps.questions, .cap = caps.cap};
  each::Each asker(asks);
  each::Frame frame;
  auto ran = ask_all(asker, options,
                     pipeline::eager<each::Each>(std::move(places), each::RowFrame(frame, callback)), cancel);
  if (!ran) return ran;
  return each::settled(frame, *requests, asks.places(), cancel);
}

}  // namespace corvantis::engine::facade
