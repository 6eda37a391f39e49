// What a call thread records and hands back, free of Python so that it is built, tested and
// measured without the interpreter:
//
//  - `Event` and `Events`: one recorded question event in compact form, and a call's list of
//    them, whose copies share the events.
//  - `Observations`: the question events a call reports while it runs. Engine threads push into
//    it without the GIL; the Python thread reads it once the call ends.
//  - `Completed<T>`: the plain value a call thread hands back, with the call's facts and events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/results/call.hpp"
#include "api/results/observation.hpp"
#include "api/results/probabilities.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"
#include "core/reply.hpp"

namespace corvantis::binding::py {
class Ref;
}  // namespace corvantis::binding::py

namespace corvantis::binding::result {

using Facts = api::results::call::Facts;

namespace text {
inline constexpr std::string_view kEventUnwritten = "a question event could not be written";
}  // namespace text

// --- Recorded question events ----------------------------------------------------------------

// An observed question's request keys, in order. The usual list of one key is kept in place;
// any other list is kept in one block shared by copies.
class RequestKeys {
 public:
  using Key = core::pack::QuestionKey;

  // No key.
  RequestKeys() = default;
  explicit RequestKeys(std::span<const Key> keys);
  std::vector<Key> keys() const;
  friend bool operator==(const RequestKeys& a, const RequestKeys& b) { return a.keys() == b.keys(); }

 private:
  // Set when the list is the one key in `one_`.
  bool single_ = false;
  Key one_{};
  std::shared_ptr<const std::vector<Key>> listed_;
};

// An observed question's probabilities, kept without an allocation of their own in the usual
// case: a probability of yes in place; a list's labels shared with every event of the call before
// it that listed the same labels in the same order, whatever its question, and its probabilities
// in place up to `kInPlace` of them (a longer list keeps its own in one block, shared by copies).
class Chances {
 public:
  using Labels = std::vector<std::string>;
  static constexpr std::size_t kInPlace = 4;

  // The label lists a call's events listed last, most recent first. Recognition asks a question
  // of its own about every token, each listing the same labels, so the lists are kept per call
  // rather than per question.
  class Recent {
   public:
    static constexpr std::size_t kLists = 8;
    // The kept list of the labels of `pairs`, written anew and kept from now on when none is
    // the same.
    std::shared_ptr<const Labels> of(const api::results::Probabilities::Pairs& pairs);

   private:
    std::vector<std::shared_ptr<const Labels>> lists_;
  };

  // No probabilities.
  Chances() = default;
  // The probabilities as given, a list's labels taken from `recent`.
  Chances(const api::results::Probabilities& given, Recent& recent);

  bool has_value() const { return form_ != Form::None; }
  // The probabilities as they were given; none without.
  std::optional<api::results::Probabilities> value() const;

  // The labels of a list, shared; none otherwise.
  const std::shared_ptr<const Labels>& labels() const { return labels_; }

 private:
  enum class Form : std::uint8_t { None, Yes, Listed };
  Form form_ = Form::None;
  // A probability of yes in the first place; a list's probabilities when there are at most
  // `kInPlace` of them.
  std::array<double, kInPlace> near_{};
  std::shared_ptr<const Labels> labels_;
  // A longer list's probabilities.
  std::shared_ptr<const double[]> far_;
};

// One recorded question event. An observed question is kept in compact form: the strings that
// every event of one question repeats (digest, model, address, member, stage, and the labels of
// its probabilities) are shared, and the JSON form is written only when it is read. Any other
// JSON value is kept as it is.
class Event {
 public:
  using Requests = RequestKeys;

  // The strings an observed question's events share.
  struct Question {
    std::string question_sha256;
    std::string model;
    std::string url;
    std::optional<std::string> member;
    std::optional<std::string> stage;
    friend bool operator==(const Question&, const Question&) = default;
  };
  // An observed question, in the fields of `api::results::observation::ObservedQuestion` and its
  // question event.
  struct Asked {
    std::shared_ptr<const Question> question;
    std::uint64_t index = 0;
    std::uint64_t position = 0;
    std::uint64_t requests_sent = 0;
    Requests requests;
    std::optional<core::answer::Value> answer;
    Chances probabilities;
    std::optional<double> confidence;
    std::optional<core::reply::Usage> usage;
    std::optional<core::reply::BackendFailureCause> failed;
    bool cached = false;
  };

  Event(core::json::Json form) : v_(std::move(form)) {}  // NOLINT: any JSON value is an event
  Event(Asked asked) : v_(std::move(asked)) {}           // NOLINT

  // The observed question's fields with the strings of `question`, which must name the same
  // digest, model, address, member and stage (see `Question::of`), and the labels of its
  // probabilities taken from `labels`.
  static Asked asked(const api::results::observation::QuestionEvent& event, std::shared_ptr<const Question> question,
                     Chances::Recent& labels);
  // Whether `question` holds the event's shared strings.
  static bool names(const Question& question, const api::results::observation::QuestionEvent& event);
  // The shared strings of the event.
  static Question question_of(const api::results::observation::QuestionEvent& event);

  const Asked* if_asked() const { return std::get_if<Asked>(&v_); }
  Asked* if_asked() { return std::get_if<Asked>(&v_); }
  const core::json::Json* if_json() const { return std::get_if<core::json::Json>(&v_); }
  core::json::Json* if_json() { return std::get_if<core::json::Json>(&v_); }

  // The JSON form: an observed question's is that of `api::results::observation::QuestionJson`.
  core::json::Json to_json() const;

  // Events are equal when their JSON forms are.
  friend bool operator==(const Event& a, const Event& b) { return a.to_json() == b.to_json(); }

 private:
  std::variant<Asked, core::json::Json> v_;
};

// A call's recorded events in order, kept in blocks of at most `kBlock` events so that a long
// list grows without moving what it holds. Copies share the blocks: a block is copied before a
// shared one is changed, so a copy never sees a later change of another.
class Events {
 public:
  using Block = std::vector<Event>;
  static constexpr std::size_t kBlock = 1024;

  // An event's place in the list, to walk it in order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    using pointer = const Event*;
    using reference = const Event&;

    Iterator() = default;
    Iterator(const Events* events, std::size_t at) : events_(events), at_(at) {}
    reference operator*() const { return (*events_)[at_]; }
    pointer operator->() const { return &(*events_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    const Events* events_ = nullptr;
    std::size_t at_ = 0;
  };

  Events() = default;
  Events(std::initializer_list<Event> events);
  // Each JSON value an event, in order.
  Events(std::vector<core::json::Json> forms);  // NOLINT: a list of JSON events is a list of events

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Event& operator[](std::size_t at) const { return (*blocks_[at / kBlock])[at % kBlock]; }
  // The event at `at` to change; its block is copied first when it is shared.
  Event& changed(std::size_t at);
  // Hands every event in order to `change`, which may change it, until one gives false; each
  // block is copied first when it is shared. Whether every event was handed over.
  template <class Change>
    requires std::is_invocable_r_v<bool, Change&, Event&>
  bool change_each(Change&& change) {
    for (std::shared_ptr<Block>& block : blocks_) {
      if (block.use_count() > 1) block = std::make_shared<Block>(*block);
      for (Event& event : *block) {
        if (!change(event)) return false;
      }
    }
    return true;
  }
  // The block that holds the event at `at` (shared) and the event's place in it.
  std::pair<std::shared_ptr<const Block>, std::size_t> held(std::size_t at) const;

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

  void push_back(Event event) { emplace_back(std::move(event)); }
  // Appends the event made of `made`, in place.
  template <class... Made>
  void emplace_back(Made&&... made) {
    make_room();
    blocks_.back()->emplace_back(std::forward<Made>(made)...);
    ++size_;
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }
  // The events of `more` after these (their blocks copied into these).
  void append(const Events& more);

  template <class Visit>
  void each(Visit&& visit) const {
    for (const auto& block : blocks_) {
      for (const Event& event : *block) visit(event);
    }
  }

  friend bool operator==(const Events& a, const Events& b);

 private:
  // Makes sure the last block has room for one more event and is not shared.
  void make_room();

  // Every block is full but the last.
  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t size_ = 0;
};

// One call's recorded question events: a shared handle (copies share the list) to a mutex over
// the events, in the order they were pushed, and a flag that says one event could not be kept.
// The flag is never cleared.
class Observations {
 public:
  // The recorded events, or the text `kEventUnwritten` once an event was lost.
  using Snapshot = std::expected<Events, std::string_view>;

  // An empty list, not broken.
  Observations();

  // The call's observer. A question event is kept in compact form, sharing the strings of the
  // question events recorded before it (`record`); a row event is ignored before anything is
  // built or locked. Called from any engine thread, never needs the GIL and never fails: an
  // event that cannot be kept, for want of memory or otherwise, marks the list broken.
  void push(const api::results::observation::Observation& event) const noexcept;

  // Stores one event, or marks the list broken when there is none (or when appending it fails).
  // The lock is held for that one append or flag write only.
  void record(std::optional<Event> event) const noexcept;

  // The events as they are now (the list goes on; the copy shares what it holds and sees no
  // later push), or the text when the list is broken.
  Snapshot snapshot() const;

  // The events moved out (the list is left empty, its broken flag as it was), or the text when
  // the list is broken. For the one reader that holds the list last, once every push is done.
  Snapshot take() const;

 private:
  friend struct ObservationsPeer;
  // The shared strings of the questions seen last (as many as a large question set asks of one
  // record), most recent first.
  static constexpr std::size_t kQuestions = 64;
  struct Held {
    std::mutex mutex;
    Events events;
    std::vector<std::shared_ptr<const Event::Question>> questions;
    Chances::Recent labels;
    bool broken = false;
  };
  std::shared_ptr<Held> held_;
};

// --- Completed results -----------------------------------------------------------------------

// What a call thread hands back on success: the operation's value, free of Python objects (it
// is made, moved and dropped on threads without the GIL), with a copy of the call's facts and
// its recorded question events. The call-thread machinery fills empty `details` from the call's
// `Observations` before the Python thread converts it.
template <class T>
struct Completed {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, py::Ref>, "a completed result holds no Python object");

  Facts facts;
  T value;
  Events details;

  // The value with a copy of the facts and no events.
  static Completed of(T value, const Facts& facts) { return Completed{facts, std::move(value), {}}; }

  // The result of another value, `convert(value)`, with the same facts and events.
  template <class Convert>
    requires std::invocable<Convert, T&&>
  auto map(Convert&& convert) && -> Completed<std::invoke_result_t<Convert, T&&>> {
    using U = std::invoke_result_t<Convert, T&&>;
    U mapped = std::invoke(std::forward<Convert>(convert), std::move(value));
    return Completed<U>{std::move(facts), std::move(mapped), std::move(details)};
  }
};

}  // namespace corvantis::binding::result
