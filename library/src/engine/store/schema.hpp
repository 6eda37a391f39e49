// The answer database's schema and the statements the store runs against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::engine::store::schema {

inline constexpr std::string_view FILE_NAME = "corvantis.sqlite";
inline constexpr std::string_view REPLAY_NAME = "corvantis.jsonl";

// Settings of every writable connection.
inline constexpr char PRAGMAS[] = "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;";

// The sync setting every writable connection must run with, and its value when it is FULL: the
// store's file layer holds journal bytes back only because such a connection syncs its journal
// before it changes the database (engine/store/vfs.hpp).
inline constexpr std::string_view SYNCHRONOUS = "PRAGMA synchronous";
inline constexpr int SYNCHRONOUS_FULL = 2;

inline constexpr char USER_VERSION[] = "PRAGMA user_version";

// Runs on a new database before any table exists, so that it takes effect.
inline constexpr char AUTO_VACUUM[] = "PRAGMA auto_vacuum = INCREMENTAL";

// Version 1 of the database, sent as one batch inside the transaction that creates it.
inline constexpr char SCRIPT[] =
    "\n"
    "CREATE TABLE IF NOT EXISTS states (\n"
    "  id     INTEGER PRIMARY KEY,\n"
    "  sha256 BLOB NOT NULL UNIQUE,\n"
    "  state  TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS answers (\n"
    "  id            INTEGER PRIMARY KEY,\n"
    "  key           BLOB NOT NULL UNIQUE,\n"
    "  url           TEXT NOT NULL,\n"
    "  model         TEXT NOT NULL,\n"
    "  state         INTEGER NOT NULL REFERENCES states(id),\n"
    "  question      TEXT NOT NULL,\n"
    "  answer        TEXT NOT NULL,\n"
    "  answered_by   TEXT NOT NULL,\n"
    "  input_tokens  INTEGER,\n"
    "  output_tokens INTEGER,\n"
    "  taken_at      INTEGER NOT NULL,\n"
    "  origin        TEXT NOT NULL\n"
    ");\n"
    "PRAGMA user_version = 1;\n";

inline constexpr std::string_view BEGIN = "BEGIN IMMEDIATE";
// The read transaction a run of lookups shares.
inline constexpr std::string_view BEGIN_READ = "BEGIN DEFERRED";
inline constexpr std::string_view COMMIT = "COMMIT";
inline constexpr std::string_view ROLLBACK = "ROLLBACK";

inline constexpr std::string_view INSERT_STATE = "INSERT OR IGNORE INTO states (sha256, state) VALUES (?1, ?2)";
inline constexpr std::string_view SELECT_STATE = "SELECT id FROM states WHERE sha256 = ?1";

// Imported replay entries never replace an answer the database already holds.
inline constexpr std::string_view IMPORT_ANSWER =
    "INSERT OR IGNORE INTO answers (key, url, model, state, question, answer, answered_by, input_tokens, "
    "output_tokens, taken_at, origin)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// A fresh answer replaces every column of an earlier one with the same key; the row id stays.
inline constexpr std::string_view UPSERT_ANSWER =
    "INSERT INTO answers (key, url, model, state, question, answer, answered_by, input_tokens, output_tokens, "
    "taken_at, origin)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "             ON CONFLICT(key) DO UPDATE SET url = excluded.url, model = excluded.model, "
    "state = excluded.state,\n"
    "               question = excluded.question, answer = excluded.answer, answered_by = excluded.answered_by,\n"
    "               input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens,\n"
    "               taken_at = excluded.taken_at, origin = excluded.origin";

// A lookup binds at most this many keys per statement.
inline constexpr std::size_t CHUNK = 500;
// The lookup of n keys: the bound keys as rows of their own, each joined to its answer through
// the key index, so that SQLite seeks each key without first building a table of them (as `key IN
// (…)` does); a key bound twice gives its row twice. Columns: key, answer, answered_by,
// input_tokens, output_tokens.
inline constexpr std::string_view LOOKUP_HEAD =
    "SELECT key, answer, answered_by, input_tokens, output_tokens FROM (VALUES ";
inline constexpr std::string_view LOOKUP_KEY = "(?)";
inline constexpr std::string_view LOOKUP_TAIL = ") CROSS JOIN answers ON key = column1";

// The statement text of one lookup of n keys (at least one).
inline std::string lookup_sql(std::size_t n) {
  std::string sql(LOOKUP_HEAD);
  sql.reserve(sql.size() + n * (LOOKUP_KEY.size() + 1) + LOOKUP_TAIL.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) sql.push_back(',');
    sql.append(LOOKUP_KEY);
  }
  sql.append(LOOKUP_TAIL);
  return sql;
}

}  // namespace corvantis::engine::store::schema
