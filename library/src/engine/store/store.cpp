#include "engine/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/failure.hpp"
#include "core/scratch.hpp"
#include "engine/process.hpp"
#include "engine/store/busy.hpp"
#include "engine/store/files.hpp"
#include "engine/store/schema.hpp"

namespace corvantis::engine::store {

namespace {

// How long a busy COMMIT is tried again inside its transaction, and the pause between tries.
constexpr std::chrono::milliseconds COMMIT_IN_PLACE{25};
constexpr std::chrono::milliseconds COMMIT_PAUSE{1};

constexpr int READ_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr int WRITE_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::optional<std::int64_t> optional_int(const sqlite::Statement& statement, int column, bool& ok) {
  switch (statement.column_type(column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return statement.column_int64(column);
    default:
      ok = false;
      return std::nullopt;
  }
}

// One result row of a lookup as its key and the answer; none when a value has the wrong type.
std::optional<std::pair<core::pack::QuestionKey, Found>> found(const sqlite::Statement& row) {
  if (row.column_type(0) != SQLITE_BLOB || row.column_type(1) != SQLITE_TEXT || row.column_type(2) != SQLITE_TEXT) {
    return std::nullopt;
  }
  const auto bytes = row.column_blob(0);
  core::pack::QuestionKey key;
  if (bytes.size() != key.bytes.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  bool ok = true;
  const auto input = optional_int(row, 3, ok);
  const auto output = optional_int(row, 4, ok);
  if (!ok) return std::nullopt;
  Found answer{std::string(row.column_text(1)), std::string(row.column_text(2)), std::nullopt};
  if (input && output && *input >= 0 && *output >= 0) {
    answer.tokens.emplace(static_cast<std::uint64_t>(*input), static_cast<std::uint64_t>(*output));
  }
  return std::pair{key, std::move(answer)};
}

// The columns of one answer row, borrowed for one insert.
struct Columns {
  std::span<const std::uint8_t> key;
  std::string_view url;
  std::string_view model;
  std::int64_t state = 0;
  std::string_view question;
  std::string_view answer;
  std::string_view answered_by;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::int64_t taken_at = 0;
  std::string_view origin;
};

// The statements that store answers, borrowed from their owner and prepared on first use.
class Inserts {
 public:
  Inserts(sqlite::Statement& insert_state, sqlite::Statement& select_state, sqlite::Statement& insert_answer)
      : insert_state_(insert_state), select_state_(select_state), insert_answer_(insert_answer) {}
  Inserts(const Inserts&) = delete;
  Inserts& operator=(const Inserts&) = delete;
  // Leaves the statements reset, with no borrowed text bound.
  ~Inserts() {
    insert_state_.release();
    select_state_.release();
    insert_answer_.release();
  }

  // `answer_sql` is the upsert of fresh answers or the insert of imported ones.
  int prepare(const sqlite::Connection& connection, std::string_view answer_sql) {
    int code = SQLITE_OK;
    if (!insert_state_.prepared()) code = insert_state_.prepare(connection, schema::INSERT_STATE);
    if (code == SQLITE_OK && !select_state_.prepared()) code = select_state_.prepare(connection, schema::SELECT_STATE);
    if (code == SQLITE_OK && !insert_answer_.prepared()) code = insert_answer_.prepare(connection, answer_sql);
    return code;
  }

  // Inserts the state when it is new and reads its row id.
  int state(std::span<const std::uint8_t> sha256, std::string_view text, std::int64_t& id) {
    insert_state_.reset();
    int code = insert_state_.bind_blob(1, sha256);
    if (code == SQLITE_OK) code = insert_state_.bind_text(2, text);
    if (code == SQLITE_OK) code = insert_state_.step();
    if (code != SQLITE_DONE) return code;
    select_state_.reset();
    if (code = select_state_.bind_blob(1, sha256); code != SQLITE_OK) return code;
    code = select_state_.step();
    if (code == SQLITE_DONE) return sqlite::NOT_SQLITE;
    if (code != SQLITE_ROW) return code;
    if (select_state_.column_type(0) != SQLITE_INTEGER) return sqlite::NOT_SQLITE;
    id = select_state_.column_int64(0);
    select_state_.reset();
    return SQLITE_OK;
  }

  int answer(const Columns& c) {
    auto& s = insert_answer_;
    s.reset();
    int code = s.bind_blob(1, c.key);
    if (code == SQLITE_OK) code = s.bind_text(2, c.url);
    if (code == SQLITE_OK) code = s.bind_text(3, c.model);
    if (code == SQLITE_OK) code = s.bind_int64(4, c.state);
    if (code == SQLITE_OK) code = s.bind_text(5, c.question);
    if (code == SQLITE_OK) code = s.bind_text(6, c.answer);
    if (code == SQLITE_OK) code = s.bind_text(7, c.answered_by);
    if (code == SQLITE_OK) code = s.bind_count(8, c.input_tokens);
    if (code == SQLITE_OK) code = s.bind_count(9, c.output_tokens);
    if (code == SQLITE_OK) code = s.bind_int64(10, c.taken_at);
    if (code == SQLITE_OK) code = s.bind_text(11, c.origin);
    if (code == SQLITE_OK) code = s.step();
    return code == SQLITE_DONE ? SQLITE_OK : code;
  }

 private:
  sqlite::Statement& insert_state_;
  sqlite::Statement& select_state_;
  sqlite::Statement& insert_answer_;
};

// SQLITE_OK when the connection syncs with FULL, else a failure: no connection that would change
// the database before its journal is synced ever writes through the store's file layer.
int full_sync(const sqlite::Connection& connection) {
  sqlite::Statement statement;
  if (int code = statement.prepare(connection, schema::SYNCHRONOUS); code != SQLITE_OK) return code;
  const int code = statement.step();
  if (code != SQLITE_ROW) return code == SQLITE_DONE ? sqlite::NOT_SQLITE : code;
  if (statement.column_type(0) != SQLITE_INTEGER || statement.column_int64(0) != schema::SYNCHRONOUS_FULL) {
    return sqlite::NOT_SQLITE;
  }
  return SQLITE_OK;
}

// Decodes 64 lowercase hexadecimal digits.
std::optional<std::array<std::uint8_t, 32>> hex_digest(std::string_view text) {
  auto key = core::pack::QuestionKey::parse(text);
  if (!key) return std::nullopt;
  return key->bytes;
}

}  // namespace

namespace {

// Which file `path` names (symbolic links followed), and its size and change times; none when
// it cannot be looked at.
std::optional<Link::Identity> identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto nanos = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return Link::Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

bool same_file(const Link::Identity& a, const Link::Identity& b) { return a.device == b.device && a.inode == b.inode; }

bool unchanged(const Link::Identity& a, const Link::Identity& b) {
  return same_file(a, b) && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

}  // namespace

void Link::close() noexcept {
  if (!connection.is_open() && !lookup_full.prepared() && !lookup_partial.prepared() && !insert_state.prepared() &&
      !select_state.prepared() && !upsert_answer.prepared() && !begin.prepared() && !begin_read.prepared() &&
      !commit.prepared() && !rollback.prepared()) {
    return;
  }
  const process::ForkHold hold;
  lookup_full.finalize();
  lookup_partial.finalize();
  partial_size = 0;
  insert_state.finalize();
  select_state.finalize();
  upsert_answer.finalize();
  begin.finalize();
  begin_read.finalize();
  commit.finalize();
  rollback.finalize();
  connection.close();
}

Link& Link::operator=(Link&& other) noexcept {
  if (this == &other) return *this;
  close();
  connection = std::move(other.connection);
  lookup_full = std::move(other.lookup_full);
  lookup_partial = std::move(other.lookup_partial);
  partial_size = std::exchange(other.partial_size, 0);
  insert_state = std::move(other.insert_state);
  select_state = std::move(other.select_state);
  upsert_answer = std::move(other.upsert_answer);
  begin = std::move(other.begin);
  begin_read = std::move(other.begin_read);
  commit = std::move(other.commit);
  rollback = std::move(other.rollback);
  database = std::move(other.database);
  writable = other.writable;
  identity = std::move(other.identity);
  return *this;
}

Kept::~Kept() {
  if (!mine()) {
    // Another process's connections: left open, never finalized or closed here.
    [[maybe_unused]] const auto* abandoned = new std::vector<Link>(std::move(idle_));
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(abandoned);
#endif
  }
}

std::size_t Kept::idle() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

std::optional<Link> Kept::take(const std::string& database, bool writable, const Link::Identity& now) {
  if (!mine()) return std::nullopt;
  std::optional<Link> found;
  std::vector<Link> stale;
  {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < idle_.size();) {
      Link& link = idle_[i];
      if (link.database != database || link.writable != writable) {
        ++i;
        continue;
      }
      // The path names another file now (the database was removed or replaced): that
      // connection reads a file no call should use any more.
      const bool same = link.identity && same_file(*link.identity, now);
      if (same && !found) {
        found.emplace(std::move(link));
      } else if (!same) {
        stale.push_back(std::move(link));
      } else {
        ++i;
        continue;
      }
      idle_[i] = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  return found;
}

void Kept::give(Link link) {
  if (!mine()) return;
  const std::lock_guard lock(mutex_);
  if (idle_.size() >= kMost) return;  // closed as it leaves
  idle_.push_back(std::move(link));
}

std::expected<Store, Error> Store::open(std::filesystem::path folder, Mode mode, bool private_folder,
                                        std::shared_ptr<const fixture::Replayed> replayed, std::shared_ptr<Kept> kept) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return std::unexpected(Error(error::RecordingNamesFile{}));
  }
  const auto database = folder / schema::FILE_NAME;
  const auto replay = folder / schema::REPLAY_NAME;
  const auto has_database = files::exists(database);
  if (!has_database) return core::failure(has_database);
  const auto has_replay = files::exists(replay);
  if (!has_replay) return core::failure(has_replay);

  Store store;
  store.folder_ = std::move(folder);
  store.private_ = private_folder;
  store.mode_ = mode;
  store.kept_ = std::move(kept);

  if (mode == Mode::ReadOnly) {
    if (*has_database && *has_replay) return std::unexpected(Error(error::ReplayHoldsBoth{}));
    if (*has_database) {
      const std::string name = sqlite::file_name(database);
      const auto now = identity(name);
      if (!store.reuse(name, false, now)) {
        if (int code = store.link_.connection.open(name, READ_FLAGS); code != SQLITE_OK) {
          store.disconnect();
          return std::unexpected(busy::failure(code));
        }
        store.link_.database = name;
        store.link_.writable = false;
        store.link_.identity = now;
      }
    } else if (*has_replay) {
      if (replayed) {
        store.replayed_ = std::move(replayed);
      } else {
        auto read = fixture::Replayed::read(replay);
        if (!read) return core::failure(std::move(read));
        store.replayed_ = std::make_shared<const fixture::Replayed>(std::move(*read));
      }
    }
    return store;
  }

  // A writable store creates its folder on first write; an existing one must be usable now.
  if (::lstat(store.folder_.c_str(), &st) != 0) return store;
  if (::stat(store.folder_.c_str(), &st) != 0) return std::unexpected(files::unwritable());
  if (store.private_ && (st.st_mode & 0777) != 0700) return std::unexpected(Error(error::CacheNotPrivate{}));
  return store;
}

std::optional<probe::Probe> Store::probe() const {
  if (mode_ == Mode::ReadOnly) return std::nullopt;
  return probe::Probe{folder_, private_};
}

std::expected<void, Error> Store::connect(const Cancel& cancel) {
  auto result = connect_steps(cancel);
  if (!result) disconnect();
  return result;
}

Store::~Store() { release(); }

Store& Store::operator=(Store&& other) noexcept {
  if (this == &other) return *this;
  release();
  folder_ = std::move(other.folder_);
  busy_ = other.busy_;
  link_ = std::move(other.link_);
  kept_ = std::move(other.kept_);
  replayed_ = std::move(other.replayed_);
  private_ = other.private_;
  mode_ = other.mode_;
  reading_ = std::move(other.reading_);
  reads_ = std::exchange(other.reads_, 0);
  return *this;
}

void Store::release() noexcept {
  end_reading();
  // A connection outside any transaction whose file is known goes back to the keeper for the
  // next call; the keeper refuses it in a process other than its own.
  if (kept_ && link_.connection.is_open() && link_.identity && link_.connection.autocommit() && kept_->mine()) {
    kept_->give(std::move(link_));
  }
  disconnect();
}

void Store::disconnect() noexcept { link_.close(); }

bool Store::reuse(const std::string& database, bool writable, const std::optional<Link::Identity>& now) {
  if (!kept_ || !now) return false;
  auto link = kept_->take(database, writable, *now);
  if (!link) return false;
  disconnect();
  link_ = std::move(*link);
  return true;
}

int Store::lookup_statement(std::size_t n, sqlite::Statement*& statement) {
  if (n == schema::CHUNK) {
    statement = &link_.lookup_full;
  } else {
    statement = &link_.lookup_partial;
    if (link_.partial_size != n) {
      link_.lookup_partial.finalize();
      link_.partial_size = 0;
    }
  }
  if (!statement->prepared()) {
    if (int code = statement->prepare(link_.connection, schema::lookup_sql(n)); code != SQLITE_OK) return code;
    if (n != schema::CHUNK) link_.partial_size = n;
  }
  return SQLITE_OK;
}

std::expected<void, Error> Store::connect_steps(const Cancel& cancel) {
  if (private_) {
    if (auto ok = files::require_private(folder_); !ok) return ok;
  }
  // A kept connection on the file at the path finds the folder and the file there already and runs
  // with the PRAGMA settings; its schema version is read again only when the file changed since
  // it was last read.
  const auto database = folder_ / schema::FILE_NAME;
  const std::string name = sqlite::file_name(database);
  auto now = identity(name);
  if (reuse(name, true, now)) {
    if (link_.identity && unchanged(*link_.identity, *now)) return {};
  } else {
    if (auto ok = files::create_folder(folder_); !ok) return ok;
    // A new database file gets mode 0600 before SQLite opens it.
    const int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return std::unexpected(files::unwritable());
    }
    now = identity(name);
    if (int code = link_.connection.open(name, WRITE_FLAGS); code != SQLITE_OK) {
      return std::unexpected(busy::failure(code));
    }
    link_.database = name;
    link_.writable = true;
    if (auto ok = busy::retried(cancel, busy_, [&] { return link_.connection.exec(schema::PRAGMAS); }); !ok) {
      return ok;
    }
    if (auto ok = busy::retried(cancel, busy_, [&] { return full_sync(link_.connection); }); !ok) return ok;
  }
  link_.identity = now;

  std::int64_t version = 0;
  auto read_version = [&] {
    sqlite::Statement statement;
    if (int code = statement.prepare(link_.connection, schema::USER_VERSION); code != SQLITE_OK) return code;
    const int code = statement.step();
    if (code == SQLITE_DONE) return sqlite::NOT_SQLITE;
    if (code != SQLITE_ROW) return code;
    if (statement.column_type(0) != SQLITE_INTEGER) return sqlite::NOT_SQLITE;
    version = statement.column_int64(0);
    return SQLITE_OK;
  };
  if (auto ok = busy::retried(cancel, busy_, read_version); !ok) return ok;
  if (version == 1) return {};
  if (version != 0) return std::unexpected(files::unwritable());

  // A new database: seed it from the folder's replay file when there is one.
  std::optional<fixture::Entries> entries;
  const auto replay = folder_ / schema::REPLAY_NAME;
  auto has_replay = files::exists(replay);
  if (!has_replay) return core::failure(has_replay);
  if (*has_replay) {
    auto read = fixture::read(replay);
    if (!read) return core::failure(std::move(read));
    entries = std::move(*read);
  }
  if (auto ok = waiting(cancel); !ok) return ok;
  return transaction(cancel, [&] {
    const int code = link_.connection.exec(schema::SCRIPT);
    if (!sqlite::ok(code) || !entries) return code;
    return import_entries(*entries);
  });
}

std::expected<void, Error> Store::waiting(const Cancel& cancel) {
  return busy::retried(cancel, busy_, [&] { return link_.connection.exec(schema::AUTO_VACUUM); });
}

template <class Body>
std::expected<void, Error> Store::transaction(const Cancel& cancel, Body&& body) {
  // One run of the busy retry is one whole transaction, so no fork() finds it open: a child
  // would inherit SQLite's count of this process's locks on the file, which no connection of its
  // own could ever bring down, and every write of the child would be busy for good. A busy result
  // rolls the transaction back before the retry waits.
  bool failed = false;
  auto done = busy::retried(cancel, busy_, [&] {
    int code = control(link_.begin, schema::BEGIN);
    if (!sqlite::ok(code)) return code;
    code = body();
    if (sqlite::ok(code)) code = commit();
    if (!sqlite::ok(code) && !link_.connection.autocommit()) control(link_.rollback, schema::ROLLBACK);
    const int primary = code & 0xff;
    failed = !sqlite::ok(code) && primary != SQLITE_BUSY && primary != SQLITE_LOCKED;
    return code;
  });
  // A write that failed for any other reason than a lock (a full disk, an I/O error, a refused
  // row) may have left the connection's page cache out of step with the file: the connection is
  // closed, never kept, and the next transaction opens a fresh one.
  if (failed) disconnect();
  return done;
}

int Store::control(sqlite::Statement& statement, std::string_view sql) {
  // Every transaction of a call runs these three texts; preparing them once spares the parser a
  // statement at each begin and each commit.
  if (!statement.prepared()) {
    if (int code = statement.prepare(link_.connection, sql); code != SQLITE_OK) return code;
  }
  const int code = statement.step();
  statement.reset();
  return code;
}

int Store::commit() {
  // A busy COMMIT keeps its pending lock, which lets no new reader in: only the readers of the
  // moment hold it up, so it is tried again in place for a short while. A fork waiting for this
  // transaction cuts the wait short; the transaction is then rolled back and run again later.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int code = control(link_.commit, schema::COMMIT);
    if ((code & 0xff) != SQLITE_BUSY || process::fork_waiting() ||
        std::chrono::steady_clock::now() - start >= COMMIT_IN_PLACE) {
      return code;
    }
    std::this_thread::sleep_for(COMMIT_PAUSE);
  }
}

int Store::import_entries(const fixture::Entries& entries) {
  sqlite::Statement insert_state;
  sqlite::Statement select_state;
  sqlite::Statement insert_answer;
  Inserts inserts(insert_state, select_state, insert_answer);
  if (int code = inserts.prepare(link_.connection, schema::IMPORT_ANSWER); code != SQLITE_OK) return code;
  std::unordered_map<std::string_view, std::int64_t> ids;
  ids.reserve(entries.states.size());
  for (const auto& [digest, text] : entries.states) {
    const auto bytes = hex_digest(digest);
    if (!bytes) return sqlite::NOT_SQLITE;
    std::int64_t id = 0;
    if (int code = inserts.state(*bytes, text, id); code != SQLITE_OK) return code;
    ids.emplace(digest, id);
  }
  for (const auto& [text, a] : entries.answers) {
    const auto key = hex_digest(text);
    const auto id = ids.find(a.state);
    if (!key || id == ids.end()) return sqlite::NOT_SQLITE;
    const int code = inserts.answer(Columns{*key, a.url, a.model, id->second, a.question, a.answer, a.answered_by,
                                            a.input_tokens, a.output_tokens, a.taken_at, a.origin});
    if (code != SQLITE_OK) return code;
  }
  return SQLITE_OK;
}

std::expected<void, Error> Store::write(std::span<const AnswerRow> rows, const Cancel& cancel) {
  if (rows.empty() || mode_ == Mode::ReadOnly) return {};
  // A write is a transaction of its own, never part of a held read.
  end_reading();
  if (!link_.connection.is_open()) {
    if (auto ok = connect(cancel); !ok) return ok;
  }
  auto attempt = [&]() -> int {
    Inserts inserts(link_.insert_state, link_.select_state, link_.upsert_answer);
    if (int code = inserts.prepare(link_.connection, schema::UPSERT_ANSWER); code != SQLITE_OK) return code;
    // The rows of one reply share one state: its row id, once read, serves every row after it
    // whose state is the same (what a second insert and select would give inside the transaction).
    const core::pack::State* known = nullptr;
    std::int64_t id = 0;
    for (const auto& row : rows) {
      const bool same = known != nullptr && known->same_request(*row.state);
      if (!same) {
        if (int code = inserts.state(row.state->sha256(), row.state->text(), id); code != SQLITE_OK) return code;
        known = row.state.get();
      }
      std::optional<std::uint64_t> input;
      std::optional<std::uint64_t> output;
      if (row.tokens) {
        input = row.tokens->first;
        output = row.tokens->second;
      }
      const int code = inserts.answer(Columns{row.key.bytes, row.url, row.model, id, row.question, row.answer,
                                              row.answered_by, input, output, row.taken_at, row.origin});
      if (code != SQLITE_OK) return code;
    }
    return SQLITE_OK;
  };
  return transaction(cancel, attempt);
}

bool Store::begin_reading() {
  auto hold = std::make_unique<process::ForkHold>();
  if (!sqlite::ok(control(link_.begin_read, schema::BEGIN_READ))) {
    if (!link_.connection.autocommit()) control(link_.rollback, schema::ROLLBACK);
    return false;
  }
  reading_ = std::move(hold);
  reads_ = 0;
  return true;
}

void Store::end_reading() noexcept {
  if (!reading_) return;
  // A read transaction holds no change: its COMMIT only lets go of the shared lock. Should it
  // fail, the rollback does the same.
  if (link_.connection.is_open() && !link_.connection.autocommit()) {
    if (!sqlite::ok(control(link_.commit, schema::COMMIT)) && !link_.connection.autocommit()) {
      control(link_.rollback, schema::ROLLBACK);
    }
  }
  reading_.reset();
}

namespace {

using Results = std::vector<std::optional<Found>>;

// A lookup of up to this many keys keeps the room of its rows and of its key table for the
// thread's next lookup.
constexpr std::size_t kKeptKeys = 4096;
// The slots of the key table of `kKeptKeys` rows.
constexpr std::size_t kKeptSlots = 2 * kKeptKeys;
// No row, or no result yet.
constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
// Up to this many keys find their rows by a scan.
constexpr std::size_t kScanned = 8;

// The keys of the chunk that begins at `begin`.
std::span<const core::pack::QuestionKey> chunk_at(std::span<const core::pack::QuestionKey> keys, std::size_t begin) {
  return keys.subspan(begin, std::min(schema::CHUNK, keys.size() - begin));
}

// Adds the result of a key whose row is `row` (`kEmpty`: none). The row moves into the first
// result that asks for it, whose place is then kept in `first`; a key met again copies that result.
void deliver(Results& results, Store::Rows& rows, std::size_t row, std::size_t* first) {
  if (row == kEmpty) {
    results.emplace_back();
  } else if (*first == kEmpty) {
    *first = results.size();
    results.emplace_back(std::move(rows[row].second));
  } else {
    results.push_back(results[*first]);
  }
}

// The results of at most `kScanned` keys: each key's row is found by a scan from the back, so
// that a key met again takes the later row.
void deliver_scanned(Results& results, std::span<const core::pack::QuestionKey> keys, Store::Rows& rows) {
  std::array<std::size_t, kScanned> first;
  first.fill(kEmpty);
  for (const auto& key : keys) {
    std::size_t row = rows.size();
    while (row > 0 && rows[row - 1].first != key) --row;
    if (row == 0) {
      deliver(results, rows, kEmpty, nullptr);
    } else {
      deliver(results, rows, row - 1, &first[row - 1]);
    }
  }
}

// The results of any number of keys: the rows by key, in an open-addressed table of row numbers
// where a key met again replaces the earlier row.
void deliver_by_table(Results& results, std::span<const core::pack::QuestionKey> keys, Store::Rows& rows) {
  thread_local core::scratch::Scratch<std::vector<std::size_t>, kKeptSlots> kept_slots;
  thread_local core::scratch::Scratch<std::vector<std::size_t>, kKeptKeys> kept_firsts;
  const auto slots_use = kept_slots.use();
  const auto firsts_use = kept_firsts.use();
  std::vector<std::size_t>& slots = *slots_use;
  std::vector<std::size_t>& first = *firsts_use;

  std::size_t capacity = 16;
  while (capacity < rows.size() * 2) capacity *= 2;
  const std::size_t mask = capacity - 1;
  slots.assign(capacity, kEmpty);
  auto slot_of = [&](const core::pack::QuestionKey& key) {
    std::size_t at = std::hash<core::pack::QuestionKey>{}(key)&mask;
    while (slots[at] != kEmpty && rows[slots[at]].first != key) at = (at + 1) & mask;
    return at;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) slots[slot_of(rows[i].first)] = i;

  first.assign(rows.size(), kEmpty);
  for (const auto& key : keys) {
    const auto row = slots[slot_of(key)];
    deliver(results, rows, row, row == kEmpty ? nullptr : &first[row]);
  }
}

}  // namespace

std::expected<void, Error> Store::connect_to_read(const Cancel& cancel) {
  if (mode_ == Mode::ReadOnly || link_.connection.is_open()) return {};
  // The replay file matters only when there is no database.
  const auto has_database = files::exists(folder_ / schema::FILE_NAME);
  if (!has_database) return core::failure(has_database);
  auto has_replay = *has_database ? std::expected<bool, Error>(false) : files::exists(folder_ / schema::REPLAY_NAME);
  if (!has_replay) return core::failure(has_replay);
  if (*has_database || *has_replay) return connect(cancel);
  return {};
}

int Store::lookup_chunk(std::span<const core::pack::QuestionKey> chunk, std::size_t mark, Rows& rows) {
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(mark), rows.end());
  sqlite::Statement* kept = nullptr;
  if (int code = lookup_statement(chunk.size(), kept); code != SQLITE_OK) return code;
  auto& statement = *kept;
  // Reset on every way out, so no statement stays open and no key stays bound.
  struct Released {
    sqlite::Statement& statement;
    ~Released() { statement.release(); }
  } released{statement};
  statement.reset();
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (int code = statement.bind_blob(static_cast<int>(i + 1), chunk[i].bytes); code != SQLITE_OK) return code;
  }
  for (;;) {
    const int code = statement.step();
    if (code == SQLITE_DONE) return SQLITE_OK;
    if (code != SQLITE_ROW) return code;
    auto row = found(statement);
    if (!row) return sqlite::NOT_SQLITE;
    rows.push_back(std::move(*row));
    // Each bound key gives at most one row (keys are unique in the table): once every key of
    // the chunk has its row, no row is left to read.
    if (rows.size() - mark == chunk.size()) return SQLITE_OK;
  }
}

bool Store::read_held(std::span<const core::pack::QuestionKey> keys, Reading reading, Rows& rows) {
  if (reading == Reading::Held && !reading_ && link_.connection.autocommit()) begin_reading();
  if (!reading_) return false;
  bool done = true;
  for (std::size_t begin = 0; done && begin < keys.size(); begin += schema::CHUNK) {
    done = sqlite::ok(lookup_chunk(chunk_at(keys, begin), rows.size(), rows));
  }
  ++reads_;
  if (!done || reading == Reading::Alone || reads_ >= HELD_READS || process::fork_waiting()) end_reading();
  if (!done) rows.clear();
  return done;
}

std::expected<void, Error> Store::read_alone(std::span<const core::pack::QuestionKey> keys, const Cancel& cancel,
                                             Rows& rows) {
  for (std::size_t begin = 0; begin < keys.size(); begin += schema::CHUNK) {
    const auto chunk = chunk_at(keys, begin);
    const auto mark = rows.size();
    if (auto ok = busy::retried(cancel, busy_, [&] { return lookup_chunk(chunk, mark, rows); }); !ok) return ok;
  }
  return {};
}

std::expected<std::vector<std::optional<Found>>, Error> Store::lookup(std::span<const core::pack::QuestionKey> keys,
                                                                      const Cancel& cancel, Reading reading) {
  if (auto connected = connect_to_read(cancel); !connected) return core::failure(std::move(connected));
  Results results;
  results.reserve(keys.size());
  if (replayed_) {
    for (const auto& key : keys) results.push_back(replayed_->get(key));
    return results;
  }
  if (!link_.connection.is_open()) {
    results.resize(keys.size());
    return results;
  }

  // Every chunk's rows, in the order SQLite gives them.
  thread_local core::scratch::Scratch<Rows, kKeptKeys> kept_rows;
  const auto rows_use = kept_rows.use();
  Rows& rows = *rows_use;
  rows.reserve(keys.size());
  // A lookup that did not complete inside a held read runs again from its start as a lookup of
  // its own, so that busy waits and failures are those of a lookup alone (a lookup only reads, so
  // running it again changes nothing).
  if (!read_held(keys, reading, rows)) {
    if (auto read = read_alone(keys, cancel, rows); !read) return core::failure(std::move(read));
  }
  if (keys.size() <= kScanned) {
    deliver_scanned(results, keys, rows);
  } else {
    deliver_by_table(results, keys, rows);
  }
  return results;
}

}  // namespace corvantis::engine::store
