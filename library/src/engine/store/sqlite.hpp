// A thin owner of SQLite connections and prepared statements for the answer store.
// Every call reports SQLite's extended result code; the store decides what each one means.
//
// No SQLite call may be cut in two by fork() (engine/process.hpp): opening, closing, preparing,
// running a batch and finalizing take a `process::ForkHold` of their own; stepping, binding and
// reading columns happen only inside the store's busy retry, which holds one for each try.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::engine::store::sqlite {

// A result that did not come from SQLite at all: a value that could not be converted.
inline constexpr int NOT_SQLITE = -1;

// True for the result codes that end a step well.
constexpr bool ok(int code) { return code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW; }

// The name SQLite opens for the database file at `path`. With URI names allowed (by the open
// flag or by how the library was built) a name that begins with "file:" would be read as a URI
// and could name another file than the one at `path`, so such a (relative) path is made to start
// with "./".
std::string file_name(const std::filesystem::path& path);

class Statement;

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Opens `path` with `flags` through the store's file layer (engine/store/vfs.hpp), extended
  // result codes on and SQLite's busy handler off.
  // Returns SQLITE_OK or the failure's extended code; a failed open leaves nothing open.
  int open(const std::string& path, int flags);
  void close() noexcept;
  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements that return no rows.
  int exec(const char* sql);
  // True when the database was opened for reading only (SQLite falls back to that, without
  // failing, when it may not write the file).
  bool read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }
  // True when no transaction is open.
  bool autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }

  // Prepares one statement; returns SQLITE_OK or the failure's extended code.
  int prepare(const Connection& connection, std::string_view sql);

  int bind_blob(int index, std::span<const std::uint8_t> bytes) {
    return sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  int bind_text(int index, std::string_view text) {
    return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  int bind_int64(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
  int bind_null(int index) { return sqlite3_bind_null(stmt_, index); }
  // Binds a count, or NULL when it is absent or beyond the signed 64-bit range.
  int bind_count(int index, std::optional<std::uint64_t> count);

  // SQLITE_ROW, SQLITE_DONE or a failure's extended code.
  int step();
  // Makes the statement ready to run again, keeping its bindings.
  void reset() { sqlite3_reset(stmt_); }
  // Makes the statement ready to run again and drops its bindings (borrowed texts included).
  void release() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  bool prepared() const { return stmt_ != nullptr; }
  // Finalizes the statement.
  void finalize() noexcept;

  int column_type(int column) const { return sqlite3_column_type(stmt_, column); }
  std::int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view column_text(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace corvantis::engine::store::sqlite
