/*
 * Reads a whole regular file through a raw descriptor. fstat is checked before any read, so a pipe
 * or device is refused rather than read. Reading stops one byte past the limit, which is enough to
 * report TooLarge without reading the rest.
 */
#include "core/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>

namespace corvantis::core::file_read {

std::expected<Contents, Failure> read(const std::filesystem::path& path, std::size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno == ENOENT ? Failure::Missing : Failure::Unreadable);
  // Closed on every way out, a failed allocation included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Contents contents;
  if (::fstat(fd, &contents.status) != 0) return std::unexpected(Failure::Unreadable);
  if (!S_ISREG(contents.status.st_mode)) return std::unexpected(Failure::NotRegular);
  // With most = 10, up to 11 bytes are read and an eleventh byte means TooLarge; SIZE_MAX is left
  // as it is, since adding one would wrap to zero.
  const std::size_t limit = most == SIZE_MAX ? most : most + 1;
  if (contents.status.st_size > 0) {
    contents.bytes.reserve(std::min(limit, static_cast<std::size_t>(contents.status.st_size)));
  }
  char buffer[65536];
  while (contents.bytes.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - contents.bytes.size());
    const auto got = ::read(fd, buffer, want);
    if (got > 0) {
      contents.bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(Failure::Unreadable);
    }
  }
  if (contents.bytes.size() > most) return std::unexpected(Failure::TooLarge);
  return contents;
}

}  // namespace corvantis::core::file_read
