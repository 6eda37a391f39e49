#include "engine/store/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/file_read.hpp"

namespace corvantis::engine::store::files {

namespace {

// mkdir with the given mode; an existing directory is fine.
bool make_one(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

error::Error unwritable() { return error::RecordingUnwritable{}; }

std::expected<std::string, error::Error> read_all(const std::filesystem::path& path) {
  // Only a regular file is read: a named pipe in the file's place cannot hold the caller until a
  // writer comes, and a device has no whole content.
  auto file = core::file_read::read(path, SIZE_MAX);
  if (!file) return std::unexpected(unwritable());
  return std::move(file->bytes);
}

std::expected<bool, error::Error> exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(unwritable());
}

std::expected<void, error::Error> require_private(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(unwritable());
  }
  if ((st.st_mode & 0777) != 0700) return std::unexpected(error::Error(error::CacheNotPrivate{}));
  return {};
}

std::expected<void, error::Error> create_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(unwritable());
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(unwritable());
  }
  // Create each missing ancestor in turn, outermost first.
  std::filesystem::path partial;
  for (const auto& piece : folder) {
    if (piece.empty()) continue;
    partial /= piece;
    if (!make_one(partial)) return std::unexpected(unwritable());
  }
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(unwritable());
  return {};
}

}  // namespace corvantis::engine::store::files
