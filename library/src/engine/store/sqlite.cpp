/*
 * Carries out the SQLite connection and statement owners declared in the header. Each owner holds
 * one raw handle, gives it up on move, and releases any handle it already had before taking
 * another. Opening, closing, running a batch, preparing and finalizing each take a
 * `process::ForkHold` for their own length. Stepping, binding and reading columns take none.
 */
#include "engine/store/sqlite.hpp"

#include <limits>

#include "engine/process.hpp"
#include "engine/store/vfs.hpp"

namespace corvantis::engine::store::sqlite {

std::string file_name(const std::filesystem::path& path) {
  const auto& text = path.native();
  // A relative "file:x" becomes "./file:x", so SQLite never reads it as a URI; an absolute path
  // starts with "/" and is kept as is.
  if (text.starts_with("file:")) return "./" + text;
  return text;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closing first keeps the handle already held from being lost when an open connection is
    // overwritten.
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

int Connection::open(const std::string& path, int flags) {
  const process::ForkHold hold;
  close();
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, flags, vfs::name());
  if (code == SQLITE_OK && db != nullptr) {
    sqlite3_extended_result_codes(db, 1);
    // A zero timeout turns off SQLite's own waiting, so a busy result comes back at once to the
    // store's retry.
    code = sqlite3_busy_timeout(db, 0);
  }
  // SQLite may hand back a handle even when opening fails: its extended code is preferred, and an
  // SQLITE_OK with no handle is reported as SQLITE_CANTOPEN.
  if (code != SQLITE_OK || db == nullptr) {
    if (db != nullptr) {
      int extended = sqlite3_extended_errcode(db);
      if (extended != SQLITE_OK) code = extended;
    }
    sqlite3_close_v2(db);
    return code == SQLITE_OK ? SQLITE_CANTOPEN : code;
  }
  db_ = db;
  return SQLITE_OK;
}

void Connection::close() noexcept {
  if (db_ != nullptr) {
    const process::ForkHold hold;
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int Connection::exec(const char* sql) {
  const process::ForkHold hold;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void Statement::finalize() noexcept {
  if (stmt_ == nullptr) return;
  const process::ForkHold hold;
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

int Statement::prepare(const Connection& connection, std::string_view sql) {
  const process::ForkHold hold;
  finalize();
  int code = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // SQLite prepares blank text without error but gives no statement; NOT_SQLITE keeps callers from
  // stepping a null handle.
  if (code == SQLITE_OK && stmt_ == nullptr) return NOT_SQLITE;  // only white space or comments
  return code;
}

int Statement::bind_count(int index, std::optional<std::uint64_t> count) {
  // A count of 2^63 exceeds INT64_MAX, so it is bound as NULL instead of wrapping to a negative
  // number.
  if (!count || *count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return bind_null(index);
  }
  return bind_int64(index, static_cast<std::int64_t>(*count));
}

int Statement::step() { return sqlite3_step(stmt_); }

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column gives a null pointer and thus an empty view.
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const std::uint8_t> Statement::column_blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

}  // namespace corvantis::engine::store::sqlite
