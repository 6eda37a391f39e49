/*
 * Tests the public Engine built from settings Fields through EngineBuilder. They cover the order
 * of the build's checks, parsing of the batch text, the settings handed on to the facade engine,
 * trust roots from a CA bundle, the bounds on the profile file, and how the storage folders are
 * chosen from the builder, the environment and the configuration file. Further tests cover
 * process-wide state: the active throttle, the cached default_engine, send totals and usage counts
 * that every engine in a process shares, and for_model engines that reuse the key and state. Tests
 * that change the environment or process totals run inside testing::in_child, and a forked child
 * starts its own counts. plain, built and ask_one are shared by most tests.
 */
#include "api/engine.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/settings.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/pipeline/host.hpp"
#include "engine/roots.hpp"
#include "support/child.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/pki.hpp"
#include "support/usage_files.hpp"

namespace corvantis::api::engine {
namespace {

namespace pipeline = corvantis::engine::pipeline;
namespace engine_error = corvantis::engine::error;
using core::batch::Setting;
using corvantis::engine::Cancel;
using corvantis::engine::usage::counts::Counts;
using settings::CacheChoice;
using settings::EngineBuilder;
using settings::Fields;
using testing::DecideAsker;
using testing::Decision;
using testing::Loopback;
using testing::TempFolder;
using testing::TextRecord;
using testing::XdgTree;
using namespace std::chrono_literals;

// Placed under CORVANTIS_API_KEY in plain(). The tests compare both key_source's output and the
// Authorization header against it.
constexpr std::string_view kKey = "test-key";

// Settings that build without the environment: an address on the loopback, a key, no cache.
Fields plain(std::string base = "http://127.0.0.1:9/v1") {
  Fields fields;
  fields.base_url = std::move(base);
  // The key is given in the captured key map, so building never reads the real environment for it.
  fields.captured.key_map.emplace("CORVANTIS_API_KEY", std::make_shared<const std::string>(kKey));
  // The cache is off so that a plain build chooses no cache folder.
  fields.cache = CacheChoice::off();
  return fields;
}

std::expected<Engine, error::Error> built(Fields fields) {
  EngineBuilder builder;
  builder.fields = std::move(fields);
  // The builder is moved into build(), so each call builds from a fresh builder.
  return std::move(builder).build();
}

// The message of a build that must fail, or what it built.
std::string refusal(const std::expected<Engine, error::Error>& engine) {
  // Yields "(built)" on success, so EXPECT_EQ shows a readable mismatch instead of reading the
  // error of a result that has none.
  return engine ? std::string("(built)") : engine.error().message();
}

// Asks one decide question about one record through the facade engine: the decision, or the
// engine error the row failed with.
std::expected<Decision, engine_error::Error> ask_one(const facade::Engine& engine) {
  // Uses one record and one decide question. The cell receives the single row the pipeline
  // produces.
  DecideAsker asker = testing::decide_asker(engine, "Is the customer asking for a refund?");
  pipeline::Cell<DecideAsker> cell;
  auto outcome = engine.ask_all(
      asker, facade::AskOptions{},
      pipeline::eager<DecideAsker>({TextRecord{"I was charged twice.", 0}}, pipeline::SingleStep<DecideAsker>(cell)),
      Cancel{});
  // A failure of the whole ask is returned first. A row that failed then gives its own engine
  // error.
  if (!outcome) return std::unexpected(std::move(outcome).error());
  auto row = pipeline::single_row<DecideAsker>(std::move(cell));
  if (!row) return std::unexpected(std::move(row).error());
  if (row->has_value()) return std::move(row->value());
  const engine_error::Error* failed = row->error().engine_error();
  // A row refused without an engine error becomes a Defect, so callers always get an engine error.
  if (failed == nullptr) return std::unexpected(engine_error::Error(engine_error::Defect{"the row was refused"}));
  return std::unexpected(*failed);
}

// Each case sets the fault of the step it names together with faults of later steps. Getting the
// named step's message therefore proves that step runs before the later ones: batch, backend, CA
// bundle, profile, then folders.
TEST(Build, StopsAtTheFirstFailingStep) {
  TempFolder temp;
  struct Case {
    const char* name;
    std::function<void(Fields&)> faults;
    std::string_view message;
    error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"the batch before the backend",
       [](Fields& f) {
         // "0" is a refused batch text; see the batch test below.
         f.batch_text = "0";
         f.captured.env_backend = "nosuch";
         // The base address is cleared so that the unknown backend name is what the build
         // resolves.
         f.base_url.reset();
       },
       messages::kBatch, error::Kind::Usage},
      {"the backend before the CA bundle",
       [](Fields& f) {
         f.base_url.reset();
         f.captured.env_backend = "nosuch";
         // A relative path is refused as not absolute before the profile is read.
         f.ca_bundle = "relative.pem";
       },
       "unknown backend `nosuch`; the built-in backends are `liquid`, `ollama` and `quandrel`, and the "
       "configuration file may name more",
       error::Kind::Usage},
      {"the CA bundle before the profile",
       [&](Fields& f) {
         f.ca_bundle = "relative.pem";
         f.profile = settings::Profile::file(temp.path() / "missing.json");
       },
       corvantis::engine::roots::messages::kNotAbsolute, error::Kind::Usage},
      {"the profile before the folders",
       [&](Fields& f) {
         f.profile = settings::Profile::file(temp.path() / "missing.json");
         f.record = "/data/a";
         // Record and replay name two different folders, which is the folder check's fault.
         f.replay = "/data/b";
       },
       messages::kProfileUnreadable, error::Kind::Local},
      {"the folders",
       [](Fields& f) {
         f.record = "/data/a";
         f.replay = "/data/b";
       },
       messages::kTwoFolders, error::Kind::Usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields = plain();
    c.faults(fields);
    const auto engine = built(std::move(fields));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), c.message);
    EXPECT_EQ(engine.error().kind(), c.kind);
    // None of these refusals is retryable, and none carries facts.
    EXPECT_FALSE(engine.error().retryable());
    EXPECT_EQ(engine.error().facts(), nullptr);
  }
}

TEST(Build, TheBatchVariableTakesMaxOrAWholeNumber) {
  struct Case {
    const char* text;
    std::optional<Setting> batch;  // none: refused
  };
  // Only lowercase "max" is accepted as text. Leading zeros are allowed, and the largest 64-bit
  // value is accepted while one more overflows and is refused. Zero, a sign, surrounding space and
  // words are all refused.
  const std::vector<Case> cases = {
      {"max", Setting::max()},
      {"007", Setting::records(7)},
      {"18446744073709551615", Setting::records(std::numeric_limits<std::uint64_t>::max())},
      {"0", std::nullopt},
      {"+5", std::nullopt},
      {"5 ", std::nullopt},
      {"five", std::nullopt},
      {"MAX", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fields fields = plain();
    fields.batch_text = c.text;
    const auto engine = built(std::move(fields));
    if (c.batch) {
      ASSERT_TRUE(engine) << engine.error().message();
      EXPECT_EQ(engine->batch(), c.batch);
    } else {
      EXPECT_EQ(refusal(engine), messages::kBatch);
    }
  }

  // Without any batch text, the engine has no batch setting at all.
  Fields none = plain();
  EXPECT_EQ(built(std::move(none)).value().batch(), std::nullopt);

  // An explicit batch drops the variable's text before the build looks at it.
  EngineBuilder builder;
  builder.fields = plain();
  builder.fields.batch_text = "five";
  // The explicit batch wins, and the unparseable "five" is never reported.
  const auto engine = std::move(builder).batch(*Setting::records(3)).build();
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->batch(), Setting::records(3));
}

TEST(Build, TheEngineCarriesItsSettingsToTheFacadeEngine) {
  // The base ends in a slash here but not in the loopback tests. Both give ".../v1/ostrivel", so
  // the path is joined with a single slash either way.
  Fields fields = plain("https://backend.example/v1/");
  fields.max_requests = 9;
  fields.prices = results::call::Price{1'500'000, 2'000'000};
  fields.max_request_bytes = 5000;
  fields.timeout = 7s;
  fields.max_retries = 2;
  fields.requests_per_minute = 90;
  const auto engine = built(std::move(fields));
  ASSERT_TRUE(engine) << engine.error().message();
  // max_requests becomes the engine's record limit.
  EXPECT_EQ(engine->record_limit(), 9u);
  EXPECT_EQ(engine->price(), (results::call::Price{1'500'000, 2'000'000}));
  EXPECT_EQ(engine->profile(), std::nullopt);
  const facade::Engine& under = *engine->facade();
  EXPECT_EQ(under.backend.url.text(), "https://backend.example/v1/ostrivel");
  EXPECT_EQ(under.backend.max_request_bytes, 5000u);
  EXPECT_EQ(under.timeout, 7s);
  // Not set in the fields, so this is the default backoff of one second.
  EXPECT_EQ(under.initial_backoff, 1s);
  EXPECT_EQ(under.max_retries, 2u);
  EXPECT_EQ(under.requests_per_minute, 90u);
  // With no CA bundle there are no custom trust roots, and with no process totals there is no send
  // limit.
  EXPECT_EQ(under.trust_roots, nullptr);
  EXPECT_EQ(under.send_limit, std::nullopt);
  // key_source is a callable that yields the captured key when it is asked.
  EXPECT_EQ((*under.key_source)(), kKey);

  // A copy is the same engine.
  const Engine copy = *engine;
  // A copy shares the same facade engine pointer rather than building a new one.
  EXPECT_EQ(copy.facade(), engine->facade());
}

TEST(Build, TheCaBundleIsTheOnlyTrustedRoot) {
  const auto& pki = testing::test_pki();
  // The loopback serves TLS with the test PKI's certificate and key, so only clients that trust
  // the test CA accept it.
  Loopback server(Loopback::Options{.tls = Loopback::Tls{pki.cert, pki.key}});

  Fields trusting = plain(server.base());
  trusting.ca_bundle = pki.ca.string();
  const auto engine = built(std::move(trusting));
  ASSERT_TRUE(engine) << engine.error().message();
  ASSERT_NE(engine->facade()->trust_roots, nullptr);
  // The bundle's single certificate is the whole trust set.
  EXPECT_EQ(engine->facade()->trust_roots->certificates().size(), 1u);
  const auto answered = ask_one(*engine->facade());
  ASSERT_TRUE(answered) << engine_error::message(answered.error());
  EXPECT_EQ(answered->yes, true);

  // The public roots do not know the test authority.
  const auto untrusting = built(plain(server.base()));
  ASSERT_TRUE(untrusting) << untrusting.error().message();
  // Without the bundle, the handshake fails as a TLS transport error.
  EXPECT_EQ(ask_one(*untrusting->facade()).error(),
            engine_error::Error(engine_error::Transport{engine_error::TransportKind::Tls}));
  // Only the trusted ask reached the server as a request; the failed handshake is not counted.
  EXPECT_EQ(server.count(), 1u);

  // Neither a named pipe nor a folder is waited on.
  TempFolder temp;
  const auto fifo = temp.path() / "bundle.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both a FIFO and a directory must be refused within a second. Opening a FIFO for reading would
  // otherwise block until a writer appears.
  for (const std::filesystem::path& path : {fifo, temp.path()}) {
    SCOPED_TRACE(path.string());
    Fields fields = plain();
    fields.ca_bundle = path.string();
    const auto started = std::chrono::steady_clock::now();
    const auto refused = built(std::move(fields));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), corvantis::engine::roots::messages::kUnreadable);
    // An unreadable bundle is a Local error, whereas a relative path is a Usage error.
    EXPECT_EQ(refused.error().kind(), error::Kind::Local);
  }
}

TEST(Build, TheProfileFileIsReadWholeAndBounded) {
  TempFolder temp;
  const std::string valid = R"({"schema":"corvantis.backend-profile/1","name":"small","max_questions":4})";
  const auto file = [&](const char* name, const std::string& text) {
    const auto path = temp.path() / name;
    testing::write_file(path, text);
    return path;
  };
  const auto fifo = temp.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string largest = valid;
  // Padded with trailing spaces, which still parse as JSON, to exactly kMostProfileBytes. The "one
  // more byte" case then sits just past the bound.
  largest.resize(kMostProfileBytes, ' ');

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string expected;  // "" when it builds
  };
  const std::vector<Case> cases = {
      {"a profile", file("valid.json", valid), ""},
      {"a profile of the largest size", file("largest.json", largest), ""},
      {"one byte more", file("larger.json", largest + " "), std::string(messages::kProfileUnreadable)},
      {"a missing file", temp.path() / "missing.json", std::string(messages::kProfileUnreadable)},
      {"a named pipe", fifo, std::string(messages::kProfileUnreadable)},
      {"a folder", temp.path(), std::string(messages::kProfileUnreadable)},
      {"not UTF-8", file("latin.json", "{\"name\":\"caf\xe9\"}"), std::string(messages::kProfileUnreadable)},
      {"not JSON", file("text.json", "limits: 4"), "the profile file is not valid JSON"},
      {"no limit", file("bare.json", R"({"schema":"corvantis.backend-profile/1","name":"small"})"),
       "the profile file names at least one limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields = plain();
    fields.profile = settings::Profile::file(c.path);
    const auto started = std::chrono::steady_clock::now();
    const auto engine = built(std::move(fields));
    // The time bound shows that neither the FIFO nor the folder is waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    if (c.expected.empty()) {
      ASSERT_TRUE(engine) << engine.error().message();
      ASSERT_TRUE(engine->profile());
      EXPECT_EQ(engine->profile()->name.text(), "small");
      EXPECT_EQ(engine->profile()->max_questions, 4u);
      // The facade engine holds the same profile the Engine reports.
      EXPECT_EQ(engine->facade()->profile, engine->profile());
    } else {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error().message(), c.expected);
      // Every profile failure is Local, even the JSON and missing-limit refusals with their own
      // messages.
      EXPECT_EQ(engine.error().kind(), error::Kind::Local);
    }
  }
}

// The storage as one line: the write and read folders ("-" for none), the default-folder flag
// and the cache flag.
std::string described(const facade::Storage& storage) {
  const auto folder = [](const std::optional<std::filesystem::path>& path) {
    return path ? path->string() : std::string("-");
  };
  // private_folder marks the default cache folder, and count_cached marks whether the cache is on.
  return fmt::format("write={} read={} private={} cache={}", folder(storage.write), folder(storage.replay),
                     storage.private_folder, storage.count_cached);
}

TEST(Build, FoldersFromTheSettingsTheEnvironmentAndTheConfigurationFile) {
  XdgTree tree;
  using Apply = std::function<settings::Built(EngineBuilder)>;
  // Each builder step returns a Built. A failed first step is passed on unchanged, so the second
  // step runs only on success.
  const auto record_replay = [](std::string record, std::string replay) -> Apply {
    return [=](EngineBuilder b) {
      auto r = std::move(b).record(record);
      return r ? std::move(*r).replay(replay) : r;
    };
  };
  const auto record = [](std::string path) -> Apply {
    return [=](EngineBuilder b) { return std::move(b).record(path); };
  };
  const auto cache_at = [](std::string path) -> Apply {
    return [=](EngineBuilder b) { return std::move(b).cache_at(path); };
  };
  // Leaves the builder as from_env made it, so the environment and configuration file alone decide
  // the storage.
  const Apply as_it_is = [](EngineBuilder b) -> settings::Built { return b; };

  struct Case {
    const char* name;
    Apply apply;
    std::optional<std::string> config;  // members of the configuration file
    std::optional<std::string> cache_variable;
    // With both unset, no default cache folder can be derived.
    bool no_home = false;  // neither XDG_CACHE_HOME nor HOME
    std::string expected;
  };
  // The XdgTree's cache folder, which is the one expected when nothing else chooses.
  const std::string default_cache = tree.cache().string();
  // Folder comparison treats "/data/x", "/data//x/" and "data/./x/" as the same folder as their
  // plain forms, but not "./data" versus "data" or "/a/../b" versus "/b". The folders are kept as
  // written. Choices then rank as follows: an explicit cache_at or no_cache beats CORVANTIS_CACHE;
  // CORVANTIS_CACHE beats the file's "cache":false; the default folder comes last.
  const std::vector<Case> cases = {
      {"record and replay on one folder written two ways",
       record_replay("/data/x", "/data//x/"),
       {},
       {},
       false,
       "write=/data/x read=/data//x/ private=false cache=false"},
      {"an inner dot names nothing",
       record_replay("data/./x/", "data//x"),
       {},
       {},
       false,
       "write=data/./x/ read=data//x private=false cache=false"},
      {"a leading dot counts", record_replay("./data", "data"), {}, {}, false, std::string(messages::kTwoFolders)},
      {"two dots are compared as they stand",
       record_replay("/a/../b", "/b"),
       {},
       {},
       false,
       std::string(messages::kTwoFolders)},
      {"a record folder beside a cache folder",
       [](EngineBuilder b) {
         // A cache folder that is also the record folder is refused.
         auto r = std::move(b).record("/data/x");
         return r ? std::move(*r).cache_at("/data/x") : r;
       },
       {},
       {},
       false,
       std::string(messages::kCacheBeside)},
      {"a record folder ignores CORVANTIS_CACHE",
       record("/data/x"),
       {},
       "/env/cache",
       false,
       "write=/data/x read=- private=false cache=false"},
      {"a replay folder without the cache",
       [](EngineBuilder b) {
         auto r = std::move(b).replay("/data/x");
         // no_cache returns the builder itself, so it is wrapped back into a Built to match the
         // other branch.
         return r ? settings::Built(std::move(*r).no_cache()) : r;
       },
       {},
       {},
       false,
       "write=- read=/data/x private=false cache=false"},
      {"an explicit cache folder",
       cache_at("/explicit"),
       {},
       "/env/cache",
       false,
       "write=/explicit read=/explicit private=false cache=true"},
      {"no cache",
       [](EngineBuilder b) -> settings::Built { return std::move(b).no_cache(); },
       {},
       "/env/cache",
       false,
       "write=- read=- private=false cache=false"},
      {"CORVANTIS_CACHE",
       as_it_is,
       {},
       "/env/cache",
       false,
       "write=/env/cache read=/env/cache private=false cache=true"},
      {"the file turns the cache off",
       as_it_is,
       R"("cache":false)",
       {},
       false,
       "write=- read=- private=false cache=false"},
      {"CORVANTIS_CACHE over the file's switch", as_it_is, R"("cache":false)", "/env/cache", false,
       "write=/env/cache read=/env/cache private=false cache=true"},
      {"the default cache folder",
       as_it_is,
       {},
       {},
       false,
       fmt::format("write={0} read={0} private=true cache=true", default_cache)},
      {"the default choice restored",
       [](EngineBuilder b) { return std::move(b).no_cache().default_cache(); },
       {},
       {},
       false,
       fmt::format("write={0} read={0} private=true cache=true", default_cache)},
      {"no default cache folder", as_it_is, {}, {}, true, std::string(messages::kNoDefaultCache)},
  };
  // setenv and unsetenv change the process environment, so the cases run in a child and leave the
  // test process untouched.
  testing::in_child([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Rewrites the configuration file for this case; an absent config leaves the file without
      // these members.
      tree.reset(c.config);
      if (c.cache_variable) ::setenv("CORVANTIS_CACHE", c.cache_variable->c_str(), 1);
      if (c.no_home) {
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("HOME");
      }
      auto builder = EngineBuilder::from_env();
      ASSERT_TRUE(builder) << builder.error().message();
      // A fixed base address, so the backend resolves whatever the configuration file holds.
      builder = std::move(*builder).base_url("http://127.0.0.1:9/v1");
      ASSERT_TRUE(builder);
      builder = c.apply(std::move(*builder));
      ASSERT_TRUE(builder) << builder.error().message();
      const auto engine = std::move(*builder).build();
      EXPECT_EQ(engine ? described(engine->facade()->storage) : engine.error().message(), c.expected);
      if (!engine) {
        // Every refused storage choice here is a Usage error.
        EXPECT_EQ(engine.error().kind(), error::Kind::Usage);
      }
    }
  });
}

// The throttle is process-wide. Once one engine has set 8, a different width is refused, but an
// engine that sets none is built and uses the active 8.
TEST(Build, AnotherActiveThrottleFailsTheConstruction) {
  testing::in_child([] {
    Fields first = plain();
    first.throttle = 8;
    ASSERT_TRUE(built(std::move(first)));
    Fields second = plain();
    second.throttle = 4;
    const auto engine = built(std::move(second));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().kind(), error::Kind::Usage);
    EXPECT_EQ(engine.error().message(),
              "throttle 8 is already active for this process; use throttle 8 or drop the throttle argument");
    // An engine with no throttle of its own takes the active one.
    ASSERT_TRUE(built(plain()));
  });
}

// default_engine does not keep a failure, so a later call rebuilds. It does keep the first engine
// it builds, and from then on the environment is not read.
TEST(DefaultEngine, KeepsTheFirstEngineBuiltAndNoFailure) {
  XdgTree tree;
  testing::in_child([&] {
    tree.reset_environment();
    ::setenv("CORVANTIS_BATCH", "0", 1);
    const auto failed = default_engine();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), messages::kBatch);

    // The environment mended, the next call builds; threads racing on the empty cell all get
    // the one engine kept.
    ::unsetenv("CORVANTIS_BATCH");
    std::vector<const facade::Engine*> seen(8, nullptr);
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
          const auto engine = default_engine();
          if (engine) seen[i] = engine->facade().get();
        });
      }
    }
    const auto kept = default_engine();
    ASSERT_TRUE(kept) << kept.error().message();
    // A slot left null would mean a thread got an error, which fails this check too.
    for (const facade::Engine* each : seen) EXPECT_EQ(each, kept->facade().get());

    // A broken environment no longer matters.
    ::setenv("CORVANTIS_BATCH", "0", 1);
    EXPECT_EQ(default_engine().value().facade(), kept->facade());

    // A forked child finds the engine and builds its own state for it.
    const auto parents = kept->facade()->state(Cancel{}).value();
    testing::in_child([&] {
      const auto found = default_engine();
      ASSERT_TRUE(found);
      EXPECT_EQ(found->facade(), kept->facade());
      const auto own = found->facade()->state(Cancel{});
      ASSERT_TRUE(own);
      // The child finds the same engine but builds a distinct state rather than using the
      // parent's.
      EXPECT_NE(own->get(), parents.get());
    });
  });
}

TEST(ForModel, TheSameModelIsTheEngineAndAnotherSharesItsKeyAndState) {
  Loopback server;
  const auto engine = built(plain(server.base() + "/v1"));
  ASSERT_TRUE(engine) << engine.error().message();
  const auto& own = engine->facade();

  // Both no model and the engine's own model name return the engine's own facade.
  EXPECT_EQ(engine->for_model(std::nullopt).value(), own);
  EXPECT_EQ(engine->for_model("ozm-1.13.0").value(), own);

  const auto other = engine->for_model("brevlo-2");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->get(), own.get());
  EXPECT_EQ((*other)->backend.url, own->backend.url);
  EXPECT_EQ((*other)->backend.model.text(), "brevlo-2");
  EXPECT_EQ((*other)->key_source, own->key_source);
  // The other-model engine shares the same state object, so it counts on the same totals.
  EXPECT_EQ((*other)->state(Cancel{}).value(), own->state(Cancel{}).value());
  // Nothing is kept between calls.
  EXPECT_NE(engine->for_model("brevlo-2").value(), *other);

  // It asks at the engine's own address with its own model.
  ASSERT_TRUE(ask_one(**other));
  ASSERT_EQ(server.count(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.target, "/v1/ostrivel");
  EXPECT_NE(request.body.find(R"("model":"brevlo-2")"), std::string::npos) << request.body;
  EXPECT_EQ(request.header("authorization"), fmt::format("Bearer {}", kKey));

  // A model name with a control character fails only after the address was resolved once, so it is
  // reported as a Defect rather than a usage error.
  const auto refused = engine->for_model("brevlo\x01");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::Defect);
  EXPECT_EQ(refused.error().message(), "defect: a resolved address was refused again");
}

TEST(SendLimits, TheProcessTotalsStopRequestsBeforeTheyLeave) {
  testing::in_child([] {
    Loopback server;
    Fields none = plain(server.base());
    // With a total of zero, the first request is denied before it is sent.
    none.max_requests_total = 0;
    const auto no_request = built(std::move(none));
    ASSERT_TRUE(no_request);
    EXPECT_EQ(ask_one(*no_request->facade()).error(), engine_error::Error(engine_error::BudgetSpent{}));

    Fields small = plain(server.base());
    // A total of 10 estimated input tokens is smaller than the one question's estimate, so it too
    // is denied before sending.
    small.max_estimated_input_tokens_total = 10;
    const auto few_tokens = built(std::move(small));
    ASSERT_TRUE(few_tokens);
    const auto denied = ask_one(*few_tokens->facade());
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().is<engine_error::EstimatedInputDenied>()) << engine_error::message(denied.error());
    // Neither denied request reached the server.
    EXPECT_EQ(server.count(), 0u);
  });
}

TEST(SendLimits, EveryEngineOfAProcessCountsAgainstOneCount) {
  testing::in_child([] {
    Loopback server;
    const auto one_request = [&] {
      Fields fields = plain(server.base());
      // Each engine allows one request in total, but both count against one process-wide total.
      fields.max_requests_total = 1;
      return built(std::move(fields)).value();
    };
    const Engine first = one_request();
    const Engine second = one_request();
    ASSERT_TRUE(ask_one(*first.facade()));
    // The first engine spent the process's single request, so the second engine is refused.
    EXPECT_EQ(ask_one(*second.facade()).error(), engine_error::Error(engine_error::BudgetSpent{}));
    EXPECT_EQ(server.count(), 1u);

    // A forked child counts from zero.
    testing::in_child([&] { EXPECT_TRUE(ask_one(*second.facade())); });
    EXPECT_EQ(server.count(), 2u);
  });
}

TEST(Usage, TheTotalsOfThisProcess) {
  testing::in_child([] {
    Loopback server;
    Fields fields = plain(server.base());
    fields.throttle = 5;
    const auto engine = built(std::move(fields));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->usage(), Counts{});
    ASSERT_TRUE(ask_one(*engine->facade()));
    const std::uint64_t body = server.requests().front().body.size();
    // Input tokens are estimated from the request body as bytes / 4 + 1. For example, a 400-byte
    // body counts 101 tokens.
    EXPECT_EQ(engine->usage(), (Counts{.requests_sent = 1, .input_tokens = body / 4 + 1, .output_tokens = 1}));
    // A model-specific engine counts on the same totals.
    ASSERT_TRUE(ask_one(*engine->for_model("brevlo-2").value()));
    EXPECT_EQ(engine->usage().requests_sent, 2u);

    // A child whose state cannot be built (another width is active there) reads zeros.
    testing::in_child([&] {
      Fields other = plain(server.base());
      other.throttle = 6;
      ASSERT_TRUE(built(std::move(other)));
      EXPECT_EQ(engine->usage(), Counts{});
      const auto state = engine->facade()->state(Cancel{});
      ASSERT_FALSE(state);
      EXPECT_TRUE(state.error().is<engine_error::ThrottleMismatch>());
    });
  });
}

TEST(Evidence, BlankTextIsRefusedAndOtherTextKeptWhole) {
  // Empty text, ASCII white space, and the Unicode em space and no-break space all count as blank.
  for (const char* blank : {"", " ", " \t\r\n ", "\u2003\u00a0"}) {
    SCOPED_TRACE(blank);
    const auto refused = evidence(blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "evidence is text, not white space");
    EXPECT_EQ(refused.error().kind(), error::Kind::Usage);
  }
  for (const char* text : {" a ", "\ta\n", "x"}) {
    SCOPED_TRACE(text);
    const auto kept = evidence(text);
    ASSERT_TRUE(kept);
    ASSERT_NE(kept->if_text(), nullptr);
    // Non-blank text is kept as given, with its surrounding white space untrimmed.
    EXPECT_EQ(*kept->if_text(), text);
  }
}

}  // namespace
}  // namespace corvantis::api::engine
