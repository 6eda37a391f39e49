#include "engine/usage.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/error.hpp"
#include "engine/usage/storage.hpp"

namespace usage = corvantis::engine::usage;
namespace storage = corvantis::engine::usage::storage;
namespace error = corvantis::engine::error;
using usage::counts::Counts;

namespace {

// A fresh private folder, removed with everything in it afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "usage-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Counts month_file(const std::filesystem::path& path) {
  auto counts = storage::parse_month_file(slurp(path));
  EXPECT_TRUE(counts.has_value()) << path;
  return counts.value_or(Counts{});
}

// Marks `count` attempts, the first `retries` of them as retries.
void attempts(usage::Counters& counters, int count, int retries) {
  for (int i = 0; i < count; ++i) {
    auto prepared = counters.prepare_attempt();
    ASSERT_TRUE(prepared.has_value());
    ASSERT_TRUE(prepared->mark(i < retries).has_value());
  }
}

TEST(Counters, WithoutFolderCountInMemoryOnlyAndStartNoThread) {
  const auto before = thread_ids();
  const TempFolder cwd;
  {
    usage::Counters counters(std::nullopt);
    attempts(counters, 3, 1);
    counters.cache_answer();
    counters.live_reply(corvantis::engine::call_facts::Tokens{5, 6});
    counters.live_reply(std::nullopt);
    counters.add(Counts{.input_tokens = 1});
    EXPECT_EQ(thread_ids(), before);
    EXPECT_EQ(counters.totals(), (Counts{3, 1, 6, 6, 1}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(Counters, TotalsReachTheMonthFile) {
  const TempFolder temp;
  const auto folder = temp.path() / "state" / "corvantis";
  {
    usage::Counters counters(folder);
    attempts(counters, 10, 2);
    counters.live_reply(corvantis::engine::call_facts::Tokens{100, 7});
    for (int i = 0; i < 3; ++i) counters.cache_answer();
    EXPECT_EQ(counters.totals(), (Counts{10, 2, 100, 7, 3}));
  }
  // Written before the drop returned.
  EXPECT_EQ(month_file(folder / (storage::month_now() + ".json")), (Counts{10, 2, 100, 7, 3}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
