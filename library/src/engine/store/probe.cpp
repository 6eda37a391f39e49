#include "engine/store/probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "engine/process.hpp"
#include "engine/store/files.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/sqlite.hpp"

namespace corvantis::engine::store::probe {

namespace {

// Numbers probe files; with the process id it names them apart across threads and processes.
std::atomic<std::size_t> PROBES{0};

// How many names the probe tries before it gives up.
constexpr std::size_t NAME_TRIES = 64;

}  // namespace

std::expected<void, error::Error> Probe::check() const {
  if (private_folder) {
    if (auto ok = files::require_private(folder); !ok) return ok;
  }
  if (auto ok = files::create_folder(folder); !ok) return ok;

  const auto database = folder / schema::FILE_NAME;
  auto present = files::exists(database);
  if (!present) return core::failure(present);
  if (*present) {
    // Opened through SQLite, not with a descriptor of our own: closing any descriptor of the file
    // would drop the file locks that this process's connections hold on it (locks belong to the
    // process), letting another process write while one of ours is mid-transaction. SQLite keeps
    // such a descriptor open until those locks are gone.
    const process::ForkHold hold;
    sqlite::Connection connection;
    if (connection.open(sqlite::file_name(database), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) != SQLITE_OK ||
        connection.read_only()) {
      return std::unexpected(files::unwritable());
    }
  }

  // A name already taken is most likely the leftover of a killed process that had this process
  // id (ids repeat, in containers above all) or of another process with the same id in another
  // pid namespace: the probe takes the next number. The file found is not ours to remove.
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (std::size_t tries = 0; tries < NAME_TRIES; ++tries) {
    const auto path = folder / fmt::format(".corvantis-probe-{}-{}", pid, PROBES.fetch_add(1));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(files::unwritable());
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return std::unexpected(files::unwritable());
    return {};
  }
  return std::unexpected(files::unwritable());
}

}  // namespace corvantis::engine::store::probe
