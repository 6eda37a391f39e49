// Helpers for tests of the usage folder: a temporary folder, the contents of a file, the
// threads of this process, and a second process that holds a file lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

namespace corvantis::testing {

// A fresh folder (mode 0700) under the temporary folder, removed with its contents when dropped.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole contents of a file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);
// Writes a file with the given text and permission bits.
void write_file(const std::filesystem::path& path, const std::string& text, unsigned mode = 0600);

// The ids of this process's threads.
std::set<std::string> thread_ids();
// The number of this process's threads once it is `expected`, or after two seconds whatever it is
// then: a joined thread can stay listed in /proc for a moment after `join` returns.
std::size_t settled_thread_count(std::size_t expected);

// A forked child that holds an exclusive `flock` on an existing file for `hold`, then ends.
// The constructor returns once the lock is held; the destructor kills and reaps the child.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& path, std::chrono::milliseconds hold);
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder();
  bool holding() const { return holding_; }

 private:
  pid_t child_ = -1;
  bool holding_ = false;
};

}  // namespace corvantis::testing
