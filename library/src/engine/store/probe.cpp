#include "engine/store/probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "engine/store/files.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/sqlite.hpp"

namespace corvantis::engine::store::probe {

namespace {

// Numbers probe files; with the process id it makes their names unique across threads and processes.
std::atomic<std::size_t> PROBES{0};

}  // namespace

std::expected<void, error::Error> Probe::check() const {
  if (private_folder) {
    if (auto ok = files::require_private(folder); !ok) return ok;
  }
  if (auto ok = files::create_folder(folder); !ok) return ok;

  const auto database = folder / schema::FILE_NAME;
  auto present = files::exists(database);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    // Opened through SQLite, not with a descriptor of our own: closing any descriptor of the file
    // would drop the file locks that this process's connections hold on it (locks belong to the
    // process), letting another process write while one of ours is mid-transaction. SQLite keeps
    // such a descriptor open until those locks are gone.
    sqlite::Connection connection;
    if (connection.open(sqlite::file_name(database), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) != SQLITE_OK ||
        connection.read_only()) {
      return std::unexpected(files::unwritable());
    }
  }

  const auto number = PROBES.fetch_add(1);
  const auto name = fmt::format(".corvantis-probe-{}-{}", static_cast<std::uint32_t>(::getpid()), number);
  const auto path = folder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(files::unwritable());
  ::close(fd);
  if (::unlink(path.c_str()) != 0) return std::unexpected(files::unwritable());
  return {};
}

}  // namespace corvantis::engine::store::probe
