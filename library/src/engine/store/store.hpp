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
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pack.hpp"
#include "core/pack/state.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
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

// How a lookup leaves the database. `Alone` reads in a transaction of its own, as every
// statement does by itself. `Held` keeps its read transaction open for the lookups that follow,
// so that a run of records pays SQLite's lock and page-1 checks once rather than per record. A
// held read ends with the next `Alone` lookup, a write, `end_reading`, a busy or failed lookup,
// a fork waiting, or after `HELD_READS` lookups; while it lasts no writer in any process can
// commit, so a holder ends it before it waits for anything.
enum class Reading : bool { Alone, Held };

inline constexpr std::uint32_t HELD_READS = 64;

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

// An open database connection with the statements kept for its life, and what it was opened on.
struct Link {
  // Which file a connection reads, and its size and change times when its schema version was
  // last read.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds
  };

  Link() = default;
  Link(Link&&) = default;
  // Finalizes this link's statements and closes its connection before the other's move in.
  Link& operator=(Link&& other) noexcept;
  // Finalizes the statements, then closes the connection.
  ~Link() { close(); }
  void close() noexcept;

  sqlite::Connection connection;
  // Declared after the connection, so finalized before it closes: the lookup of a full chunk, the
  // lookup of the last partial chunk size used, the three statements that write answers, and the
  // transaction statements.
  sqlite::Statement lookup_full;
  sqlite::Statement lookup_partial;
  std::size_t partial_size = 0;
  sqlite::Statement insert_state;
  sqlite::Statement select_state;
  sqlite::Statement upsert_answer;
  // The statements that begin, commit and roll back a transaction, prepared once.
  sqlite::Statement begin;
  sqlite::Statement begin_read;
  sqlite::Statement commit;
  sqlite::Statement rollback;
  // The database path it was opened by, with read-write access or not.
  std::string database;
  bool writable = false;
  // Known when the file could be looked at as the connection opened; only a link whose file is
  // known is kept for a later call.
  std::optional<Identity> identity;
};

// The connections of finished calls of one engine in one process, kept open with their
// statements so that the next call over the same database file need not open it again. Each is
// handed to one call at a time; a call takes one only while the file at its path is still the
// file the connection reads. Only the process that made the keeper hands connections out or
// takes them back, so a forked child never uses or closes its parent's connections.
class Kept {
 public:
  // The most idle connections kept.
  static constexpr std::size_t kMost = 4;

  explicit Kept(process::Id owner) : owner_(owner) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  // Closes the idle connections in the process that made the keeper; another process's are left
  // open and never touched.
  ~Kept();

  // How many connections are idle.
  std::size_t idle() const;

 private:
  friend class Store;

  bool mine() const { return process::current() == owner_; }
  // The idle connection opened on `database` with this access whose file is `now`; idle ones on
  // that path whose file is another are closed.
  std::optional<Link> take(const std::string& database, bool writable, const Link::Identity& now);
  // Keeps the connection for a later call, or closes it when enough are kept.
  void give(Link link);

  process::Id owner_;
  mutable std::mutex mutex_;
  std::vector<Link> idle_;
};

class Store {
 public:
  // Opens the store of one call over `folder`. `replayed` is the engine's already-read replay
  // file (used only read-only); `private_folder` demands permission bits 0700 of the folder. With
  // `kept`, the store takes its connection from there when one is still good and gives it back
  // when dropped.
  static std::expected<Store, Error> open(std::filesystem::path folder, Mode mode, bool private_folder,
                                          std::shared_ptr<const fixture::Replayed> replayed,
                                          std::shared_ptr<Kept> kept = nullptr);

  // The write probe of a writable store; none when read only.
  std::optional<probe::Probe> probe() const;

  // One result per key, in the order of the keys (a repeated key gets the same result again).
  std::expected<std::vector<std::optional<Found>>, Error> lookup(std::span<const core::pack::QuestionKey> keys,
                                                                 const Cancel& cancel,
                                                                 Reading reading = Reading::Alone);

  // Ends a held read, if one is open. Must run on the thread whose lookup opened it.
  void end_reading() noexcept;
  bool reading() const { return reading_ != nullptr; }

  // Stores every row in one transaction; the last write of a key wins.
  std::expected<void, Error> write(std::span<const AnswerRow> rows, const Cancel& cancel);

  // The rows a lookup read, each with its key, in the order SQLite gave them.
  using Rows = std::vector<std::pair<core::pack::QuestionKey, Found>>;

  Mode mode() const { return mode_; }
  bool connected() const { return link_.connection.is_open(); }

  Store(Store&&) = default;
  // Lets this store go as dropping it would (its held read ended, its connection given back or
  // closed), then takes the other's.
  Store& operator=(Store&& other) noexcept;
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
  // Ends the held read, then gives the connection back to the keeper when it is reusable, or
  // closes it.
  void release() noexcept;
  // A kept connection on `database` whose file is still the one there, put in place; false when
  // there is none.
  bool reuse(const std::string& database, bool writable, const std::optional<Link::Identity>& now);
  // The kept lookup statement for a chunk of n keys, prepared on first use; an SQLite result code.
  int lookup_statement(std::size_t n, sqlite::Statement*& statement);
  // Opens a held read: holds off fork() and begins a deferred transaction; false when it could
  // not begin (nothing is then held).
  bool begin_reading();

  // The steps of a lookup.
  // Connects a store that is not connected when it has a database, or a replay file, to read.
  std::expected<void, Error> connect_to_read(const Cancel& cancel);
  // Reads the rows of one chunk of keys onto `rows`, after dropping those past `mark` (a run
  // before it that failed); an SQLite result code.
  int lookup_chunk(std::span<const core::pack::QuestionKey> chunk, std::size_t mark, Rows& rows);
  // Reads every chunk's rows onto `rows` inside a held read (begun here for `Reading::Held`),
  // running each chunk once; false, with `rows` empty, when no read was held or a chunk failed.
  // The held read ends on a failure, after an `Alone` lookup, after `HELD_READS` lookups, and when
  // a fork waits.
  bool read_held(std::span<const core::pack::QuestionKey> keys, Reading reading, Rows& rows);
  // Reads every chunk's rows onto `rows`, each chunk as a statement of its own, retried while busy.
  std::expected<void, Error> read_alone(std::span<const core::pack::QuestionKey> keys, const Cancel& cancel,
                                        Rows& rows);

  std::filesystem::path folder_;
  std::chrono::nanoseconds busy_ = std::chrono::seconds(30);
  Link link_;
  std::shared_ptr<Kept> kept_;
  std::shared_ptr<const fixture::Replayed> replayed_;
  bool private_ = false;
  Mode mode_ = Mode::ReadOnly;
  // The held read: its hold on fork() and how many lookups it served.
  std::unique_ptr<process::ForkHold> reading_;
  std::uint32_t reads_ = 0;
};

}  // namespace corvantis::engine::store
