/*
 * Checks file_read::read against files in a fresh temporary folder. A regular file is read whole
 * when its size is within the limit. Pipes, folders, devices, missing paths and unreadable files
 * are each refused with their own Failure.
 */
#include "core/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace file_read = corvantis::core::file_read;
using file_read::Failure;

namespace {

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/corvantis-file-read-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = folder_ / name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(FileReadTest, ReadsARegularFileUpToItsLimit) {
  auto path = write("five", "abcde");
  auto whole = file_read::read(path, 5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes, "abcde");
  EXPECT_TRUE(S_ISREG(whole->status.st_mode));
  // Five bytes pass a limit of 5 and fail a limit of 4, so the limit is inclusive; an empty file
  // also passes a limit of 0.
  EXPECT_EQ(file_read::read(path, 4).error(), Failure::TooLarge);
  EXPECT_EQ(file_read::read(write("empty", ""), 0)->bytes, "");
  EXPECT_EQ(file_read::read(path, SIZE_MAX)->bytes, "abcde");
}

TEST_F(FileReadTest, RefusesWhatIsNotARegularFileAtOnce) {
  auto fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A pipe with no writer, a folder and an endless device: none may block or read for ever.
  EXPECT_EQ(file_read::read(fifo, 1024).error(), Failure::NotRegular);
  EXPECT_EQ(file_read::read(folder_, 1024).error(), Failure::NotRegular);
  EXPECT_EQ(file_read::read("/dev/zero", 1024).error(), Failure::NotRegular);
  EXPECT_EQ(file_read::read(folder_ / "absent", 1024).error(), Failure::Missing);
  // Root ignores permission bits, so chmod 0 would not make the file unreadable there.
  if (::geteuid() != 0) {
    auto locked = write("locked", "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(file_read::read(locked, 1024).error(), Failure::Unreadable);
  }
}

}  // namespace
