// The answer store under failing files: a test file layer below the store's own fails the Nth
// write, sync, truncate or read of the rollback journal or of the database file, once or (a full
// disk) for every write from then on, while one reply's answers are written into a store that
// already holds answers. Whatever fails, the database stays whole, every answer read back is the
// one written for its key or absent, never another key's, and the next reply's write through the
// same store commits and reads back right.
//
// The test layer becomes the process's default file layer before any test runs, so the store's
// own layer, which takes the default as the platform's, sits on top of it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pack.hpp"
#include "core/pack/state.hpp"
#include "engine/cancel.hpp"
#include "engine/process.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/store.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::store {
namespace {

namespace fs = std::filesystem;
using core::pack::QuestionKey;

// ---- The failing file layer -------------------------------------------------------------

enum Target : int { kJournal = 0, kDatabase = 1, kOther = 2 };
enum Op : int { kWrite = 0, kSync = 1, kTruncate = 2, kRead = 3 };
constexpr std::array<const char*, 3> kTargetNames = {"journal", "database", "other"};
constexpr std::array<const char*, 4> kOpNames = {"write", "sync", "truncate", "read"};

// What fails next. One test thread drives every connection, so no lock is needed.
struct Plan {
  bool armed = false;
  Target target = kJournal;
  Op op = kWrite;
  int at = 0;            // the 1-based count of the operation that fails
  bool lasting = false;  // every later write of the target fails too (a disk that stays full)
  std::array<std::array<int, 4>, 3> seen{};
  int failures = 0;
};
Plan plan;

// Fails the `at`th operation `op` of `target` from now on (and, `lasting`, every later write).
void arm(Target target, Op op, int at, bool lasting) {
  plan = Plan{};
  plan.armed = true;
  plan.target = target;
  plan.op = op;
  plan.at = at;
  plan.lasting = lasting;
}

// The result of one operation of `target`, counted: SQLITE_OK to go on, else its failure.
int fault(Target target, Op op) {
  int& seen = plan.seen[target][op];
  ++seen;
  if (!plan.armed || target != plan.target) return SQLITE_OK;
  const bool hit = op == plan.op && seen == plan.at;
  const bool full = plan.lasting && plan.op == kWrite && op == kWrite && seen > plan.at;
  if (!hit && !full) return SQLITE_OK;
  ++plan.failures;
  switch (op) {
    case kWrite:
      return SQLITE_FULL;
    case kSync:
      return SQLITE_IOERR_FSYNC;
    case kTruncate:
      return SQLITE_IOERR_TRUNCATE;
    case kRead:
      return SQLITE_IOERR_READ;
  }
  return SQLITE_IOERR;
}

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  Target target;
};

constexpr int kRealAt = static_cast<int>((sizeof(File) + alignof(std::max_align_t) - 1) /
                                         alignof(std::max_align_t) * alignof(std::max_align_t));

sqlite3_vfs* root = nullptr;
File* self(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
const sqlite3_io_methods& real(sqlite3_file* file) { return *self(file)->real->pMethods; }

int x_close(sqlite3_file* file) { return real(file).xClose(self(file)->real); }
int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (const int code = fault(self(file)->target, kRead); code != SQLITE_OK) return code;
  return real(file).xRead(self(file)->real, out, amount, offset);
}
int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (const int code = fault(self(file)->target, kWrite); code != SQLITE_OK) {
    // A full disk takes part of a write before it refuses the rest.
    if (amount > 1) real(file).xWrite(self(file)->real, data, amount / 2, offset);
    return code;
  }
  return real(file).xWrite(self(file)->real, data, amount, offset);
}
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int code = fault(self(file)->target, kTruncate); code != SQLITE_OK) return code;
  return real(file).xTruncate(self(file)->real, size);
}
int x_sync(sqlite3_file* file, int flags) {
  if (const int code = fault(self(file)->target, kSync); code != SQLITE_OK) return code;
  return real(file).xSync(self(file)->real, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) { return real(file).xFileSize(self(file)->real, size); }
int x_lock(sqlite3_file* file, int level) { return real(file).xLock(self(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) { return real(file).xUnlock(self(file)->real, level); }
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return real(file).xCheckReservedLock(self(file)->real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) { return real(file).xFileControl(self(file)->real, op, arg); }
int x_sector_size(sqlite3_file* file) { return real(file).xSectorSize(self(file)->real); }
int x_device_characteristics(sqlite3_file* file) { return real(file).xDeviceCharacteristics(self(file)->real); }
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real(file).xShmMap(self(file)->real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real(file).xShmLock(self(file)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { real(file).xShmBarrier(self(file)->real); }
int x_shm_unmap(sqlite3_file* file, int remove) { return real(file).xShmUnmap(self(file)->real, remove); }
// No memory-mapped reads: every page read goes through `x_read`, where it can fail.
int x_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

constexpr sqlite3_io_methods kMethods = {
    3,         x_close,         x_read,        x_write,       x_truncate,  x_sync,    x_file_size,
    x_lock,    x_unlock,        x_check_reserved_lock,        x_file_control,        x_sector_size,
    x_device_characteristics,   x_shm_map,     x_shm_lock,    x_shm_barrier,         x_shm_unmap,
    x_fetch,   x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = self(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealAt);
  std::memset(static_cast<void*>(f->real), 0, static_cast<std::size_t>(root->szOsFile));
  f->target = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 ? kJournal
              : (flags & SQLITE_OPEN_MAIN_DB) != 0    ? kDatabase
                                                      : kOther;
  const int code = root->xOpen(root, name, f->real, flags, out_flags);
  if (f->real->pMethods != nullptr) f->base.pMethods = &kMethods;
  return code;
}

// Makes the failing layer the default before any test opens a database.
class FailingFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    root = sqlite3_vfs_find(nullptr);
    ASSERT_NE(root, nullptr);
    // The platform's own, but for the files it opens: every other method sees the same
    // settings (`pAppData` included) through this copy.
    static sqlite3_vfs vfs{};
    vfs = *root;
    vfs.pNext = nullptr;
    vfs.szOsFile = kRealAt + root->szOsFile;
    vfs.zName = "failing";
    vfs.xOpen = x_open;
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
  }
};
const auto* const installed = ::testing::AddGlobalTestEnvironment(new FailingFiles);

// ---- Answers ----------------------------------------------------------------------------

constexpr std::string_view kUrl = "http://127.0.0.1:9/ostrivel";
constexpr std::string_view kModel = "ozm-1.13.0";

// One answer of a reply, numbered; its answer text names its number, so that an answer read
// back under another key shows.
struct Answer {
  std::string question;
  std::string answer;
  QuestionKey key;
};

Answer one(int n, int version = 0) {
  Answer a;
  a.question = R"({"kind":"decide","text":"Question )" + std::to_string(n) + " " + std::string(160, 'q') + R"("})";
  a.answer = R"({"yes":0.)" + std::to_string(100000 + n) + "}" + std::string(static_cast<std::size_t>(version), ' ');
  a.key = QuestionKey::of(kUrl, *core::pack::model_json(kModel), R"("a state")", a.question);
  return a;
}

std::vector<Answer> numbered(int first, int count, int version = 0) {
  std::vector<Answer> out;
  for (int n = first; n < first + count; ++n) out.push_back(one(n, version));
  return out;
}

std::vector<AnswerRow> rows_of(const std::vector<Answer>& answers) {
  const auto state = core::pack::State::make(R"("a state")", 9);
  std::vector<AnswerRow> rows;
  for (const auto& a : answers) {
    rows.push_back(AnswerRow{std::pair<std::uint64_t, std::uint64_t>{4, 1}, kUrl, kModel, state, a.question,
                             a.answer, kModel, "live", a.key, 1700000000});
  }
  return rows;
}

std::string integrity(const fs::path& database) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* to, int, char** values, char**) {
          *static_cast<std::string*>(to) += values[0] ? values[0] : "NULL";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close_v2(db);
  return out;
}

// ---- The sweep --------------------------------------------------------------------------

constexpr int kSeeded = 2000;
constexpr int kReply = 120;

class StoreUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    seeded_ = numbered(0, kSeeded);
    // The first reply brings new answers and changes answers spread over the whole table, so
    // that its write journals many pages of the table and of the key index.
    first_ = numbered(kSeeded, kReply);
    for (int n = 7; n < kSeeded; n += kSeeded / kReply) first_.push_back(one(n, 1));
    second_ = numbered(kSeeded + kReply, kReply);
    auto store = Store::open(seed_.path(), Mode::ReadWrite, false, nullptr);
    ASSERT_TRUE(store.has_value());
    const auto rows = rows_of(seeded_);
    ASSERT_TRUE(store->write(rows, cancel_).has_value());
  }

  // How many operations of each kind the first reply's write makes on each file when nothing
  // fails.
  std::array<std::array<int, 4>, 3> census() {
    testing::TempFolder folder;
    copy_seed(folder.path());
    auto store = open(folder.path());
    warm(store);
    plan = Plan{};
    const auto rows = rows_of(first_);
    EXPECT_TRUE(store.write(rows, cancel_).has_value());
    return plan.seen;
  }

  void copy_seed(const fs::path& to) {
    fs::copy_file(seed_.path() / schema::FILE_NAME, to / schema::FILE_NAME);
  }

  Store open(const fs::path& folder) {
    auto store = Store::open(folder, Mode::ReadWrite, false, nullptr, kept_);
    if (!store) throw std::runtime_error("the store did not open");
    return std::move(*store);
  }

  // A lookup, so that the connection is open and some pages are in its cache before the write.
  void warm(Store& store) {
    std::vector<QuestionKey> keys;
    for (int i = 0; i < kSeeded; i += 97) keys.push_back(seeded_[static_cast<std::size_t>(i)].key);
    ASSERT_TRUE(store.lookup(keys, cancel_).has_value());
  }

  // Every answer of `answers` as `store` reads it: each is the one written for its key, or one
  // of `before` (the answer its key had), or absent; `whole` demands the written one of each.
  void check(Store& store, const std::vector<Answer>& answers, bool whole, const std::string& what,
             const std::vector<Answer>& before = {}) {
    std::vector<QuestionKey> keys;
    for (const auto& a : answers) keys.push_back(a.key);
    auto found = store.lookup(keys, cancel_);
    ASSERT_TRUE(found.has_value()) << what;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const auto& got = (*found)[i];
      const bool had = std::any_of(before.begin(), before.end(), [&](const Answer& b) { return b.key == answers[i].key; });
      if (!whole && !had && !got) continue;
      ASSERT_TRUE(got.has_value()) << what << ": answer " << i << " is missing";
      if (got->answer == answers[i].answer) continue;
      const bool earlier = !whole && std::any_of(before.begin(), before.end(), [&](const Answer& b) {
        return b.key == answers[i].key && b.answer == got->answer;
      });
      ASSERT_TRUE(earlier) << what << ": answer " << i << " reads " << got->answer << ", written "
                           << answers[i].answer;
    }
  }

  // One fault while the first reply is written, then the second reply through the same store.
  void run(Target target, Op op, int at, bool lasting) {
    const std::string what = std::string(kOpNames[op]) + " " + std::to_string(at) + " of the " +
                             kTargetNames[target] + (lasting ? ", and every write after it," : "") + " failing";
    testing::TempFolder folder;
    copy_seed(folder.path());
    {
      auto store = open(folder.path());
      warm(store);
      arm(target, op, at, lasting);
      const auto first = rows_of(first_);
      const bool written = store.write(first, cancel_).has_value();
      plan.armed = false;
      ASSERT_GT(plan.failures, 0) << what << ": nothing failed";
      // The disk has room again: the next reply's write goes through the same store.
      const auto second = rows_of(second_);
      const auto again = store.write(second, cancel_);
      ASSERT_TRUE(again.has_value()) << what << ": the next write failed";
      check(store, second_, true, what + ", the same store");
      if (written) check(store, first_, true, what + ", the same store, the reply reported written");
    }
    ASSERT_EQ(integrity(folder.path() / schema::FILE_NAME), "ok") << what;
    auto fresh = Store::open(folder.path(), Mode::ReadOnly, false, nullptr);
    ASSERT_TRUE(fresh.has_value());
    std::vector<Answer> untouched;
    for (const auto& a : seeded_) {
      if (std::none_of(first_.begin(), first_.end(), [&](const Answer& b) { return b.key == a.key; })) {
        untouched.push_back(a);
      }
    }
    check(*fresh, untouched, true, what + ", the seeded answers");
    check(*fresh, first_, false, what + ", the failed reply", seeded_);
    check(*fresh, second_, true, what + ", the next reply");
  }

  Cancel cancel_;
  testing::TempFolder seed_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>(process::current());
  std::vector<Answer> seeded_;
  std::vector<Answer> first_;
  std::vector<Answer> second_;
};

// One sweep: every write of one file in turn fails (and, `lasting`, every write after it), or
// every sync, truncate and read of it in turn, each while the first reply is written into a
// fresh copy of the seeded store.
struct Sweep {
  Target target;
  bool writes;
  bool lasting;
};

class EveryFailingOperation : public StoreUnderFaults, public ::testing::WithParamInterface<Sweep> {};

TEST_P(EveryFailingOperation, LeavesAWholeStoreThatServesOnlyItsOwnAnswers) {
  const auto [target, writes, lasting] = GetParam();
  const auto counts = census();
  // The write journals many pages: several gathered journal writes, many database writes.
  ASSERT_GE(counts[kJournal][kWrite], 3);
  ASSERT_GE(counts[kDatabase][kWrite], 20);
  const std::vector<Op> ops = writes ? std::vector<Op>{kWrite} : std::vector<Op>{kSync, kTruncate, kRead};
  for (const Op op : ops) {
    for (int at = 1; at <= counts[target][op]; ++at) {
      run(target, op, at, lasting);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StoreUnderFaults, EveryFailingOperation,
                         ::testing::Values(Sweep{kJournal, true, false}, Sweep{kJournal, true, true},
                                           Sweep{kJournal, false, false}, Sweep{kDatabase, true, false},
                                           Sweep{kDatabase, true, true}, Sweep{kDatabase, false, false}),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                           return std::string(kTargetNames[info.param.target]) +
                                  (info.param.writes ? "_writes" : "_syncs_truncates_reads") +
                                  (info.param.lasting ? "_and_every_write_after" : "");
                         });

TEST_F(StoreUnderFaults, AConnectionWhoseWriteFailedIsNeverKept) {
  testing::TempFolder folder;
  copy_seed(folder.path());
  auto store = open(folder.path());
  warm(store);
  arm(kJournal, kWrite, 2, false);
  const auto rows = rows_of(first_);
  ASSERT_FALSE(store.write(rows, cancel_).has_value());
  plan.armed = false;
  EXPECT_FALSE(store.connected());
  store = Store::open(seed_.path(), Mode::ReadOnly, false, nullptr).value();
  EXPECT_EQ(kept_->idle(), 0u);
}

}  // namespace
}  // namespace corvantis::engine::store
