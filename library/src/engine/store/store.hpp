// The answer store of one call: answers a backend gave, kept in the SQLite file
// `corvantis.sqlite` of one folder (or, read only, in a replay file) under their question keys.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pack.hpp"
#include "core/pack/state.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/store/fixture.hpp"
#include "engine/store/found.hpp"
#include "engine/store/probe.hpp"
#include "engine/store/sqlite.hpp"

namespace corvantis::engine::store {

using error::Error;

// How a call uses its store. Only the difference between read-only and the rest matters here;
// the pipeline skips lookups when the lowest bit is set.
enum class Mode : std::uint8_t {
  ReadOnly = 0,
  WriteOnly = 1,
  ReadWrite = 2,
  WriteOverReplay = 3,
};

// One answered question to be written; every text is borrowed for the duration of the write.
struct AnswerRow {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
  std::string_view url;
  std::string_view model;
  // The request's shared state: its text and SHA-256.
  std::shared_ptr<const core::pack::State> state;
  std::string_view question;
  std::string_view answer;
  std::string_view answered_by;
  std::string_view origin;
  core::pack::QuestionKey key;
  std::int64_t taken_at = 0;
};

class Store {
 public:
  // Opens the store of one call over `folder`. `replayed` is the engine's already-read replay
  // file (used only read-only); `private_folder` demands permission bits 0700 of the folder.
  static std::expected<Store, Error> open(std::filesystem::path folder, Mode mode, bool private_folder,
                                          std::shared_ptr<const fixture::Replayed> replayed);

  // The write probe of a writable store; none when read only.
  std::optional<probe::Probe> probe() const;

  // One result per key, in the order of the keys (a repeated key gets the same result again).
  std::expected<std::vector<std::optional<Found>>, Error> lookup(std::span<const core::pack::QuestionKey> keys,
                                                                const Cancel& cancel);

  // Stores every row in one transaction; the last write of a key wins.
  std::expected<void, Error> write(std::span<const AnswerRow> rows, const Cancel& cancel);

  Mode mode() const { return mode_; }
  bool connected() const { return connection_.is_open(); }

  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
  ~Store();

 private:
  Store() = default;

  std::expected<void, Error> connect(const Cancel& cancel);
  // Runs `body` (returning an SQLite result code) in one IMMEDIATE transaction, retried as a whole.
  template <class Body>
  std::expected<void, Error> transaction(const Cancel& cancel, Body&& body);
  // COMMIT of the open transaction; an SQLite result code.
  int commit();
  // Runs one of the kept transaction statements (prepared on first use, reset after the run); an
  // SQLite result code.
  int control(sqlite::Statement& statement, std::string_view sql);
  std::expected<void, Error> waiting(const Cancel& cancel);
  // Inserts a replay file's entries into a new database; an SQLite result code.
  int import_entries(const fixture::Entries& entries);
  std::expected<void, Error> connect_steps(const Cancel& cancel);
  // Finalizes the kept statements and closes the connection.
  void disconnect() noexcept;
  // The kept lookup statement for a chunk of n keys, prepared on first use; an SQLite result code.
  int lookup_statement(std::size_t n, sqlite::Statement*& statement);

  std::filesystem::path folder_;
  std::chrono::nanoseconds busy_ = std::chrono::seconds(30);
  sqlite::Connection connection_;
  // Statements kept for the life of the connection (declared after it, so finalized before it
  // closes): the lookup of a full chunk, the lookup of the last partial chunk size used, the
  // three statements that write answers, and the statements that begin, commit and roll back a
  // transaction.
  sqlite::Statement lookup_full_;
  sqlite::Statement lookup_partial_;
  std::size_t partial_size_ = 0;
  sqlite::Statement insert_state_;
  sqlite::Statement select_state_;
  sqlite::Statement upsert_answer_;
  sqlite::Statement begin_;
  sqlite::Statement commit_;
  sqlite::Statement rollback_;
  std::shared_ptr<const fixture::Replayed> replayed_;
  bool private_ = false;
  Mode mode_ = Mode::ReadOnly;
};

}  // namespace corvantis::engine::store
