/*
 * Tests the table of built-in backends and the lookups built on it. These cover exact-name lookup
 * of the three built-ins, and find, which prefers configured entries over built-ins. They also
 * cover host comparison after decoding, the written list of built-in names, rate overrides and
 * making a configured entry. The built-in addresses are fed through Backend::resolve to check that
 * each is accepted and that only the local one is loopback.
 */
#include "core/backend/named.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace named = corvantis::core::backend::named;
using named::Named;
using Kind = corvantis::core::backend::BackendError::Kind;

TEST(NamedBuiltIn, HoldsTheThreeBackendsAndResolvesTheirAddresses) {
  auto liquid = Named::built_in("liquid");
  auto ollama = Named::built_in("ollama");
  auto quandrel = Named::built_in("quandrel");
  ASSERT_TRUE(liquid && ollama && quandrel);
  EXPECT_EQ(liquid->key_env, (std::vector<std::string>{"LIQUIDAI_API_KEY", "LIQUID_API_KEY"}));
  EXPECT_EQ(liquid->model, "d1:free");
  EXPECT_EQ(ollama->key_env, std::vector<std::string>{"OLLAMA_API_KEY"});
  EXPECT_EQ(ollama->model, "brevlo");
  EXPECT_TRUE(ollama->local);
  EXPECT_EQ(quandrel->key_env, std::vector<std::string>{"QUANDREL_API_KEY"});
  EXPECT_EQ(quandrel->model, "ozm-1.13.0");
  // Every built-in starts with a rate of 0, and each address must resolve with no fallback; only
  // the local entry resolves to a loopback host.
  for (const auto* entry : {&*liquid, &*ollama, &*quandrel}) {
    EXPECT_EQ(entry->requests_per_minute, 0u);
    auto resolved = corvantis::core::backend::Backend::resolve(entry->url, std::nullopt, entry->model);
    ASSERT_TRUE(resolved) << entry->name;
    EXPECT_EQ(resolved->is_loopback(), entry->name == "ollama");
  }
  auto hosted = corvantis::core::backend::Backend::resolve(liquid->url, std::nullopt, "m");
  EXPECT_EQ(hosted->host(), std::string(named::kLiquidHost));
  // The fixed /ostrivel suffix is appended to the built-in base path.
  EXPECT_TRUE(hosted->url.text().ends_with("/decisions/v1/ostrivel"));
  EXPECT_EQ(corvantis::core::backend::Backend::resolve(ollama->url, std::nullopt, "m")->url.text(),
            "http://localhost:11434/v1/ostrivel");
  // Lookup is exact, so a different case, a trailing space, an empty name or an unlisted name
  // finds nothing.
  for (const char* other : {"Liquid", "ollama ", "", "box"}) EXPECT_FALSE(Named::built_in(other)) << other;
}

TEST(NamedFind, PrefersConfiguredEntriesAndNamesTheBuiltInsWhenUnknown) {
  // The two entries named box show that the first configured entry wins. A configured entry that
  // carries a built-in's name replaces that built-in.
  std::vector<Named> configured = {Named::make("box", "https://box.example", "BOX_KEY", "m1"),
                                   Named::make("liquid", "https://mirror.example", "MIRROR_KEY", "m2"),
                                   Named::make("box", "https://second.example", "BOX2_KEY", "m3")};
  auto box = named::find("box", configured);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->url, "https://box.example");
  EXPECT_EQ(box->key_env, std::vector<std::string>{"BOX_KEY"});
  auto liquid = named::find("liquid", configured);
  ASSERT_TRUE(liquid);
  EXPECT_EQ(liquid->url, "https://mirror.example");
  auto ollama = named::find("ollama", configured);
  ASSERT_TRUE(ollama);
  EXPECT_EQ(*ollama, *Named::built_in("ollama"));

  // Names are checked before any lookup and must be 1 to 32 lowercase letters, digits or hyphens.
  // So 33 letters is a Name fault, while 32 letters is only Unknown.
  const std::pair<std::string, Kind> refused[] = {
      {"", Kind::Name},
      {"Box", Kind::Name},
      {"box_1", Kind::Name},
      {std::string(33, 'a'), Kind::Name},
      {std::string(32, 'a'), Kind::Unknown},
      {"nosuch", Kind::Unknown},
  };
  for (const auto& [name, kind] : refused) {
    auto got = named::find(name, configured);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind, kind) << name;
  }
  EXPECT_EQ(named::find("nosuch", {}).error().message(),
            "unknown backend `nosuch`; the built-in backends are `liquid`, `ollama` and `quandrel`, and the "
            "configuration file may name more");
}

TEST(NamedComparable, ComparesHostsAfterDecodingLoweringAndDroppingDots) {
  // Hosts are compared after percent escapes are decoded, ASCII letters are lowered and trailing
  // dots are dropped, so "..." becomes empty. Broken escapes such as %zz, a trailing %4 or a lone
  // % stay as written, and bracketed addresses pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"API.Quandrel.COM", "api.quandrel.com"},
      {"api.quandrel.com...", "api.quandrel.com"},
      {"api.quandrel.co%6d", "api.quandrel.com"},
      {"api.quandrel.co%6D", "api.quandrel.com"},
      {"api.quandrel.co%4D", "api.quandrel.com"},
      {"%41pi.quandrel.com%2e", "api.quandrel.com"},
      {"a%zzb%4", "a%zzb%4"},
      {"%", "%"},
      {"%c3%89", "\xc3\x89"},  // non-ASCII letters keep their case
      {"%ff", "\xef\xbf\xbd"},
      {"[::1]", "[::1]"},
      {"...", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(named::comparable(host), want) << host;
}

TEST(NamedList, WritesTheBuiltInNames) { EXPECT_EQ(named::built_in_list(), "`liquid`, `ollama` and `quandrel`"); }

TEST(NamedRateOverrides, KeepsConfiguredBuiltInsWithARateInOrder) {
  Named slow_ollama = *Named::built_in("ollama");
  slow_ollama.requests_per_minute = 30;
  Named plain_liquid = *Named::built_in("liquid");
  Named box = Named::make("box", "https://box.example", "BOX_KEY", "m");
  box.requests_per_minute = 10;
  Named fast_quandrel = *Named::built_in("quandrel");
  fast_quandrel.requests_per_minute = 600;
  // Only configured entries that carry a built-in name and a nonzero rate are kept, in configured
  // order. box has a rate but is not a built-in, and plain_liquid keeps the rate of 0.
  std::vector<Named> configured = {slow_ollama, plain_liquid, box, fast_quandrel};
  EXPECT_EQ(named::rate_overrides(configured), (std::vector<Named>{slow_ollama, fast_quandrel}));
  EXPECT_TRUE(named::rate_overrides({}).empty());
}

TEST(NamedMake, BuildsAConfiguredEntry) {
  // A made entry has exactly one key variable and a rate of 0, and it is not local.
  Named box = Named::make("box", "https://box.example/v1", "BOX_KEY", "m");
  EXPECT_EQ(box.name, "box");
  EXPECT_EQ(box.url, "https://box.example/v1");
  EXPECT_EQ(box.key_env, std::vector<std::string>{"BOX_KEY"});
  EXPECT_EQ(box.model, "m");
  EXPECT_EQ(box.requests_per_minute, 0u);
  EXPECT_FALSE(box.local);
}
