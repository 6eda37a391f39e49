// Every test here changes the process environment, so each runs its body in a forked child that
// starts from an empty environment and a temporary XDG tree; nothing leaks into other tests.
#include "api/settings/environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/settings.hpp"
#include "core/text.hpp"

// Scanned directly by the getenv below, so the lookup does not depend on the C library's own.
extern char** environ;

namespace {

// The names asked of the environment while a log is open.
std::vector<std::string>* read_log = nullptr;

}  // namespace

// Stands in for the C library's lookup in this test program so that the reads can be logged.
extern "C" char* getenv(const char* name) noexcept {
  // Every name asked is logged, including names that turn out to be unset.
  const std::size_t length = std::strlen(name);
  if (read_log != nullptr) read_log->emplace_back(name, length);
  // An entry matches only when the name is followed directly by '=', so a name that is a prefix of
  // a longer variable is not taken.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Returns a pointer into the environment block itself, which is valid only until that variable
    // is changed.
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  }
  return nullptr;
}

namespace {

namespace settings = corvantis::api::settings;
using corvantis::api::error::Kind;
using settings::Built;
using settings::EngineBuilder;
using settings::Fields;

namespace fs = std::filesystem;

// A value the code refuses as not UTF-8 for its own variables but skips silently for backend key
// variables.
const char* const kNotUtf8 = "\xff\xfe";

// A temporary tree with the configuration, cache, state and home folders.
class FromEnv : public ::testing::Test {
 protected:
  // A unique folder per test; only the configuration folder is created, since the other folders
  // are compared as paths, not opened.
  void SetUp() override {
    char pattern[] = "/tmp/settings-env-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "config/corvantis");
  }
  // Removes the whole tree, including any configuration file or folder a test wrote.
  void TearDown() override { fs::remove_all(root_); }

  // Runs the body in a forked child with only the XDG variables of the tree set; the child's
  // failures are printed there and fail this test through its exit status.
  template <class Body>
  void isolated(Body body) {
    // Flushed before forking so buffered output is not printed twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);
      // The child starts from the tree's folder variables only; the parent's environment is
      // untouched.
      reset();
      body();
      // Flushed by hand because _exit skips the stdio flush and exit handlers; the exit status
      // alone carries the child's result.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A nonzero exit, or death by a signal such as the 20-second alarm, fails the test in the
    // parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are shown above";
  }

  // An environment holding only the folder variables (child only).
  void reset() {
    ::clearenv();
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }

  // Lies under the XDG_CONFIG_HOME that `reset` sets, so the code under test finds it there.
  fs::path config_file() const { return root_ / "config/corvantis/config.json"; }

  // Wraps the given members after the schema member; empty members give a file holding only the
  // schema. The old path is removed first, even when a test has left a folder there.
  void write_config(const std::string& members) {
    fs::remove_all(config_file());
    std::ofstream(config_file(), std::ios::binary)
        << R"({"schema":"corvantis.config/1")" << (members.empty() ? "" : ",") << members << "}";
    ::chmod(config_file().c_str(), 0600);
  }
  void write_raw_config(const std::string& text) {
    fs::remove_all(config_file());
    std::ofstream(config_file(), std::ios::binary) << text;
    ::chmod(config_file().c_str(), 0600);
  }

  fs::path root_;
};

// from_env with the names it read, leaving out the folder variables the file paths come from.
struct Logged {
  // The outcome of from_env.
  Built result;
  // The names read in order, duplicates kept, with the folder variables left out.
  std::vector<std::string> reads;
};

// The log is open only around the from_env call, so reads made by the test's own setup are not
// counted.
Logged logged_from_env() {
  std::vector<std::string> log;
  read_log = &log;
  Built result = EngineBuilder::from_env();
  read_log = nullptr;
  std::vector<std::string> reads;
  for (std::string& name : log) {
    if (!name.starts_with("XDG_") && name != "HOME") reads.push_back(std::move(name));
  }
  return {std::move(result), std::move(reads)};
}

// The names always read first, in this order: cache, address, backend, then the built-in key
// variables.
const std::vector<std::string> kBuiltInReads = {
    "CORVANTIS_CACHE",  "CORVANTIS_BASE_URL", "CORVANTIS_BACKEND", "CORVANTIS_API_KEY",
    "LIQUIDAI_API_KEY", "LIQUID_API_KEY",     "OLLAMA_API_KEY",    "QUANDREL_API_KEY",
};
// The names read after any key variables that the configuration file names.
const std::vector<std::string> kLaterReads = {
    "CORVANTIS_CA_BUNDLE",           "CORVANTIS_BATCH",
    "CORVANTIS_REQUESTS_PER_MINUTE", "CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL",
    "CORVANTIS_MAX_REQUEST_BYTES",
};

// The full expected read order; for example, reads_with({"ZED_KEY", "ALPHA_KEY"}) gives 8 built-in
// names, those 2, then 5 later names, 15 in all.
std::vector<std::string> reads_with(const std::vector<std::string>& configured) {
  std::vector<std::string> all = kBuiltInReads;
  all.insert(all.end(), configured.begin(), configured.end());
  all.insert(all.end(), kLaterReads.begin(), kLaterReads.end());
  return all;
}

std::string key_of(const Fields& fields, const std::string& name) {
  auto it = fields.captured.key_map.find(name);
  return it == fields.captured.key_map.end() ? std::string("<none>") : *it->second;
}

TEST_F(FromEnv, WithoutFileOrVariablesTakesTheDefaults) {
  fs::remove_all(config_file());
  isolated([&] {
    const Logged got = logged_from_env();
    ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
    EXPECT_EQ(got.reads, reads_with({}));
    const Fields& f = got.result->fields;
    // Both folders come from the XDG variables set by `reset`, and the request size limit defaults
    // to 96000 bytes.
    EXPECT_EQ(f.seeded.cache_folder, root_ / "cache/corvantis");
    EXPECT_EQ(f.seeded.usage_folder, root_ / "state/corvantis");
    EXPECT_TRUE(f.seeded.cache_from_default);
    EXPECT_TRUE(f.seeded.config_allows_cache);
    EXPECT_TRUE(f.captured.key_map.empty());
    EXPECT_TRUE(f.captured.entries.empty());
    EXPECT_FALSE(f.captured.env_base_url || f.captured.env_backend || f.captured.config_url ||
                 f.captured.config_backend || f.captured.config_model);
    EXPECT_FALSE(f.ca_bundle || f.batch_text || f.max_estimated_input_tokens_total || f.prices);
    EXPECT_EQ(f.requests_per_minute, 0u);
    EXPECT_EQ(f.max_request_bytes, 96'000u);
    EXPECT_EQ(f.cache, settings::CacheChoice::by_default());
  });
}

TEST_F(FromEnv, BlankVariablesCountAsAbsent) {
  fs::remove_all(config_file());
  isolated([&] {
    const char* const blanks[] = {"   ", "\t", "\xc2\xa0", " \xe3\x80\x80\n"};  // U+00A0, U+3000
    std::size_t n = 0;
    // Cycles the four blank values over all 13 read names, so the ASCII and non-ASCII whitespace
    // forms are each tried.
    for (const std::string& name : reads_with({})) ::setenv(name.c_str(), blanks[n++ % 4], 1);
    const Built got = EngineBuilder::from_env();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const Fields& f = got->fields;
    EXPECT_EQ(f.seeded.cache_folder, root_ / "cache/corvantis");
    EXPECT_TRUE(f.seeded.cache_from_default);
    EXPECT_TRUE(f.captured.key_map.empty());
    EXPECT_FALSE(f.captured.env_base_url || f.captured.env_backend || f.ca_bundle || f.batch_text ||
                 f.max_estimated_input_tokens_total);
    EXPECT_EQ(f.requests_per_minute, 0u);
    EXPECT_EQ(f.max_request_bytes, 96'000u);
  });
}

TEST_F(FromEnv, KeepsEachSourceAsWritten) {
  write_config(R"("url":"https://box.example/v1","backend":"box","model":" m-2 ","cache":false,)"
               R"("usd_per_million_input":"0.25","usd_per_million_output":"2",)"
               R"("backends":{"box":{"url":"https://box.example","key_env":"BOX_KEY","model":"m1"}})");
  isolated([&] {
    ::setenv("CORVANTIS_CACHE", " /elsewhere/cache", 1);
    ::setenv("CORVANTIS_BASE_URL", "https://Other.Example/v2/", 1);
    ::setenv("CORVANTIS_BACKEND", "Not A Name", 1);  // checked by the build
    ::setenv("CORVANTIS_API_KEY", " sk-main ", 1);
    ::setenv("CORVANTIS_CA_BUNDLE", "relative.pem ", 1);
    ::setenv("CORVANTIS_BATCH", " 7x", 1);  // read by the build
    ::setenv("CORVANTIS_REQUESTS_PER_MINUTE", "600", 1);
    ::setenv("CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL", "0", 1);
    ::setenv("CORVANTIS_MAX_REQUEST_BYTES", "5000", 1);
    ::setenv("BOX_KEY", "sk-box", 1);
    const Built got = EngineBuilder::from_env();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const Fields& f = got->fields;
    // Variable values are kept untrimmed, such as the cache path and the key with its spaces,
    // while the file's model is trimmed to "m-2".
    EXPECT_EQ(f.seeded.cache_folder, fs::path(" /elsewhere/cache"));
    EXPECT_FALSE(f.seeded.cache_from_default);
    // The file's "cache": false is held as its own flag, separate from the cache folder the
    // variable gave.
    EXPECT_FALSE(f.seeded.config_allows_cache);
    EXPECT_EQ(f.seeded.usage_folder, root_ / "state/corvantis");
    EXPECT_EQ(f.captured.env_base_url, "https://Other.Example/v2/");
    EXPECT_EQ(f.captured.env_backend, "Not A Name");
    EXPECT_EQ(f.captured.config_url, "https://box.example/v1");
    EXPECT_EQ(f.captured.config_backend, "box");
    ASSERT_TRUE(f.captured.config_model.has_value());
    EXPECT_EQ(f.captured.config_model->text(), "m-2");
    ASSERT_EQ(f.captured.entries.size(), 1u);
    EXPECT_EQ(f.captured.entries[0].name, "box");
    EXPECT_EQ(key_of(f, "CORVANTIS_API_KEY"), " sk-main ");
    EXPECT_EQ(key_of(f, "BOX_KEY"), "sk-box");
    EXPECT_EQ(f.ca_bundle, "relative.pem ");
    EXPECT_EQ(f.batch_text, " 7x");
    EXPECT_EQ(f.requests_per_minute, 600u);
    EXPECT_EQ(f.max_estimated_input_tokens_total, 0u);
    EXPECT_EQ(f.max_request_bytes, 5000u);
    // Prices per million tokens are held in millionths of a dollar: 0.25 becomes 250000 and 2
    // becomes 2000000.
    EXPECT_EQ(f.prices, std::make_pair(std::uint64_t{250'000}, std::uint64_t{2'000'000}));
    // Nothing explicit yet.
    EXPECT_FALSE(f.base_url || f.model || f.record || f.replay || f.max_requests || f.throttle);
  });
}

TEST_F(FromEnv, ReadsEachKeyVariableOnceBuiltInNamesFirst) {
  // Entries come in name order: a-one, b-two, c-three, d-four.
  write_config(R"("backends":{)"
               R"("d-four":{"url":"https://d.example","key_env":"ZED_KEY","model":"m"},)"
               R"("c-three":{"url":"https://c.example","key_env":"ALPHA_KEY","model":"m"},)"
               R"("b-two":{"url":"https://b.example","key_env":"LIQUID_API_KEY","model":"m"},)"
               R"("a-one":{"url":"https://a.example","key_env":"ZED_KEY","model":"m"},)"
               R"("e-five":{"url":"https://e.example","key_env":"CORVANTIS_API_KEY","model":"m"}})");
  isolated([&] {
    ::setenv("CORVANTIS_API_KEY", "ck", 1);
    ::setenv("LIQUID_API_KEY", "lk", 1);
    ::setenv("OLLAMA_API_KEY", "  ", 1);        // blank: absent
    ::setenv("QUANDREL_API_KEY", kNotUtf8, 1);  // skipped without error
    ::setenv("ZED_KEY", "z", 1);
    ::setenv("UNLISTED_API_KEY", "u", 1);  // named nowhere: never read
    const Logged got = logged_from_env();
    ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
    EXPECT_EQ(got.reads, reads_with({"ZED_KEY", "ALPHA_KEY"}));
    const auto& map = got.result->fields.captured.key_map;
    std::vector<std::pair<std::string, std::string>> held;
    for (const auto& [name, secret] : map) held.emplace_back(name, *secret);
    // Only set, non-blank, valid values are held, in name order; ALPHA_KEY is unset, and the blank
    // and non-UTF-8 built-ins are left out.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"CORVANTIS_API_KEY", "ck"}, {"LIQUID_API_KEY", "lk"}, {"ZED_KEY", "z"}};
    EXPECT_EQ(held, expected);
  });
}

TEST_F(FromEnv, VariablesThatAreNotUtf8AreRefusedInReadingOrder) {
  fs::remove_all(config_file());
  isolated([&] {
    const std::vector<std::string> refused = {
        "CORVANTIS_CACHE",
        "CORVANTIS_BASE_URL",
        "CORVANTIS_BACKEND",
        "CORVANTIS_API_KEY",
        "CORVANTIS_CA_BUNDLE",
        "CORVANTIS_BATCH",
        "CORVANTIS_REQUESTS_PER_MINUTE",
        "CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL",
        "CORVANTIS_MAX_REQUEST_BYTES",
    };
    // Every read variable gets the invalid value; each refused name is reported and then unset, so
    // the next call reports the next name in reading order.
    for (const std::string& name : reads_with({})) ::setenv(name.c_str(), kNotUtf8, 1);
    for (const std::string& name : refused) {
      const Built got = EngineBuilder::from_env();
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().kind(), Kind::Usage);
      EXPECT_EQ(got.error().message(), name + " is not valid UTF-8");
      ::unsetenv(name.c_str());
    }
    // The backends' own key variables were never refused, only left out.
    const Built got = EngineBuilder::from_env();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->fields.captured.key_map.empty());
  });
}

TEST_F(FromEnv, TheFirstFailingStepIsReported) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // members; none: no file
    std::vector<std::pair<std::string, std::string>> variables;
    Kind kind;
    std::string message;
  };
  // The range and form rules stated by the messages below, which the cases reach one at a time.
  const std::string rate = "CORVANTIS_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000";
  const std::string estimated = "CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL takes a whole number of 0 or more";
  const std::string bytes = "CORVANTIS_MAX_REQUEST_BYTES takes a whole number of at least 1";
  const std::string model_character(
      corvantis::core::text::message(corvantis::core::text::BlankTextError::ModelNameCharacter));
  // The file error must win over all four of these bad variables, since the file is read before
  // any variable.
  const std::vector<std::pair<std::string, std::string>> all_bad = {
      {"CORVANTIS_CACHE", kNotUtf8},
      {"CORVANTIS_BASE_URL", "ftp://x"},
      {"CORVANTIS_REQUESTS_PER_MINUTE", "0"},
      {"CORVANTIS_MAX_REQUEST_BYTES", "0"},
  };
  const Case cases[] = {
      {"file before every variable", R"("cache":1)", all_bad, Kind::Usage,
       "configuration field `cache` must be true or false"},
      {"address",
       std::nullopt,
       {{"CORVANTIS_BASE_URL", "ftp://x"}, {"CORVANTIS_REQUESTS_PER_MINUTE", "0"}},
       Kind::Usage,
       "CORVANTIS_BASE_URL: a base address begins with `http://` or `https://`"},
      {"address in clear text",
       std::nullopt,
       {{"CORVANTIS_BASE_URL", "http://example.com"}},
       Kind::Usage,
       "CORVANTIS_BASE_URL: `http://` sends the key across the network in clear text, so it reaches localhost, "
       "127.0.0.1, and [::1] alone"},
      {"rate before the file's model",
       R"("model":"m\u0001")",
       {{"CORVANTIS_REQUESTS_PER_MINUTE", "60001"}},
       Kind::Usage,
       rate},
      {"rate signed", std::nullopt, {{"CORVANTIS_REQUESTS_PER_MINUTE", "+5"}}, Kind::Usage, rate},
      {"estimated",
       std::nullopt,
       {{"CORVANTIS_MAX_ESTIMATED_INPUT_TOKENS_TOTAL", "-1"}, {"CORVANTIS_MAX_REQUEST_BYTES", "0"}},
       Kind::Usage,
       estimated},
      {"the file's model before bytes",
       R"("model":"m\u0001")",
       {{"CORVANTIS_MAX_REQUEST_BYTES", "0"}},
       Kind::Usage,
       model_character},
      {"bytes 0", std::nullopt, {{"CORVANTIS_MAX_REQUEST_BYTES", "0"}}, Kind::Usage, bytes},
      {"bytes signed", std::nullopt, {{"CORVANTIS_MAX_REQUEST_BYTES", "+5"}}, Kind::Usage, bytes},
      {"bytes with unit", std::nullopt, {{"CORVANTIS_MAX_REQUEST_BYTES", "5k"}}, Kind::Usage, bytes},
      {"bytes untrimmed", std::nullopt, {{"CORVANTIS_MAX_REQUEST_BYTES", " 5000"}}, Kind::Usage, bytes},
      {"bytes past 64 bits",
       std::nullopt,
       {{"CORVANTIS_MAX_REQUEST_BYTES", "18446744073709551616"}},
       Kind::Usage,
       bytes},
  };
  for (const Case& c : cases) {
    // Written or removed in the parent before forking, so each case's child sees only its own
    // file.
    if (c.config) {
      write_config(*c.config);
    } else {
      fs::remove_all(config_file());
    }
    isolated([&] {
      SCOPED_TRACE(c.name);
      for (const auto& [name, value] : c.variables) ::setenv(name.c_str(), value.c_str(), 1);
      const Logged got = logged_from_env();
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error().kind(), c.kind);
      EXPECT_EQ(got.result.error().message(), c.message);
      // An error in the configuration file is reported before any settings variable is read.
      if (c.config && c.kind == Kind::Usage && c.message.starts_with("configuration")) {
        EXPECT_TRUE(got.reads.empty());
      }
    });
  }
}

TEST_F(FromEnv, AnUnreadableFileIsALocalErrorReportedFirst) {
  fs::remove_all(config_file());
  // The folder makes reading fail, which is a Local error reported before the invalid cache
  // variable and with nothing read.
  fs::create_directories(config_file());  // a folder where the file should be
  isolated([&] {
    ::setenv("CORVANTIS_CACHE", kNotUtf8, 1);
    const Logged got = logged_from_env();
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().kind(), Kind::Local);
    EXPECT_EQ(got.result.error().message(), "the configuration file could not be read");
    EXPECT_TRUE(got.reads.empty());
  });
  // A file that reads but does not parse is a Usage error instead.
  write_raw_config("{");
  isolated([&] {
    const Built got = EngineBuilder::from_env();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Kind::Usage);
    EXPECT_EQ(got.error().message(), "the configuration file is not valid closed JSON");
  });
}

TEST_F(FromEnv, LimitsThatFitAreKept) {
  fs::remove_all(config_file());
  isolated([&] {
    struct Case {
      const char* rate;
      std::uint32_t per_minute;
      const char* bytes;
      std::uint64_t max_request_bytes;
    };
    // Bounds and forms that are accepted: rates 1 and 60000, byte limits from 1 up to the largest
    // 64-bit value, and leading zeros ("007" gives 7), though a sign or a leading space is
    // refused.
    const Case cases[] = {
        {"1", 1, "1", 1},
        {"60000", 60000, "18446744073709551615", 18446744073709551615u},
        {"007", 7, "0005000", 5000},
    };
    // Every case sets both variables again in the same child, so no earlier value carries over.
    for (const Case& c : cases) {
      ::setenv("CORVANTIS_REQUESTS_PER_MINUTE", c.rate, 1);
      ::setenv("CORVANTIS_MAX_REQUEST_BYTES", c.bytes, 1);
      const Built got = EngineBuilder::from_env();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->fields.requests_per_minute, c.per_minute);
      EXPECT_EQ(got->fields.max_request_bytes, c.max_request_bytes);
    }
  });
}

TEST_F(FromEnv, NoFolderVariablesLeaveTheFoldersUnknown) {
  isolated([&] {
    ::clearenv();
    const Built got = EngineBuilder::from_env();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->fields.seeded.cache_folder.has_value());
    EXPECT_FALSE(got->fields.seeded.usage_folder.has_value());
    EXPECT_TRUE(got->fields.seeded.cache_from_default);
  });
}

}  // namespace
