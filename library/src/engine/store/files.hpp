// File-system steps of the answer store: looks that tell "not found" from a failure, the
// private-folder rule and folder creation.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "engine/error.hpp"

namespace corvantis::engine::store::files {

// The one error of every failed file-system step.
error::Error unwritable();

// The whole content of a regular file; anything else in its place is refused at once.
std::expected<std::string, error::Error> read_all(const std::filesystem::path& path);

// Whether `path` exists, not following a final symbolic link (a link counts as present).
std::expected<bool, error::Error> exists(const std::filesystem::path& path);

// When the folder exists, its permission bits must be exactly 0700.
std::expected<void, error::Error> require_private(const std::filesystem::path& folder);

// Creates the folder and its missing parents with mode 0700; an existing folder is fine.
std::expected<void, error::Error> create_folder(const std::filesystem::path& folder);

}  // namespace corvantis::engine::store::files
