// The pipeline side of a pull-style call: the events a record-scheduler thread sends to the
// consuming thread, the `Bridge` host through which the call's coordinator asks the consumer for
// records and hands it rows, and the host maker that gives the consumer the port it feeds
// records through.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "api/error.hpp"
#include "engine/fork_safe.hpp"
#include "engine/pipeline.hpp"
#include "engine/pipeline/host.hpp"

namespace corvantis::api::pull {

// A message from the record scheduler to the consumer, for the call's asker A.
template <corvantis::engine::pipeline::Asker A>
struct Event {
  // One finished row (the asker's row or its failure, the call's error included); rows arrive
  // strictly in input order.
  struct Row {
    corvantis::engine::pipeline::Row<A> row;
  };
  // The port through which the consumer feeds records and the end of input; sent once, before
  // the pipeline's workers start.
  struct Feeder {
    corvantis::engine::pipeline::PortOf<A> port;
  };
  // The pipeline can take one more record.
  struct Ready {};
  // The scheduler's work is over; always the last event.
  struct Finished {
    std::optional<error::Error> error;
  };

  std::variant<Row, Feeder, Ready, Finished> v;
};

// The host of a pull call on the record-scheduler thread: a clone of the sender whose receiver
// the consumer holds. It never blocks on the consumer (the channel is unbounded).
template <corvantis::engine::pipeline::Asker A>
class Bridge {
 public:
  explicit Bridge(corvantis::engine::fork_safe::Sender<Event<A>> events) : events_(std::move(events)) {}

  // Asks the consumer for one record; true when the request was delivered. The consumer answers
  // through its port with a record, the end of input, or a failed record.
  bool ask() { return events_.send(Event<A>{typename Event<A>::Ready{}}).has_value(); }

  // Hands the row to the consumer. True (stop) when the row is a failure or could not be
  // delivered because the consumer is gone; false for an answered row that was delivered.
  bool row(std::uint64_t /*number*/, corvantis::engine::pipeline::Row<A> row) {
    const bool failed = !row.has_value();
    const bool delivered = events_.send(Event<A>{typename Event<A>::Row{std::move(row)}}).has_value();
    return failed || !delivered;
  }

 private:
  corvantis::engine::fork_safe::Sender<Event<A>> events_;
};

// The host maker of a pull call over the pull call's event sender (borrowed; it must outlive the
// maker's one call). Given the port, it sends the consumer the `Feeder` event carrying it (a
// consumer already gone is ignored: the coordinator's first request for a record then fails and
// ends the input) and returns a `Bridge` over a clone of the sender.
template <corvantis::engine::pipeline::Asker A>
auto bridge(const corvantis::engine::fork_safe::Sender<Event<A>>& events) {
  return [&events](corvantis::engine::pipeline::PortOf<A> port) {
    [[maybe_unused]] const auto sent = events.send(Event<A>{typename Event<A>::Feeder{std::move(port)}});
    return Bridge<A>(events);
  };
}

}  // namespace corvantis::api::pull
