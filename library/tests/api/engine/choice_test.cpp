/*
 * Checks `choose`, which turns an engine's settings into one backend (address, model, requests per
 * minute, local flag) and a key with the variable it is reported under, or else a usage refusal.
 * The first test builds settings the way a user would: a configuration file in a temporary XDG
 * tree, then environment variables, then explicit builder calls. It runs inside a child process,
 * so the variables it sets stay there. The second test fills `Fields` directly to reach checks the
 * environment cannot, and the third calls the key source that a choice hands out.
 */
#include "api/engine/choice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/engine.hpp"
#include "api/settings.hpp"
#include "support/child.hpp"

namespace corvantis::api::engine::choice {
namespace {

using settings::EngineBuilder;
using settings::Fields;
using testing::XdgTree;

// One line for a choice: address, model, requests per minute, local flag, the key ("-" for
// none) and the variable a missing key is reported under; or the refusal's message.
std::string described(const std::expected<Chosen, error::Error>& chosen) {
  // A refusal is shown as its message alone, so each case compares one string.
  if (!chosen) return chosen.error().message();
  const core::backend::Backend& backend = chosen->backend;
  return fmt::format("{} {} rpm={} local={} key={} from {}", backend.url.text(), backend.model.text(),
                     backend.requests_per_minute, backend.local, chosen->key ? *chosen->key : "-",
                     chosen->key_variable);
}

// The configuration members of one entry named `name`.
std::string entry(std::string_view name, std::string_view url, std::string_view key_env,
                  std::optional<int> rate = std::nullopt) {
  // Writes an entry with `key_env` and model `m`, adding `requests_per_minute` only when a rate is
  // given. For example, entry("a", u, "K", 30) ends in `"model":"m","requests_per_minute":30}`.
  return fmt::format(R"("{}":{{"url":"{}","key_env":"{}","model":"m"{}}})", name, url, key_env,
                     rate ? fmt::format(R"(,"requests_per_minute":{})", *rate) : "");
}

// One scenario: configuration members, environment variables, explicit settings, and the expected
// `described` line.
struct Case {
  const char* name;
  std::optional<std::string> config;  // the file's members; none: no file
  std::vector<std::pair<const char*, const char*>> environment;
  std::optional<std::string> base_url;  // explicit
  std::optional<std::string> model;     // explicit
  std::string expected;
};

TEST(Choice, FromTheConfigurationFileTheEnvironmentAndTheExplicitSettings) {
  // The refusal shown when a configured backend reads a built-in backend's key variable but points
  // at another built-in backend's host.
  const std::string crossing =
      "backend `mine` reads `LIQUID_API_KEY`, the key of backend `liquid`, which never goes to the address of "
      "backend `quandrel`";
  // The start of the expected line for the built-in backend named by `CORVANTIS_BACKEND` in
  // several cases, without the key part.
  const std::string liquid = "https://api.liquid.ai/decisions/v1/ostrivel d1:free rpm=0 local=false";
  // The cases pin these rules. An explicit setting beats the environment, which beats the file. A
  // file's model does not reach a named backend, but an explicit model does. A configured entry
  // named like a built-in backend lends its rate and keeps the local flag. A named backend never
  // reads the generic key; it tries its own variables in order and reports under the first. A key
  // crossing is refused even with the host in other letter case or with a trailing dot, and it is
  // reported before a key found inside the address. A rate is borrowed from the first configured
  // entry whose address is equal, ignoring a trailing slash.
  const std::vector<Case> cases = {
      {"nothing chosen: the default service",
       std::nullopt,
       {{"CORVANTIS_API_KEY", "ck"}, {"QUANDREL_API_KEY", "qk"}},
       {},
       {},
       "https://api.quandrel.com/v1/ostrivel ozm-1.13.0 rpm=0 local=false key=ck from CORVANTIS_API_KEY"},
      {"ollama by name at another loopback address",
       std::nullopt,
       {{"CORVANTIS_BACKEND", "ollama"},
        {"CORVANTIS_BASE_URL", "http://127.0.0.1:8080/v1/"},
        {"OLLAMA_API_KEY", "ok-1"}},
       {},
       {},
       "http://127.0.0.1:8080/v1/ostrivel brevlo rpm=0 local=true key=ok-1 from OLLAMA_API_KEY"},
      {"an explicit address beats the environment's backend",
       std::nullopt,
       {{"CORVANTIS_BACKEND", "liquid"}, {"LIQUIDAI_API_KEY", "lk"}, {"CORVANTIS_API_KEY", "ck"}},
       "https://explicit.example/v1",
       {},
       "https://explicit.example/v1/ostrivel ozm-1.13.0 rpm=0 local=false key=ck from CORVANTIS_API_KEY"},
      {"the environment's address beats the file's backend",
       R"("backend":"liquid","model":"file-model")",
       {{"CORVANTIS_BASE_URL", "https://env.example/v1"}, {"LIQUIDAI_API_KEY", "lk"}},
       {},
       {},
       "https://env.example/v1/ostrivel file-model rpm=0 local=false key=- from CORVANTIS_API_KEY"},
      {"the file's model is not a named backend's",
       R"("backend":"liquid","model":"file-model")",
       {{"LIQUIDAI_API_KEY", "lk"}},
       {},
       {},
       liquid + " key=lk from LIQUIDAI_API_KEY"},
      {"an explicit model is",
       R"("backend":"liquid","model":"file-model")",
       {{"LIQUIDAI_API_KEY", "lk"}},
       {},
       "mine",
       "https://api.liquid.ai/decisions/v1/ostrivel mine rpm=0 local=false key=lk from LIQUIDAI_API_KEY"},
      {"the file's address with the file's model",
       R"("url":"https://file.example/v1","model":"file-model")",
       {},
       {},
       {},
       "https://file.example/v1/ostrivel file-model rpm=0 local=false key=- from CORVANTIS_API_KEY"},
      {"a configured quandrel shadows the built-in one",
       R"("backends":{"quandrel":{"requests_per_minute":120}})",
       {{"CORVANTIS_BACKEND", "quandrel"}, {"QUANDREL_API_KEY", "qk"}},
       {},
       {},
       "https://api.quandrel.com/v1/ostrivel ozm-1.13.0 rpm=120 local=false key=qk from QUANDREL_API_KEY"},
      {"a named built-in keeps its configured rate and its local flag",
       R"("backends":{"ollama":{"requests_per_minute":50}})",
       {{"CORVANTIS_BACKEND", "ollama"}},
       {},
       {},
       "http://localhost:11434/v1/ostrivel brevlo rpm=50 local=true key=- from OLLAMA_API_KEY"},
      {"a backend's key never reaches another built-in backend's host",
       R"("backend":"mine","backends":{)" + entry("mine", "https://api.quandrel.com/v2", "LIQUID_API_KEY") + "}",
       {{"LIQUID_API_KEY", "lk"}},
       {},
       {},
       crossing},
      {"nor that host written another way",
       R"("backend":"mine","backends":{)" + entry("mine", "https://API.Quandrel.COM./v2", "LIQUID_API_KEY") + "}",
       {},
       {},
       {},
       crossing},
      {"a built-in backend's key may go to an unrelated host",
       R"("backend":"mine","backends":{)" + entry("mine", "https://mine.example/v2", "LIQUID_API_KEY") + "}",
       {{"LIQUID_API_KEY", "lk"}, {"CORVANTIS_API_KEY", "ck"}},
       {},
       {},
       "https://mine.example/v2/ostrivel m rpm=0 local=false key=lk from LIQUID_API_KEY"},
      {"a named backend never reads CORVANTIS_API_KEY",
       std::nullopt,
       {{"CORVANTIS_BACKEND", "liquid"}, {"CORVANTIS_API_KEY", "ck"}},
       {},
       {},
       liquid + " key=- from LIQUIDAI_API_KEY"},
      {"a named backend's second variable, reported under its first",
       std::nullopt,
       {{"CORVANTIS_BACKEND", "liquid"}, {"LIQUID_API_KEY", "l2"}},
       {},
       {},
       liquid + " key=l2 from LIQUIDAI_API_KEY"},
      {"a named backend's variables in their order",
       std::nullopt,
       {{"CORVANTIS_BACKEND", "liquid"}, {"LIQUID_API_KEY", "l2"}, {"LIQUIDAI_API_KEY", "l1"}},
       {},
       {},
       liquid + " key=l1 from LIQUIDAI_API_KEY"},
      {"the key inside the address",
       std::nullopt,
       {{"CORVANTIS_BASE_URL", "https://h.example/sk-live-123/v1"}, {"CORVANTIS_API_KEY", "sk-live-123"}},
       {},
       {},
       std::string(messages::kKeyInAddress)},
      {"a key crossing is reported before the key inside the address",
       R"("backend":"mine","backends":{)" + entry("mine", "https://api.quandrel.com/lk-9", "LIQUID_API_KEY") + "}",
       {{"LIQUID_API_KEY", "lk-9"}},
       {},
       {},
       crossing},
      {"a trailing-slash twin lends its rate",
       R"("backends":{)" + entry("twin", "https://twin.example/v1/", "TWIN_KEY", 30) + "}",
       {{"CORVANTIS_BASE_URL", "https://twin.example/v1"}, {"TWIN_KEY", "tk"}},
       {},
       {},
       "https://twin.example/v1/ostrivel ozm-1.13.0 rpm=30 local=false key=- from CORVANTIS_API_KEY"},
      {"the first equal address lends its rate, even none",
       R"("backends":{)" + entry("a-first", "https://twin.example/v1", "A_KEY") + "," +
           entry("b-second", "https://twin.example/v1", "B_KEY", 30) + "}",
       {{"CORVANTIS_BASE_URL", "https://twin.example/v1"}},
       {},
       {},
       "https://twin.example/v1/ostrivel ozm-1.13.0 rpm=0 local=false key=- from CORVANTIS_API_KEY"},
      {"a backend name's shape",
       std::nullopt,
       {{"CORVANTIS_BACKEND", "Liquid"}},
       {},
       {},
       "a backend name uses 1 to 32 lowercase letters, digits, and hyphens"},
      {"an unknown backend",
       std::nullopt,
       {{"CORVANTIS_BACKEND", "nosuch"}},
       {},
       {},
       "unknown backend `nosuch`; the built-in backends are `liquid`, `ollama` and `quandrel`, and the "
       "configuration file may name more"},
  };
  // The tree holds each case's configuration members; `reset` installs the current case's members,
  // or none.
  XdgTree tree;
  // Runs in a child process, so `setenv` changes only the child's environment.
  testing::in_child([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      tree.reset(c.config);
      // Each variable is set with overwrite, so the case's value replaces any value already
      // present.
      for (const auto& [name, value] : c.environment) ::setenv(name, value, 1);
      // `from_env` reads the environment and the configuration file, and the explicit calls after
      // it override what it read.
      auto builder = EngineBuilder::from_env();
      ASSERT_TRUE(builder) << builder.error().message();
      if (c.base_url) builder = std::move(*builder).base_url(*c.base_url);
      if (c.model) builder = std::move(*builder).model(*c.model);
      ASSERT_TRUE(builder) << builder.error().message();
      const auto chosen = choose(builder->fields);
      EXPECT_EQ(described(chosen), c.expected);
      // Every refusal in this table is a usage error.
      if (!chosen) {
        EXPECT_EQ(chosen.error().kind(), error::Kind::Usage);
      }
    }
  });
}

// Settings no environment gives: addresses not checked when read, and blank keys.
TEST(Choice, ChecksInTheirOrderAndBlankKeys) {
  struct Direct {
    const char* name;
    std::optional<std::string> backend;
    std::optional<std::string> address;
    std::optional<std::string> key;  // CORVANTIS_API_KEY and OLLAMA_API_KEY
    std::string expected;
  };
  // Direct settings skip the checks made while reading the environment, which exposes the order of
  // checks inside `choose`. The unknown name is reported before its bad address. A local named
  // backend refuses a remote plain-HTTP address. An empty or blank key is never found inside an
  // address, but a key whose text appears in the host is refused.
  const std::vector<Direct> cases = {
      {"an unknown backend before its address",
       "nosuch",
       "ftp://h.example",
       {},
       "unknown backend `nosuch`; the built-in backends are `liquid`, `ollama` and `quandrel`, and the "
       "configuration file may name more"},
      {"a named backend's address",
       "ollama",
       "http://remote.example/v1",
       {},
       std::string(core::backend::messages::kPlainHttp)},
      {"an empty key is in no address",
       {},
       "https://h.example/v1",
       "",
       "https://h.example/v1/ostrivel ozm-1.13.0 rpm=0 local=false key= from CORVANTIS_API_KEY"},
      {"nor is a blank one",
       {},
       "https://h.example/v1",
       " \t",
       "https://h.example/v1/ostrivel ozm-1.13.0 rpm=0 local=false key= \t from CORVANTIS_API_KEY"},
      {"a key kept apart from the address", "ollama", "http://[::1]:9/v1", "::1", std::string(messages::kKeyInAddress)},
  };
  for (const Direct& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields;
    fields.captured.env_backend = c.backend;
    fields.captured.env_base_url = c.address;
    // The key goes under both variables, so whichever one the chosen backend reads finds it.
    if (c.key) {
      for (const char* variable : {"CORVANTIS_API_KEY", "OLLAMA_API_KEY"}) {
        fields.captured.key_map.emplace(variable, std::make_shared<const std::string>(*c.key));
      }
    }
    EXPECT_EQ(described(choose(fields)), c.expected);
  }
}

TEST(Choice, TheKeySourceGivesTheKeyOrNamesItsVariable) {
  Fields fields;
  fields.captured.env_backend = "liquid";
  // With no key, the choice still succeeds; only calling its key source fails, naming the
  // backend's first variable.
  const auto none = choose(fields);
  ASSERT_TRUE(none);
  const auto missing = (*none->key_source())();
  ASSERT_FALSE(missing);
  EXPECT_EQ(error::Error(missing.error()).message(),
            "no key is set; configure an API key for the engine (LIQUIDAI_API_KEY)");

  // A key under the backend's second variable is found, and the source returns it on every call.
  fields.captured.key_map.emplace("LIQUID_API_KEY", std::make_shared<const std::string>("l2"));
  const auto found = choose(fields);
  ASSERT_TRUE(found);
  const auto source = found->key_source();
  EXPECT_EQ((*source)(), "l2");
  EXPECT_EQ((*source)(), "l2");
}

}  // namespace
}  // namespace corvantis::api::engine::choice
