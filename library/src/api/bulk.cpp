#include "api/bulk.hpp"

#include <optional>
#include <utility>

#include "api/results/judgment.hpp"
#include "api/results/observation.hpp"

namespace corvantis::api::bulk {

namespace observation = results::observation;

std::expected<corvantis::engine::facade::Judgment, error::Error> judged(
    const options::Stop& stop, const question::Question& question, std::string_view url, std::uint64_t index,
    const corvantis::engine::pipeline::Row<asking::Decisions>& row) {
  const asking::Decided* decided = nullptr;
  if (row) {
    decided = &*row;
  } else if (const auto* miss = row.error().if_miss(); miss != nullptr && miss->miss.if_failed_question() != nullptr) {
    decided = &miss->miss.if_failed_question()->decided;
  } else {
    return std::unexpected(asking::failure(row.error()));
  }

  if (stop.has_observer()) {
    auto observed = decided->observed(question, url);
    if (!observed) return std::unexpected(std::move(observed.error()));
    stop.observe(observation::Observation(observation::QuestionEvent{*observed, index, std::nullopt, std::nullopt, 0}));
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  if (!row) return std::unexpected(asking::failure(row.error()));

  std::optional<corvantis::engine::facade::Judgment> judgment = decided->judgment(question.threshold());
  if (!judgment) return std::unexpected(error::Error::defect(messages::kNoAnswer));
  if (stop.has_observer()) {
    const results::Judgment verdict = results::Judgment::of(judgment->value);
    stop.observe(observation::Observation(observation::RowEvent{.payload = &verdict, .index = index}));
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  return std::move(*judgment);
}

}  // namespace corvantis::api::bulk
