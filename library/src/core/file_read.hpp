// Reading a local file whole: opened without blocking and close-on-exec, only a regular file is
// read (a named pipe, a device or a folder in its place is refused at once, so none of them can
// hold the caller), and never more than the number of bytes the caller gives.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace corvantis::core::file_read {

enum class Failure : std::uint8_t {
  Missing,     // no file at the path (ENOENT)
  NotRegular,  // a folder, pipe, socket or device
  Unreadable,  // open, fstat or read failed otherwise
  TooLarge,    // more than the allowed bytes
};

struct Contents {
  std::string bytes;
  // The status of the descriptor the bytes came from.
  struct stat status {};
};

// Reads the regular file at `path` whole. A file holding more than `most` bytes is TooLarge;
// at most `most + 1` bytes are ever read, whatever the file's size claims.
std::expected<Contents, Failure> read(const std::filesystem::path& path, std::size_t most);

}  // namespace corvantis::core::file_read
