/*
 * Builds the public engine from a settings builder and serves its handle operations.
 * `EngineBuilder::build` checks the batch, backend choice, trusted roots, profile and storage in
 * that order; the first refusal ends the build. `Engine::from_settings` then builds the facade
 * engine with its per-process state and attaches the send budget. Everything is frozen into one
 * shared `Held`, so copies share it. `for_model` copies the facade only when a different model is
 * named. `default_engine` publishes a single process-wide engine through an atomic pointer without
 * any lock.
 */
#include "api/engine.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "api/engine/choice.hpp"
#include "api/engine/folders.hpp"
#include "api/panic.hpp"
#include "core/failure.hpp"
#include "core/file_read.hpp"
#include "core/panic.hpp"
#include "core/unicode.hpp"
#include "engine/cancel.hpp"
#include "engine/digits.hpp"
#include "engine/process.hpp"
#include "engine/send_budget.hpp"
#include "engine/usage.hpp"

namespace corvantis::api::engine {

namespace {

namespace roots = corvantis::engine::roots;
namespace send_budget = corvantis::engine::send_budget;
using core::backend_profile::BackendProfile;
using corvantis::engine::usage::counts::Counts;

std::unexpected<error::Error> refuse(std::string_view message) {
  // Used for errors in what the caller supplied; `local` below is for faults in local files.
  return std::unexpected(error::Error::usage(std::string(message)));
}

std::unexpected<error::Error> local(std::string message) {
  return std::unexpected(error::Error::of(error::Kind::Local, std::move(message)));
}

// The engine's batch: the explicit one, else CORVANTIS_BATCH ("max", or digits naming at least
// 1), else none.
std::expected<std::optional<core::batch::Setting>, error::Error> batch_of(const settings::Fields& fields) {
  // An explicit batch wins over the CORVANTIS_BATCH text, which is only read when no batch was
  // set.
  if (fields.batch) return fields.batch;
  if (!fields.batch_text) return std::nullopt;
  if (*fields.batch_text == "max") return core::batch::Setting::max();
  // For example "12" parses to 12 and becomes a records setting; text that is not digits, or a
  // count that `records` refuses, is the usage error `kBatch`.
  const auto count = corvantis::engine::digits::parse<std::uint64_t>(*fields.batch_text);
  const auto setting = count ? core::batch::Setting::records(*count) : std::nullopt;
  if (!setting) return refuse(messages::kBatch);
  return setting;
}

// The certificates the engine trusts: exactly those of CORVANTIS_CA_BUNDLE, or none (the public
// roots) without a bundle.
std::expected<std::shared_ptr<const roots::Roots>, error::Error> roots_of(const settings::Fields& fields) {
  // A null roots pointer is returned when no bundle is named.
  if (!fields.ca_bundle) return nullptr;
  const auto refusal = [](const roots::Refusal& refused) {
    // A local refusal stays local; every other refusal kind is reported as a usage error.
    const auto kind = refused.kind == roots::Kind::Local ? error::Kind::Local : error::Kind::Usage;
    return std::unexpected(error::Error::of(kind, std::string(refused.message)));
  };
  // The bundle is read first and then decoded, and a refusal at either step goes through the same
  // mapping.
  auto bundle = roots::read(*fields.ca_bundle);
  if (!bundle) return refusal(bundle.error());
  auto decoded = roots::decode(*bundle);
  if (!decoded) return refusal(decoded.error());
  return std::move(*decoded);
}

// The backend profile of the named file: a regular file of at most 1 MiB of UTF-8, opened
// without blocking, that reads as a profile.
std::expected<std::optional<BackendProfile>, error::Error> profile_of(const settings::Fields& fields) {
  const std::filesystem::path* file = fields.profile.if_file();
  // A profile that names no file gives no profile and no error.
  if (file == nullptr) return std::nullopt;
  auto contents = core::file_read::read(*file, kMostProfileBytes);
  // A read failure, such as a file over `kMostProfileBytes`, and text that is not UTF-8 both give
  // the same local error.
  if (!contents || !core::unicode::is_utf8(contents->bytes)) return local(std::string(messages::kProfileUnreadable));
  auto parsed = BackendProfile::parse(contents->bytes);
  // The parser's message is appended to the prefix, giving "the profile file " followed by that
  // message.
  if (!parsed) return local(std::string(messages::kProfilePrefix) + parsed.error().message());
  return std::move(*parsed);
}

// The facade engine's process send limits: a request total bounds the process's requests; an
// estimated-input total alone counts them without a bound.
std::optional<send_budget::ProcessBudget> process_budget(const SendLimits& limits,
                                                         std::shared_ptr<send_budget::BudgetSlot> slot) {
  // With neither total set there is no process budget at all.
  if (!limits.requests_total && !limits.estimated_input_total) return std::nullopt;
  send_budget::ProcessBudget budget;
  // For example requests_total 100 gives a process-bound budget with bound 100; an estimated-input
  // total of 5000 alone gives a call-bound budget with bound 0 that carries the 5000.
  budget.kind =
      limits.requests_total ? send_budget::ProcessBudgetKind::ProcessBound : send_budget::ProcessBudgetKind::CallBound;
  budget.bound = limits.requests_total.value_or(0);
  budget.estimated_input = limits.estimated_input_total;
  budget.slot = std::move(slot);
  return budget;
}

// The process default engine, once one was built: never freed, so a forked child finds it too.
constinit std::atomic<const Engine*> default_cell{nullptr};

}  // namespace

// Shared as const by every copy of an engine, so nothing in it changes after building.
struct Engine::Held {
  std::optional<std::uint64_t> record_limit;
  std::optional<core::batch::Setting> batch;
  std::optional<results::call::Price> price;
  std::optional<BackendProfile> profile;
  std::shared_ptr<const facade::Engine> facade;
};

std::expected<Engine, error::Error> Engine::from_settings(facade::Settings settings,
                                                          std::optional<std::uint64_t> record_limit, SendLimits limits,
                                                          std::optional<BackendProfile> profile,
                                                          std::shared_ptr<const roots::Roots> roots,
                                                          std::optional<core::batch::Setting> batch,
                                                          std::optional<results::call::Price> price) {
  core::install_diagnostic_hook();
  const auto depth = core::DiagnosticDepth::deeper();
  // A panic inside the build is turned into an error here, not escaping to the caller.
  return panic::contained([&]() -> std::expected<Engine, error::Error> {
    auto built =
        facade::Engine::built_with_roots(std::move(settings), corvantis::engine::process::current(), std::move(roots));
    if (!built) return std::unexpected(error::Error(std::move(built).error()));
    // The state was built with the engine: this only hands it back.
    auto state = built->state(corvantis::engine::Cancel{});
    if (!state) return std::unexpected(error::Error(std::move(state).error()));
    // The limit is attached while the facade is still mutable, before it is frozen below, and
    // shares the budget slot of the state just fetched.
    built->send_limit = process_budget(limits, (*state)->limits->budget);
    return Engine(std::make_shared<const Held>(Held{
        .record_limit = record_limit,
        .batch = batch,
        .price = price,
        .profile = std::move(profile),
        .facade = std::make_shared<const facade::Engine>(std::move(*built)),
    }));
  });
}

std::expected<std::shared_ptr<const facade::Engine>, error::Error> Engine::for_model(
    std::optional<std::string_view> model) const {
  const std::shared_ptr<const facade::Engine>& own = held_->facade;
  // No model, or the backend's own model by text, returns the engine's own facade without copying.
  if (!model || *model == own->backend.model.text()) return own;
  auto name = core::text::ModelName::make(*model);
  // A name that cannot be made is a defect, not a usage error.
  if (!name) return std::unexpected(error::Error(corvantis::engine::error::Defect{messages::kResolvedAgain}));
  // The copy shares the key source and the per-process state slot.
  facade::Engine other = *own;
  other.backend.model = std::move(*name);
  // Each call with another model builds a fresh facade.
  return std::make_shared<const facade::Engine>(std::move(other));
}

std::expected<std::shared_ptr<const facade::Engine>, error::Error> Engine::asking(
    const question::Question& question) const {
  return for_model(question.model());
}

Counts Engine::usage() const {
  core::install_diagnostic_hook();
  const auto depth = core::DiagnosticDepth::deeper();
  auto totals = panic::contained([&]() -> std::expected<Counts, error::Error> {
    auto state = held_->facade->state(corvantis::engine::Cancel{});
    if (!state) return std::unexpected(error::Error(std::move(state).error()));
    return (*state)->counters->totals();
  });
  // A state that cannot be had counts nothing here; its error is not reported.
  return totals.value_or(Counts{});
}

// These accessors return references into the shared held state, valid while this engine or a copy
// of it lives.
const std::optional<std::uint64_t>& Engine::record_limit() const { return held_->record_limit; }
const std::optional<core::batch::Setting>& Engine::batch() const { return held_->batch; }
const std::optional<results::call::Price>& Engine::price() const { return held_->price; }
const std::optional<BackendProfile>& Engine::profile() const { return held_->profile; }
const std::shared_ptr<const facade::Engine>& Engine::facade() const { return held_->facade; }

std::expected<Engine, error::Error> default_engine() {
  // The acquire load pairs with the release half of the exchange below, so a thread that sees the
  // pointer also sees the engine it points to.
  if (const Engine* held = default_cell.load(std::memory_order_acquire)) return *held;
  // Built with no lock held: a lock taken here could be left locked in a forked child.
  auto builder = settings::EngineBuilder::from_env();
  // A builder or build failure publishes nothing, so a later call tries again from the
  // environment.
  if (!builder) return core::failure(std::move(builder));
  auto built = std::move(*builder).build();
  if (!built) return core::failure(std::move(built));
  auto* mine = new Engine(std::move(*built));
  const Engine* held = nullptr;
  // `held` starts as null; if another thread published first, the failed exchange loads its
  // pointer into `held`.
  if (default_cell.compare_exchange_strong(held, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *mine;
  }
  // Another thread was first: its engine is the process's, and this one is dropped.
  delete mine;
  return *held;
}

std::expected<core::text::Evidence, error::Error> evidence(std::string_view text) {
  if (core::unicode::is_blank(text)) return refuse(messages::kEvidence);
  // A text that is not blank but is refused by `Evidence::text` gets the same usage error.
  auto kept = core::text::Evidence::text(std::string(text));
  if (!kept) return refuse(messages::kEvidence);
  return std::move(*kept);
}

}  // namespace corvantis::api::engine

namespace corvantis::api::settings {

std::expected<engine::Engine, error::Error> EngineBuilder::build() && {
  // Taken out of the builder, so that whatever happens it holds nothing afterwards.
  const Fields fields = std::move(this->fields);
  this->fields = Fields{};

  // Each step's refusal ends the build before later settings are read, so the batch is reported
  // before the backend choice, the roots, the profile and the storage.
  auto batch = engine::batch_of(fields);
  if (!batch) return core::failure(std::move(batch));
  auto chosen = engine::choice::choose(fields);
  if (!chosen) return core::failure(std::move(chosen));
  auto roots = engine::roots_of(fields);
  if (!roots) return core::failure(std::move(roots));
  auto profile = engine::profile_of(fields);
  if (!profile) return core::failure(std::move(profile));
  auto storage = engine::folders::storage(fields);
  if (!storage) return core::failure(std::move(storage));

  core::backend::Backend backend = std::move(chosen->backend);
  // The request-size cap from the fields overrides whatever the chosen backend carried.
  backend.max_request_bytes = fields.max_request_bytes;
  engine::facade::Settings made{
      .profile = *profile,
      .backend = std::move(backend),
      .storage = std::move(*storage),
      .timeout = fields.timeout,
      .initial_backoff = std::chrono::seconds(1),
      .key_source = chosen->key_source(),
      .counters = std::make_shared<corvantis::engine::usage::Counters>(fields.seeded.usage_folder),
      .max_retries = fields.max_retries,
      .requests_per_minute = fields.requests_per_minute,
      .throttle = fields.throttle,
  };
  return engine::Engine::from_settings(
      std::move(made), fields.max_requests,
      engine::SendLimits{.requests_total = fields.max_requests_total,
                         .estimated_input_total = fields.max_estimated_input_tokens_total},
      std::move(*profile), std::move(*roots), *batch, fields.prices);
}

}  // namespace corvantis::api::settings
