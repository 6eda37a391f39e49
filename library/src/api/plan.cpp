/*
 * Works out a request plan without sending anything. `begin` runs the checks in order and builds
 * the planner's private state. `add` turns each record into asks and packs only those not planned
 * before. `finish`, callable once on an rvalue, closes the last request and sums up the bodies.
 * All three share one `State`, whose packer, summary, planned keys and closed requests grow with
 * each `add`.
 */
#include "api/plan.hpp"

#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "api/asking.hpp"
#include "api/bulk.hpp"
#include "api/gate.hpp"
#include "api/pull.hpp"
#include "core/failure.hpp"
#include "engine/pack_errors.hpp"
#include "core/pack.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/packer.hpp"
#include "core/plan_summary.hpp"
#include "core/question.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engine/facade/facade.hpp"

namespace corvantis::api::plan {

namespace packer = core::pack::packer;
using Packer = packer::Packer<std::monostate>;

// `planned` holds every question key already packed, so an ask repeated in the same or a later
// record is skipped. `closed` gathers the requests the packer has closed, in order, until `finish`
// sums them.
struct Planner::State {
  asking::Decisions asker;
  Packer packer;
  std::optional<std::uint64_t> record_limit;
  core::plan_summary::PlanSummary summary;
  std::unordered_set<core::pack::QuestionKey> planned;
  std::vector<packer::Packed<std::monostate>> closed;
};

Planner::Planner(std::unique_ptr<State> state) : state_(std::move(state)) {}
Planner::Planner(Planner&&) noexcept = default;
Planner& Planner::operator=(Planner&&) noexcept = default;
Planner::~Planner() = default;

namespace {

// The usage error for a count that would pass 64 bits, whether the record count or the summary's
// sums.
error::Error too_large() { return error::Error::usage(std::string(core::plan_summary::kTooLarge)); }

// A packer's failure as the public error: a refusal through `packed`, a size past 64 bits as
// the engine's defect.
error::Error refused(packer::Failure failure) {
  if (const auto* refusal = std::get_if<packer::PackRefusal>(&failure)) return asking::packed(*refusal);
  return error::Error(corvantis::engine::pack_errors::of(std::get<packer::SizeOverflow>(failure)));
}

}  // namespace

std::expected<Planner, error::Error> Planner::begin(const engine::Engine& engine, const question::Question& question,
                                                    const options::CallOptions& options) {
  if (auto gated = engine::only(question, engine::gates::kPlan); !gated) {
    return core::failure(std::move(gated));
  }
  auto batch = bulk::selected_batch(question, options, engine.batch());
  if (!batch) return core::failure(std::move(batch));
  std::optional<core::text::Evidence> context;
  if (options.context) {
    auto checked = engine::evidence(*options.context);
    if (!checked) return core::failure(std::move(checked));
    context.emplace(std::move(*checked));
  }
  auto facade = engine.asking(question);
  if (!facade) return core::failure(std::move(facade));
  asking::Decisions asker(**facade, question, context);
  auto model = core::pack::model_json((*facade)->backend.model.text());
  // The packer is built with the model's JSON; a model that cannot be written is a defect, not a
  // usage error.
  if (!model) return std::unexpected(error::Error::defect(messages::kModelUnwritable));

  // The limits a real call of the same options packs under.
  const corvantis::engine::facade::AskOptions ask_options{.batch = *batch, .questions = std::nullopt, .cap = true};
  packer::Limits limits = (*facade)->pack_limits(ask_options);
  if (context) {
    auto state = core::pack::state(*context);
    if (!state) return std::unexpected(error::Error::defect(messages::kContextUnwritable));
    // The context alone must fit: checked as strictly as a refusal can be.
    packer::Limits strict = limits;
    strict.strict = true;
    // The check borrows `*model` without moving it, since the planner's own packer takes the model
    // afterwards.
    if (auto fits = Packer(std::move(strict), *model).check_state(**state); !fits) {
      return std::unexpected(refused(std::move(fits.error())));
    }
  }
  auto state = std::make_unique<State>(
      State{std::move(asker), Packer(std::move(limits), std::move(*model)), engine.record_limit(), {}, {}, {}});
  return Planner(std::move(state));
}

std::expected<void, error::Error> Planner::add(std::string_view record) {
  State& s = *state_;
  // Checked before the record is asked: with a limit of 2, the third `add` finds `records` at 2
  // and is refused without being counted.
  if (s.record_limit && s.summary.records >= *s.record_limit) {
    return std::unexpected(error::Error::usage(pull::messages::too_many_records(*s.record_limit)));
  }
  // The record's index is the count before this one, so the first record gets 0.
  auto asks = s.asker.asks(asking::Text{std::string(record), s.summary.records});
  if (!asks) {
    if (auto* public_error = std::get_if<error::Error>(&asks.error().v))
      return std::unexpected(std::move(*public_error));
    // Any failure that is not a public error is reported as the defect `kReadAnswer`.
    return std::unexpected(error::Error::defect(messages::kReadAnswer));
  }
  if (s.summary.records == UINT64_MAX) return std::unexpected(too_large());
  ++s.summary.records;

  std::vector<packer::Entry<std::monostate>> fresh;
  for (core::pack::Ask& ask : *asks) {
    // `insert` fails for a key seen in this record or an earlier one, so each distinct question is
    // packed once.
    if (!s.planned.insert(ask.key).second) continue;
    // A choose question passes its label count to the packer; every other ask passes 0.
    const std::uint64_t options =
        ask.question && ask.question->kind() == core::question::Kind::Choose ? ask.question->labels()->size() : 0;
    fresh.push_back(packer::Entry<std::monostate>{{}, std::move(ask.state), std::move(ask.json), options});
  }
  // The packer may close full requests into `closed` while adding.
  if (auto added = s.packer.add(std::move(fresh), s.closed); !added)
    return std::unexpected(refused(std::move(added.error())));
  return {};
}

std::expected<PlanReport, error::Error> Planner::finish() && {
  State& s = *state_;
  if (auto last = s.packer.close()) s.closed.push_back(std::move(*last));
  for (const auto& request : s.closed) {
    // `request` answers true when adding this body's size would overflow the summary.
    if (s.summary.request(request.body)) return std::unexpected(too_large());
  }
  const auto counts = s.summary.counts();
  if (!counts) return std::unexpected(too_large());
  // Only the kept sample body is checked; with no request planned there is nothing to check.
  if (s.summary.sample && !core::unicode::is_utf8(*s.summary.sample)) {
    return std::unexpected(error::Error::defect(messages::kBodyNotUtf8));
  }
  return PlanReport{std::move(s.summary.sample), counts->records,     counts->requests,   counts->total_bytes,
                    counts->low_tokens,          counts->high_tokens, counts->upper_bound};
}

}  // namespace corvantis::api::plan
