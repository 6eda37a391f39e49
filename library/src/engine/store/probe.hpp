// The write probe: proves, before a call's first request is sent, that its answers can be
// stored, so that no paid answer is lost to an unwritable folder.
#pragma once

#include <expected>
#include <filesystem>

#include "engine/error.hpp"

namespace corvantis::engine::store::probe {

struct Probe {
  std::filesystem::path folder;
  bool private_folder = false;

  // Creates the folder when needed, opens an existing database for writing, and creates and
  // removes a file of its own in the folder.
  std::expected<void, error::Error> check() const;
};

}  // namespace corvantis::engine::store::probe
