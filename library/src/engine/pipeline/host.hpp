// Hosts: where a coordinator's records come from and where its rows go. The `Port` is the record
// side's sending end of a coordinator's event channel; the `Eager` host holds all its records
// from the start and hands each finished row to its caller's row step; the single-document step
// keeps a call's only row and stops the coordinator after it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/fork_safe.hpp"
#include "engine/pipeline.hpp"

namespace corvantis::engine::pipeline {

// The fixed texts of the hosts.
namespace messages {
// A single-document call whose coordinator gave no row.
inline constexpr std::string_view kNoRow = "a single call returned no row";
}  // namespace messages

// The record side's end of a coordinator's event channel: a clone of the channel's sender. It
// never waits for room (the channel is unbounded).
template <class R, class M>
class Port {
 public:
  using Ev = Event<R, M>;

  explicit Port(fork_safe::Sender<Ev> sender) : sender_(std::move(sender)) {}

  // Appends the event to the coordinator's channel and wakes the coordinator. True when the
  // event could not be delivered because the coordinator's receiver is gone (the event is then
  // dropped); false when it was delivered.
  [[nodiscard]] bool send_failed(Ev event) const { return !sender_.send(std::move(event)).has_value(); }

 private:
  fork_safe::Sender<Ev> sender_;
};

// The port of an asker's coordinator.
template <Asker A>
using PortOf = Port<typename A::Record, typename A::Miss>;

// A row step: takes the row number and the finished row, answers whether the coordinator stops.
template <class S, class A>
concept RowStep = Asker<A> && requires(S& step, std::uint64_t number, Row<A> row) {
  { std::invoke(step, number, std::move(row)) } -> std::same_as<bool>;
};

// The in-memory host: its records are all known when the call starts and are sent to the
// coordinator front to back, then the end of input; each finished row goes to the caller's row
// step, whose state the caller owns and reads after the run.
template <Asker A, RowStep<A> Step>
class Eager {
 public:
  using Record = typename A::Record;

  // The most records one request of the coordinator is answered with.
  static constexpr std::uint64_t kLongestRun = 500;

  Eager(PortOf<A> port, std::vector<Record> items, Step step)
      : port_(std::move(port)), items_(std::move(items)), step_(std::move(step)) {}

  // Sends the next record, or the end of input once every record went; true when it was
  // delivered, so that its event is to come on the coordinator's channel.
  bool ask() { return ask(1); }

  // The same for a coordinator whose window holds `room` more records: up to that many records
  // (at most `kLongestRun`) go as one run, which the coordinator looks up in its store together;
  // the end of input answers the request after the last record.
  bool ask(std::uint64_t room) {
    using Ev = typename PortOf<A>::Ev;
    const std::size_t left = items_.size() - next_;
    const std::size_t run =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::clamp<std::uint64_t>(room, 1, kLongestRun), left));
    if (run == 0) return !port_.send_failed(Ev::end());
    if (run == 1) {
      if (port_.send_failed(Ev::record(std::move(items_[next_++])))) return false;
    } else {
      std::vector<Record> records;
      records.reserve(run);
      for (std::size_t i = 0; i < run; ++i) records.push_back(std::move(items_[next_++]));
      if (port_.send_failed(Ev::records(std::move(records)))) return false;
    }
    return true;
  }

  // Hands the row to the row step; true asks the coordinator to stop.
  bool row(std::uint64_t number, Row<A> row) { return std::invoke(step_, number, std::move(row)); }

 private:
  PortOf<A> port_;
  std::vector<Record> items_;
  std::size_t next_ = 0;  // the next record to send; those before it were moved out
  Step step_;
};

// The host maker of an `Eager` host: given the call's port once, it builds the host from the
// port, the items and the step.
template <Asker A, RowStep<A> Step>
auto eager(std::vector<typename A::Record> items, Step step) {
  return [items = std::move(items), step = std::move(step)](PortOf<A> port) mutable {
    return Eager<A, Step>(std::move(port), std::move(items), std::move(step));
  };
}

// The result cell of a single-document call: its only row, once the row came.
template <Asker A>
using Cell = std::optional<Row<A>>;

// The single-document row step: puts the row (answered or failed) into the cell, dropping what
// the cell held, and stops the coordinator. The row number is not used.
template <Asker A>
class SingleStep {
 public:
  explicit SingleStep(Cell<A>& cell) : cell_(&cell) {}

  bool operator()(std::uint64_t /*number*/, Row<A> row) {
    cell_->reset();
    cell_->emplace(std::move(row));
    return true;
  }

 private:
  Cell<A>* cell_;
};

// The row a single-document call ends with: the cell's row, or the defect `messages::kNoRow`
// when no row came.
template <Asker A>
std::expected<Row<A>, error::Error> single_row(Cell<A>&& cell) {
  if (!cell) return std::unexpected(error::Error(error::Defect{messages::kNoRow}));
  Row<A> row = std::move(*cell);
  cell.reset();
  return row;
}

}  // namespace corvantis::engine::pipeline
