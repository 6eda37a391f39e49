#include "recorded.hpp"

namespace corvantis::binding::result {

using core::json::Json;

// --- Observations ----------------------------------------------------------------------------

// Handing a built form to `record` and into the list moves it, which must not throw in `push`.
static_assert(std::is_nothrow_move_constructible_v<std::optional<Json>>);

Observations::Observations() : held_(std::make_shared<Held>()) {}

void Observations::push(const api::results::observation::Observation& event) const noexcept {
  const api::results::observation::QuestionEvent* question = event.if_question();
  if (question == nullptr) return;
  std::optional<Json> form;
  try {
    form.emplace(api::results::observation::QuestionJson{*question}.to_json());
  } catch (...) {
    // The list is marked broken below.
  }
  record(std::move(form));
}

void Observations::record(std::optional<Json> form) const noexcept {
  // `form` is a parameter: what it still holds is dropped after the lock is released.
  const std::lock_guard lock(held_->mutex);
  if (!form) {
    held_->broken = true;
    return;
  }
  try {
    held_->events.push_back(std::move(*form));
  } catch (...) {
    held_->broken = true;
  }
}

Observations::Snapshot Observations::snapshot() const {
  const std::lock_guard lock(held_->mutex);
  if (held_->broken) return std::unexpected(text::kEventUnwritten);
  return held_->events;
}

Observations::Snapshot Observations::take() const {
  std::vector<Json> events;
  {
    const std::lock_guard lock(held_->mutex);
    if (held_->broken) return std::unexpected(text::kEventUnwritten);
    events.swap(held_->events);
  }
  return events;
}

}  // namespace corvantis::binding::result
