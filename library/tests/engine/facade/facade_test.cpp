/*
 * Tests how a facade Engine is built and how its shared per-process state behaves. Construction
 * checks the record and replay folders, the replay file and the throttle; other tests cover
 * request pacing, packer limits and store modes. Throttle and state are kept per process, so those
 * tests fork children through in_child and return a numbered code for each failed check. The state
 * tests wrap Engine::fresh in counting or blocking builders and call state_built_by from several
 * threads, or across a fork while a build is running.
 */
#include "engine/facade/facade.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace facade = corvantis::engine::facade;
namespace error = corvantis::engine::error;
namespace limits = corvantis::engine::limits;
namespace process = corvantis::engine::process;
namespace store = corvantis::engine::store;
namespace usage = corvantis::engine::usage;
using corvantis::core::backend::Backend;
using corvantis::engine::Cancel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A unique folder under the system temp directory, removed with everything in it when the object
// goes away.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "facade-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; without a folder the tests cannot run, so the process
    // aborts.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // Not copyable, so the folder is removed exactly once.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // Removal errors are ignored so the destructor cannot throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  // Binary mode writes the text byte for byte, with no newline translation.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

Backend backend(std::string_view model = "m-1", std::string_view url = "http://127.0.0.1:9") {
  auto resolved = Backend::resolve(url, std::nullopt, model);
  // Aborts when the URL or model does not resolve, since every test needs a backend.
  if (!resolved) std::abort();
  return *resolved;
}

// Each call gets new Counters with no usage folder, so engines built from separate calls share no
// counters.
facade::Settings settings(facade::Storage storage = {}, std::optional<std::uint8_t> throttle = std::nullopt) {
  return facade::Settings{
      .profile = std::nullopt,
      .backend = backend(),
      .storage = std::move(storage),
      .counters = std::make_shared<usage::Counters>(std::nullopt),
      .throttle = throttle,
  };
}

std::expected<facade::Engine, error::Error> build(facade::Settings s) {
  // Passes the current process as the process root, with nullptr as the last argument.
  return facade::Engine::built_with_roots(std::move(s), process::current(), nullptr);
}

// Runs `body` in a forked child (with a watchdog) and gives its exit code, or -signal.
int in_child(const std::function<int()>& body) {
  // alarm(20) ends a hung child through SIGALRM. _exit leaves the child without running exit
  // handlers or the test framework's teardown.
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Gives the exit code for a normal exit, or the signal number negated when the child was killed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A replay folder: a `corvantis.jsonl` with `text` and no database.
struct ReplayFolder {
  // `folder` is built before this body runs, so the file can be written into it here.
  explicit ReplayFolder(const std::string& text = "") { write_file(file(), text); }
  fs::path file() const { return folder.path() / "corvantis.jsonl"; }
  TempFolder folder;
};

// ----- construction checks -----

TEST(FacadeConstruction, RecordAndReplayFoldersMustNameOneFolder) {
  TempFolder temp;
  const std::string d = temp.path().string();
  struct Case {
    std::string write;
    std::string replay;
    bool differ;
  };
  // Trailing slashes, doubled slashes, "." segments and "./" name the same folder. A different
  // folder, a subfolder, a ".." segment, or a relative path against an absolute one all count as
  // different.
  const Case cases[] = {
      {d + "/rec/", d + "//rec", false}, {d + "/rec", d + "/./rec/", false}, {d + "//rec//", d + "/rec", false},
      {"rec", "./rec", false},           {d + "/rec", d + "/other", true},   {d + "/rec", d + "/rec/inner", true},
      {d + "/rec", d + "/rec/..", true}, {d + "/rec", "rec", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write + " | " + c.replay);
    auto engine = build(settings({.write = c.write, .replay = c.replay}));
    if (c.differ) {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error(), error::Error(error::Defect{facade::messages::kFoldersDiffer}));
      EXPECT_EQ(error::message(engine.error()), "defect: record and replay folders differ below the command edge");
    } else {
      EXPECT_TRUE(engine.has_value());
    }
  }
}

TEST(FacadeConstruction, AStorePathNamingARegularFileIsRefused) {
  TempFolder temp;
  // `file` exists as a regular file, `link` is a symlink to it and `missing` does not exist.
  const fs::path file = temp.path() / "answers";
  write_file(file, "x");
  const fs::path link = temp.path() / "link";
  fs::create_symlink(file, link);
  const fs::path missing = temp.path() / "not-yet";
  ReplayFolder damaged("not a replay line\n");

  struct Case {
    const char* name;
    facade::Storage storage;
    std::optional<error::Error> refused;
  };
  const Case cases[] = {
      {"write names a file", {.write = file}, error::RecordingNamesFile{}},
      {"write links to a file", {.write = link}, error::RecordingNamesFile{}},
      {"replay names a file", {.replay = file}, error::RecordingNamesFile{}},
      {"both name one file", {.write = file, .replay = file}, error::RecordingNamesFile{}},
      // The folder check comes first: a file against another path is the defect.
      {"write a file, replay elsewhere",
       {.write = file, .replay = missing},
       error::Defect{facade::messages::kFoldersDiffer}},
      // A damaged replay file is never read once the write path is refused.
      {"write a file over a damaged replay folder",
       {.write = file, .replay = damaged.folder.path()},
       error::Defect{facade::messages::kFoldersDiffer}},
      {"missing write folder", {.write = missing}, std::nullopt},
      {"missing replay folder", {.replay = missing}, std::nullopt},
      {"existing folders", {.write = temp.path(), .replay = temp.path()}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = build(settings(c.storage));
    if (c.refused) {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error(), *c.refused);
    } else {
      EXPECT_TRUE(engine.has_value()) << error::message(engine.error());
    }
  }
  // The message for a store path that names a file rather than a folder.
  EXPECT_EQ(error::message(error::RecordingNamesFile{}), "the recording folder names a file");
}

TEST(FacadeConstruction, TheFirstStateIsBuiltAtOnceWithTheSettingsOwnCounters) {
  TempFolder usage_folder;
  facade::Settings s = settings();
  // Counters on a real usage folder, so the engine's usage_folder can be checked against it.
  s.counters = std::make_shared<usage::Counters>(usage_folder.path());
  const std::shared_ptr<usage::Counters> counters = s.counters;
  auto engine = build(std::move(s));
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(engine->usage_folder, std::optional<fs::path>(usage_folder.path()));

  auto first = engine->state(Cancel());
  auto again = engine->state(Cancel());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(again.has_value());
  // The first call builds the state; the second returns the same shared state, not a rebuild.
  EXPECT_EQ(*first, *again);
  EXPECT_EQ((*first)->counters, counters);
  // The state holds the limits of the process passed at build time.
  EXPECT_EQ((*first)->limits, *limits::current(process::current(), Cancel()));

  // A copy of the engine (a model variant) shares the state.
  facade::Engine copy = *engine;
  copy.backend = backend("m-2");
  EXPECT_EQ(*copy.state(Cancel()), *first);
}

TEST(FacadeConstruction, ADamagedReplayFileFailsConstruction) {
  // A JSON line that is not an entry; construction must fail with the error that reading the
  // folder directly gives.
  ReplayFolder damaged("{\"not\":\"an entry\"}\n");
  auto engine = build(settings({.replay = damaged.folder.path()}));
  ASSERT_FALSE(engine.has_value());
  auto direct = store::fixture::Replayed::of(damaged.folder.path());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(engine.error(), direct.error());
}

// ----- pacing, packing limits and store modes -----

TEST(FacadePacing, SixtySecondsDividedByTheRateToTheNanosecond) {
  struct Case {
    std::uint32_t engine_rate;
    std::uint32_t backend_rate;
    std::optional<std::chrono::nanoseconds> spacing;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {1, 0, 60s},
      {7, 0, 8s + 571'428'571ns},
      {61, 0, 983'606'557ns},
      {60'000, 0, 1ms},
      {0, 30, 2s},
      {7, 30, 8s + 571'428'571ns},  // the engine's rate wins
      {0, 7, 8s + 571'428'571ns},
      {std::numeric_limits<std::uint32_t>::max(), 0, 13ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.engine_rate) + " over " + std::to_string(c.backend_rate));
    EXPECT_EQ(facade::pacing(c.engine_rate, c.backend_rate), c.spacing);
  }

  // The state carries the spacing, and so does its HTTP client.
  facade::Settings s = settings();
  // 30 requests per minute gives 60s/30 = 2s between requests.
  s.backend.requests_per_minute = 30;
  auto paced = build(std::move(s));
  ASSERT_TRUE(paced.has_value());
  auto state = paced->state(Cancel());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->pacing, std::optional<std::chrono::nanoseconds>(2s));
  EXPECT_EQ((*state)->client.pacing, std::optional<std::chrono::nanoseconds>(2s));
}

TEST(FacadePackLimits, OptionsAndEngineMakeThePackersLimits) {
  facade::Settings s = settings();
  s.backend.max_request_bytes = 5000;
  auto profile = corvantis::core::backend_profile::BackendProfile::parse(
      R"({"schema":"corvantis.backend-profile/1","name":"small","max_questions":3,"max_options":9})");
  ASSERT_TRUE(profile.has_value());
  s.profile = *profile;
  auto engine = build(std::move(s));
  ASSERT_TRUE(engine.has_value());
  auto plain = build(settings());
  ASSERT_TRUE(plain.has_value());

  // The largest uint64_t stands for no limit in the expectations.
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    const facade::Engine* engine;
    facade::AskOptions options;
    std::optional<std::uint64_t> question_cap;
    std::uint64_t hard_cap;
    std::uint64_t records;
    bool strict;
  };
  const Case cases[] = {
      {"defaults", &*engine, {}, std::nullopt, kNone, 4096, false},
      {"batch 0 is one record", &*engine, {.batch = 0}, std::nullopt, kNone, 1, false},
      {"batch", &*engine, {.batch = 17, .questions = 5}, 5, kNone, 17, false},
      {"cap applies the backend's bytes", &*engine, {.cap = true, .strict = true}, std::nullopt, 5000, 4096, true},
      {"no profile", &*plain, {.batch = kNone, .cap = true}, std::nullopt, 96'000, kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const facade::PackLimits got = c.engine->pack_limits(c.options);
    EXPECT_EQ(got.question_cap, c.question_cap);
    EXPECT_EQ(got.hard_cap, c.hard_cap);
    EXPECT_EQ(got.records_per_request, c.records);
    EXPECT_EQ(got.strict, c.strict);
    EXPECT_EQ(got.profile, c.engine->profile);
  }
}

TEST(FacadeStore, ModeFollowsTheFoldersAndTheModel) {
  const fs::path a = "/data/a";
  struct Case {
    facade::Storage storage;
    std::string_view model;
    std::optional<store::Mode> mode;
  };
  // Store mode is derived from the folders and the model. No folder gives no store, replay alone
  // ReadOnly and write alone WriteOnly. Both folders give ReadWrite, except WriteOverReplay for
  // the exact, case-sensitive model "ozm-latest". "/data/a" does not need to exist for this.
  const Case cases[] = {
      {{}, "ozm-latest", std::nullopt},
      {{.replay = a}, "m-1", store::Mode::ReadOnly},
      {{.replay = a}, "ozm-latest", store::Mode::ReadOnly},
      {{.write = a}, "m-1", store::Mode::WriteOnly},
      {{.write = a}, "ozm-latest", store::Mode::WriteOnly},
      {{.write = a, .replay = a}, "m-1", store::Mode::ReadWrite},
      {{.write = a, .replay = a}, "ozm-latest", store::Mode::WriteOverReplay},
      {{.write = a, .replay = a}, "ozm-latest-2", store::Mode::ReadWrite},
      {{.write = a, .replay = a}, "OZM-latest", store::Mode::ReadWrite},
      {{.write = a, .replay = a}, "ozm-lates", store::Mode::ReadWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.storage.write ? " write" : "") + (c.storage.replay ? " replay" : ""));
    EXPECT_EQ(facade::store_mode(c.storage, c.model), c.mode);
  }
}

TEST(FacadeStore, OpensTheFolderOfItsMode) {
  // Only a replay folder: read only, with the replay file read once into the state.
  ReplayFolder replay;
  auto replaying = build(settings({.replay = replay.folder.path()}));
  ASSERT_TRUE(replaying.has_value()) << error::message(replaying.error());
  auto replay_state = replaying->state(Cancel());
  ASSERT_TRUE(replay_state.has_value());
  ASSERT_NE((*replay_state)->replay, nullptr);
  auto read_only = replaying->store(**replay_state);
  ASSERT_TRUE(read_only.has_value()) << error::message(read_only.error());
  ASSERT_TRUE(read_only->has_value());
  EXPECT_EQ((*read_only)->mode(), store::Mode::ReadOnly);
  // The read-only store has no probe, unlike the cache stores below.
  EXPECT_EQ((*read_only)->probe(), std::nullopt);

  // No folder: no store.
  auto bare = build(settings());
  ASSERT_TRUE(bare.has_value());
  auto none = bare->store(**bare->state(Cancel()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A cache folder: read and written, except for "ozm-latest"; no preloaded replay file even
  // when the folder holds one.
  for (const auto& [model, mode] :
       {std::pair{"ozm-latest", store::Mode::WriteOverReplay}, std::pair{"ozm-latest.1", store::Mode::ReadWrite}}) {
    SCOPED_TRACE(model);
    ReplayFolder cache;
    facade::Settings s = settings({.write = cache.folder.path(), .replay = cache.folder.path()});
    s.backend = backend(model);
    auto engine = build(std::move(s));
    ASSERT_TRUE(engine.has_value());
    auto state = engine->state(Cancel());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->replay, nullptr);
    auto opened = engine->store(**state);
    ASSERT_TRUE(opened.has_value()) << error::message(opened.error());
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->mode(), mode);
    EXPECT_NE((*opened)->probe(), std::nullopt);
  }
}

// ----- the worker width of a process -----

// Each sequence runs in a process of its own: the width is chosen once per process.
TEST(FacadeWidth, ThrottleSequencesOfOneProcess) {
  // Two engines with throttle 8 build; 16 is refused naming 8 twice; no throttle then gets 8.
  EXPECT_EQ(in_child([] {
              auto first = build(settings({}, 8));
              auto second = build(settings({}, 8));
              if (!first || !second) return 1;
              // Both engines read the throttle of 8 as the state's width.
              if ((*first->state(Cancel()))->width != 8 || (*second->state(Cancel()))->width != 8) return 2;
              auto third = build(settings({}, 16));
              // A second, different throttle is refused, and the error names the one already in
              // force.
              if (third || third.error() != error::Error(error::ThrottleMismatch{8})) return 3;
              if (error::message(third.error()) !=
                  "throttle 8 is already active for this process; use throttle 8 or drop the throttle argument") {
                return 4;
              }
              auto fourth = build(settings());
              if (!fourth || (*fourth->state(Cancel()))->width != 8) return 5;
              return 0;
            }),
            0);

  // No throttle first gets 4 and keeps it; throttle 8 still builds afterwards, with 8.
  EXPECT_EQ(in_child([] {
              auto first = build(settings());
              // Without any throttle the first width is 4.
              if (!first || (*first->state(Cancel()))->width != 4) return 1;
              auto second = build(settings({}, 8));
              if (!second || (*second->state(Cancel()))->width != 8) return 2;
              // The first engine keeps width 4 even after a throttle of 8 was accepted.
              if ((*first->state(Cancel()))->width != 4) return 3;
              auto third = build(settings());
              if (!third || (*third->state(Cancel()))->width != 8) return 4;
              return 0;
            }),
            0);

  // A construction that fails on its replay file does not pin its throttle.
  EXPECT_EQ(in_child([] {
              ReplayFolder damaged("damaged\n");
              auto failed = build(settings({.replay = damaged.folder.path()}, 8));
              auto direct = store::fixture::Replayed::of(damaged.folder.path());
              if (failed || direct || failed.error() != direct.error()) return 1;
              auto limits = limits::current(process::current(), Cancel());
              // No width has been chosen after the failed build, so any throttle may still come
              // first.
              if (!limits || (*limits)->widths.state().chosen.has_value()) return 2;
              auto later = build(settings({}, 16));
              if (!later) return 3;
              if ((*later->state(Cancel()))->width != 16) return 4;
              // A refused throttle changes nothing either.
              if (build(settings({}, 8)).has_value()) return 5;
              // The refused throttle of 8 left the chosen width at 16.
              if ((*limits)->widths.state().chosen != std::optional<std::uint8_t>(16)) return 6;
              return 0;
            }),
            0);
}

// ----- one state per process -----

// `fresh`, counted, and held for a while so that the other callers come while it builds.
facade::Engine::Build counted(const facade::Engine& engine, std::atomic<int>& builds) {
  // The 60ms sleep keeps the build running long enough for the other threads to arrive while it is
  // in progress.
  return [&](process::Id who, std::shared_ptr<usage::Counters> counters, const Cancel& cancel) {
    ++builds;
    std::this_thread::sleep_for(60ms);
    return engine.fresh(who, std::move(counters), cancel);
  };
}

TEST(FacadeState, EightThreadsOfANewProcessBuildOneState) {
  TempFolder usage_folder;
  facade::Settings s = settings();
  s.counters = std::make_shared<usage::Counters>(usage_folder.path());
  auto engine = build(std::move(s));
  ASSERT_TRUE(engine.has_value());
  // Builds the parent's state before the fork, so the child starts with a slot built for another
  // process.
  auto parents = engine->state(Cancel());
  ASSERT_TRUE(parents.has_value());
  const std::shared_ptr<const facade::State> parent = *parents;
  const long parent_uses = parent.use_count();

  // In the child the slot reads as built for the parent: the first calls build the child's own.
  const int code = in_child([&] {
    std::atomic<int> builds{0};
    const facade::Engine::Build build_counted = counted(*engine, builds);
    // Every thread waits on the latch until all eight arrive, so all eight call state_built_by
    // together.
    std::latch go(8);
    std::vector<std::shared_ptr<const facade::State>> got(8);
    std::atomic<int> failed{0};
    {
      // The jthreads join when this block ends, so every result is in `got` before it is checked.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          auto state = engine->state_built_by(Cancel(), build_counted);
          if (state) {
            got[i] = *state;
          } else {
            ++failed;
          }
        });
      }
    }
    if (failed != 0) return 1;
    // Eight callers, one build: the other seven wait for it and share its result.
    if (builds != 1) return 2;
    for (const auto& state : got) {
      if (state != got[0]) return 3;
    }
    if (got[0] == parent) return 4;
    auto plain = engine->state(Cancel());
    if (!plain || *plain != got[0]) return 5;
    if (got[0]->limits != *limits::current(process::current(), Cancel())) return 6;
    // The child's state has its own process limits and its own counters, unlike the parent's.
    if (got[0]->limits == parent->limits) return 7;
    // Its own counters, on the engine's usage folder.
    if (got[0]->counters == parent->counters) return 8;
    if (got[0]->counters->folder() != std::optional<fs::path>(usage_folder.path())) return 9;
    // Building the child's state took no reference to the parent's state.
    if (parent.use_count() != parent_uses) return 10;
    return 0;
  });
  EXPECT_EQ(code, 0);

  auto after = engine->state(Cancel());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, parent);
  // The parent's state is unchanged; the extra use is the reference held by `after`.
  EXPECT_EQ(parent.use_count(), parent_uses + 1);
}

TEST(FacadeState, AChildIsNotHeldByABuildItsParentWasRunningAtTheFork) {
  auto built = build(settings());
  ASSERT_TRUE(built.has_value());
  const facade::Engine& engine = *built;

  // In a child of this process a thread is building when the child forks again.
  const int code = in_child([&] {
    std::latch building(1);
    std::latch finish(1);
    // Signals that it is building, then blocks until released, so the state is still being built
    // when the child forks.
    const facade::Engine::Build held = [&](process::Id who, std::shared_ptr<usage::Counters> counters,
                                           const Cancel& cancel) {
      building.count_down();
      finish.wait();
      return engine.fresh(who, std::move(counters), cancel);
    };
    std::shared_ptr<const facade::State> built_by_thread;
    std::jthread builder([&] {
      auto state = engine.state_built_by(Cancel(), held);
      if (state) built_by_thread = *state;
    });
    // Whatever ends this child early lets the builder go before joining it.
    struct Release {
      std::latch& finish;
      ~Release() { finish.count_down(); }
    };
    std::optional<Release> release(std::in_place, finish);
    building.wait();

    // A caller of the same process waits for the builder, and its cancel ends the wait.
    Cancel stopped;
    stopped.stopped->store(true);
    // The flag is already set when the call starts waiting on the builder, so it returns Cancelled
    // and never sees a state.
    auto waited = engine.state(stopped);
    if (waited || waited.error() != error::Error(error::Cancelled{})) return 11;

    // The grandchild takes the build over: it builds its own state at once.
    const int grandchild = in_child([&] {
      // The fork carried over a build in progress, but the grandchild builds at once for its own
      // process and does not wait on it.
      auto state = engine.state(Cancel());
      if (!state) return 1;
      auto mine = limits::current(process::current(), Cancel());
      if (!mine || (*state)->limits != *mine) return 2;
      auto again = engine.state(Cancel());
      if (!again || *again != *state) return 3;
      return 0;
    });
    // Grandchild codes are offset by 20 so they stay apart from this child's own codes.
    if (grandchild != 0) return 20 + grandchild;

    // Frees the builder, which then finishes its build.
    release.reset();
    builder.join();
    if (built_by_thread == nullptr) return 12;
    auto after = engine.state(Cancel());
    // The state the held build made becomes the one every later caller in this process gets.
    if (!after || *after != built_by_thread) return 13;
    if (built_by_thread->limits != *limits::current(process::current(), Cancel())) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
