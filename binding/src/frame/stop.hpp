// The error of every frame and column call. It carries a public error of the core or a message
// of the binding, and the call's facts wherever they are known, so that the exception raised for
// a failed frame call reports what the call sent.
//
// Everything here is free of Python: a stop is made and adjusted on the call thread and moved to
// the Python thread with the call's result. Its Python exception is `raised` (in
// "frame/raised.hpp"), which also makes it a worker error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "api/results/call.hpp"
#include "core/json.hpp"
#include "failure.hpp"
#include "recorded.hpp"

namespace corvantis::binding::frame::stop {

using Facts = api::results::call::Facts;

// A core call that failed after it started counting: the finished call's facts, its public
// error and its recorded question events.
struct AccountedFailure {
  Facts facts;
  api::error::Error error;
  result::Events details;
};

struct Stop {
  // A public error, with whatever facts of its own it carries.
  struct Core {
    api::error::Error error;
  };
  struct Accounted {
    std::unique_ptr<AccountedFailure> failure;
  };
  // A message of the binding's own checks. A usage message, or a fault of the system itself
  // (`defect`) found after requests were sent.
  struct Message {
    std::string text;
    std::unique_ptr<Facts> facts;
    bool defect = false;
  };
  // The call's question events could not be written.
  struct EventsLost {
    std::unique_ptr<Facts> facts;
  };
  using Form = std::variant<Core, Accounted, Message, EventsLost>;

  Form form;

  // A `Core` stop.
  Stop(api::error::Error error);  // NOLINT: every public error is a stop
  explicit Stop(Form form) : form(std::move(form)) {}

  // A usage `Message` of the text, without facts.
  static Stop from(std::string_view text);
  // A usage `Message` of the text with the facts.
  static Stop after(std::string_view text, Facts facts);
  // A defect `Message` of the text (kept without the "defect: " prefix), with the facts if any.
  static Stop fault(std::string_view text, std::optional<Facts> facts);
  static Stop accounted(Facts facts, api::error::Error error, result::Events events);
  static Stop events_lost(Facts facts);

  // For a `Message`, the given facts in place of any it held; every other form as it is.
  Stop with_facts(Facts facts) &&;
  // The facts of a call that ended without them: a `Message` without facts gets them; every
  // other stop is returned as it is.
  Stop unaccounted(Facts facts) &&;

  // The held record of an `Accounted` stop, or the error of a `Core` one; null for another form.
  AccountedFailure* if_accounted();
  const AccountedFailure* if_accounted() const;
  api::error::Error* if_core();
  const api::error::Error* if_core() const;

  // A copy of the facts the stop carries.
  std::optional<Facts> facts() const;
  // The failure record of the call's receipt.
  worker::Failure failure() const;
};

}  // namespace corvantis::binding::frame::stop

namespace corvantis::binding::frame {

using stop::AccountedFailure;
using stop::Stop;

// A frame or column call's value, or the stop that ended it.
template <class T>
using Result = std::expected<T, Stop>;

}  // namespace corvantis::binding::frame
