/*
 * Runs the core recognize call once per text and folds the results into one. A single tally sums
 * each call's facts, and a per-text observer records that text's question events. indexed stamps
 * every event with its text's position. The first failing text ends the loop with a Stop whose
 * form depends on whether any call had been tallied yet.
 */
#include "frame/recognition.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "api/results/tally.hpp"

namespace corvantis::binding::frame::recognition {

using core::json::Json;

Json indexed(Json event, std::uint64_t index) {
  Json::Object* members = event.if_object();
  if (members == nullptr) return event;
  const auto named = [](const Json::Member& member) { return member.name == "index"; };
  // Only the first index member is overwritten, and later duplicates are erased. For example,
  // {index:7, a, index:9} with index 2 becomes {index:2, a}.
  const auto first = std::find_if(members->begin(), members->end(), named);
  if (first == members->end()) {
    // With no existing member, index is appended at the end, so the earlier members keep their
    // order.
    members->emplace_back(std::string("index"), Json(index));
    return event;
  }
  first->value = Json(index);
  members->erase(std::remove_if(std::next(first), members->end(), named), members->end());
  return event;
}

result::Event indexed(result::Event event, std::uint64_t index) {
  if (Json* form = event.if_json()) return indexed(std::move(*form), index);
  // A non-JSON event is treated as an observed question, and its own index field is set directly.
  event.if_asked()->index = index;
  return event;
}

Result<Named> each_named(const api::engine::Engine& engine, const api::recognize::Recognize& rules,
                         std::span<const std::string_view> texts, const api::options::CallOptions& options,
                         std::optional<api::options::Clock::time_point> deadline) {
  const api::results::tally::Tally tally;
  std::vector<Names> named;
  named.reserve(texts.size());
  result::Events events;
  bool accounted = false;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // This text's events: the observer shares the list, so it may outlive the call.
    const result::Observations observations;
    const api::results::tally::TallyStart entry = tally.start();
    api::options::CallOptions own = options;
    // The lambda copies the observations handle, so an observer kept beyond this iteration still
    // pushes into the same shared list.
    own.observer = std::make_shared<const api::options::Observer>(
        [observations](const api::results::observation::Observation& event) { observations.push(event); });
    // Every text gets the same absolute instant, not a fresh budget. A slow early text therefore
    // leaves less time for later ones.
    if (deadline) own.deadline = *deadline;

    auto call = engine.recognize_with(rules, texts[k], own);

    // Facts come from the success value, or from the error when it carries them. An error without
    // facts is not tallied.
    const api::results::call::Facts* facts = call ? &call->facts : call.error().facts();
    if (facts != nullptr) {
      if (auto finished = entry.finish(*facts); !finished) return std::unexpected(Stop(std::move(finished).error()));
      // accounted stays true for every later text, so one tallied call decides the form of any
      // later failure.
      accounted = true;
    }
    result::Observations::Snapshot snapshot = observations.snapshot();
    if (!snapshot) return std::unexpected(Stop::events_lost(tally.facts()));
    // The failing text's events are appended before the error check below, so an Accounted stop
    // includes them too.
    snapshot->each([&](const result::Event& event) { events.push_back(indexed(event, k)); });
    if (!call) {
      // Nothing was tallied yet, so the public error is returned as a Core stop without any run
      // facts.
      if (!accounted) return std::unexpected(Stop(std::move(call).error()));
      return std::unexpected(Stop::accounted(tally.facts(), std::move(call).error(), std::move(events)));
    }
    named.push_back(std::move(call->value.entities));
  }
  return Named{tally.facts(), std::move(named), std::move(events)};
}

}  // namespace corvantis::binding::frame::recognition
