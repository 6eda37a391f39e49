// One timed pass of bare SQLite point lookups, the reference the cached benchmarks measure the
// answer store against: one prepared statement, reading the columns the store reads. Depends on
// SQLite alone, so the small reference programs include it too.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvantis::bench {

struct LookupPass {
  bool prepared = false;
  double seconds = 0;
  std::size_t found = 0;
  std::size_t bytes = 0;  // read from the found rows, so the reads cannot be left out
};

// Looks up every key (`bytes_of(key)` gives its bytes as a string_view) once.
template <class Keys, class BytesOf>
LookupPass lookup_pass(sqlite3* db, const Keys& keys, BytesOf bytes_of) {
  LookupPass pass;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT answer, answered_by, input_tokens, output_tokens FROM answers WHERE key = ?1", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    return pass;
  }
  pass.prepared = true;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& key : keys) {
    const std::string_view bytes = bytes_of(key);
    sqlite3_bind_blob(stmt, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      ++pass.found;
      const std::string_view answer(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      const std::string_view model(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      pass.bytes += answer.size() + model.size() + static_cast<std::size_t>(sqlite3_column_int64(stmt, 2) > 0);
    }
    sqlite3_reset(stmt);
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(stmt);
  return pass;
}

}  // namespace corvantis::bench
