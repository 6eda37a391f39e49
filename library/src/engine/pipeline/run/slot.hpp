// One row held by the call coordinator until it can leave in input order: its record, the
// answers that have come in, how many are still outstanding, and the failure it will carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/pipeline.hpp"

namespace corvantis::engine::pipeline::run::slot {

template <Asker A>
class Slot {
 public:
  using Record = typename A::Record;
  using Failure = Failed<typename A::Miss>;

  // A row waiting on `questions` answers.
  static Slot waiting(Record record, std::size_t questions) {
    Slot slot;
    slot.record_.emplace(std::move(record));
    slot.answers_.resize(questions);
    if (questions > kWord) slot.present_past_word_.assign(questions - kWord, false);
    slot.outstanding_ = questions;
    return slot;
  }

  // A row that failed while its record was taken in: no record, nothing outstanding, finished.
  static Slot failed(Failure failure) {
    Slot slot;
    slot.failure_.emplace(std::move(failure));
    return slot;
  }

  // Stores the answer of question `index`, replacing one already there; the outstanding count
  // falls only when the question had none. An index past the last question changes nothing.
  void answer(std::size_t index, Answered answered) {
    if (index >= answers_.size()) return;
    if (!present(index) && outstanding_ > 0) --outstanding_;
    if (index < kWord) {
      present_ |= std::uint64_t{1} << index;
    } else {
      present_past_word_[index - kWord] = true;
    }
    answers_[index] = std::move(answered);
  }

  // Keeps the failure of question `index` when the slot keeps none or keeps one of a higher
  // question; otherwise the new failure is dropped (an equal index keeps the earlier one).
  void fail(std::size_t index, Failure failure) {
    if (failure_ && index >= failed_at_) return;
    failure_.emplace(std::move(failure));
    failed_at_ = index;
  }

  // Every answer is in, or a failure is kept and every question numbered below it is answered.
  bool finished() const {
    if (outstanding_ == 0) return true;
    if (!failure_) return false;
    for (std::size_t i = 0; i < failed_at_ && i < answers_.size(); ++i) {
      if (!present(i)) return false;
    }
    return true;
  }

  const std::optional<Record>& record() const { return record_; }
  // The answer of question `index`, when it came.
  const Answered* answer(std::size_t index) const {
    return index < answers_.size() && present(index) ? &answers_[index] : nullptr;
  }
  std::size_t outstanding() const { return outstanding_; }
  const std::optional<Failure>& failure() const { return failure_; }
  std::size_t failed_at() const { return failed_at_; }

  // The row this finished slot leaves as: its kept failure; else, with its record, the asker's
  // row of the record and its answers in question order (a miss becoming the row's failure);
  // else `missing` (the slot lost its input).
  Row<A> take_row(A& asker, const error::Error& missing) && {
    if (failure_) return std::unexpected(std::move(*failure_));
    if (!record_) return std::unexpected(Failure(typename Failure::Call{missing}));
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      if (!present(i)) return std::unexpected(Failure(typename Failure::Call{missing}));
    }
    auto row = asker.row(std::move(*record_), std::move(answers_));
    if (!row) return std::unexpected(Failure(typename Failure::Miss{std::move(row.error())}));
    return Row<A>(std::move(*row));
  }

 private:
  // The questions whose presence one word holds; those past it are kept in a list.
  static constexpr std::size_t kWord = 64;

  Slot() = default;

  bool present(std::size_t index) const {
    return index < kWord ? ((present_ >> index) & 1U) != 0 : present_past_word_[index - kWord];
  }

  std::optional<Record> record_;
  // One answer per question, in question order; those not present are empty.
  std::vector<Answered> answers_;
  // Which answers came: bit i for question i below `kWord`, then one entry per question past it.
  std::uint64_t present_ = 0;
  std::vector<bool> present_past_word_;
  std::size_t outstanding_ = 0;
  std::optional<Failure> failure_;
  std::size_t failed_at_ = 0;
};

}  // namespace corvantis::engine::pipeline::run::slot
