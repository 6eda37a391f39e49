/*
 * Tests the configuration reader: how the configuration, cache and usage folders are found from
 * the XDG variables and HOME, and how Config::read turns a file into a Config or a ConfigError.
 * Each ConfigFile test points XDG_CONFIG_HOME at a fresh temporary tree, writes config.json there
 * with a chosen mode and owner, and reads it back through config::path; Environment puts the
 * folder variables back afterwards. The cases cover missing and non-regular files, which
 * validation sentence wins, every member being read, null members, built-in backends, and the
 * refusal of backend entries from files others may change.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace config = corvantis::config;
namespace messages = corvantis::config::messages;
using corvantis::core::backend::named::Named;

namespace {

// Sets folder variables for one test and puts the old values back afterwards.
class Environment {
 public:
  // Saves each folder variable's value and then unsets all of them, so every test starts with none
  // set and sees only what it sets itself.
  Environment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      if (value != nullptr) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  // Each variable gets its saved value back, or is unset if it had none.
  ~Environment() {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // Only these variables are saved and restored; a set of any other name would outlive the test.
  static constexpr const char* kNames[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "HOME"};
  std::map<std::string, std::string> saved_;
};

// A temporary XDG configuration tree holding one configuration file.
class ConfigFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so pattern then names the created folder. Pointing
  // XDG_CONFIG_HOME there makes config::path resolve to root_/corvantis/config.json.
  void SetUp() override {
    char pattern[] = "/tmp/config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    env_.set("XDG_CONFIG_HOME", root_);
    std::filesystem::create_directories(root_ + "/corvantis");
    file_ = root_ + "/corvantis/config.json";
  }
  // Removes the whole tree, including any pipe, link or folder a test left at the file's path.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Whatever sits at the path is removed first, so a link or an earlier file's mode cannot carry
  // over. The mode is set with chmod after writing because the creation mode depends on the
  // process umask.
  void write(const std::string& text, mode_t mode = 0600) {
    std::filesystem::remove(file_);
    std::ofstream(file_, std::ios::binary) << text;
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }
  // Reads through config::path, the same lookup the environment drives.
  std::expected<config::Config, config::ConfigError> read() { return config::Config::read(config::path()); }
  std::expected<config::Config, config::ConfigError> read(const std::string& text) {
    write(text);
    return read();
  }

  Environment env_;
  std::string root_;
  std::string file_;
};

constexpr const char* kSchema = R"("schema":"corvantis.config/1")";

// For example, object("\"url\":5") yields {"schema":"corvantis.config/1","url":5}.
std::string object(const std::string& members) { return std::string("{") + kSchema + "," + members + "}"; }

}  // namespace

TEST(ConfigFolders, PreferTheXdgVariableElseHomeElseNone) {
  Environment env;
  // With nothing set, every folder is absent, yet reading with no path still succeeds.
  EXPECT_EQ(config::path(), std::nullopt);
  EXPECT_EQ(config::cache_path(), std::nullopt);
  EXPECT_EQ(config::usage_path(), std::nullopt);
  EXPECT_TRUE(config::Config::read(config::path()).has_value());

  // HOME alone gives .config, .cache and .local/state below it, each followed by corvantis.
  env.set("HOME", "/home/u");
  EXPECT_EQ(config::path(), std::filesystem::path("/home/u/.config/corvantis/config.json"));
  EXPECT_EQ(config::cache_path(), std::filesystem::path("/home/u/.cache/corvantis"));
  EXPECT_EQ(config::usage_path(), std::filesystem::path("/home/u/.local/state/corvantis"));

  env.set("XDG_CONFIG_HOME", "/x/config");
  env.set("XDG_CACHE_HOME", "/x/cache");
  env.set("XDG_STATE_HOME", "/x/state/");
  EXPECT_EQ(config::path(), std::filesystem::path("/x/config/corvantis/config.json"));
  EXPECT_EQ(config::cache_path(), std::filesystem::path("/x/cache/corvantis"));
  EXPECT_EQ(config::usage_path(), std::filesystem::path("/x/state/corvantis"));

  // Unusable first choices fall back to HOME, not to an error.
  env.set("XDG_CONFIG_HOME", "cfg");
  // A relative value, blank text, or a value with a leading space makes its XDG variable unusable,
  // so HOME is used.
  env.set("XDG_CACHE_HOME", "   ");
  env.set("XDG_STATE_HOME", " /x/state");
  EXPECT_EQ(config::path(), std::filesystem::path("/home/u/.config/corvantis/config.json"));
  EXPECT_EQ(config::cache_path(), std::filesystem::path("/home/u/.cache/corvantis"));
  EXPECT_EQ(config::usage_path(), std::filesystem::path("/home/u/.local/state/corvantis"));
  // These three values are passed over for HOME in the same way.
  env.set("XDG_CONFIG_HOME", "/x/\xff");
  env.set("XDG_CACHE_HOME", "");
  env.set("XDG_STATE_HOME", "\u2003");
  EXPECT_EQ(config::path(), std::filesystem::path("/home/u/.config/corvantis/config.json"));
  EXPECT_EQ(config::cache_path(), std::filesystem::path("/home/u/.cache/corvantis"));
  EXPECT_EQ(config::usage_path(), std::filesystem::path("/home/u/.local/state/corvantis"));

  // An unusable HOME as well leaves no folder at all.
  for (const char* home : {"home/u", "", " \t", "/h\xc3"}) {
    // Each of these HOME values makes all three folders absent.
    env.set("HOME", home);
    EXPECT_EQ(config::path(), std::nullopt) << home;
    EXPECT_EQ(config::cache_path(), std::nullopt) << home;
    EXPECT_EQ(config::usage_path(), std::nullopt) << home;
  }
}

// A missing file and an absent path both read as an empty record: empty schema, no members and no
// entries, not an error.
TEST_F(ConfigFile, MissingFileOrNoPathIsTheRecordWithoutAFile) {
  for (auto got : {read(), config::Config::read(std::nullopt)}) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->schema, "");
    EXPECT_FALSE(got->url || got->model || got->cache || got->cache_bytes || got->backend || got->backends ||
                 got->prices);
    EXPECT_TRUE(got->entries.empty());
  }
}

// A folder at the path is refused as unreadable with true in the error's second field, unlike the
// validation refusals below, which carry false.
TEST_F(ConfigFile, AFolderInThePlaceOfTheFileIsUnreadable) {
  std::filesystem::create_directory(file_);
  auto got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (config::ConfigError{messages::kUnreadable, true}));
}

// A named pipe with no writer would block a plain read for ever; a device such as /dev/zero
// would never end. Both are refused at once.
TEST_F(ConfigFile, APipeOrADeviceInThePlaceOfTheFileIsUnreadableAtOnce) {
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  auto got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (config::ConfigError{messages::kUnreadable, true}));
  std::filesystem::remove(file_);
  // The link is followed, so the target's kind decides, not the link's.
  std::filesystem::create_symlink("/dev/zero", file_);
  got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (config::ConfigError{messages::kUnreadable, true}));
}

TEST_F(ConfigFile, RefusesWithTheSentenceOfTheFirstFailingCheck) {
  // Each text must fail with the sentence of the first check it breaks. First the text must be one
  // closed JSON object with the schema. Member forms follow in ascending name order, so url,zzz
  // reports url while url,aaa reports the unknown aaa. Repeated names come next, then values, then
  // backend entries in name order, and last whether the chosen backend exists.
  const std::pair<std::string, std::string_view> cases[] = {
      // one closed JSON object
      {"", messages::kNotClosedJson},
      {"[]", messages::kNotClosedJson},
      {"\"corvantis.config/1\"", messages::kNotClosedJson},
      {object(R"("url":"https://h")") + " {}", messages::kNotClosedJson},
      {object(R"("url":"https://h",)"), messages::kNotClosedJson},
      {"{" + std::string(kSchema) + ",\"model\":\"m\xff\"}", messages::kNotClosedJson},
      {object(R"("cache_bytes":1e400)"), messages::kNotClosedJson},
      {"{}", messages::kSchema},
      {R"({"url":5})", messages::kSchema},
      // member forms, in ascending name order
      {object(R"("url":5,"zzz":1)"), messages::kUrlType},
      {object(R"("url":5,"aaa":1)"), messages::kOtherField},
      {object(R"("Schema":1)"), messages::kOtherField},
      {object(R"("backends":[],"backend":7)"), messages::kBackendType},
      {object(R"("cache_bytes":-1,"backends":"x")"), messages::kBackendsType},
      {object(R"("model":1,"cache":"yes")"), messages::kCacheType},
      {object(R"("cache_bytes":0)"), messages::kCacheBytes},
      {object(R"("cache_bytes":-1)"), messages::kCacheBytes},
      {object(R"("cache_bytes":-0)"), messages::kCacheBytes},
      {object(R"("cache_bytes":1.5,"model":2)"), messages::kCacheBytes},
      {object(R"("cache_bytes":1e3)"), messages::kCacheBytes},
      {object(R"("cache_bytes":18446744073709551616)"), messages::kCacheBytes},
      {object(R"("cache_bytes":"1")"), messages::kCacheBytes},
      {object(R"("model":["m"])"), messages::kModelType},
      {R"({"schema":null})", messages::kSchema},
      {R"({"schema":"corvantis.config/2"})", messages::kSchema},
      {R"({"schema":"corvantis.config/1 "})", messages::kSchema},
      {object(R"("usd_per_million_input":null,"usd_per_million_output":"1")"), messages::kPrices},
      {object(R"("usd_per_million_input":"1","usd_per_million_output":0.25)"), messages::kPrices},
      {object(R"("usd_per_million_input":null)"), messages::kPrices},
      // a repeated name is checked after the member forms
      {object(R"("model":"a","model":"b")"), messages::kNotClosedJson},
      {object(R"("model":"a","url":5,"model":"b")"), messages::kUrlType},
      {object(R"("model":5,"model":"b")"), messages::kNotClosedJson},
      {object(R"("model":"b","model":5)"), messages::kModelType},
      {object(R"("backends":{"box":{"url":"https://a","url":"https://b","key_env":"K","model":"m"}})"),
       messages::kNotClosedJson},
      // values
      {object(R"("model":" \t")"), messages::kModelBlank},
      {object(R"("model":"","url":"ftp://h")"), messages::kModelBlank},
      {object(R"("url":"ftp://h")"), messages::kUrl},
      {object(R"("url":"http://example.com")"), messages::kUrl},
      {object(R"("url":"https://h/v 1")"), messages::kUrl},
      {object(R"("url":"https://h/v1","usd_per_million_input":"1")"), messages::kPricesBoth},
      {object(R"("usd_per_million_output":"1")"), messages::kPricesBoth},
      {object(R"("usd_per_million_input":"1","usd_per_million_output":"1000000.000001")"), messages::kPrices},
      {object(R"("usd_per_million_input":"-1","usd_per_million_output":"1")"), messages::kPrices},
      // backend entries, in name order
      {object(R"("backends":{"ollama":{}})"), messages::kBuiltInEntry},
      {object(R"("backends":{"ollama":30})"), messages::kBuiltInEntry},
      {object(R"("backends":{"ollama":{"requests_per_minute":30,"model":"m"}})"), messages::kBuiltInEntry},
      {object(R"("backends":{"ollama":{"model":"m"}})"), messages::kBuiltInEntry},
      {object(R"("backends":{"ollama":{"requests_per_minute":0}})"), messages::kEntryRate},
      {object(R"("backends":{"ollama":{"requests_per_minute":60001}})"), messages::kEntryRate},
      {object(R"("backends":{"ollama":{"requests_per_minute":30.0}})"), messages::kEntryRate},
      {object(R"("backends":{"My-Box":{}})"), messages::kEntryName},
      {object(R"("backends":{")" + std::string(33, 'a') + R"(":{}})"), messages::kEntryName},
      {object(R"("backends":{"":{}})"), messages::kEntryName},
      {object(R"("backends":{"box":"https://h"})"), messages::kEntryStrings},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"K","model":"m","extra":1}})"), messages::kEntryOnly},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"K"}})"), messages::kEntryNeeds},
      {object(R"("backends":{"box":{"url":1,"model":"m"}})"), messages::kEntryStrings},
      {object(R"("backends":{"box":{"key_env":"K","model":"m"}})"), messages::kEntryNeeds},
      {object(R"("backends":{"box":{"url":"https://h","key_env":null,"model":"m"}})"), messages::kEntryStrings},
      {object(R"("backends":{"box":{"url":"http://h","key_env":"9KEY","model":" "}})"), messages::kEntryUrl},
      {object(R"("backends":{"box":{"url":"https://u@h","key_env":"K","model":"m"}})"), messages::kEntryUrl},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"9KEY","model":"m"}})"), messages::kEntryKeyEnv},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"box_key","model":"m"}})"), messages::kEntryKeyEnv},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"","model":"m"}})"), messages::kEntryKeyEnv},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"K","model":" "}})"), messages::kEntryModel},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"K","model":"a\tb"}})"), messages::kEntryModel},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"K","model":"m","requests_per_minute":0}})"),
       messages::kEntryRate},
      {object(R"("backends":{"box":{"url":"https://h","key_env":"K","model":"m","requests_per_minute":-5}})"),
       messages::kEntryRate},
      // the first entry in name order decides
      {object(R"("backends":{"zed":{"url":"ftp://h"},"box":{"url":"https://h","key_env":"K","model":" "}})"),
       messages::kEntryModel},
      {object(R"("backend":"nosuch")"), messages::kBackendName},
      {object(R"("backend":"Liquid")"), messages::kBackendName},
      {object(R"("backend":"box","backends":{"box2":{"url":"https://h","key_env":"K","model":"m"}})"),
       messages::kBackendName},
  };
  for (const auto& [text, sentence] : cases) {
    SCOPED_TRACE(text);
    // read(text) rewrites the file with mode 0600 each time, so the privacy check plays no part in
    // these rows.
    auto got = read(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (config::ConfigError{sentence, false}));
  }
}

TEST_F(ConfigFile, ReadsEveryMember) {
  // Members are out of order and surrounded by spaces, showing that neither matters.
  auto got =
      read(R"( {"usd_per_million_output":"2","url":"https://Box.Example/v1","model":"  my model ",)"
           R"("cache":false,"cache_bytes":1,"usd_per_million_input":"0.25","backend":"box","schema":)"
           R"("corvantis.config/1","backends":{"ollama":{"requests_per_minute":30},)"
           R"("box":{"requests_per_minute":60000,"model":"m1","key_env":"_BOX_KEY9","url":"https://box.example"},)"
           R"("b-2":{"url":"http://[::1]:8080/v1","key_env":"B2","model":"m2"}}} )");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->schema, "corvantis.config/1");
  EXPECT_EQ(got->url, "https://Box.Example/v1");
  // The top-level model is kept untrimmed here, unlike the builder's model setter, which trims.
  EXPECT_EQ(got->model, "  my model ");
  EXPECT_EQ(got->cache, false);
  EXPECT_EQ(got->cache_bytes, 1u);
  EXPECT_EQ(got->backend, "box");
  // Prices are held in millionths: "0.25" becomes 0.25 × 1,000,000 = 250,000 and "2" becomes
  // 2,000,000.
  EXPECT_EQ(got->prices, (std::pair<std::uint64_t, std::uint64_t>(250'000, 2'000'000)));
  ASSERT_TRUE(got->backends.has_value());
  EXPECT_EQ(got->backends->if_object()->size(), 3u);
  Named b2 = Named::make("b-2", "http://[::1]:8080/v1", "B2", "m2");
  Named box = Named::make("box", "https://box.example", "_BOX_KEY9", "m1");
  box.requests_per_minute = 60000;
  Named ollama = *Named::built_in("ollama");
  ollama.requests_per_minute = 30;
  // Entries come out sorted by name; b-2 precedes box because '-' sorts before 'o'. The ollama
  // entry is the built-in one with only its rate changed.
  EXPECT_EQ(got->entries, (std::vector<Named>{b2, box, ollama}));
}

TEST_F(ConfigFile, NullMembersCountAsLeftOut) {
  // A null member counts as left out, so only the schema survives.
  auto got = read(object(R"("url":null,"model":null,"cache":null,"cache_bytes":null,"backend":null,"backends":null)"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->url || got->model || got->cache || got->cache_bytes || got->backend || got->backends);
  auto only_schema = read(std::string("{") + kSchema + "}");
  ASSERT_TRUE(only_schema.has_value());
  EXPECT_EQ(only_schema->schema, "corvantis.config/1");
}

TEST_F(ConfigFile, NamesABuiltInBackendWithoutEntries) {
  // Each built-in name can be chosen without a backends object, and choosing one adds no entries.
  for (const char* name : {"liquid", "ollama", "quandrel"}) {
    auto got = read(object(std::string(R"("backend":")") + name + "\""));
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->backend, name);
    EXPECT_TRUE(got->entries.empty());
  }
}

TEST_F(ConfigFile, RefusesEntriesFromAFileOthersMayChange) {
  const std::string with_entries = object(R"("backends":{"box":{"url":"https://h","key_env":"K","model":"m"}})");
  const std::string with_rate_only = object(R"("backends":{"ollama":{"requests_per_minute":5}})");
  const std::string empty_entries = object(R"("backends":{})");
  const std::string no_entries = object(R"("url":"https://h")");
  struct Case {
    const std::string* text;
    mode_t mode;
    uid_t owner;
    bool refused;
  };
  // root is this process's effective uid, so files it owns count as the reader's own; nobody
  // stands for any other owner.
  const uid_t root = ::geteuid();
  const uid_t nobody = 65534;
  // Entries, even a rate-only override, are refused when others may write the file (bit 0002) or
  // another user owns it. Group write (0020) is ignored, and text with no entries or an empty
  // backends object is accepted whatever its mode or owner.
  const Case cases[] = {
      {&with_entries, 0600, root, false},    {&with_entries, 0620, root, false},  // group write is not looked at
      {&with_entries, 0666, root, true},     {&with_entries, 0602, root, true},   {&with_entries, 0600, nobody, true},
      {&with_rate_only, 0644, nobody, true}, {&with_rate_only, 0646, root, true}, {&empty_entries, 0666, nobody, false},
      {&no_entries, 0666, root, false},      {&no_entries, 0644, nobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.text + " mode " + std::to_string(c.mode) + " owner " + std::to_string(c.owner));
    write(*c.text, c.mode);
    // A gid of -1 leaves the group unchanged, so only the owner switches.
    ASSERT_EQ(::chown(file_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto got = read();
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (config::ConfigError{messages::kNotPrivate, false}));
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    }
  }
}

TEST_F(ConfigFile, ChecksTheFileItReadThroughASymbolicLink) {
  // The status is the opened file's: a private link to a shared file is no private file.
  std::string shared = root_ + "/shared.json";
  // The target holds a rate override and is writable by all, while the link sits at the config
  // path.
  std::ofstream(shared) << object(R"("backends":{"ollama":{"requests_per_minute":5}})");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  std::filesystem::create_symlink(shared, file_);
  auto got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, messages::kNotPrivate);
}

TEST(ConfigParse, RefusesEntriesWhenTheFileStatusIsUnknown) {
  std::string text = object(R"("backends":{"ollama":{"requests_per_minute":5}})");
  // With the second argument true, the entries parse; with it false, they are refused as not
  // private. Text without entries is accepted either way.
  EXPECT_TRUE(config::Config::parse(text, true).has_value());
  auto refused = config::Config::parse(text, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, messages::kNotPrivate);
  EXPECT_TRUE(config::Config::parse(object(R"("model":"m")"), false).has_value());
}
