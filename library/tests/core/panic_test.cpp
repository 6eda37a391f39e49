/*
 * Checks core::panic, which throws core::Panic with its message. It also checks the process-wide
 * hook, which is handed a PanicInfo of message and source location when a panic is raised. The
 * default hook writes "panicked at ", the place and ": message" to standard error. set_panic_hook
 * replaces the hook, take_panic_hook hands back the current hook and leaves the default, and a
 * hook that throws does not stop the Panic.
 */
#include "core/panic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stderr_capture.hpp"

namespace core = corvantis::core;
using corvantis::testing::capture_stderr;

namespace {

// Puts the default hook back after each test, so the tests do not depend on their order.
class PanicHookTest : public ::testing::Test {
 protected:
  void TearDown() override { core::set_panic_hook({}); }
};

// Swallows the Panic, so only what the hook wrote reaches the captured standard error.
void raise(const std::string& message) {
  try {
    core::panic(message);
  } catch (const core::Panic&) {
  }
}

}  // namespace

TEST_F(PanicHookTest, UnwindsAsPanicWithItsMessage) {
  try {
    core::panic("slot filled twice");
    FAIL();
  } catch (const core::Panic& p) {
    EXPECT_STREQ(p.what(), "slot filled twice");
  }
}

TEST_F(PanicHookTest, DefaultHookWritesMessageAndPlaceToStandardError) {
  const std::string text = capture_stderr([] { raise("slot filled twice"); });
  EXPECT_TRUE(text.starts_with("panicked at ")) << text;
  // The place names this file, where raise calls panic.
  EXPECT_NE(text.find("panic_test.cpp:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": slot filled twice\n")) << text;
}

TEST_F(PanicHookTest, ReplacedHookSeesEveryPanicBeforeItUnwinds) {
  std::vector<std::string> seen;
  core::set_panic_hook([&seen](const core::PanicInfo& info) { seen.emplace_back(info.message); });
  const std::string text = capture_stderr([] {
    raise("first");
    raise("second");
  });
  // The replaced hook writes nothing, and the default no longer runs.
  EXPECT_EQ(text, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(PanicHookTest, TakingTheHookLeavesTheDefaultAndHandsTheTakenOneBack) {
  int calls = 0;
  core::set_panic_hook([&calls](const core::PanicInfo&) { ++calls; });
  core::PanicHook taken = core::take_panic_hook();
  const std::string text = capture_stderr([] { raise("after take"); });
  EXPECT_NE(text.find("after take"), std::string::npos);
  // Once taken, the custom hook is no longer called by panics.
  EXPECT_EQ(calls, 0);
  taken(core::PanicInfo{"direct", std::source_location::current()});
  EXPECT_EQ(calls, 1);
  // Taking the default hook gives a working default hook.
  core::PanicHook fallback = core::take_panic_hook();
  // Taking the hook while the default is installed still returns a callable hook.
  ASSERT_TRUE(fallback);
  EXPECT_NE(capture_stderr([&] {
              fallback({"spoken", std::source_location::current()});
            }).find("spoken"),
            std::string::npos);
}

TEST_F(PanicHookTest, FailingHookStillRaisesThePanic) {
  core::set_panic_hook([](const core::PanicInfo&) { throw std::runtime_error("hook broke"); });
  // The hook's runtime_error does not take the place of the Panic.
  EXPECT_THROW(core::panic("the real fault"), core::Panic);
}
