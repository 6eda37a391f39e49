// The request plan: what asking one question about a list of records would send, worked out
// without sending anything, starting a call or reading the answer cache. Every record's
// questions are made as the decide-family asker makes them, identical questions are planned
// once, and the rest are packed into requests under the limits a real call packs under.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/engine.hpp"
#include "api/error.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "core/failure.hpp"

namespace corvantis::api::plan {

// The fixed texts of the plan; the defects read "defect: " followed by the text.
namespace messages {
inline constexpr std::string_view kModelUnwritable = "a model could not be written as JSON";
inline constexpr std::string_view kContextUnwritable = "a context could not be written as JSON";
inline constexpr std::string_view kReadAnswer = "a plan read an answer";
inline constexpr std::string_view kBodyNotUtf8 = "a planned body was not UTF-8";
}  // namespace messages

struct PlanReport {
  // The first request's body exactly as it would be sent; none when no request is planned.
  std::optional<std::string> first_body;
  std::uint64_t records = 0;  // present records
  std::uint64_t requests = 0;
  std::uint64_t estimated_bytes = 0;  // all request bodies together
  std::uint64_t low_estimate = 0;     // floor(516 * bytes / 1000) input tokens
  std::uint64_t high_estimate = 0;    // ceil(908 * bytes / 1000) input tokens
  bool upper_bound = false;

  friend bool operator==(const PlanReport&, const PlanReport&) = default;
};

// One plan under way: its checks passed, records are added one at a time.
class Planner {
 public:
  // The checks of a plan, in order: the kind gate ("plan"), the batch selection, the shared
  // context, the facade engine of the question's model, the model as JSON, the packing limits
  // of a real call and, with a context, whether a request of the context alone fits them.
  static std::expected<Planner, error::Error> begin(const engine::Engine& engine, const question::Question& question,
                                                    const options::CallOptions& options);

  Planner(Planner&&) noexcept;
  Planner& operator=(Planner&&) noexcept;
  ~Planner();

  // Plans one present record: the engine's record limit, the record's questions less those
  // planned before, packed.
  std::expected<void, error::Error> add(std::string_view record);
  // Closes the last request and sums up the bodies.
  std::expected<PlanReport, error::Error> finish() &&;

 private:
  struct State;
  explicit Planner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The plan of asking `sealed` about `records`: a list of texts, or of optional texts whose
// missing entries are skipped and not counted.
template <class Records>
std::expected<PlanReport, error::Error> plan_with(const engine::Engine& engine, const engine::Sealed& sealed,
                                                  const Records& records, const options::CallOptions& options) {
  auto planner = Planner::begin(engine, sealed.question(), options);
  if (!planner) return core::failure(std::move(planner));
  for (const auto& record : records) {
    if constexpr (requires { record.has_value(); }) {
      if (!record) continue;
      if (auto added = planner->add(std::string_view(*record)); !added) return core::failure(std::move(added));
    } else {
      if (auto added = planner->add(std::string_view(record)); !added) return core::failure(std::move(added));
    }
  }
  return std::move(*planner).finish();
}

}  // namespace corvantis::api::plan
