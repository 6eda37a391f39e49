/*
 * Prepares the temporary XDG tree that a forked test child's environment points at, and writes or
 * removes its configuration file there; the constructor makes the configuration folder so later
 * writes have a place.
 */
#include "support/child.hpp"

#include <cstdlib>
#include <string>

namespace corvantis::testing {

XdgTree::XdgTree() { std::filesystem::create_directories(root() / "config/corvantis"); }

void XdgTree::reset_environment() const {
  ::clearenv();
  ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root() / "state").c_str(), 1);
  ::setenv("HOME", (root() / "home").c_str(), 1);
}

void XdgTree::reset(const std::optional<std::string>& config) const {
  reset_environment();
  if (config) {
    write_config(*config);
  } else {
    remove_config();
  }
}

void XdgTree::write_config(std::string_view members) const {
  // For members "\"a\":1" the file reads {"schema":"corvantis.config/1","a":1}, and empty members
  // give just the schema member.
  std::string text = R"({"schema":"corvantis.config/1")";
  if (!members.empty()) {
    text += ',';
    text += members;
  }
  text += '}';
  remove_config();
  write_file(config_file(), text, 0600);
}

void XdgTree::remove_config() const {
  std::error_code ignored;
  std::filesystem::remove(config_file(), ignored);
}

}  // namespace corvantis::testing
