/*
 * Checks that contained passes a body's value or error through unchanged, and that both an engine
 * panic and a thrown exception inside the body come out as the same Defect error.
 */
#include "api/panic.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "core/panic.hpp"

namespace api = corvantis::api;
namespace core = corvantis::core;

TEST(Contained, HandsBackTheBodysResultAndTurnsAnyPanicIntoTheDefect) {
  auto fine = api::panic::contained([]() -> std::expected<int, api::error::Error> { return 7; });
  EXPECT_EQ(fine.value(), 7);
  auto failed = api::panic::contained(
      []() -> std::expected<int, api::error::Error> { return std::unexpected(api::error::Error::usage("no")); });
  EXPECT_EQ(failed.error().message(), "no");

  // The panic is raised inside with_engine_diagnostics, which wraps the whole contained call.
  auto panicked = core::with_engine_diagnostics([] {
    return api::panic::contained([]() -> std::expected<std::string, api::error::Error> { core::panic("boom"); });
  });
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().kind(), api::error::Kind::Defect);
  EXPECT_EQ(panicked.error().message(), "defect: the engine panicked below the public door");

  // A standard exception gets the same defect message as an engine panic, so the message alone
  // does not tell the two apart.
  auto thrown = api::panic::contained([]() -> std::expected<void, api::error::Error> { throw std::bad_alloc(); });
  EXPECT_EQ(thrown.error().message(), "defect: the engine panicked below the public door");
}
