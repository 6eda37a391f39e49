#include "engine/facade/annotate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace corvantis::engine::facade::annotate {
namespace {

using Names = std::optional<std::pair<std::string, std::string>>;

TEST(CheckModel, TheFirstModelIsKeptAndOnlyAnotherOneFails) {
  std::optional<std::string> kept;
  ASSERT_TRUE(check_model(kept, "ozm-1.2.3", "ozm-1.13.0"));
  EXPECT_EQ(kept, "ozm-1.2.3");
  EXPECT_TRUE(check_model(kept, "ozm-1.2.3", "ozm-1.13.0"));
  EXPECT_EQ(kept, "ozm-1.2.3");

  auto other = check_model(kept, "ozm-1.2", "ozm-1.13.0");
  ASSERT_FALSE(other);
  ASSERT_TRUE(other.error().is<error::ModelVersions>());
  // Both names in byte order: a name that is a prefix of the other comes first.
  EXPECT_EQ(other.error().get_if<error::ModelVersions>()->models, Names(std::pair("ozm-1.2", "ozm-1.2.3")));
  EXPECT_EQ(kept, "ozm-1.2.3");
  // The kept name stays the first one, whatever came between.
  EXPECT_FALSE(check_model(kept, "ozm-1.2", "ozm-1.13.0"));
  EXPECT_TRUE(check_model(kept, "ozm-1.2.3", "ozm-1.13.0"));
  EXPECT_EQ(kept, "ozm-1.2.3");
}

TEST(CheckModel, NamesAreCarriedOnlyWhenBothMayBeQuoted) {
  struct Case {
    const char* kept;
    const char* model;
    const char* asked;
    Names names;
  };
  const Case cases[] = {
      // Bytes, not numbers: "1" sorts before "2".
      {"ozm-2", "ozm-10", "ozm-1.13.0", Names(std::pair("ozm-10", "ozm-2"))},
      {"ozm-10", "ozm-2", "ozm-1.13.0", Names(std::pair("ozm-10", "ozm-2"))},
      // A plain name may be quoted when it is the asked one.
      {"house-model", "ozm-1.0", "house-model", Names(std::pair("house-model", "ozm-1.0"))},
      // Otherwise a name that is not a versioned ozm name withholds both.
      {"house-model", "ozm-1.0", "ozm-1.13.0", std::nullopt},
      {"ozm-1.0", "house-model", "ozm-1.13.0", std::nullopt},
      {"ozm-1.0", "ozm-1.0.0.0", "ozm-1.13.0", std::nullopt},
      {"ozm-1.0", "bad name", "bad name", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kept) + " then " + c.model);
    std::optional<std::string> kept(c.kept);
    auto checked = check_model(kept, c.model, c.asked);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), error::Error(error::ModelVersions{c.names}));
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace corvantis::engine::facade::annotate
