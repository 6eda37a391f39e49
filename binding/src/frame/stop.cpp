/*
 * Builds frame stops in their four forms and reads them back. The factories box facts on the heap,
 * where a null box means no facts. with_facts and unaccounted adjust a Message after it is made.
 * facts and failure visit the variant to give a copy of the facts or the worker failure record.
 * Nothing here touches Python.
 */
#include "frame/stop.hpp"

#include <utility>

#include "recorded.hpp"

namespace corvantis::binding::frame::stop {

namespace {

using api::error::Kind;
using api::error::kind_name;

// Facts are held through unique_ptr, so a null pointer stands for no facts in Message and
// EventsLost.
std::unique_ptr<Facts> boxed(Facts facts) { return std::make_unique<Facts>(std::move(facts)); }

}  // namespace

Stop::Stop(api::error::Error error) : form(Core{std::move(error)}) {}

Stop Stop::from(std::string_view text) { return Stop(Form(Message{std::string(text), nullptr})); }

Stop Stop::after(std::string_view text, Facts facts) {
  return Stop(Form(Message{std::string(text), boxed(std::move(facts))}));
}

Stop Stop::fault(std::string_view text, std::optional<Facts> facts) {
  // An empty optional leaves the facts null, the same as from.
  return Stop(Form(Message{std::string(text), facts ? boxed(std::move(*facts)) : nullptr, true}));
}

Stop Stop::accounted(Facts facts, api::error::Error error, result::Events events) {
  return Stop(Form(Accounted{
      std::make_unique<AccountedFailure>(AccountedFailure{std::move(facts), std::move(error), std::move(events)})}));
}

Stop Stop::events_lost(Facts facts) { return Stop(Form(EventsLost{boxed(std::move(facts))})); }

Stop Stop::with_facts(Facts facts) && {
  // Only a Message changes, and any facts it already holds are replaced.
  if (auto* message = std::get_if<Message>(&form)) message->facts = boxed(std::move(facts));
  return std::move(*this);
}

Stop Stop::unaccounted(Facts facts) && {
  // Unlike with_facts, facts already held win. For example, after(t, a).unaccounted(b) keeps a.
  if (auto* message = std::get_if<Message>(&form); message != nullptr && message->facts == nullptr) {
    message->facts = boxed(std::move(facts));
  }
  return std::move(*this);
}

AccountedFailure* Stop::if_accounted() {
  auto* held = std::get_if<Accounted>(&form);
  return held == nullptr ? nullptr : held->failure.get();
}

// Both const overloads reuse the non-const ones through const_cast, and only read through the
// pointer they return.
const AccountedFailure* Stop::if_accounted() const { return const_cast<Stop*>(this)->if_accounted(); }

api::error::Error* Stop::if_core() {
  auto* held = std::get_if<Core>(&form);
  return held == nullptr ? nullptr : &held->error;
}

const api::error::Error* Stop::if_core() const { return const_cast<Stop*>(this)->if_core(); }

std::optional<Facts> Stop::facts() const {
  const Facts* held = std::visit(
      [](const auto& held) -> const Facts* {
        using F = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<F, Core>) {
          // For Core this is null when the public error carries no facts, which gives nullopt
          // below.
          return held.error.facts();
        } else if constexpr (std::is_same_v<F, Accounted>) {
          return &held.failure->facts;
        } else {
          return held.facts.get();
        }
      },
      form);
  if (held == nullptr) return std::nullopt;
  // A copy is returned, so the stop keeps its own facts.
  return *held;
}

worker::Failure Stop::failure() const {
  return std::visit(
      [](const auto& held) -> worker::Failure {
        using F = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<F, Core>) {
          // Core and Accounted both report the public error's message, kind name and retryable
          // flag.
          return {held.error.message(), kind_name(held.error.kind()), held.error.retryable()};
        } else if constexpr (std::is_same_v<F, Accounted>) {
          const api::error::Error& error = held.failure->error;
          return {error.message(), kind_name(error.kind()), error.retryable()};
        } else if constexpr (std::is_same_v<F, Message>) {
          // Binding messages are never retryable, and the defect flag alone picks Defect or Usage.
          return {held.text, kind_name(held.defect ? Kind::Defect : Kind::Usage), false};
        } else {
          return {std::string(result::text::kEventUnwritten), kind_name(Kind::Defect), false};
        }
      },
      form);
}

}  // namespace corvantis::binding::frame::stop
