/*
 * Runs the many-record operations on the call thread. `many` drains a filter source into the kept
 * texts, or a decide-many source into one verdict per record; `label_many` drains a details source
 * into judgments; `order` sends the work to `find_unit` or `ranked`. Each path makes its checks
 * before its call starts, and every refusal or failed row becomes the call's error through
 * `core::failure`. A completed value carries the call's facts. `find_unit` makes one find call
 * over the records as numbered units, while `ranked` pulls every row before it reorders them by
 * score.
 */
#include "handle/many.hpp"

#include <optional>
#include <ranges>
#include <utility>

#include "api/batch.hpp"
#include "api/bulk.hpp"
#include "api/find.hpp"
#include "api/gate.hpp"
#include "api/pull.hpp"
#include "api/results/row.hpp"
#include "core/failure.hpp"
#include "core/find.hpp"
#include "core/order.hpp"
#include "shared/collected.hpp"

namespace corvantis::binding::handle::operations {

namespace {

using api::error::Error;
using api::results::Row;

template <class T>
using Outcome = std::expected<result::Completed<T>, Error>;

// The `filter` source: the records decided yes, or the one-error source of a refused start.
api::batch::Batch<std::string> filtered(const api::engine::Engine& engine, const api::question::Question& question,
                                        std::vector<std::string> records, const api::options::CallOptions& options) {
  // A refused start does not fail here. It becomes a source that holds only that error, so
  // `filtered` always gives a source and the drain in `many` reports the refusal.
  auto begun = api::bulk::begin(engine, question, options, api::engine::gates::kFilter, false);
  if (!begun) return api::batch::one_error<std::string>(std::move(begun).error());
  // The step takes a clone of the question and the url moved out of `begun`; the call and asker
  // are moved out next, so `begun` is spent after this line.
  auto step = api::bulk::decisions(question.clone(), std::move(begun->url), api::bulk::shaping::Filter{});
  return api::pull::start(std::move(begun->call), std::move(begun->asker), api::bulk::listed(std::move(records)),
                          std::move(step));
}

// The records numbered in input order, within the engine's record limit.
std::expected<std::vector<Indexed>, Error> numbered(const api::engine::Engine& engine,
                                                    std::vector<std::string>& records) {
  // The view is lazy and each element moves its text out of `records`, which is why `records` is
  // taken by reference and is left holding moved-from strings. For example, ["a", "b"] gives {"a",
  // 0} and {"b", 1}.
  return api::bulk::within_limit(
      engine.record_limit(),
      std::views::iota(std::size_t{0}, records.size()) | std::views::transform([&](std::size_t at) {
        return Indexed{std::move(records[at]), static_cast<std::uint64_t>(at)};
      }));
}

Outcome<std::vector<Placed>> find_unit(const api::engine::Engine& engine, const api::question::Question& question,
                                       std::vector<std::string> records, const api::options::CallOptions& options) {
  // A shared context is refused before the kind gate, so a wrong-kind find question that also has
  // a context reports the context error.
  if (auto refused = options.without_context(api::engine::gates::kFind.verb); !refused) {
    return core::failure(std::move(refused));
  }
  if (auto gated = api::engine::only(question, api::engine::gates::kFind); !gated) {
    return core::failure(std::move(gated));
  }
  // A `FindNone` question lets the find choose nothing; the flag goes both to `Find::make` and to
  // `find::step`.
  const bool none = question.kind() == api::question::Kind::FindNone;
  auto indexed = numbered(engine, records);
  if (!indexed) return core::failure(std::move(indexed));
  std::vector<core::text::Evidence> units;
  units.reserve(indexed->size());
  // Each numbered record must pass as evidence, and the first one that fails ends the call before
  // anything is sent.
  for (const Indexed& record : *indexed) {
    auto unit = api::engine::evidence(record.text);
    if (!unit) return core::failure(std::move(unit));
    units.push_back(std::move(*unit));
  }
  // Only the `Decide` variant carries the question text that the find needs; any other variant
  // here is a defect, not a usage error.
  const auto* decide = std::get_if<core::question::Question::Decide>(&question.core().v);
  if (decide == nullptr) return std::unexpected(Error::defect(text::kFindWithoutText));
  auto facade = engine.asking(question);
  if (!facade) return core::failure(std::move(facade));
  // A failed `make` is reported as a usage error with the count message, and `none` picks which of
  // the two messages is used.
  auto made = core::find::Find::make(decide->text, units, std::string((*facade)->backend.model.text()), none);
  if (!made) {
    return std::unexpected(
        Error::of(api::error::Kind::Usage, std::string(none ? core::find::kCountWithNone : core::find::kCount)));
  }
  units.clear();
  // The stop is priced with the engine's price before `run` receives it.
  auto stop = api::options::Stop::begin(options);
  if (!stop) return core::failure(std::move(stop));
  stop->price(engine.price());
  auto call = api::find::run(*stop, **facade, *made, question);
  if (!call) return core::failure(std::move(call));
  auto placed = std::move(*call).try_map([&](api::find::Found&& found) -> std::expected<std::vector<Placed>, Error> {
    // The chosen index is read before `found` is moved into the step.
    const std::optional<std::size_t> chosen =
        found.selection.found ? std::optional<std::size_t>(found.selection.index) : std::nullopt;
    auto picked = api::find::step<Indexed>(std::move(*indexed), none)(std::move(found));
    if (!picked) return core::failure(std::move(picked));
    std::vector<Placed> value;
    // There is no entry when nothing was selected or the index falls outside the picked units, so
    // the value holds one entry at most.
    if (chosen && *chosen < picked->units.size()) {
      auto& pick = picked->units[*chosen];
      value.push_back(Placed{pick.unit.index, std::move(pick.unit.text), pick.probability});
    }
    return value;
  });
  if (!placed) return core::failure(std::move(placed));
  return result::Completed<std::vector<Placed>>::of(std::move(placed->value), placed->facts);
}

Outcome<std::vector<Placed>> ranked(const api::engine::Engine& engine, const api::question::Question& question,
                                    std::vector<std::string> records, const api::options::CallOptions& options) {
  // The order of the checks is the kind gate, then the record limit, then each record as evidence,
  // then the start; nothing is sent before all of them pass.
  if (auto gated = api::engine::only(question, api::engine::gates::kRank); !gated) {
    return core::failure(std::move(gated));
  }
  auto indexed = numbered(engine, records);
  if (!indexed) return core::failure(std::move(indexed));
  for (const Indexed& record : *indexed) {
    if (auto checked = api::engine::evidence(record.text); !checked) return core::failure(std::move(checked));
  }
  // The batch, the shared context, the call's start and the model's engine, in that order.
  auto begun = api::bulk::begin(engine, question, options, api::engine::gates::kRank, false);
  if (!begun) return core::failure(std::move(begun));
  auto step = api::bulk::decisions(question.clone(), std::move(begun->url), api::bulk::shaping::Rank{});
  auto source = api::pull::start(std::move(begun->call), std::move(begun->asker),
                                 api::bulk::listed(std::move(*indexed)), std::move(step));

  // Every score is needed before the order is known: the records are read eagerly.
  source.eager();
  std::vector<Row<Indexed, double>> rows;
  // The first failing row ends the call with its error, and the rows collected before it are
  // dropped.
  while (auto item = source.pull()) {
    if (!*item) return core::failure(std::move(*item));
    rows.push_back(std::move(**item));
  }
  // The facts are read only after the source is drained, and they are copied out of the source's
  // pointer so the value does not depend on `source`.
  const api::batch::Facts* facts = source.facts();
  if (facts == nullptr) return std::unexpected(Error::defect(text::kRankWithoutFacts));
  const api::batch::Facts copied = *facts;

  std::vector<double> scores;
  scores.reserve(rows.size());
  for (const auto& row : rows) scores.push_back(row.value);
  std::vector<Placed> value;
  value.reserve(rows.size());
  // Each index from `ranking` picks a row by its position in `scores`. With scores [0.2, 0.9, 0.5]
  // and the highest-first order the header documents, the value lists record 1, then 2, then 0.
  for (const std::size_t at : core::order::ranking(scores)) {
    Row<Indexed, double>& row = rows[at];
    // `record.index` keeps the caller's original position, not the rank, and the text is moved out
    // of the row.
    value.push_back(Placed{row.record.index, std::move(row.record.text), row.value});
  }
  return result::Completed<std::vector<Placed>>::of(std::move(value), copied);
}

}  // namespace

std::expected<result::Completed<Many>, Error> many(const api::engine::Engine& engine, ManyVerb verb,
                                                   std::vector<std::string> records,
                                                   api::options::CallOptions options) {
  // For `filter`, refusals and failed rows both arrive through `collected`.
  if (const auto* filter = std::get_if<Filter>(&verb)) {
    auto kept = collected(filtered(engine, filter->question, std::move(records), options));
    if (!kept) return core::failure(std::move(kept));
    return std::move(*kept).map([](std::vector<std::string> texts) { return Many{Many::Kept{std::move(texts)}}; });
  }
  // `ManyVerb` has two alternatives, so a verb that is not `Filter` is `DecideMany`.
  const auto& decide = std::get<DecideMany>(verb);
  auto decisions =
      collected_each(api::bulk::decide_many_with(engine, decide.question, std::move(records), std::move(options)),
                     [](Row<std::string, api::results::Answer>&& row) { return row.value.decision; });
  if (!decisions) return core::failure(std::move(decisions));
  // `map` keeps the facts and wraps the verdicts as `Many::Decided`.
  return std::move(*decisions).map([](std::vector<api::results::Judgment::Verdict> verdicts) {
    return Many{Many::Decided{std::move(verdicts)}};
  });
}

std::expected<result::Completed<Many>, Error> label_many(const api::engine::Engine& engine,
                                                         const api::engine::Sealed& question,
                                                         std::vector<std::string> records,
                                                         api::options::CallOptions options) {
  // Each row's judgment is moved out of its details, and the rest of the details are dropped.
  auto judgments =
      collected_each(api::bulk::details_many_with(engine, question, std::move(records), std::move(options)),
                     [](Row<std::string, api::results::Details>&& row) { return std::move(row.value.judgment); });
  if (!judgments) return core::failure(std::move(judgments));
  return std::move(*judgments).map([](std::vector<api::results::Judgment> judged) {
    return Many{Many::Judged{std::move(judged)}};
  });
}

std::expected<result::Completed<std::vector<Placed>>, Error> order(const api::engine::Engine& engine, bool find,
                                                                   const api::question::Question& question,
                                                                   std::vector<std::string> records,
                                                                   api::options::CallOptions options) {
  // The flag alone picks the path, and the records are moved into that path.
  if (find) return find_unit(engine, question, std::move(records), options);
  return ranked(engine, question, std::move(records), options);
}

}  // namespace corvantis::binding::handle::operations
