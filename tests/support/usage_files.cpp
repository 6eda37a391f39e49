/*
 * Test helpers for a temporary folder, whole-file reads and writes, listing this process's
 * threads, and a forked child that holds a file lock. TempFolder and LockHolder release what they
 * made when they are destroyed. Both tolerate a failed setup by leaving their state empty.
 */
#include "support/usage_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvantis::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvantis-usage-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, so the destructor does
  // nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Folders made unreadable by a test are opened up again first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped so that chmod never follows a link out of the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  {
    // The inner scope closes the stream, flushing the text before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

std::size_t settled_thread_count(std::size_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t count = thread_ids().size();
  while (count != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = thread_ids().size();
  }
  return count;
}

LockHolder::LockHolder(const std::filesystem::path& path, std::chrono::milliseconds hold) {
  int ready[2];
  // If pipe or fork fails, child_ stays non-positive and holding_ stays false, so the destructor
  // does nothing.
  if (::pipe(ready) != 0) return;
  child_ = ::fork();
  if (child_ == 0) {
    ::close(ready[0]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The answer is sent only after flock returns, so the parent's read blocks until the lock is
    // held or has failed.
    const char answer = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    if (answer == 'y') {
      // A hold of 1500 ms becomes {1 s, 500000000 ns}.
      timespec pause{static_cast<time_t>(hold.count() / 1000), static_cast<long>(hold.count() % 1000) * 1000000};
      // An interrupted nanosleep leaves the remaining time in pause, and the loop sleeps that out.
      while (::nanosleep(&pause, &pause) != 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 'n';
  if (child_ > 0 && ::read(ready[0], &answer, 1) == 1) holding_ = answer == 'y';
  ::close(ready[0]);
}

LockHolder::~LockHolder() {
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  int status = 0;
  ::waitpid(child_, &status, 0);
}

}  // namespace corvantis::testing
