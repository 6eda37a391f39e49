/*
 * Runs the find verb under a call's control and reports its one answered question to the observer.
 * `run` hands `body` to `Stop::run_call`, which supplies the check-carrying `Cancel`. `body` asks
 * the engine, turns an engine error into the public error, and calls `observe_find` before the
 * found value leaves. `observe_find` returns at once without an observer. Otherwise it needs a
 * planned question, a reply outcome and a digest, and each one that is absent becomes a defect.
 */
#include "api/find.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/results/observation.hpp"
#include "core/failure.hpp"

namespace corvantis::api::bulk::observation {

namespace observed = results::observation;

std::expected<void, error::Error> observe_find(const options::Stop& stop,
                                               const corvantis::engine::facade::Engine& engine,
                                               const question::Question& question, const core::find::Find& find,
                                               const corvantis::engine::facade::Found& found) {
  // Without an observer nothing is checked, so an empty plan or reply passes here unreported.
  if (!stop.has_observer()) return {};
  // Only the front question and front outcome are reported; these emptiness checks make `front()`
  // below well defined.
  if (find.plan.questions.empty()) return std::unexpected(error::Error::defect(messages::kFindPlannedNothing));
  if (found.answered.reply.outcomes.empty()) {
    return std::unexpected(error::Error::defect(messages::kFindReturnedNothing));
  }
  const std::optional<std::string>& profile = question.profile();
  auto event = observed::ObservedQuestion::from_reply(
      find.plan.questions.front(), std::nullopt, profile ? std::optional<std::string_view>(*profile) : std::nullopt,
      engine.backend.url.text(), found.answered.reply.outcomes.front(), found.answered);
  // A failure to build the event ends the observation and, through `body`, the whole call.
  if (!event) return core::failure(std::move(event));
  // The find's own digest overwrites whatever `from_reply` put in `question_sha256`.
  auto digest = find.question_sha256();
  if (!digest) return std::unexpected(error::Error::defect(messages::kFindDigestUnwritable));
  event->question_sha256 = std::move(*digest);
  // The question event goes out before the row event. The row event holds a pointer to `found`,
  // which `body` moves out right after, so it is valid only during this synchronous observe.
  stop.observe(observed::Observation(observed::QuestionEvent{*event, 0, std::nullopt, std::nullopt, 0}));
  stop.observe(observed::Observation(observed::RowEvent{.payload = &found, .index = 0}));
  return {};
}

}  // namespace corvantis::api::bulk::observation

namespace corvantis::api::find {

std::expected<corvantis::engine::facade::Found, error::Error> body(const corvantis::engine::facade::Engine& engine,
                                                                   const core::find::Find& find,
                                                                   const question::Question& question,
                                                                   const options::Stop& stop,
                                                                   const corvantis::engine::Cancel& cancel) {
  // The engine gets the check-carrying `Cancel`, so it can poll the token, the deadline and the
  // caller's check.
  auto found = engine.find(find, cancel);
  if (!found) return std::unexpected(error::Error(std::move(found.error())));
  // An observation failure fails the call even though the engine answered.
  if (auto observed = bulk::observation::observe_find(stop, engine, question, find, *found); !observed) {
    return core::failure(std::move(observed));
  }
  return std::move(*found);
}

std::expected<results::call::Call<corvantis::engine::facade::Found>, error::Error> run(
    const options::Stop& stop, const corvantis::engine::facade::Engine& engine, const core::find::Find& find,
    const question::Question& question) {
  // The lambda captures by reference; `run_call` invokes it before returning, so the references
  // stay valid.
  return stop.run_call(
      [&](const corvantis::engine::Cancel& cancel) { return body(engine, find, question, stop, cancel); });
}

}  // namespace corvantis::api::find
