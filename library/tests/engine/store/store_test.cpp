/*
 * Checks `Store`, the answer cache kept in `corvantis.sqlite` in a folder, together with the
 * import of a replay file, the write probe and the `Kept` pool of connections. The checks open a
 * store in a `Mode`, write batches of `AnswerRow`s built from `Answered`, look keys up, and then
 * inspect the database through `Raw`, a separate connection. Other checks hold locks from threads
 * or forked processes to exercise waiting, cancelling, held reads and fork handling. The fixture
 * sets `umask` to 022 so that the modes it checks come from the store itself.
 */
#include "engine/store/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"
#include "engine/process.hpp"
#include "engine/store/schema.hpp"
#include "error_print.hpp"
#include "support/timing.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::store {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using core::pack::QuestionKey;

constexpr std::string_view URL = "http://127.0.0.1:9/ostrivel";
constexpr std::string_view MODEL = "ozm-1.13.0";

// One answered question with the texts a written row borrows.
struct Answered {
  std::string state = R"("a short text")";
  std::string question;
  std::string answer = R"({"yes":0.75})";
  std::string answered_by = std::string(MODEL);
  std::string origin = "live";
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens = std::pair<std::uint64_t, std::uint64_t>{10, 2};
  std::int64_t taken_at = 1700000000;
  // This stays empty until `answered()` fills it from the address, the model, the state and the
  // question.
  QuestionKey key;

  // The row refers to this `Answered`'s texts. Every call here keeps the `Answered` values alive
  // until the write returns, either as a named vector or as a temporary within the same full
  // expression.
  AnswerRow row() const {
    return AnswerRow{tokens, URL, MODEL,   core::pack::State::make(state, state.size()), question, answer, answered_by,
                     origin, key, taken_at};
  }
};

// The key depends on n and the state text, not on the answer. Calling `answered(1)` twice with
// different answers therefore gives the same key, which is how the last-write-wins checks
// overwrite an answer.
Answered answered(int n, std::string answer = R"({"yes":0.75})", std::string state = R"("a short text")") {
  Answered a;
  a.state = std::move(state);
  // With n = 3 the question is `{"kind":"decide","text":"Question 3"}`, so each n gives a distinct
  // question and key.
  a.question = R"({"kind":"decide","text":"Question )" + std::to_string(n) + R"("})";
  a.answer = std::move(answer);
  a.key = QuestionKey::of(URL, *core::pack::model_json(MODEL), a.state, a.question);
  return a;
}

std::vector<AnswerRow> rows(const std::vector<Answered>& answers) {
  std::vector<AnswerRow> out;
  for (const auto& a : answers) out.push_back(a.row());
  return out;
}

// A raw SQLite connection of the test's own.
class Raw {
 public:
  explicit Raw(const fs::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~Raw() { sqlite3_close_v2(db_); }
  // Returns the SQLite result code, which `commits_elsewhere` compares against `SQLITE_OK`.
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      // A NULL column is read as the text "NULL", so NULLs can be compared as strings in
      // expectations.
      out.emplace_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string text(const std::string& sql) {
    auto all = texts(sql);
    // Returns the first column of the first row, or an empty string when the query returns no
    // rows.
    return all.empty() ? "" : all.front();
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Keeps the low twelve mode bits, so the setuid, setgid and sticky bits show in the result. It
// returns 0 when `stat` fails, so a missing path never matches 0700 or 0600.
unsigned permissions(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Store open(const fs::path& folder, Mode mode, bool private_folder = false,
           std::shared_ptr<const fixture::Replayed> replayed = nullptr) {
  // Throws rather than asserts, because gtest assertions cannot return a value from a helper.
  auto store = Store::open(folder, mode, private_folder, std::move(replayed));
  if (!store) throw std::runtime_error("the store did not open");
  return std::move(*store);
}

std::optional<Found> look(Store& store, const QuestionKey& key) {
  const Cancel cancel;
  // Looks up one key through a span of one element and returns that element's result.
  auto found = store.lookup(std::span(&key, 1), cancel);
  if (!found) throw std::runtime_error("the lookup failed");
  return found->front();
}

// A replay file of one state and the given answers (origin "recorded").
void write_replay(const fs::path& folder, const std::vector<Answered>& answers, std::string_view tail = "") {
  std::ofstream out(folder / "corvantis.jsonl");
  std::vector<std::string> states;
  for (const auto& a : answers) {
    // Each distinct state text is written once, before its first answer, because the reader
    // refuses an answer whose state no earlier line holds.
    if (std::find(states.begin(), states.end(), a.state) == states.end()) {
      states.push_back(a.state);
      out << Json(Json::Object{{"sha256", Json(core::digest::bytes_sha256(a.state))}, {"state", Json(a.state)}})
                 .to_text()
          << "\n";
    }
    // Every answer gets tokens 4 and 1, the seconds 1600000000 and origin "recorded"; the import
    // checks look for exactly these values.
    out << Json(Json::Object{{"key", Json(a.key.hex())},
                             {"url", Json(URL)},
                             {"model", Json(MODEL)},
                             {"state", Json(core::digest::bytes_sha256(a.state))},
                             {"question", Json(a.question)},
                             {"answer", Json(a.answer)},
                             {"answered_by", Json(a.answered_by)},
                             {"input_tokens", Json(4u)},
                             {"output_tokens", Json(1u)},
                             {"taken_at", Json(1600000000)},
                             {"origin", Json("recorded")}})
               .to_text()
        << "\n";
  }
  // Lets a check append a bad line after the well-formed ones.
  out << tail;
}

class AnswerStore : public ::testing::Test {
 protected:
  // With `umask` 022, a mode of 0700 or 0600 can only come from the store choosing it, since this
  // mask would leave group and other read bits on.
  void SetUp() override { ::umask(022); }
  testing::TempFolder temp;
  Cancel cancel;
};

TEST_F(AnswerStore, CreatesAFreshDatabaseOnTheFirstWrite) {
  const auto folder = temp.path() / "cache" / "answers";
  // A store in a folder two levels deep that does not exist yet.
  auto store = open(folder, Mode::WriteOnly);
  EXPECT_FALSE(fs::exists(temp.path() / "cache"));
  EXPECT_EQ(look(store, answered(1).key), std::nullopt);
  // A write of no rows succeeds and still creates nothing.
  ASSERT_TRUE(store.write({}, cancel).has_value());
  EXPECT_FALSE(fs::exists(temp.path() / "cache")) << "nothing is created before an answer is written";

  auto first = answered(1);
  ASSERT_TRUE(store.write(rows({first}), cancel).has_value());
  // Each missing folder level is made with mode 0700 and the database with 0600.
  EXPECT_EQ(permissions(temp.path() / "cache"), 0700u);
  EXPECT_EQ(permissions(folder), 0700u);
  EXPECT_EQ(permissions(folder / "corvantis.sqlite"), 0600u);

  Raw raw(folder / "corvantis.sqlite");
  EXPECT_EQ(raw.texts("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{
                "CREATE TABLE answers (\n"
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
                ")",
                "CREATE TABLE states (\n"
                "  id     INTEGER PRIMARY KEY,\n"
                "  sha256 BLOB NOT NULL UNIQUE,\n"
                "  state  TEXT NOT NULL\n"
                ")",
            }));
  // No views or triggers exist, only tables and their indexes.
  EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE type NOT IN ('table', 'index')"), "0");
  EXPECT_EQ(raw.text("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.text("PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(raw.texts("SELECT hex(key), url, model, question, answer, answered_by, input_tokens, output_tokens, "
                      "taken_at, origin, (SELECT state FROM states WHERE id = answers.state), "
                      "(SELECT hex(sha256) FROM states WHERE id = answers.state) FROM answers")
                .size(),
            1u);
  // The key is stored as a blob, so it is compared in lowercase hex against `QuestionKey::hex`.
  EXPECT_EQ(raw.text("SELECT lower(hex(key)) FROM answers"), first.key.hex());
  EXPECT_EQ(raw.text("SELECT state FROM states"), first.state);
  EXPECT_EQ(raw.text("SELECT lower(hex(sha256)) FROM states"), core::digest::bytes_sha256(first.state));
  // Concatenating the columns checks each stored value in a single comparison.
  EXPECT_EQ(raw.text("SELECT url || ' ' || model || ' ' || answered_by || ' ' || input_tokens || ' ' || "
                     "output_tokens || ' ' || taken_at || ' ' || origin FROM answers"),
            "http://127.0.0.1:9/ostrivel ozm-1.13.0 ozm-1.13.0 10 2 1700000000 live");
  EXPECT_EQ(look(store, first.key), std::optional(Found{first.answer, first.answered_by, std::pair{10ul, 2ul}}));
}

// The texts SQLite is sent, byte for byte: the version 1 script is one batch framed by line
// feeds, and the statements' white space is part of what every store of a folder agrees on.
TEST(AnswerStoreSchema, StatementTextsHaveTheirExactLengths) {
  const std::string_view script = schema::SCRIPT;
  // Any change to a statement's text, white space included, changes these counts, so an edit to
  // the schema must update them deliberately.
  EXPECT_EQ(script.size(), 589u);
  EXPECT_TRUE(script.starts_with("\nCREATE TABLE IF NOT EXISTS states (\n"));
  EXPECT_TRUE(script.ends_with(");\nPRAGMA user_version = 1;\n"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 21);
  EXPECT_EQ(std::string_view(schema::PRAGMAS).size(), 83u);
  EXPECT_EQ(std::string_view(schema::AUTO_VACUUM).size(), 32u);
  EXPECT_EQ(schema::IMPORT_ANSWER.size(), 207u);
  EXPECT_EQ(schema::UPSERT_ANSWER.size(), 571u);
}

TEST_F(AnswerStore, EachModeBehavesAsItsTableSays) {
  struct Case {
    Mode mode;
    bool probes;
    bool writes;
  };
  // `ReadOnly` neither probes nor writes, yet its `write` call still reports success while leaving
  // the row count at one.
  const std::vector<Case> cases = {
      {Mode::ReadOnly, false, false},
      {Mode::WriteOnly, true, true},
      {Mode::ReadWrite, true, true},
      {Mode::WriteOverReplay, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    testing::TempFolder folder;
    const auto stored = answered(1);
    // Seeds each folder through a separate `WriteOnly` store, so every mode starts with one stored
    // answer.
    ASSERT_TRUE(open(folder.path(), Mode::WriteOnly).write(rows({stored}), cancel).has_value());

    auto store = open(folder.path(), c.mode);
    EXPECT_EQ(store.probe().has_value(), c.probes);
    // `WriteOnly` still serves answers already in the database.
    EXPECT_EQ(look(store, stored.key), std::optional(Found{stored.answer, stored.answered_by, std::pair{10ul, 2ul}}));
    const auto fresh = answered(2);
    ASSERT_TRUE(store.write(rows({fresh}), cancel).has_value());
    Raw raw(folder.path() / "corvantis.sqlite");
    EXPECT_EQ(raw.text("SELECT count(*) FROM answers"), c.writes ? "2" : "1");

    // A folder that does not exist yet: only a writable store creates it, and only on writing.
    const auto missing = folder.path() / "later";
    // Opening a folder that does not exist succeeds in every mode; the folder appears only when a
    // writable store writes.
    auto empty = open(missing, c.mode);
    EXPECT_EQ(look(empty, stored.key), std::nullopt);
    EXPECT_FALSE(fs::exists(missing));
    ASSERT_TRUE(empty.write(rows({fresh}), cancel).has_value());
    EXPECT_EQ(fs::exists(missing / "corvantis.sqlite"), c.writes);
  }
}

TEST_F(AnswerStore, FolderRules) {
  fs::create_directory(temp.path() / "open");
  // A folder that its group may read and enter.
  fs::permissions(temp.path() / "open", fs::perms(0750));
  fs::create_directory(temp.path() / "sticky");
  ::chmod((temp.path() / "sticky").c_str(), 01700);
  std::ofstream(temp.path() / "file") << "x";

  struct Case {
    std::string name;
    fs::path folder;
    Mode mode;
    bool private_folder;
    std::optional<error::Error> refused;
  };
  // `private_folder` asks for a folder closed to group and others; only writable modes enforce it,
  // and a folder the caller chose is never checked. The sticky folder, mode 01700, passes because
  // only the permission bits are compared.
  const std::vector<Case> cases = {
      {"a file, read only", temp.path() / "file", Mode::ReadOnly, false, error::Error(error::RecordingNamesFile{})},
      {"a file, writable", temp.path() / "file", Mode::ReadWrite, true, error::Error(error::RecordingNamesFile{})},
      {"a default folder open to its group", temp.path() / "open", Mode::ReadWrite, true,
       error::Error(error::CacheNotPrivate{})},
      {"a default folder open to its group, write only", temp.path() / "open", Mode::WriteOnly, true,
       error::Error(error::CacheNotPrivate{})},
      {"a chosen folder open to its group", temp.path() / "open", Mode::ReadWrite, false, std::nullopt},
      {"a read-only default folder open to its group", temp.path() / "open", Mode::ReadOnly, true, std::nullopt},
      {"only the low nine bits count", temp.path() / "sticky", Mode::ReadWrite, true, std::nullopt},
      {"a default folder not made yet", temp.path() / "new", Mode::ReadWrite, true, std::nullopt},
      {"below a file", temp.path() / "file" / "below", Mode::ReadOnly, false,
       error::Error(error::RecordingUnwritable{})},
  };
  for (const auto& c : cases) {
    auto store = Store::open(c.folder, c.mode, c.private_folder, nullptr);
    if (c.refused) {
      ASSERT_FALSE(store.has_value()) << c.name;
      EXPECT_EQ(store.error(), *c.refused) << c.name;
    } else {
      EXPECT_TRUE(store.has_value()) << c.name;
    }
  }

  // The rule holds again when the database is first opened, and in the probe.
  auto store = open(temp.path() / "new", Mode::WriteOnly, true);
  // The probe is taken while the folder does not exist yet, so it must check the folder again when
  // it runs.
  auto probe = store.probe();
  fs::create_directory(temp.path() / "new");
  // The folder appears after the store opened, made by someone else with mode 0755.
  fs::permissions(temp.path() / "new", fs::perms(0755));
  auto written = store.write(rows({answered(1)}), cancel);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), error::Error(error::CacheNotPrivate{}));
  auto checked = probe->check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), error::Error(error::CacheNotPrivate{}));
  // Both refusals happen before the database file is made.
  EXPECT_FALSE(fs::exists(temp.path() / "new" / "corvantis.sqlite"));
}

TEST_F(AnswerStore, AFolderNamedLikeAUriIsThatFolder) {
  struct Back {
    // Restores the working directory when the check ends, even if an assertion returns early.
    fs::path to = fs::current_path();
    ~Back() { fs::current_path(to); }
  } back;
  fs::current_path(temp.path());
  // A relative name that reads like an SQLite URI with `mode=ro`. It must be taken as a plain
  // folder name, so the write succeeds and makes exactly that folder.
  const fs::path folder = "file:answers?mode=ro";
  auto a = answered(1);
  ASSERT_TRUE(open(folder, Mode::WriteOnly).write(rows({a}), cancel).has_value());
  EXPECT_EQ(permissions(temp.path() / "file:answers?mode=ro" / "corvantis.sqlite"), 0600u);
  auto reader = open(folder, Mode::ReadOnly);
  EXPECT_EQ(look(reader, a.key)->answer, a.answer);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(entry.path().filename());
  // No other file or folder appeared beside it.
  EXPECT_EQ(names, std::vector<std::string>{"file:answers?mode=ro"});
}

TEST_F(AnswerStore, LastWriteWinsAndStatesAreSharedByAnswers) {
  auto store = open(temp.path(), Mode::ReadWrite);
  auto first = answered(1, R"({"yes":0.1})");
  ASSERT_TRUE(store.write(rows({first, answered(2)}), cancel).has_value());
  Raw raw(temp.path() / "corvantis.sqlite");
  // Records the row id so that the overwrite below can be shown to update that row in place.
  const auto id = raw.text("SELECT id FROM answers WHERE answer = '{\"yes\":0.1}'");

  // Same key as `first`, with every other column changed, and no tokens.
  auto again = answered(1, R"({"yes":0.9})");
  again.tokens.reset();
  again.answered_by = "ozm-1.14.0";
  again.origin = "other";
  auto third = answered(3);
  ASSERT_TRUE(store.write(rows({again, third}), cancel).has_value());
  EXPECT_EQ(look(store, first.key), std::optional(Found{R"({"yes":0.9})", "ozm-1.14.0", std::nullopt}));
  EXPECT_EQ(raw.text("SELECT count(*) FROM answers"), "3");
  EXPECT_EQ(raw.text("SELECT count(*) FROM states"), "1");
  // The row keeps its id while its origin and tokens are replaced, so an overwrite changes every
  // column of the existing row.
  EXPECT_EQ(raw.text("SELECT id || ' ' || origin || ' ' || ifnull(input_tokens, 'NULL') FROM answers WHERE answer = "
                     "'{\"yes\":0.9}'"),
            id + " other NULL");

  // Within one write, too, the later row of a key wins; another state text gets its own row.
  auto one = answered(4, R"({"yes":0.2})", R"("another text")");
  auto two = answered(4, R"({"yes":0.3})", R"("another text")");
  ASSERT_TRUE(store.write(rows({one, two}), cancel).has_value());
  EXPECT_EQ(look(store, one.key)->answer, R"({"yes":0.3})");
  EXPECT_EQ(raw.text("SELECT count(*) FROM states"), "2");
}

TEST_F(AnswerStore, EveryAnswerOfOneWriteNamesItsOwnState) {
  // Rows of one write that share a state object, rows whose equal state texts are separate
  // objects, and rows whose state changes back and forth.
  auto store = open(temp.path(), Mode::ReadWrite);
  const std::vector<Answered> answers = {
      answered(1, R"({"yes":0.1})", R"("first")"), answered(2, R"({"yes":0.2})", R"("first")"),
      answered(3, R"({"yes":0.3})", R"("second")"), answered(4, R"({"yes":0.4})", R"("first")"),
      answered(5, R"({"yes":0.5})", R"("second")")};
  std::vector<AnswerRow> written = rows(answers);
  // Rows 0 and 1 now share one state object, while rows 3 and 4 carry equal texts in separate
  // objects.
  written[1].state = written[0].state;
  ASSERT_TRUE(store.write(written, cancel).has_value());
  Raw raw(temp.path() / "corvantis.sqlite");
  EXPECT_EQ(raw.texts("SELECT answers.answer || ' ' || states.state FROM answers JOIN states ON states.id = "
                      "answers.state ORDER BY answers.id"),
            (std::vector<std::string>{R"({"yes":0.1} "first")", R"({"yes":0.2} "first")", R"({"yes":0.3} "second")",
                                      R"({"yes":0.4} "first")", R"({"yes":0.5} "second")"}));
  // Five answers over two distinct state texts give two state rows.
  EXPECT_EQ(raw.text("SELECT count(*) FROM states"), "2");
}

TEST_F(AnswerStore, TokensAreServedOnlyWhenBothCountsAreKnown) {
  auto store = open(temp.path(), Mode::ReadWrite);
  auto huge = answered(1);
  // 1 << 63 is one past the largest signed 64-bit value, so the input count is stored as NULL
  // while the output count 5 is kept.
  huge.tokens = std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{1} << 63, 5};
  ASSERT_TRUE(store.write(rows({huge, answered(2), answered(3), answered(4), answered(5)}), cancel).has_value());
  Raw raw(temp.path() / "corvantis.sqlite");
  EXPECT_EQ(raw.text("SELECT ifnull(input_tokens, 'NULL') || ' ' || output_tokens FROM answers WHERE key = x'" +
                     huge.key.hex() + "'"),
            "NULL 5");

  struct Case {
    int n;
    std::string input;
    std::string output;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
  };
  // Columns edited directly with a NULL or negative count on either side give no tokens; zero and
  // the largest signed value are served as stored.
  const std::vector<Case> cases = {
      {2, "NULL", "5", std::nullopt},
      {3, "-1", "5", std::nullopt},
      {4, "3", "NULL", std::nullopt},
      {5, "0", "9223372036854775807", std::pair<std::uint64_t, std::uint64_t>{0, 9223372036854775807u}},
  };
  for (const auto& c : cases) {
    // The values are spliced as SQL literals, so "NULL" and "-1" are stored as NULL and a negative
    // integer.
    raw.exec("UPDATE answers SET input_tokens = " + c.input + ", output_tokens = " + c.output + " WHERE key = x'" +
             answered(c.n).key.hex() + "'");
    EXPECT_EQ(look(store, answered(c.n).key)->tokens, c.tokens) << c.n;
  }
  EXPECT_EQ(look(store, huge.key)->tokens, std::nullopt);

  // A value of the wrong type fails the lookup as a whole.
  raw.exec("UPDATE answers SET answered_by = x'41' WHERE key = x'" + answered(2).key.hex() + "'");
  auto keys = std::vector{answered(3).key, answered(2).key};
  auto failed = store.lookup(keys, cancel);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), error::Error(error::RecordingUnwritable{}));
}

// Counts the keys bound to each lookup statement that any connection of this process runs.
std::vector<int>* chunk_sizes = nullptr;

// This is the `SQLITE_TRACE_STMT` callback, where the third argument is the prepared statement. It
// records the bound parameter count of each statement whose SQL starts with "SELECT key, answer",
// the lookup statement this check counts.
int trace_lookup(unsigned, void*, void* statement, void*) {
  auto* s = static_cast<sqlite3_stmt*>(statement);
  if (chunk_sizes != nullptr && std::string_view(sqlite3_sql(s)).starts_with("SELECT key, answer")) {
    chunk_sizes->push_back(sqlite3_bind_parameter_count(s));
  }
  return 0;
}

// Runs for every connection opened while it is registered as an auto extension, and installs the
// trace on that connection.
int trace_connection(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_lookup, nullptr);
  return SQLITE_OK;
}

TEST_F(AnswerStore, LooksUpInChunksInInputOrder) {
  auto store = open(temp.path(), Mode::ReadWrite);
  std::vector<Answered> stored;
  // Only the even n from 0 to 1098 are stored, 550 answers.
  for (int i = 0; i < 1100; i += 2) stored.push_back(answered(i, "{\"n\":" + std::to_string(i) + "}"));
  ASSERT_TRUE(store.write(rows(stored), cancel).has_value());

  // 1,100 different keys, half of them stored, then 100 repeats of earlier keys.
  std::vector<QuestionKey> keys;
  // Keys for n = 1099 down to 0, and then, for i = 0 to 99, repeats of `keys[7 * i]`.
  for (int i = 1099; i >= 0; --i) keys.push_back(answered(i).key);
  for (int i = 0; i < 100; ++i) keys.push_back(keys[static_cast<std::size_t>(i) * 7]);

  std::vector<int> sizes;
  chunk_sizes = &sizes;
  // Registered before `reader` opens its connection, so only that connection is traced.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
  auto reader = open(temp.path(), Mode::ReadWrite);
  auto found = reader.lookup(keys, cancel);
  // Cleared at once, so connections opened later are not traced.
  sqlite3_reset_auto_extension();
  chunk_sizes = nullptr;

  ASSERT_TRUE(found.has_value());
  // All 1,200 keys, repeats included, are bound, at most 500 to a statement.
  EXPECT_EQ(sizes, (std::vector<int>{500, 500, 200}));
  ASSERT_EQ(found->size(), 1200u);
  for (std::size_t at = 0; at < keys.size(); ++at) {
    // Positions below 1100 hold n = 1099 - at; the repeat at position 1100 + i holds `keys[7i]`,
    // whose n is 1099 - 7i. For example, at = 1101 gives i = 1 and n = 1092, which is even and so
    // found.
    const int n = at < 1100 ? 1099 - static_cast<int>(at) : 1099 - static_cast<int>((at - 1100) * 7);
    if (n % 2 == 0) {
      ASSERT_TRUE((*found)[at].has_value()) << at;
      EXPECT_EQ((*found)[at]->answer, "{\"n\":" + std::to_string(n) + "}") << at;
    } else {
      EXPECT_FALSE((*found)[at].has_value()) << at;
    }
  }

  // An empty span gives an empty result, not an error.
  auto none = reader.lookup({}, cancel);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A record's few keys, repeats and misses among them.
  const std::vector<int> few = {4, 3, 4, 8, 4, 5, 8, 0};
  std::vector<QuestionKey> few_keys;
  for (int n : few) few_keys.push_back(answered(n).key);
  auto small = reader.lookup(few_keys, cancel);
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(small->size(), few.size());
  for (std::size_t at = 0; at < few.size(); ++at) {
    if (few[at] % 2 == 0) {
      ASSERT_TRUE((*small)[at].has_value()) << at;
      EXPECT_EQ((*small)[at]->answer, "{\"n\":" + std::to_string(few[at]) + "}") << at;
    } else {
      EXPECT_FALSE((*small)[at].has_value()) << at;
    }
  }
}

// Keys asked more than once in one chunk, past the few of a record: each asking gets the stored
// answer, or none; a chunk whose every key is stored reads each row once.
TEST_F(AnswerStore, AKeyAskedAgainInOneChunkIsServedEachTime) {
  auto store = open(temp.path(), Mode::ReadWrite);
  std::vector<Answered> stored;
  for (int i = 0; i < 20; i += 2) stored.push_back(answered(i, "{\"n\":" + std::to_string(i) + "}"));
  ASSERT_TRUE(store.write(rows(stored), cancel).has_value());

  // Odd numbers were never stored; the last case has every key stored and some asked twice.
  const std::vector<std::vector<int>> cases = {
      {2, 3, 2, 4, 2, 5, 4, 7, 0, 0, 9, 2, 18, 19, 18},  // stored and missing keys, repeats of both
      {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6},              // one stored key throughout
      {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 0, 18, 8},     // every key stored
  };
  for (const auto& numbers : cases) {
    std::vector<QuestionKey> keys;
    for (int n : numbers) keys.push_back(answered(n).key);
    auto found = store.lookup(keys, cancel);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), numbers.size());
    for (std::size_t at = 0; at < numbers.size(); ++at) {
      if (numbers[at] % 2 == 0) {
        ASSERT_TRUE((*found)[at].has_value()) << at;
        EXPECT_EQ((*found)[at]->answer, "{\"n\":" + std::to_string(numbers[at]) + "}") << at;
      } else {
        EXPECT_FALSE((*found)[at].has_value()) << at;
      }
    }
  }
}

TEST_F(AnswerStore, ReadOnlyOverAFolderWithBothFilesIsRefused) {
  auto in_database = answered(1);
  auto in_file = answered(2);
  ASSERT_TRUE(open(temp.path(), Mode::WriteOnly).write(rows({in_database}), cancel).has_value());
  write_replay(temp.path(), {in_file});

  // With both a database and a replay file in the folder, a read-only store cannot tell which to
  // serve, so opening it fails with `ReplayHoldsBoth`.
  auto read_only = Store::open(temp.path(), Mode::ReadOnly, false, nullptr);
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error(), error::Error(error::ReplayHoldsBoth{}));

  auto writable = open(temp.path(), Mode::ReadWrite);
  EXPECT_TRUE(look(writable, in_database.key).has_value());
  EXPECT_FALSE(look(writable, in_file.key).has_value()) << "an existing database imports nothing";
}

TEST_F(AnswerStore, AnUnknownSchemaVersionIsRefused) {
  {
    Raw raw(temp.path() / "corvantis.sqlite");
    // A fresh database file that reports schema version 2.
    raw.exec("PRAGMA user_version = 2");
  }
  auto store = open(temp.path(), Mode::ReadWrite);
  // The refusal repeats on a second attempt, for writes and lookups alike.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written = store.write(rows({answered(1)}), cancel);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), error::Error(error::RecordingUnwritable{}));
    auto keys = std::vector{answered(1).key};
    auto found = store.lookup(keys, cancel);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), error::Error(error::RecordingUnwritable{}));
  }
}

TEST_F(AnswerStore, ImportsTheReplayFileIntoANewDatabase) {
  auto a = answered(1);
  auto b = answered(2, R"({"yes":0.2})", R"("another text")");
  auto c = answered(3);
  write_replay(temp.path(), {a, b, c});

  // A writable store reads the replay folder's answers once it has made them its own.
  auto store = open(temp.path(), Mode::ReadWrite);
  auto fresh = answered(4);
  // Writes a fresh answer for a new key and a new answer for b's key on the first write, which
  // also imports the replay file.
  ASSERT_TRUE(store.write(rows({fresh, answered(2, R"({"yes":0.6})", R"("another text")")}), cancel).has_value());
  Raw raw(temp.path() / "corvantis.sqlite");
  // Of the three imported answers, a and c keep their origin, while b's row was overwritten by the
  // live write.
  EXPECT_EQ(raw.text("SELECT count(*) FROM answers WHERE origin = 'recorded'"), "2");
  EXPECT_EQ(raw.text("SELECT count(*) FROM states"), "2");
  EXPECT_EQ(look(store, a.key), std::optional(Found{a.answer, a.answered_by, std::pair{4ul, 1ul}}));
  EXPECT_EQ(look(store, b.key)->answer, R"({"yes":0.6})") << "the fresh answer replaces the imported one";
  EXPECT_EQ(raw.text("SELECT taken_at || ' ' || url FROM answers WHERE key = x'" + c.key.hex() + "'"),
            "1600000000 http://127.0.0.1:9/ostrivel");
  // The replay file is left in place after the import.
  EXPECT_TRUE(fs::exists(temp.path() / "corvantis.jsonl"));

  // A lookup alone, even of no keys, makes the database in a folder that holds a replay file.
  testing::TempFolder other;
  write_replay(other.path(), {a});
  // A lookup alone on this writable store makes the database and imports the file.
  auto reader = open(other.path(), Mode::ReadWrite);
  ASSERT_TRUE(reader.lookup({}, cancel).has_value());
  EXPECT_TRUE(fs::exists(other.path() / "corvantis.sqlite"));
  EXPECT_EQ(look(reader, a.key)->answer, a.answer);
}

TEST_F(AnswerStore, ABadReplayFileFailsTheNewDatabaseUntilMended) {
  auto a = answered(1);
  // The third line, `{}`, is not an entry.
  write_replay(temp.path(), {a}, "{}\n");
  auto store = open(temp.path(), Mode::WriteOnly);
  auto written = store.write(rows({answered(2)}), cancel);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), error::Error(error::StoreMalformed{"corvantis.jsonl", "line 3 is not a question entry"}));
  {
    Raw raw(temp.path() / "corvantis.sqlite");
    // A failed import leaves the database file with no tables and version 0.
    EXPECT_EQ(raw.text("PRAGMA user_version"), "0");
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master"), "0");
  }

  // Once the file is mended, the same store imports it on its next write.
  write_replay(temp.path(), {a});
  ASSERT_TRUE(store.write(rows({answered(2)}), cancel).has_value());
  EXPECT_EQ(look(store, a.key)->answer, a.answer);
  EXPECT_TRUE(look(store, answered(2).key).has_value());
}

TEST_F(AnswerStore, ReadOnlyServesTheReplayFile) {
  auto a = answered(1);
  write_replay(temp.path(), {a});
  auto replayed = fixture::Replayed::of(temp.path());
  ASSERT_TRUE(replayed.has_value());

  // The store serves the file both from a `Replayed` passed in and, given null, by reading the
  // file itself.
  for (auto given : {*replayed, std::shared_ptr<const fixture::Replayed>()}) {
    auto store = open(temp.path(), Mode::ReadOnly, false, given);
    EXPECT_EQ(look(store, a.key), std::optional(Found{a.answer, a.answered_by, std::pair{4ul, 1ul}}));
    EXPECT_EQ(look(store, answered(2).key), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(temp.path() / "corvantis.sqlite"));

  // Adds a bad third line, which makes opening fail at once.
  write_replay(temp.path(), {a}, "x\n");
  auto broken = Store::open(temp.path(), Mode::ReadOnly, false, nullptr);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), error::Error(error::StoreMalformed{"corvantis.jsonl", "line 3 is not a question entry"}));
}

// Holds a lock on the database from another connection for `hold`, in a thread: the write lock
// with "BEGIN IMMEDIATE", or a read lock that lets a writer begin but not commit.
std::thread hold_lock(const fs::path& database, std::string begin, std::chrono::milliseconds hold,
                      std::atomic<bool>& held) {
  // Copies the path and statement into the thread, which outlives this call; `held` is shared so
  // the caller can wait for the lock.
  return std::thread([database, begin, hold, &held] {
    Raw raw(database);
    raw.exec(begin);
    // Set only after `begin` ran, so the caller knows the lock is in place before it times
    // anything.
    held = true;
    std::this_thread::sleep_for(hold);
    raw.exec("COMMIT");
  });
}

constexpr auto WRITER = "BEGIN IMMEDIATE";
constexpr auto READER = "BEGIN; SELECT count(*) FROM answers";

TEST_F(AnswerStore, AWriterWaitsForAnotherConnectionsLock) {
  auto store = open(temp.path(), Mode::ReadWrite);
  ASSERT_TRUE(store.write(rows({answered(1)}), cancel).has_value());

  int n = 2;
  for (const auto* begin : {WRITER, READER}) {
    std::atomic<bool> held{false};
    // The lock is released after 150 ms; the write must wait for it rather than fail at once.
    auto holder = hold_lock(temp.path() / "corvantis.sqlite", begin, std::chrono::milliseconds(150), held);
    while (!held) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    auto written = store.write(rows({answered(n)}), cancel);
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    ASSERT_TRUE(written.has_value()) << begin;
    // At least 100 ms passed, so the write waited for the lock instead of retrying after it was
    // released.
    EXPECT_GE(waited, std::chrono::milliseconds(100)) << begin;
    EXPECT_TRUE(look(store, answered(n).key).has_value()) << begin;
    ++n;
  }
}

// Whether a writer on another connection, which does not wait, can commit now.
bool commits_elsewhere(const fs::path& database) {
  Raw raw(database);
  // `Raw` sets no busy timeout, so this attempt fails at once while another connection holds a
  // lock.
  const bool committed = raw.exec("BEGIN IMMEDIATE; UPDATE answers SET taken_at = taken_at + 1; COMMIT") == SQLITE_OK;
  // A commit refused as busy leaves the transaction open, and rolling back releases it so the next
  // attempt starts clean.
  if (!committed) raw.exec("ROLLBACK");
  return committed;
}

TEST_F(AnswerStore, AHeldReadKeepsWritersOutOnlyUntilItEnds) {
  auto store = open(temp.path(), Mode::ReadWrite);
  ASSERT_TRUE(store.write(rows({answered(1), answered(2)}), cancel).has_value());
  const auto database = temp.path() / "corvantis.sqlite";
  // `Reading::Held` keeps the read transaction open after the lookup returns, until something ends
  // it.
  auto held = [&](int n) {
    const QuestionKey key = answered(n).key;
    auto found = store.lookup(std::span(&key, 1), cancel, Reading::Held);
    if (!found) throw std::runtime_error("the lookup failed");
    return found->front();
  };

  // Each way a held read ends lets the writer in; while it lasts, the writer cannot commit.
  struct Ending {
    std::string name;
    std::function<void()> end;
  };
  // Each ending starts from a held read made by two lookups, `held(1)` and `held(4)`.
  const std::vector<Ending> endings{
      {"end_reading", [&] { store.end_reading(); }},
      {"a lookup alone", [&] { EXPECT_TRUE(look(store, answered(2).key).has_value()); }},
      {"a write of the store", [&] { ASSERT_TRUE(store.write(rows({answered(3)}), cancel).has_value()); }},
      {"the lookup limit",
       [&] {
         // Two lookups of this read came before.
         for (std::uint32_t i = 2; i < HELD_READS; ++i) {
           EXPECT_TRUE(store.reading());
           ASSERT_TRUE(held(1).has_value());
         }
       }},
  };
  for (const auto& ending : endings) {
    ASSERT_TRUE(held(1).has_value()) << ending.name;
    // A key that is not stored still counts as a lookup of the held read and keeps it open.
    EXPECT_FALSE(held(4).has_value()) << ending.name;
    EXPECT_TRUE(store.reading()) << ending.name;
    EXPECT_FALSE(commits_elsewhere(database)) << ending.name;
    ending.end();
    EXPECT_FALSE(store.reading()) << ending.name;
    EXPECT_TRUE(commits_elsewhere(database)) << ending.name;
  }
  // The ending that writes stored `answered(3)`.
  EXPECT_TRUE(look(store, answered(3).key).has_value());

  // A held read that meets another connection's write lock waits as a lookup alone does, and
  // is not left open.
  std::atomic<bool> locked{false};
  // `BEGIN EXCLUSIVE` keeps readers out for 150 ms.
  auto holder = hold_lock(database, "BEGIN EXCLUSIVE", std::chrono::milliseconds(150), locked);
  while (!locked) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  const auto found = held(2);
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  EXPECT_TRUE(found.has_value());
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  // After waiting for the lock, the held lookup returns without leaving a read open.
  EXPECT_FALSE(store.reading());
  EXPECT_TRUE(commits_elsewhere(database));

  // A fork waits for the held read, which lets it go at its next lookup.
  ASSERT_TRUE(held(1).has_value());
  std::atomic<bool> forked{false};
  // The fork is expected to block while this process holds a read. `process::fork_waiting` reports
  // when a fork has begun waiting, and the next held lookup must then give the read up.
  std::thread forker([&forked] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    forked = true;
  });
  // After 50 ms the fork must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(forked) << "a fork went ahead while a read was held";
  while (!process::fork_waiting()) std::this_thread::yield();
  ASSERT_TRUE(held(2).has_value());
  EXPECT_FALSE(store.reading());
  store.end_reading();  // lets the fork go should the lookup have kept the read
  forker.join();
  EXPECT_TRUE(forked);

  // The store's end lets the read go too.
  {
    auto other = open(temp.path(), Mode::ReadWrite);
    const QuestionKey key = answered(1).key;
    // The store is dropped at the end of this block while its read is still held.
    ASSERT_TRUE(other.lookup(std::span(&key, 1), cancel, Reading::Held).has_value());
    EXPECT_FALSE(commits_elsewhere(database));
  }
  EXPECT_TRUE(commits_elsewhere(database));
}

TEST_F(AnswerStore, ACancelDuringTheBackoffLeavesTheDatabaseUnchanged) {
  auto store = open(temp.path(), Mode::ReadWrite);
  ASSERT_TRUE(store.write(rows({answered(1)}), cancel).has_value());

  // Before the transaction begins, and while its commit waits for a reader.
  for (const auto* begin : {WRITER, READER}) {
    Cancel call;
    std::atomic<bool> held{false};
    // The lock is held well past the cancel and the room left for a loaded machine.
    auto holder = hold_lock(temp.path() / "corvantis.sqlite", begin, std::chrono::milliseconds(1500), held);
    while (!held) std::this_thread::yield();
    // Sets the cancel flag after 60 ms, long before the other connection releases its lock at 1500
    // ms.
    std::thread stopper([&call] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      *call.stopped = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // Adds a row and overwrites key 1, so a partial write would show either as a second row or as
    // a changed answer.
    auto written = store.write(rows({answered(2), answered(1, R"({"yes":0.0})")}), call);
    const auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();
    holder.join();
    ASSERT_FALSE(written.has_value()) << begin;
    EXPECT_EQ(written.error(), error::Error(error::Cancelled{})) << begin;
    // The write returns within 60 ms plus slack, so the cancel was noticed while the write waited
    // and not after the lock was released.
    EXPECT_LT(waited, std::chrono::milliseconds(60) + corvantis::testing::kSlack) << begin;

    Raw raw(temp.path() / "corvantis.sqlite");
    EXPECT_EQ(raw.text("SELECT count(*) FROM answers"), "1") << begin;
    EXPECT_EQ(raw.text("SELECT answer FROM answers"), R"({"yes":0.75})") << begin;
  }
  ASSERT_TRUE(store.write(rows({answered(2)}), cancel).has_value()) << "the store goes on after a cancel";
}

TEST_F(AnswerStore, AFailedWriteLeavesTheDatabaseAsItWas) {
  auto store = open(temp.path(), Mode::ReadWrite);
  ASSERT_TRUE(store.write(rows({answered(1)}), cancel).has_value());
  {
    Raw raw(temp.path() / "corvantis.sqlite");
    // This trigger aborts the third row of the next write, after the first two were inserted or
    // updated in the same transaction.
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON answers WHEN NEW.answer = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto written = store.write(rows({answered(2), answered(1, "changed"), answered(3, "refused")}), cancel);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), error::Error(error::RecordingUnwritable{}));
  Raw raw(temp.path() / "corvantis.sqlite");
  // Neither the new row nor the change to key 1 survived, so the whole write was rolled back.
  EXPECT_EQ(raw.texts("SELECT answer FROM answers"), std::vector<std::string>{R"({"yes":0.75})"});

  ASSERT_TRUE(store.write(rows({answered(2)}), cancel).has_value()) << "the store keeps a usable connection";
  EXPECT_EQ(raw.text("SELECT count(*) FROM answers"), "2");
}

TEST_F(AnswerStore, AHotJournalIsAnUnfinishedWriteForAReadOnlyStore) {
  auto a = answered(1);
  ASSERT_TRUE(open(temp.path(), Mode::WriteOnly).write(rows({a}), cancel).has_value());

  // A writer that dies inside its transaction, after its changes spilled into the database file.
  const pid_t child = ::fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((temp.path() / "corvantis.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // A cache of only two pages forces the changes to spill into the database file before any
    // commit.
    sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN IMMEDIATE; UPDATE answers SET answer = 'torn';", nullptr, nullptr,
                 nullptr);
    // Inserts 200 states of 6,000 characters each, far more than two pages hold, then exits
    // without committing, which leaves the journal behind.
    sqlite3_exec(db,
                 "INSERT INTO states (sha256, state) SELECT randomblob(32), hex(zeroblob(3000)) FROM "
                 "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) SELECT i FROM n)",
                 nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(temp.path() / "corvantis.sqlite-journal"));

  auto store = open(temp.path(), Mode::ReadOnly);
  auto keys = std::vector{a.key};
  auto found = store.lookup(keys, cancel);
  ASSERT_FALSE(found.has_value());
  // A read-only store cannot roll back the journal, so it reports an unfinished write instead of
  // reading a half-written file.
  EXPECT_EQ(found.error(), error::Error(error::ReplayUnfinished{}));

  // Opened once with write access, the folder is whole again.
  auto writable = open(temp.path(), Mode::ReadWrite);
  EXPECT_EQ(look(writable, a.key)->answer, a.answer);
  // The writable store rolled the journal back, so a later read-only store reads the file
  // normally.
  auto again = open(temp.path(), Mode::ReadOnly);
  EXPECT_EQ(look(again, a.key)->answer, a.answer);
}

// A store over a keeper of connections, failing the test when it does not open.
Store kept_store(const fs::path& folder, Mode mode, const std::shared_ptr<Kept>& kept) {
  auto store = Store::open(folder, mode, false, nullptr, kept);
  if (!store) throw std::runtime_error("the store did not open");
  return std::move(*store);
}

TEST_F(AnswerStore, AKeptConnectionServesLaterStoresOnlyWhileItsFileIsTheDatabase) {
  const auto kept = std::make_shared<Kept>(process::current());
  const auto database = temp.path() / "corvantis.sqlite";
  auto a = answered(1);
  auto b = answered(2, R"({"yes":0.1})");
  ASSERT_TRUE(kept_store(temp.path(), Mode::ReadWrite, kept).write(rows({a}), cancel).has_value());
  // The store was a temporary dropped at the end of the statement, which returned its connection
  // to the keeper.
  EXPECT_EQ(kept->idle(), 1u);
  {
    // Two stores at once never share a connection; both go back to the keeper.
    auto first = kept_store(temp.path(), Mode::ReadWrite, kept);
    auto second = kept_store(temp.path(), Mode::ReadWrite, kept);
    EXPECT_EQ(look(first, a.key)->answer, a.answer);
    // `first` holds the only idle connection, so `second` must open its own.
    EXPECT_EQ(kept->idle(), 0u);
    EXPECT_EQ(look(second, a.key)->answer, a.answer);
  }
  // Both connections went back when the two stores were dropped.
  EXPECT_EQ(kept->idle(), 2u);

  // What another connection wrote meanwhile is seen through a kept connection.
  ASSERT_TRUE(open(temp.path(), Mode::ReadWrite).write(rows({b}), cancel).has_value());
  {
    // A connection taken from the keeper reads b, written by another connection after this one was
    // kept.
    auto store = kept_store(temp.path(), Mode::ReadWrite, kept);
    EXPECT_EQ(look(store, b.key)->answer, b.answer);
  }

  // A removed database is gone for the next store: nothing stale is served, and the next write
  // makes a new database at the path.
  fs::remove(database);
  {
    auto store = kept_store(temp.path(), Mode::ReadWrite, kept);
    EXPECT_FALSE(look(store, a.key).has_value());
    ASSERT_TRUE(store.write(rows({b}), cancel).has_value());
  }
  // The database was made anew and holds only b.
  EXPECT_EQ(Raw(database).text("SELECT count(*) FROM answers"), "1");
  {
    auto store = kept_store(temp.path(), Mode::ReadWrite, kept);
    EXPECT_FALSE(look(store, a.key).has_value());
    EXPECT_EQ(look(store, b.key)->answer, b.answer);
  }

  // A database replaced by another file is read from the new file, in both modes.
  const auto other = temp.path() / "other.sqlite";
  {
    fs::create_directory(temp.path() / "other");
    ASSERT_TRUE(open(temp.path() / "other", Mode::ReadWrite).write(rows({a}), cancel).has_value());
    // The other database holds only a.
    fs::rename(temp.path() / "other" / "corvantis.sqlite", other);
  }
  {
    // Before the rename, the database path still holds b.
    auto read_only = kept_store(temp.path(), Mode::ReadOnly, kept);
    EXPECT_EQ(look(read_only, b.key)->answer, b.answer);
  }
  // The database is replaced by another file, so a kept connection to the old file must not be
  // used.
  fs::rename(other, database);
  for (const Mode mode : {Mode::ReadOnly, Mode::ReadWrite}) {
    auto store = kept_store(temp.path(), mode, kept);
    EXPECT_EQ(look(store, a.key)->answer, a.answer);
    EXPECT_FALSE(look(store, b.key).has_value());
  }
  // The keeper holds at most `Kept::kMost` idle connections, however many stores returned theirs.
  EXPECT_LE(kept->idle(), Kept::kMost);

  // A schema version changed in place is read again before a kept connection is used.
  Raw(database).exec("PRAGMA user_version = 2");
  auto store = kept_store(temp.path(), Mode::ReadWrite, kept);
  auto keys = std::vector{a.key};
  auto found = store.lookup(keys, cancel);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), error::Error(error::RecordingUnwritable{}));
}

TEST_F(AnswerStore, AStoreAssignedOverAnotherLetsTheOldOneGoAsDroppingItWould) {
  const auto kept = std::make_shared<Kept>(process::current());
  const fs::path first = temp.path() / "first";
  const fs::path second = temp.path() / "second";
  fs::create_directory(first);
  fs::create_directory(second);
  const auto a = answered(1);
  const auto b = answered(2);
  ASSERT_TRUE(open(first, Mode::ReadWrite).write(rows({a}), cancel).has_value());
  ASSERT_TRUE(open(second, Mode::ReadWrite).write(rows({b}), cancel).has_value());
  auto held = [&](Store& store, const QuestionKey& key) {
    ASSERT_TRUE(store.lookup(std::span(&key, 1), cancel, Reading::Held).has_value());
    ASSERT_TRUE(store.reading());
  };

  // The replaced store's read ends and its connection goes back to the keeper.
  auto store = kept_store(first, Mode::ReadWrite, kept);
  held(store, a.key);
  EXPECT_FALSE(commits_elsewhere(first / "corvantis.sqlite"));
  // Assigning over the store ends its held read on the first folder and returns its connection to
  // the keeper, just as dropping it would.
  store = kept_store(second, Mode::ReadWrite, kept);
  EXPECT_TRUE(commits_elsewhere(first / "corvantis.sqlite"));
  EXPECT_EQ(kept->idle(), 1u);
  EXPECT_FALSE(store.reading());
  EXPECT_EQ(look(store, b.key)->answer, b.answer);
  // The store now reads only the second folder's database.
  EXPECT_FALSE(look(store, a.key).has_value());

  // A read held by the store moved in stays held by its new owner until it ends.
  auto other = kept_store(first, Mode::ReadWrite, kept);
  held(other, a.key);
  EXPECT_EQ(kept->idle(), 0u);
  // Assigning `other` returns the second folder's connection, while `other`'s held read on the
  // first folder moves with it.
  store = std::move(other);
  EXPECT_EQ(kept->idle(), 1u);
  EXPECT_TRUE(store.reading());
  EXPECT_TRUE(commits_elsewhere(second / "corvantis.sqlite"));
  EXPECT_FALSE(commits_elsewhere(first / "corvantis.sqlite"));
  // The read ended only when its new owner asked, so the writer on the first folder was kept out
  // until then.
  store.end_reading();
  EXPECT_TRUE(commits_elsewhere(first / "corvantis.sqlite"));
  EXPECT_EQ(look(store, a.key)->answer, a.answer);
}

TEST_F(AnswerStore, AForkedChildNeverUsesItsParentsKeptConnections) {
  const auto kept = std::make_shared<Kept>(process::current());
  auto a = answered(1);
  ASSERT_TRUE(kept_store(temp.path(), Mode::ReadWrite, kept).write(rows({a}), cancel).has_value());
  ASSERT_EQ(kept->idle(), 1u);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child opens and closes connections of its own; the parent's stays as it was, also
    // when the keeper goes.
    int failures = 0;
    for (int i = 0; i < 2; ++i) {
      // The child opens, reads and writes with the same keeper, passing the same path the parent
      // used.
      auto store = Store::open(temp.path(), Mode::ReadWrite, false, nullptr, kept);
      if (!store) ::_exit(10);
      const Cancel never;
      auto found = store->lookup(std::vector{a.key}, never);
      if (!found || !found->front() || found->front()->answer != a.answer) ++failures;
      if (!store->write(rows({answered(3 + i)}), never)) ++failures;
    }
    // The child's stores must neither take nor add to the parent's idle connection.
    if (kept->idle() != 1) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's kept connection still serves, and sees what the child wrote.
  auto store = kept_store(temp.path(), Mode::ReadWrite, kept);
  // `answered(4)` was written by the child on its second pass.
  EXPECT_EQ(look(store, answered(4).key)->answer, answered(4).answer);
  // Taking the kept connection leaves no idle one, so the parent's connection was reused and not
  // replaced.
  EXPECT_EQ(kept->idle(), 0u);
}

TEST(WriteProbe, LeavesNothingBehind) {
  testing::TempFolder temp;
  const auto folder = temp.path() / "made" / "by-probe";
  // A `WriteOverReplay` store over a private folder that does not exist yet.
  auto store = Store::open(folder, Mode::WriteOverReplay, true, nullptr);
  ASSERT_TRUE(store.has_value());
  auto probe = store->probe();
  ASSERT_TRUE(probe.has_value());
  // Repeated checks make the folder with mode 0700 and leave nothing inside it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(probe->check().has_value());
  EXPECT_EQ(permissions(folder), 0700u);
  EXPECT_TRUE(fs::is_empty(folder));

  const Cancel cancel;
  ASSERT_TRUE(store->write(rows({answered(1)}), cancel).has_value());
  // With the database in place, a check still leaves no file of its own behind.
  ASSERT_TRUE(probe->check().has_value());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"corvantis.sqlite"});
}

// Process ids repeat: the probe file of a killed process that had this process id does not fail
// the probe of a later one, and stays where it is.
TEST(WriteProbe, PassesOverNamesLeftByAnEarlierProcessWithThisId) {
  testing::TempFolder temp;
  std::vector<fs::path> left;
  for (int n = 0; n < 16; ++n) {
    // Sixteen names of the form `.corvantis-probe-<this process id>-<n>` are taken beforehand, and
    // the probe must pass over all of them.
    left.push_back(temp.path() / (".corvantis-probe-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
    std::ofstream(left.back()) << "";
  }
  const probe::Probe probe{temp.path(), false};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(probe.check().has_value());
  for (const auto& path : left) EXPECT_TRUE(fs::exists(path)) << path;
  // The directory holds only the sixteen names made beforehand, so the probe added nothing.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator())),
            left.size());
}

// Whether another process sees a write lock on the byte SQLite locks for a writer's transaction.
bool write_lock_seen_elsewhere(const fs::path& database) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The check runs in a child, because `F_GETLK` never reports a lock that the asking process
    // holds itself.
    const int fd = ::open(database.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000001;  // SQLite's reserved byte
    lock.l_len = 1;
    // Exit 0 means the lock is seen, 1 that the byte is unlocked, and 2 that the check itself
    // failed.
    if (fd < 0 || ::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(2);
    ::_exit(lock.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file lock belongs to the process, and closing any descriptor of the file drops it: the probe
// must not take the locks of this process's open transactions with it.
TEST(WriteProbe, KeepsTheLocksOfOpenTransactions) {
  testing::TempFolder temp;
  const Cancel cancel;
  auto store = Store::open(temp.path(), Mode::ReadWrite, false, nullptr);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->write(rows({answered(1)}), cancel).has_value());

  const auto database = temp.path() / "corvantis.sqlite";
  Raw writer(database);
  // This connection holds a write transaction while the store's probe runs.
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE; UPDATE answers SET taken_at = 1"), SQLITE_OK);
  ASSERT_TRUE(write_lock_seen_elsewhere(database));
  // The probe passes even while another connection of this process holds the write lock.
  ASSERT_TRUE(store->probe()->check().has_value());
  EXPECT_TRUE(write_lock_seen_elsewhere(database)) << "the writer's lock was dropped by the probe";
  EXPECT_EQ(writer.exec("COMMIT"), SQLITE_OK);

  // A database the process may only read still fails the probe.
  ::chmod(database.c_str(), 0400);
  // Root bypasses file permissions, so the read-only database can only be expected to fail for
  // other users.
  if (::geteuid() != 0) {
    auto checked = store->probe()->check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), error::Error(error::RecordingUnwritable{}));
  }
}

TEST(WriteProbe, FailsWhereAnswersCouldNotBeWritten) {
  testing::TempFolder temp;
  std::ofstream(temp.path() / "file") << "x";
  // A directory in place of the database file.
  fs::create_directories(temp.path() / "database-folder" / "corvantis.sqlite");
  struct Case {
    std::string name;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"below a file", temp.path() / "file" / "below"},
      {"the database is a folder", temp.path() / "database-folder"},
  };
  for (const auto& c : cases) {
    // A probe with `false` as its second argument, as in the check of leftover probe names, still
    // fails in both places.
    auto checked = probe::Probe{c.folder, false}.check();
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), error::Error(error::RecordingUnwritable{})) << c.name;
  }
}

}  // namespace
}  // namespace corvantis::engine::store
