// The store's file layer holds journal writes back: every byte written must be in the file by the
// time SQLite syncs, reads, sizes, truncates or closes the journal, and a transaction rolled back,
// or cut short by a dead process after its changes reached the database file, must still find
// every page it journaled, whatever the size of the journal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/store/sqlite.hpp"
#include "engine/store/vfs.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::store {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// One text of a database's whole content in key order, with its integrity check in front.
std::string content(sqlite::Connection& db) {
  std::string out;
  auto append = [](void* to, int columns, char** values, char**) {
    for (int i = 0; i < columns; ++i) *static_cast<std::string*>(to) += (values[i] ? values[i] : "NULL") + std::string("|");
    return 0;
  };
  sqlite3_exec(db.handle(), "PRAGMA integrity_check", append, &out, nullptr);
  sqlite3_exec(db.handle(), "SELECT key, hex(body) FROM t ORDER BY key", append, &out, nullptr);
  return out;
}

// A database of `rows` rows of random bodies spread over many pages, as the rollback journal
// mode and full syncs of the answer store keep it.
void make(sqlite::Connection& db, const std::string& path, int rows) {
  ASSERT_EQ(db.open(path, kFlags), SQLITE_OK);
  ASSERT_EQ(db.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;"),
            SQLITE_OK);
  ASSERT_EQ(db.exec("CREATE TABLE t (key INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                    "CREATE INDEX t_body ON t (body);"),
            SQLITE_OK);
  const std::string fill = "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(rows) + ") INSERT INTO t SELECT i, randomblob(300) FROM n; COMMIT;";
  ASSERT_EQ(db.exec(fill.c_str()), SQLITE_OK);
}

// Changes every page of the table and of its index, in one open transaction.
constexpr char kChangeAll[] =
    "BEGIN; UPDATE t SET body = randomblob(300) WHERE key % 3 = 0; DELETE FROM t WHERE key % 7 = 0;"
    "INSERT INTO t SELECT key + 100000, randomblob(300) FROM t WHERE key % 5 = 0;";

TEST(StoreFiles, OpensThroughTheGatheringLayer) {
  ASSERT_NE(vfs::name(), nullptr);
  EXPECT_NE(sqlite3_vfs_find(vfs::name()), nullptr);
  // The process's default stays SQLite's own, for every other user of the library.
  EXPECT_NE(sqlite3_vfs_find(nullptr), sqlite3_vfs_find(vfs::name()));
}

// The bytes of the file at `path` as another reader of the file finds them.
std::string on_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A journal opened through the layer as SQLite opens one, next to an (empty) database file.
class Journal {
 public:
  explicit Journal(const std::filesystem::path& folder)
      : vfs_(sqlite3_vfs_find(vfs::name())), path_((folder / "j.sqlite-journal").string()) {
    std::ofstream((folder / "j.sqlite").string()).flush();
    block_.resize(static_cast<std::size_t>(vfs_->szOsFile) / sizeof(std::max_align_t) + 1);
    // SQLite hands a file name on with two terminating zeros after it.
    name_ = path_ + std::string(3, '\0');
    int out = 0;
    opened_ = vfs_->xOpen(vfs_, name_.c_str(), file(),
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL, &out);
  }
  ~Journal() { close(); }
  int close() {
    const bool was_open = opened_ == SQLITE_OK && std::exchange(open_, false);
    return was_open ? file()->pMethods->xClose(file()) : SQLITE_OK;
  }

  int opened() const { return opened_; }
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(block_.data()); }
  const std::string& path() const { return path_; }

  // Writes `bytes` at `offset`, and makes the same write on the model of the file.
  int write(const std::string& bytes, std::size_t offset) {
    if (model_.size() < offset + bytes.size()) model_.resize(offset + bytes.size(), '\0');
    model_.replace(offset, bytes.size(), bytes);
    return file()->pMethods->xWrite(file(), bytes.data(), static_cast<int>(bytes.size()),
                                    static_cast<sqlite3_int64>(offset));
  }
  const std::string& model() const { return model_; }

 private:
  sqlite3_vfs* vfs_;
  std::string path_;
  std::string name_;
  std::vector<std::max_align_t> block_;
  std::string model_;
  int opened_ = SQLITE_ERROR;
  bool open_ = true;
};

// SQLite's writes of a journal: a header, then each page as its number, the page and a
// checksum, the header written again; `pages` journaled pages in all.
void journal_pages(Journal& journal, int pages) {
  std::size_t at = 0;
  ASSERT_EQ(journal.write(std::string(28, 'h') + std::string(512 - 28, '\0'), at), SQLITE_OK);
  at = 512;
  for (int page = 0; page < pages; ++page) {
    const char mark = static_cast<char>('a' + page % 26);
    for (const std::string& piece : {std::string(4, 'n'), std::string(4096, mark), std::string(4, 'c')}) {
      ASSERT_EQ(journal.write(piece, at), SQLITE_OK);
      at += piece.size();
    }
    // Now and then a piece rewritten in place, as the header is.
    if (page % 7 == 3) ASSERT_EQ(journal.write(std::string(4, static_cast<char>('0' + page % 10)), 8), SQLITE_OK);
  }
}

TEST(StoreFiles, EveryJournalWriteReachesTheFileBeforeItIsSyncedReadSizedTruncatedOrClosed) {
  using Step = std::function<int(Journal&)>;
  const std::vector<std::pair<const char*, Step>> steps = {
      {"sync", [](Journal& j) { return j.file()->pMethods->xSync(j.file(), SQLITE_SYNC_FULL); }},
      {"size",
       [](Journal& j) {
         sqlite3_int64 size = 0;
         const int code = j.file()->pMethods->xFileSize(j.file(), &size);
         EXPECT_EQ(size, static_cast<sqlite3_int64>(j.model().size()));
         return code;
       }},
      {"read",
       [](Journal& j) {
         std::string head(512, '\0');
         const int code = j.file()->pMethods->xRead(j.file(), head.data(), 512, 0);
         EXPECT_EQ(head, j.model().substr(0, 512));
         return code;
       }},
      {"truncate",
       [](Journal& j) {
         return j.file()->pMethods->xTruncate(j.file(), static_cast<sqlite3_int64>(j.model().size()));
       }},
      {"close", [](Journal& j) { return j.close(); }},
  };
  // Well under one gathered block, about one, and many.
  for (const int pages : {2, 15, 16, 100}) {
    for (const auto& [what, step] : steps) {
      testing::TempFolder temp;
      Journal journal(temp.path());
      ASSERT_EQ(journal.opened(), SQLITE_OK);
      journal_pages(journal, pages);
      ASSERT_EQ(step(journal), SQLITE_OK) << what;
      EXPECT_TRUE(on_file(journal.path()) == journal.model()) << what << " after " << pages << " pages";
    }
  }
}

TEST(StoreFiles, ARollbackRestoresEveryJournaledPage) {
  // Journals of well under one gathered block, of a few blocks and of many.
  for (const int rows : {20, 400, 6000}) {
    testing::TempFolder temp;
    const std::string path = (temp.path() / "t.sqlite").string();
    sqlite::Connection db;
    make(db, path, rows);
    const std::string before = content(db);
    ASSERT_EQ(db.exec(kChangeAll), SQLITE_OK);
    ASSERT_NE(content(db), before);
    ASSERT_EQ(db.exec("ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(content(db), before) << rows << " rows";
  }
}

TEST(StoreFiles, ADeadWritersChangesAreUndoneByTheNextOpen) {
  for (const int rows : {400, 3000}) {
    testing::TempFolder temp;
    const std::string path = (temp.path() / "t.sqlite").string();
    std::string before;
    {
      sqlite::Connection db;
      make(db, path, rows);
      before = content(db);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A cache of a few pages spills changed pages into the database file mid-transaction,
      // after the journal is synced; the process then dies with the transaction open.
      sqlite::Connection db;
      if (db.open(path, kFlags) != SQLITE_OK) ::_exit(2);
      if (db.exec("PRAGMA synchronous = FULL; PRAGMA cache_size = 10;") != SQLITE_OK) ::_exit(3);
      if (db.exec(kChangeAll) != SQLITE_OK) ::_exit(4);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(std::filesystem::exists(path + "-journal")) << "the writer left no hot journal";

    sqlite::Connection db;
    ASSERT_EQ(db.open(path, kFlags), SQLITE_OK);
    EXPECT_EQ(content(db), before) << rows << " rows";
  }
}

}  // namespace
}  // namespace corvantis::engine::store
