// Test bodies that change the process (its environment, its worker width, its default engine)
// run in a forked child, so that nothing they change reaches the other tests; and the folders
// such a child's environment points at.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/usage_files.hpp"

namespace corvantis::testing {

// Runs `body` in a forked child that must end within `seconds`; true when the child ended
// without a failure. The child prints its own failures.
template <class Body>
bool passes_in_child(Body&& body, unsigned seconds = 60) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::alarm(seconds);
    int code = 1;
    try {
      body();
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (...) {
      std::fputs("the child's body threw\n", stderr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` as `passes_in_child` does and fails the calling test when the child failed.
template <class Body>
void in_child(Body&& body, unsigned seconds = 60) {
  const bool passed = passes_in_child(std::forward<Body>(body), seconds);
  EXPECT_TRUE(passed) << "the child failed: its failures are shown above";
}

// A temporary home for the configuration, cache, state and home folders of a test's
// environment, removed when dropped.
class XdgTree {
 public:
  XdgTree();

  const std::filesystem::path& root() const { return root_.path(); }
  // The default answer cache folder below the tree.
  std::filesystem::path cache() const { return root() / "cache/corvantis"; }
  std::filesystem::path config_file() const { return root() / "config/corvantis/config.json"; }

  // Empties the environment, then sets XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and HOME
  // below the tree.
  void reset_environment() const;
  // As `reset_environment`, with a configuration file of these members, or none.
  void reset(const std::optional<std::string>& config) const;
  // Writes the configuration file, readable and writable by its owner alone: the schema member
  // followed by `members` (JSON object members, possibly none).
  void write_config(std::string_view members) const;
  void remove_config() const;

 private:
  TempFolder root_;
};

}  // namespace corvantis::testing
