// The engine configuration that every call of the request pipeline runs on, and the state each
// process keeps for it.
//
// A `facade::Engine` is built once from its settings and never changes afterwards (the public
// engine fills in the send limit before sharing it). Everything that must not cross a fork()
// lives in a `facade::State`: the worker width, the replay fixture, the usage counters, the
// process limits, the HTTP client and the request pacing. The engine keeps that state in a
// process-keyed slot: the first call of a process builds it, the later calls of that process
// share it, and a forked child builds its own on first use without touching its parent's.
// Construction builds the first state at once, so a conflicting throttle or an unreadable
// replay file is reported when the engine is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.hpp"
#include "core/backend_profile.hpp"
#include "core/pack/packer.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/http/client.hpp"
#include "engine/limits.hpp"
#include "engine/process.hpp"
#include "engine/roots.hpp"
#include "engine/send_budget.hpp"
#include "engine/store/fixture.hpp"
#include "engine/store/store.hpp"
#include "engine/usage.hpp"

namespace corvantis::core::find {
struct Find;
}  // namespace corvantis::core::find
namespace corvantis::core::answer {
struct Answer;
}  // namespace corvantis::core::answer
namespace corvantis::core::question {
class Question;
}  // namespace corvantis::core::question
namespace corvantis::core::recognize {
struct RecognizedName;
}  // namespace corvantis::core::recognize
namespace corvantis::core::relation {
struct RelationEntity;
struct RelationRule;
template <class E>
struct RelationEdge;
}  // namespace corvantis::core::relation

namespace corvantis::engine::facade {

struct Answered;
struct Found;
namespace each {
class Places;
struct RequestCaps;
}  // namespace each
namespace recognize {
struct Aggregate;
// Observes one answered place of a recognize call: its stage, its question and its row. An
// empty observer observes nothing.
using Observer = std::function<std::expected<void, error::Error>(
    std::string_view stage, const core::question::Question& question, const Answered& row)>;
}  // namespace recognize
namespace relate {
struct PreparedRelations;
struct Accumulator;
}  // namespace relate

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kFoldersDiffer = "record and replay folders differ below the command edge";
}  // namespace messages

// The model whose answers a cache folder keeps without ever serving them back.
inline constexpr std::string_view kWriteOnlyModel = "ozm-latest";

// The records one request absorbs when the call sets no batch.
inline constexpr std::uint64_t kRecordsPerRequest = 4096;

// Yields the API key, or the error (`NoKey`) saying which variable to set.
using KeySource = std::function<std::expected<std::string, error::Error>()>;

// The two folders of the answer store.
struct Storage {
  std::optional<std::filesystem::path> write;   // fresh answers are written here
  std::optional<std::filesystem::path> replay;  // stored answers are read from here
  bool private_folder = false;                  // the default cache folder: it must be private
  bool count_cached = false;                    // a stored answer counts as a cache answer
};

// What an engine is built from; moved into it.
struct Settings {
  std::optional<core::backend_profile::BackendProfile> profile;
  core::backend::Backend backend;
  Storage storage;
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};  // per request
  std::chrono::nanoseconds initial_backoff{std::chrono::seconds(1)};
  std::shared_ptr<const KeySource> key_source;
  std::shared_ptr<usage::Counters> counters;  // made for the usage folder by the settings builder
  std::uint32_t max_retries = 3;
  std::uint32_t requests_per_minute = 0;  // 0: the backend's rate
  std::optional<std::uint8_t> throttle;   // an explicit worker width, 1 to 32
};

// What one engine keeps in one process, shared read-only by every call of that process.
struct State {
  std::uint8_t width = limits::kDefaultWidth;  // worker threads per call, 1 to 32
  // The replay file read once; only for a replay folder without a write folder.
  std::shared_ptr<const store::fixture::Replayed> replay;
  std::shared_ptr<usage::Counters> counters;
  std::shared_ptr<limits::Limits> limits;  // this process's
  http::Client client;
  std::optional<std::chrono::nanoseconds> pacing;  // the spacing of request starts
  // The answer store connections this process's calls of the engine keep between calls.
  std::shared_ptr<store::Kept> kept;
};

// The options a pipeline entry takes from its caller.
struct AskOptions {
  std::optional<std::uint64_t> batch;      // records per request
  std::optional<std::uint64_t> questions;  // most questions per request
  bool cap = false;                        // apply the backend's request-byte cap
  bool strict = false;                     // refuse an ask that breaks a limit alone
  bool collect_attempts = false;
  bool keep_going = false;

  friend bool operator==(const AskOptions&, const AskOptions&) = default;
};

// The limits the request packer starts from.
using PackLimits = core::pack::packer::Limits;

// The spacing of request starts for a rate per minute: the engine's rate, else the backend's;
// none when both are 0. 60 s divided by the rate, to the nanosecond.
std::optional<std::chrono::nanoseconds> pacing(std::uint32_t engine_rate, std::uint32_t backend_rate);

// The mode a call's store opens in, by the folders set and the backend's model; none without
// a store. A write folder with the model "ozm-latest" (exactly) is written, never read.
std::optional<store::Mode> store_mode(const Storage& storage, std::string_view model);

class Engine {
 public:
  // Checks the folders and builds the state of process `who` with the settings' own counters.
  // `roots` (none: the public root set) are the certificates the HTTP client trusts.
  static std::expected<Engine, error::Error> built_with_roots(Settings settings, process::Id who,
                                                              std::shared_ptr<const roots::Roots> roots);

  // The state of the calling process, built on first use. While another thread of the process
  // builds it, the caller waits in 50 ms slices that its `cancel` may end.
  std::expected<std::shared_ptr<const State>, error::Error> state(const Cancel& cancel) const;

  // Builds one state (as `fresh` does) for `state_built_by`.
  using Build = std::function<std::expected<State, error::Error>(
      process::Id who, std::shared_ptr<usage::Counters> counters, const Cancel& cancel)>;
  // As `state`, building with `build` in place of `fresh`.
  std::expected<std::shared_ptr<const State>, error::Error> state_built_by(const Cancel& cancel,
                                                                           const Build& build) const;

  // Builds one state for process `who` around `counters`. Every step that can fail runs before
  // the worker width is chosen, so a failed build leaves the process's width as it was.
  std::expected<State, error::Error> fresh(process::Id who, std::shared_ptr<usage::Counters> counters,
                                           const Cancel& cancel) const;

  // The packer's limits for a call with these options.
  PackLimits pack_limits(const AskOptions& options) const;

  // Opens the call's answer store over `state`; none when the engine has no store folder.
  std::expected<std::optional<store::Store>, error::Error> store(const State& state) const;

  // Runs a call over this engine with the call's asker and host maker, one record or many: every
  // call that asks comes this way. Defined with the pipeline entry in "engine/facade/ask_all.hpp",
  // which its callers include.
  template <class A, class Maker>
  std::expected<void, error::Error> ask_all(A& asker, const AskOptions& options, Maker&& make_host,
                                            const Cancel& cancel) const;

  // Runs a facade call over the places of `asks`, handing each answered place to `callback`
  // (place number, row); defined in "engine/facade/each.hpp", which its callers include.
  template <class Callback>
  std::expected<void, error::Error> ask_each(const each::Places& asks, const each::RequestCaps& caps,
                                             const Cancel& cancel, Callback&& callback) const;

  // Asks the find question over its units and reads the chosen unit from the answer; declared
  // with `Found` in "engine/facade/each.hpp".
  std::expected<Found, error::Error> find(const core::find::Find& find, const Cancel& cancel) const;

  // Sends the places of one recognize step (one stage each) with these caps and gives each
  // place's answer, in place order; every answered place is observed and recorded in `aggregate`,
  // which keeps what was recorded when the step fails. Declared with the aggregate in
  // "engine/facade/recognize.hpp".
  std::expected<std::vector<core::answer::Answer>, error::Error> execute(
      const each::Places& asks, const each::RequestCaps& caps, std::span<const std::string_view> stages,
      recognize::Aggregate& aggregate, const recognize::Observer& observer, const Cancel& cancel) const;

  // The relation step of a recognize call over its settled names: none without rules; otherwise
  // the rule set is counted and refused when it would ask too many questions, the pair questions
  // are asked (stage "relation", recorded in `aggregate` with the odds of each pair) and the
  // edges whose yes-probability reaches `cut` are given in pair order. Its callers include
  // "engine/facade/recognize.hpp".
  std::expected<std::optional<std::vector<core::relation::RelationEdge<core::recognize::RecognizedName>>>, error::Error>
  relations(std::span<const core::relation::RelationRule> rules, double cut, std::string_view text,
            std::span<const core::recognize::RecognizedName> names, recognize::Aggregate& aggregate,
            const recognize::Observer& observer, const Cancel& cancel) const;

  // Runs a prepared relate call over `entities` (those it was prepared with) and folds every
  // answered question, observed under the stage "relation", into edges against `threshold`.
  // Without places it returns at once. Its callers include "engine/facade/relate.hpp".
  std::expected<relate::Accumulator, error::Error> relate_observed(
      relate::PreparedRelations prepared, std::span<const core::relation::RelationEntity> entities,
      const Cancel& cancel, double threshold, const recognize::Observer& observer) const;

  std::optional<core::backend_profile::BackendProfile> profile;
  core::backend::Backend backend;
  Storage storage;
  std::chrono::nanoseconds timeout;
  std::chrono::nanoseconds initial_backoff;
  std::shared_ptr<const KeySource> key_source;
  std::uint32_t max_retries = 0;
  std::uint32_t requests_per_minute = 0;
  std::optional<std::uint8_t> throttle;
  // The engine's process send limits; written by the public engine before it shares the engine.
  std::optional<send_budget::ProcessBudget> send_limit;
  std::shared_ptr<const roots::Roots> trust_roots;
  // The counters' folder; a state built in another process counts there with new counters.
  std::optional<std::filesystem::path> usage_folder;

 private:
  explicit Engine(Settings&& settings, std::shared_ptr<const roots::Roots> roots);

  using Slot = process::Guarded<const State>;

  Build by_fresh() const;

  // State of process `who`, built by `build` around `counters` when the process has none yet.
  std::expected<std::shared_ptr<const State>, error::Error> claimed(
      process::Id who, const std::function<std::shared_ptr<usage::Counters>()>& counters, const Cancel& cancel,
      const Build& build) const;

  // Shared by every copy of the engine, so its model variants share one state per process.
  std::shared_ptr<Slot> slot_;
};

}  // namespace corvantis::engine::facade
