// The bare reference of the Python frame benchmark: point lookups of every answer key of an
// answer database with one prepared statement, reading the columns the answer store reads.
//
//   sqlite_lookups FILE [ROUNDS]
//
// Reads every key of FILE's answers first, then times ROUNDS (default 5) passes of one lookup
// per key and prints the median pass as "KEYS SECONDS LOOKUPS_PER_SECOND".
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lookup_pass.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what, sqlite3* db) {
  std::fprintf(stderr, "sqlite_lookups: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "no database");
  std::exit(1);
}

std::vector<std::string> keys_of(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key FROM answers", -1, &stmt, nullptr) != SQLITE_OK) fail("prepare keys", db);
  std::vector<std::string> keys;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    keys.emplace_back(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return keys;
}

double one_pass(sqlite3* db, const std::vector<std::string>& keys) {
  const corvantis::bench::LookupPass pass =
      corvantis::bench::lookup_pass(db, keys, [](const std::string& key) { return std::string_view(key); });
  if (!pass.prepared) fail("prepare lookup", db);
  if (pass.found != keys.size() || pass.bytes == 0) fail("a key was not found", db);
  return pass.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: sqlite_lookups FILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail("open", db);
  }
  const std::vector<std::string> keys = keys_of(db);
  if (keys.empty()) fail("no answers to look up", db);
  std::vector<double> passes;
  for (int round = 0; round < rounds; ++round) passes.push_back(one_pass(db, keys));
  sqlite3_close(db);
  std::ranges::sort(passes);
  const double median = passes[passes.size() / 2];
  std::printf("%zu %.6f %.0f\n", keys.size(), median, static_cast<double>(keys.size()) / median);
  return 0;
}
