/*
 * Builds an engine from its settings and hands out the per-process State its calls run on.
 * built_with_roots moves the settings in, checks the record and replay folders, and builds the
 * first State at once through claimed, so a build error is reported by construction. Later state
 * and state_built_by calls take the same claimed path: it asks the shared slot_ for a process's
 * state, giving it a builder (fresh by default) and a cancellable wait. fresh reads the limits,
 * replay fixture, HTTP client and pacing, and picks the worker width last.
 */
#include "engine/facade/facade.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace corvantis::engine::facade {

namespace {

// The components of a path that name something: repeated separators, a trailing separator
// and "." components name nothing.
std::vector<std::filesystem::path> named_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> named;
  // Iterating a path collapses repeated separators and yields an empty element for a trailing one.
  // Those and "." are dropped, so "a//b/./" gives {a, b}, while ".." and a root stay as
  // components.
  for (const auto& component : path) {
    if (component.empty() || component == ".") continue;
    named.push_back(component);
  }
  return named;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Lexical only: "out/" and "out//." match, but links are not resolved, "x/../out" does not match
  // "out", and "/out" differs from "out" because the root is a component.
  return named_components(a) == named_components(b);
}

// Whether the path (symbolic links followed) can be read as a regular file. A path whose
// metadata cannot be read passes: the store creates or reports it later.
bool names_file(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts as a file; a failing stat
  // yields false.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<std::chrono::nanoseconds> pacing(std::uint32_t engine_rate, std::uint32_t backend_rate) {
  // A zero engine rate falls back to the backend's, widened to 64 bits before any arithmetic.
  const std::uint64_t rate = engine_rate != 0 ? engine_rate : backend_rate;
  if (rate == 0) return std::nullopt;
  constexpr std::uint64_t kMinute = 60;
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  // Whole seconds and the remainder are scaled separately and truncated: for rate 7, 60 / 7 = 8 s
  // plus 4 * 1e9 / 7 = 571428571 ns, giving 8571428571 ns; for rate 120, 0 s plus 500000000 ns.
  const std::uint64_t nanos = kMinute / rate * kNanosPerSecond + kMinute % rate * kNanosPerSecond / rate;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

std::optional<store::Mode> store_mode(const Storage& storage, std::string_view model) {
  // Without a write folder, a replay folder alone is read and no folder at all means no store.
  if (!storage.write) {
    if (!storage.replay) return std::nullopt;
    return store::Mode::ReadOnly;
  }
  if (!storage.replay) return store::Mode::WriteOnly;
  // Both folders set: the write-only model writes without reading; any other model reads and
  // writes.
  return model == kWriteOnlyModel ? store::Mode::WriteOverReplay : store::Mode::ReadWrite;
}

Engine::Engine(Settings&& settings, std::shared_ptr<const roots::Roots> roots)
    : profile(std::move(settings.profile)),
      backend(std::move(settings.backend)),
      storage(std::move(settings.storage)),
      timeout(settings.timeout),
      initial_backoff(settings.initial_backoff),
      key_source(std::move(settings.key_source)),
      max_retries(settings.max_retries),
      requests_per_minute(settings.requests_per_minute),
      throttle(settings.throttle),
      trust_roots(std::move(roots)),
      slot_(std::make_shared<Slot>()) {}

std::expected<Engine, error::Error> Engine::built_with_roots(Settings settings, process::Id who,
                                                             std::shared_ptr<const roots::Roots> roots) {
  // Taken out first: the engine keeps only the counters' folder, and the counters themselves go to
  // the first State.
  std::shared_ptr<usage::Counters> counters = std::move(settings.counters);
  Engine engine(std::move(settings), std::move(roots));
  // Without settings counters, usage_folder stays empty and later builds make counters for that
  // empty folder.
  if (counters) engine.usage_folder = counters->folder();

  const Storage& storage = engine.storage;
  // When both folders are set they must compare equal by named components, else the build fails
  // with kFoldersDiffer.
  if (storage.write && storage.replay && !same_folder(*storage.write, *storage.replay)) {
    return std::unexpected(error::Defect{messages::kFoldersDiffer});
  }
  for (const auto& folder : {storage.write, storage.replay}) {
    // A set folder that stat shows to be a regular file is refused; a path that does not exist
    // passes.
    if (folder && names_file(*folder)) return std::unexpected(error::RecordingNamesFile{});
  }

  // Nothing waits on a new engine's slot, so this cancel never has to end a wait.
  const Cancel never;
  // The first state is built for `who`, which need not be the current process; the counters lambda
  // runs only if a build runs, handing over the settings' counters or making new ones.
  auto first = engine.claimed(
      who,
      [&] {
        if (!counters) counters = std::make_shared<usage::Counters>(engine.usage_folder);
        return std::move(counters);
      },
      never, engine.by_fresh());
  // A failed first build drops the engine and returns that build's error.
  if (!first) return core::failure(std::move(first));
  return engine;
}

Engine::Build Engine::by_fresh() const {
  // The Build captures this, so it may be called only while this engine object lives; each use
  // here stays within the owning call.
  return [this](process::Id who, std::shared_ptr<usage::Counters> counters, const Cancel& cancel) {
    return fresh(who, std::move(counters), cancel);
  };
}

std::expected<std::shared_ptr<const State>, error::Error> Engine::state(const Cancel& cancel) const {
  return state_built_by(cancel, by_fresh());
}

std::expected<std::shared_ptr<const State>, error::Error> Engine::state_built_by(const Cancel& cancel,
                                                                                 const Build& build) const {
  // Counters are made only when a build actually runs, since the counters function is called
  // inside the builder.
  return claimed(
      process::current(), [&] { return std::make_shared<usage::Counters>(usage_folder); }, cancel, build);
}

std::expected<std::shared_ptr<const State>, error::Error> Engine::claimed(
    process::Id who, const std::function<std::shared_ptr<usage::Counters>()>& counters, const Cancel& cancel,
    const Build& build) const {
  // The slot returns the state it holds for the process or runs the builder; while waiting on
  // another thread's build it calls the waiter, which waits one Cancel::kSlice and lets cancel end
  // the wait.
  return slot_->current(
      who,
      [&]() -> std::expected<std::shared_ptr<const State>, error::Error> {
        auto built = build(who, counters(), cancel);
        if (!built) return core::failure(std::move(built));
        return std::make_shared<const State>(std::move(*built));
      },
      [&] { return cancel.wait(Cancel::kSlice); });
}

std::expected<State, error::Error> Engine::fresh(process::Id who, std::shared_ptr<usage::Counters> counters,
                                                 const Cancel& cancel) const {
  auto limits = limits::current(who, cancel);
  if (!limits) return core::failure(std::move(limits));

  std::shared_ptr<const store::fixture::Replayed> replay;
  // The fixture is read only for replay without write, the case store_mode opens read-only; its
  // read error ends the build.
  if (storage.replay && !storage.write) {
    auto read = store::fixture::Replayed::of(*storage.replay);
    if (!read) return core::failure(std::move(read));
    replay = std::move(*read);
  }

  // The scheme test is a case-sensitive prefix match on the URL text.
  const bool https = backend.url.text().starts_with("https://");
  http::Client client = http::Client::with_roots(timeout, https, *limits, trust_roots);
  client.pacing = pacing(requests_per_minute, backend.requests_per_minute);

  // The width is chosen last: an explicit throttle binds the whole process from here on, so
  // it is committed only by a build that can no longer fail.
  const limits::Selection width = (*limits)->widths.select(throttle);
  if (width.mismatch) return std::unexpected(error::ThrottleMismatch{width.width});

  // Copied before client is moved: designated initializers run in order and .pacing follows
  // .client.
  std::optional<std::chrono::nanoseconds> spacing = client.pacing;
  return State{
      .width = width.width,
      .replay = std::move(replay),
      .counters = std::move(counters),
      .limits = std::move(*limits),
      .client = std::move(client),
      .pacing = spacing,
      .kept = std::make_shared<store::Kept>(who),
  };
}

PackLimits Engine::pack_limits(const AskOptions& options) const {
  PackLimits limits;
  limits.question_cap = options.questions;
  limits.profile = profile;
  // hard_cap keeps the packer's default unless the call asks for the backend's byte cap.
  if (options.cap) limits.hard_cap = backend.max_request_bytes;
  // A batch of 0 is raised to 1; no batch gives kRecordsPerRequest (4096).
  limits.records_per_request = options.batch ? std::max<std::uint64_t>(*options.batch, 1) : kRecordsPerRequest;
  limits.strict = options.strict;
  return limits;
}

std::expected<std::optional<store::Store>, error::Error> Engine::store(const State& state) const {
  const std::optional<store::Mode> mode = store_mode(storage, backend.model.text());
  if (!mode) return std::nullopt;
  // store_mode gives a mode only when a folder is set, so replay is set whenever write is absent.
  const std::filesystem::path& folder = storage.write ? *storage.write : *storage.replay;
  auto opened = store::Store::open(folder, *mode, storage.private_folder, state.replay, state.kept);
  if (!opened) return core::failure(std::move(opened));
  return std::optional<store::Store>(std::move(*opened));
}

}  // namespace corvantis::engine::facade
