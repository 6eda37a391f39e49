// One row held by the call coordinator until it can leave in input order: its record, the
// answers that have come in, how many are still outstanding, and the failure it will carry.
#pragma once

#include <cstddef>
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
    if (!answers_[index] && outstanding_ > 0) --outstanding_;
    answers_[index].emplace(std::move(answered));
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
      if (!answers_[i]) return false;
    }
    return true;
  }

  const std::optional<Record>& record() const { return record_; }
  const std::vector<std::optional<Answered>>& answers() const { return answers_; }
  std::size_t outstanding() const { return outstanding_; }
  const std::optional<Failure>& failure() const { return failure_; }
  std::size_t failed_at() const { return failed_at_; }

  // The row this finished slot leaves as: its kept failure; else, with its record, the asker's
  // row of the record and its answers in question order (a miss becoming the row's failure);
  // else `missing` (the slot lost its input).
  Row<A> take_row(A& asker, const error::Error& missing) && {
    if (failure_) return std::unexpected(std::move(*failure_));
    if (!record_) return std::unexpected(Failure(typename Failure::Call{missing}));
    std::vector<Answered> answers;
    answers.reserve(answers_.size());
    for (std::optional<Answered>& answered : answers_) {
      if (!answered) return std::unexpected(Failure(typename Failure::Call{missing}));
      answers.push_back(std::move(*answered));
    }
    auto row = asker.row(std::move(*record_), std::move(answers));
    if (!row) return std::unexpected(Failure(typename Failure::Miss{std::move(row.error())}));
    return Row<A>(std::move(*row));
  }

 private:
  Slot() = default;

  std::optional<Record> record_;
  std::vector<std::optional<Answered>> answers_;
  std::size_t outstanding_ = 0;
  std::optional<Failure> failure_;
  std::size_t failed_at_ = 0;
};

}  // namespace corvantis::engine::pipeline::run::slot
