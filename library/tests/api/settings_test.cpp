/*
 * Tests the settings builder, whose setters take the builder by rvalue and return Built: either
 * the next builder or a usage error carrying a fixed sentence. A table of cases runs setter chains
 * on a fresh EngineBuilder and checks either the refusal sentence or a predicate on the resulting
 * Fields. The remaining tests check the defaults of a fresh Fields, that a refused setter drops
 * the builder along with its captured key, and that an explicit batch replaces batch_text. They
 * also check that KeySource shares its key rather than copying it, and that folder keeps a path as
 * written.
 */
#include "api/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace settings = corvantis::api::settings;
namespace messages = corvantis::api::settings::messages;
using corvantis::core::text::BlankTextError;
using settings::Built;
using settings::CacheChoice;
using settings::EngineBuilder;
using settings::Fields;
using namespace std::chrono_literals;

namespace {

// One row of the setter table. When refusal is set, the chain must fail with exactly that message;
// otherwise holds is checked. holds defaults to accepting any fields, so rows that only test
// acceptance can leave it out.
struct SetterCase {
  const char* name;
  std::function<Built(EngineBuilder&&)> apply;
  std::optional<std::string> refusal;
  std::function<bool(const Fields&)> holds = [](const Fields&) { return true; };
};

// Model rows compare against the same sentence core::text::message gives for the error, not
// against a copied literal.
std::string blank_sentence(BlankTextError error) { return std::string(corvantis::core::text::message(error)); }

}  // namespace

TEST(Setters, AcceptOrRefuseWithTheirSentences) {
  // Each setter is probed at its edges. timeout accepts 1ns through 86400s and refuses zero,
  // negatives and 86400s+1ns. throttle accepts 1 through 32 and refuses 0, 33 and 255. The limits
  // accept 1 and refuse 0. Model text is trimmed, while paths and base addresses are kept as
  // given.
  const SetterCase cases[] = {
      {"max_requests 0", [](EngineBuilder&& b) { return std::move(b).max_requests(0); },
       std::string(messages::kRequestLimit)},
      {"max_requests 1", [](EngineBuilder&& b) { return std::move(b).max_requests(1); }, std::nullopt,
       [](const Fields& f) { return f.max_requests == 1u; }},
      {"max_requests none",
       [](EngineBuilder&& b) {
         // A limit is set first so that passing nullopt is seen to clear it, rather than merely
         // leave the default. If the first setter failed, its error is passed through.
         Built limited = std::move(b).max_requests(5);
         return limited ? std::move(*limited).max_requests(std::nullopt) : limited;
       },
       std::nullopt, [](const Fields& f) { return !f.max_requests; }},
      {"max_request_bytes 0", [](EngineBuilder&& b) { return std::move(b).max_request_bytes(0); },
       std::string(messages::kMaxRequestBytes)},
      {"max_request_bytes 1", [](EngineBuilder&& b) { return std::move(b).max_request_bytes(1); }, std::nullopt,
       [](const Fields& f) { return f.max_request_bytes == 1u; }},
      {"timeout 0", [](EngineBuilder&& b) { return std::move(b).timeout(0s); }, std::string(messages::kTimeoutZero)},
      {"timeout -1ns", [](EngineBuilder&& b) { return std::move(b).timeout(-1ns); },
       std::string(messages::kTimeoutZero)},
      {"timeout 1ns", [](EngineBuilder&& b) { return std::move(b).timeout(1ns); }, std::nullopt,
       [](const Fields& f) { return f.timeout == 1ns; }},
      {"timeout 86400s", [](EngineBuilder&& b) { return std::move(b).timeout(86400s); }, std::nullopt,
       [](const Fields& f) { return f.timeout == 86400s; }},
      {"timeout 86400s+1ns", [](EngineBuilder&& b) { return std::move(b).timeout(86400s + 1ns); },
       std::string(messages::kTimeoutLong)},
      {"throttle 0", [](EngineBuilder&& b) { return std::move(b).throttle(0); }, std::string(messages::kThrottle)},
      {"throttle 33", [](EngineBuilder&& b) { return std::move(b).throttle(33); }, std::string(messages::kThrottle)},
      {"throttle 255", [](EngineBuilder&& b) { return std::move(b).throttle(255); }, std::string(messages::kThrottle)},
      {"throttle 1", [](EngineBuilder&& b) { return std::move(b).throttle(1); }, std::nullopt,
       [](const Fields& f) { return f.throttle == 1; }},
      {"throttle 32", [](EngineBuilder&& b) { return std::move(b).throttle(32); }, std::nullopt,
       [](const Fields& f) { return f.throttle == 32; }},
      {"model blank", [](EngineBuilder&& b) { return std::move(b).model(" \t"); },
       blank_sentence(BlankTextError::ModelName)},
      {"model control", [](EngineBuilder&& b) { return std::move(b).model("ozm\x01"); },
       blank_sentence(BlankTextError::ModelNameCharacter)},
      {"model trimmed", [](EngineBuilder&& b) { return std::move(b).model("  ozm-2 "); }, std::nullopt,
       [](const Fields& f) { return f.model && f.model->text() == "ozm-2"; }},
      {"base_url scheme", [](EngineBuilder&& b) { return std::move(b).base_url("ftp://example.com"); },
       "a base address begins with `http://` or `https://`"},
      {"base_url plain http", [](EngineBuilder&& b) { return std::move(b).base_url("http://example.com/v1"); },
       "`http://` sends the key across the network in clear text, so it reaches localhost, 127.0.0.1, and [::1] "
       "alone"},
      {"base_url kept as given", [](EngineBuilder&& b) { return std::move(b).base_url("https://Example.com/v1/"); },
       std::nullopt, [](const Fields& f) { return f.base_url == "https://Example.com/v1/"; }},
      {"record empty", [](EngineBuilder&& b) { return std::move(b).record(""); },
       std::string(messages::kRecordingFolder)},
      {"replay empty", [](EngineBuilder&& b) { return std::move(b).replay(""); },
       std::string(messages::kRecordingFolder)},
      {"profile empty", [](EngineBuilder&& b) { return std::move(b).profile(""); },
       std::string(messages::kProfileFile)},
      {"cache_at empty", [](EngineBuilder&& b) { return std::move(b).cache_at(""); },
       std::string(messages::kCacheFolder)},
      {"record untrimmed", [](EngineBuilder&& b) { return std::move(b).record(" rec "); }, std::nullopt,
       [](const Fields& f) { return f.record == std::filesystem::path(" rec "); }},
      {"replay", [](EngineBuilder&& b) { return std::move(b).replay("/tmp/r"); }, std::nullopt,
       [](const Fields& f) { return f.replay == std::filesystem::path("/tmp/r") && !f.record; }},
      {"profile", [](EngineBuilder&& b) { return std::move(b).profile("p.json"); }, std::nullopt,
       [](const Fields& f) { return f.profile.if_file() && *f.profile.if_file() == "p.json"; }},
      {"cache_at", [](EngineBuilder&& b) { return std::move(b).cache_at("c"); }, std::nullopt,
       [](const Fields& f) { return f.cache == CacheChoice::at("c"); }},
      {"cache_at then default_cache",
       [](EngineBuilder&& b) {
         // default_cache's result is wrapped in Built to match the row's return type. The check
         // then shows that it also drops the folder set by cache_at.
         Built at = std::move(b).cache_at("c");
         return at ? Built(std::move(*at).default_cache()) : at;
       },
       std::nullopt, [](const Fields& f) { return f.cache == CacheChoice::by_default() && !f.cache.folder(); }},
      {"no_cache", [](EngineBuilder&& b) { return Built(std::move(b).no_cache()); }, std::nullopt,
       [](const Fields& f) { return f.cache.kind() == CacheChoice::Kind::Off; }},
  };
  // Every row starts from a default-constructed builder, so rows cannot affect each other.
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Built result = c.apply(EngineBuilder{});
    if (c.refusal) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), corvantis::api::error::Kind::Usage);
      EXPECT_EQ(result.error().message(), *c.refusal);
    } else {
      // An unexpected refusal prints its message, so the failing row shows why.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_TRUE(c.holds(result->fields));
    }
  }
}

// A default Fields has a 30s timeout, 96,000 request bytes, three retries, a rate of 0, the
// default cache and no profile, and none of the optional settings is set.
TEST(Setters, DefaultsOfAFreshBuilder) {
  const Fields f;
  EXPECT_EQ(f.timeout, 30s);
  EXPECT_EQ(f.max_request_bytes, 96'000u);
  EXPECT_EQ(f.max_retries, 3u);
  EXPECT_EQ(f.requests_per_minute, 0u);
  EXPECT_EQ(f.cache, CacheChoice::by_default());
  EXPECT_EQ(f.profile, settings::Profile::none());
  EXPECT_FALSE(f.throttle || f.max_requests || f.model || f.base_url || f.record || f.replay);
}

TEST(Setters, ARefusedSetterEndsTheBuilder) {
  // The builder's key is released with it: a refusal hands back the error alone.
  auto secret = std::make_shared<const std::string>("sk-one");
  // The weak pointer observes the key without owning it, so its expiry proves no copy of the
  // shared pointer survives, not even inside a returned error.
  std::weak_ptr<const std::string> watch = secret;
  EngineBuilder builder;
  builder.fields.captured.key_map.emplace("CORVANTIS_API_KEY", std::move(secret));
  builder.fields.throttle = 4;

  // An accepted setter carries over every field it does not change, the captured key included.
  Built kept = std::move(builder).timeout(5s);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(kept->fields.throttle, 4);
  EXPECT_EQ(kept->fields.timeout, 5s);

  // 40 is outside 1 to 32, so this refusal must release the key held by kept's fields; kept is
  // then checked to hold no key entries.
  Built refused = std::move(*kept).throttle(40);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(kept->fields.captured.key_map.empty());

  // The path setters end it the same way.
  EngineBuilder other;
  other.fields.captured.key_map.emplace("X_KEY", std::make_shared<const std::string>("k"));
  // watch is pointed at this builder's key before the builder is consumed.
  watch = other.fields.captured.key_map.begin()->second;
  EXPECT_FALSE(std::move(other).cache_at("").has_value());
  EXPECT_TRUE(watch.expired());
}

TEST(Setters, AnExplicitBatchDropsTheEnvironmentsText) {
  EngineBuilder builder;
  builder.fields.batch_text = "not a batch";
  // An explicit batch clears batch_text, leaving the maximum setting as the only batch value.
  const EngineBuilder set = std::move(builder).batch(corvantis::core::batch::Setting::max());
  EXPECT_FALSE(set.fields.batch_text.has_value());
  ASSERT_TRUE(set.fields.batch.has_value());
  EXPECT_TRUE(set.fields.batch->is_max());
}

TEST(KeySource, GivesACopyOfTheKeyOrNamesTheMissingVariable) {
  auto secret = std::make_shared<const std::string>("sk-live");
  // Calling a KeySource yields the key text, or a NoKey error naming the variable when no key was
  // given.
  const settings::backend::KeySource with_key("QUANDREL_API_KEY", secret);
  const settings::backend::KeySource copy = with_key;
  // Two calls show that a call does not use up the key.
  for (int i = 0; i < 2; ++i) {
    auto key = copy();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "sk-live");
  }
  EXPECT_EQ(secret.use_count(), 3);  // shared, not copied

  const settings::backend::KeySource without("LIQUIDAI_API_KEY", nullptr);
  // A missing key fails the same way on every call, and the message names the variable in
  // parentheses.
  for (int i = 0; i < 2; ++i) {
    auto key = without();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), corvantis::engine::error::Error(corvantis::engine::error::NoKey{"LIQUIDAI_API_KEY"}));
    EXPECT_EQ(corvantis::engine::error::message(key.error()),
              "no key is set; configure an API key for the engine (LIQUIDAI_API_KEY)");
  }
}

TEST(Folder, PathsAsWritten) {
  // Spaces, leading ones included, are kept, and the empty text is refused with the caller's own
  // message as a usage error.
  const auto path = settings::folder("a b/ c", "m");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->native(), "a b/ c");
  const auto refused = settings::folder("", "the message");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the message");
  EXPECT_EQ(refused.error().kind(), corvantis::api::error::Kind::Usage);
}
