// The answer store against raw SQLite running the same statements over the same schema, with
// the same chunking: looking up 100,000 cached keys, and writing replies of 50 answers, in the
// temporary folder and again in a memory-backed one (/dev/shm).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/pack.hpp"
#include "engine/cancel.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/store.hpp"
#include "support/usage_files.hpp"

using namespace corvantis;
using engine::store::AnswerRow;
using engine::store::Found;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view URL = "https://api.example.test/v1/ostrivel";
constexpr std::string_view MODEL = "ozm-1.13.0";
// 100,000 cached answers are written in 20 transactions of 5,000; 200 replies of 50 make the fresh
// corpus of 10,000 answers.
constexpr int CACHED = 100000;
constexpr int REPLY = 50;
constexpr int REPLIES = 200;

// The texts of the answers, owned for the rows that borrow them.
struct Corpus {
  // One state text for every ten answers: answer i uses state i / 10, so ten consecutive rows
  // share one state.
  std::vector<std::string> states;
  // The same states as `pack::State` objects, in the same order, shared by the rows that point at
  // them.
  std::vector<std::shared_ptr<const core::pack::State>> shared;
  std::vector<std::string> questions;
  std::vector<std::string> answers;
  // One key per answer, from the URL, the quoted model, the answer's state and its question.
  std::vector<core::pack::QuestionKey> keys;

  // `first` shifts the numbering of the states and answers, so a second corpus gets other state
  // texts and therefore other keys. The questions cycle through only 40 topics whatever `first`
  // is. For example, count 10,000 with first 100,000 gives 1,000 states, numbered "record 100000"
  // to "record 100999".
  explicit Corpus(int count, int first = 0) {
    for (int s = 0; s < (count + 9) / 10; ++s) {
      states.push_back(R"({"text":"record )" + std::to_string(first + s) +
                       R"( with a paragraph of evidence that a backend reads before it answers"})");
      shared.push_back(core::pack::State::make(states.back(), states.back().size()));
    }
    for (int i = 0; i < count; ++i) {
      questions.push_back(R"({"kind":"decide","text":"Does the record mention topic )" + std::to_string(i % 40) +
                          R"(?"})");
      // `*` and `%` bind left to right, so the value is ((first + i) * 7919) % 900000 + 100000,
      // always six digits. For i = 1 and first = 0 this is 7919 + 100000, giving {"yes":0.107919}.
      // The largest product, 109,999 × 7919, still fits in an int.
      answers.push_back(R"({"yes":0.)" + std::to_string(100000 + (first + i) * 7919 % 900000) + "}");
      keys.push_back(core::pack::QuestionKey::of(URL, R"("ozm-1.13.0")", states[i / 10], questions.back()));
    }
  }

  // The row borrows this corpus's texts, so the corpus must outlive it. The tokens 120 and 3 and
  // the time 1700000000 match what `Raw::write` binds as parameters 8, 9 and 10.
  AnswerRow row(int i) const {
    return AnswerRow{std::pair<std::uint64_t, std::uint64_t>{120, 3},
                     URL,
                     MODEL,
                     shared[i / 10],
                     questions[i],
                     answers[i],
                     MODEL,
                     "live",
                     keys[i],
                     1700000000};
  }
};

// Anything but OK, DONE or ROW ends the process with status 1; the benchmark never recovers from
// an error.
void check(int code, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    std::fprintf(stderr, "%s failed: %d\n", what, code);
    std::exit(1);
  }
}

// The reference: the same schema, settings and statements on a plain connection.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    check(sqlite3_open_v2((folder / "corvantis.sqlite").c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          "open");
    check(sqlite3_exec(db_, engine::store::schema::PRAGMAS, nullptr, nullptr, nullptr), "pragmas");
    check(sqlite3_exec(db_, engine::store::schema::AUTO_VACUUM, nullptr, nullptr, nullptr), "auto_vacuum");
    check(sqlite3_exec(db_, engine::store::schema::SCRIPT, nullptr, nullptr, nullptr), "schema");
  }
  ~Raw() { sqlite3_close_v2(db_); }

  // One IMMEDIATE transaction per call, with the three statements prepared once and reset for each
  // row. The state is inserted for every row, even when one of its nine neighbours already did so.
  // Its id is then read back by digest and used in the answer upsert.
  void write(const Corpus& corpus, int begin, int end) {
    namespace schema = engine::store::schema;
    check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt* insert = prepare(schema::INSERT_STATE);
    sqlite3_stmt* select = prepare(schema::SELECT_STATE);
    sqlite3_stmt* upsert = prepare(schema::UPSERT_ANSWER);
    for (int i = begin; i < end; ++i) {
      const auto& state = corpus.states[i / 10];
      const auto& sha = corpus.shared[i / 10]->sha256();
      // Each statement is reset before it is rebound. SQLITE_STATIC means the bound bytes must
      // stay valid until the step, and the corpus and the constants outlive it.
      sqlite3_reset(insert);
      sqlite3_bind_blob(insert, 1, sha.data(), 32, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, state.data(), static_cast<int>(state.size()), SQLITE_STATIC);
      check(sqlite3_step(insert), "insert state");
      sqlite3_reset(select);
      sqlite3_bind_blob(select, 1, sha.data(), 32, SQLITE_STATIC);
      check(sqlite3_step(select), "select state");
      const auto id = sqlite3_column_int64(select, 0);
      // The select is reset right after its id is read, so it is not left partway through its
      // results.
      sqlite3_reset(select);
      sqlite3_reset(upsert);
      sqlite3_bind_blob(upsert, 1, corpus.keys[i].bytes.data(), 32, SQLITE_STATIC);
      bind_text(upsert, 2, URL);
      bind_text(upsert, 3, MODEL);
      sqlite3_bind_int64(upsert, 4, id);
      bind_text(upsert, 5, corpus.questions[i]);
      bind_text(upsert, 6, corpus.answers[i]);
      bind_text(upsert, 7, MODEL);
      sqlite3_bind_int64(upsert, 8, 120);
      sqlite3_bind_int64(upsert, 9, 3);
      sqlite3_bind_int64(upsert, 10, 1700000000);
      bind_text(upsert, 11, "live");
      check(sqlite3_step(upsert), "upsert");
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_finalize(upsert);
    // The commit comes after all three statements are finalized; a failed commit ends the process.
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }

  // Chunks of 500 keys, one statement each; the answers in the order SQLite gives them.
  std::vector<Found> lookup(const std::vector<core::pack::QuestionKey>& keys) {
    std::vector<Found> found;
    found.reserve(keys.size());
    // One statement per chunk, prepared anew because `lookup_sql(n)` has n placeholders. For
    // 100,000 keys, n is always 500 and there are 200 statements.
    for (std::size_t begin = 0; begin < keys.size(); begin += engine::store::schema::CHUNK) {
      const auto n = std::min(engine::store::schema::CHUNK, keys.size() - begin);
      sqlite3_stmt* s = prepare(engine::store::schema::lookup_sql(n));
      for (std::size_t i = 0; i < n; ++i) {
        // SQLite parameters are numbered from 1.
        sqlite3_bind_blob(s, static_cast<int>(i + 1), keys[begin + i].bytes.data(), 32, SQLITE_STATIC);
      }
      // One Found per returned row. A missing key adds nothing, so the caller checks the count.
      while (sqlite3_step(s) == SQLITE_ROW) {
        Found f{reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), std::nullopt};
        // Tokens are set only when both columns hold integers; otherwise they stay empty.
        if (sqlite3_column_type(s, 3) == SQLITE_INTEGER && sqlite3_column_type(s, 4) == SQLITE_INTEGER) {
          f.tokens.emplace(sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4));
        }
        found.push_back(std::move(f));
      }
      sqlite3_finalize(s);
    }
    return found;
  }

 private:
  // A failed prepare ends the process through `check`.
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr), "prepare");
    return s;
  }
  // SQLITE_STATIC: the text must outlive the statement's next step.
  static void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  sqlite3* db_ = nullptr;
};

// Wall-clock seconds of one call, on the monotonic clock.
template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of several runs, taking turns at going first, so that both sides see the same machine.
template <class Ours, class Theirs>
std::pair<double, double> best_of(int runs, Ours&& ours, Theirs&& theirs) {
  // The starting value of 1e9 seconds is replaced by the first timing. With 3 runs, ours goes
  // first twice; with 5 runs, three times.
  double a = 1e9;
  double b = 1e9;
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      a = std::min(a, seconds(ours));
      b = std::min(b, seconds(theirs));
    } else {
      b = std::min(b, seconds(theirs));
      a = std::min(a, seconds(ours));
    }
  }
  return {a, b};
}

// Replies of 50 fresh answers, one transaction each, written by the store and by raw SQLite.
void writes(const char* where, engine::store::Store& store, Raw& raw, const Corpus& fresh,
            const engine::Cancel& cancel) {
  // The counters persist across the three runs, so each run writes new replies. With REPLIES / 3 =
  // 66 replies per run, run 0 covers replies 0 to 65, run 1 covers 66 to 131 and run 2 covers 132
  // to 197. Reply 65 is rows 3250 to 3299.
  int reply_ours = 0;
  int reply_theirs = 0;
  auto [our_write, raw_write] = best_of(
      3,
      [&] {
        for (int r = 0; r < REPLIES / 3; ++r, ++reply_ours) {
          std::vector<AnswerRow> rows;
          // The modulo keeps `begin` inside the 10,000 fresh rows.
          const int begin = (reply_ours % REPLIES) * REPLY;
          for (int i = begin; i < begin + REPLY; ++i) rows.push_back(fresh.row(i));
          if (!store.write(rows, cancel)) std::exit(1);
        }
      },
      [&] {
        for (int r = 0; r < REPLIES / 3; ++r, ++reply_theirs) {
          const int begin = (reply_theirs % REPLIES) * REPLY;
          raw.write(fresh, begin, begin + REPLY);
        }
      });
  // Integer division gives 66 writes per run. A throughput ratio above 1 means the store was
  // faster.
  const double per_write = REPLIES / 3;
  std::printf("write of a reply of %d answers in %s: store %.2f ms, raw SQLite %.2f ms, store/raw throughput %.2fx\n",
              REPLY, where, our_write * 1e3 / per_write, raw_write * 1e3 / per_write, raw_write / our_write);
}

}  // namespace

int main() {
  testing::TempFolder temp;
  const engine::Cancel cancel;
  // A failed open ends the benchmark with status 1.
  auto opened = engine::store::Store::open(temp.path() / "ours", engine::store::Mode::ReadWrite, false, nullptr);
  if (!opened) return 1;
  auto& store = *opened;
  Raw raw(temp.path() / "theirs");

  // 100,000 cached answers on both sides, written in large transactions.
  const Corpus cached(CACHED);
  // Each batch of 5,000 is written to both sides, one transaction each.
  for (int begin = 0; begin < CACHED; begin += 5000) {
    std::vector<AnswerRow> rows;
    for (int i = begin; i < begin + 5000; ++i) rows.push_back(cached.row(i));
    if (!store.write(rows, cancel)) return 1;
    raw.write(cached, begin, begin + 5000);
  }

  // The key order is shuffled with a fixed seed, so both sides and every run look keys up in the
  // same random order.
  auto keys = cached.keys;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  std::size_t hits = 0;
  auto [our_lookup, raw_lookup] = best_of(
      5,
      [&] {
        auto found = store.lookup(keys, cancel);
        if (!found) std::exit(1);
        hits = static_cast<std::size_t>(
            std::count_if(found->begin(), found->end(), [](auto& f) { return f.has_value(); }));
      },
      [&] {
        // Raw returns only the rows it found, so a full count means every key matched.
        if (raw.lookup(keys).size() != keys.size()) std::exit(1);
      });
  if (hits != keys.size()) return 1;

  std::printf("lookup of %d cached keys: store %.1f ms, raw SQLite %.1f ms, store/raw throughput %.2fx\n", CACHED,
              our_lookup * 1e3, raw_lookup * 1e3, raw_lookup / our_lookup);
  // Each reply is a synchronous transaction: on a disk folder its flushes weigh on both sides; on
  // a memory-backed folder the code's own cost shows.
  const Corpus fresh(REPLY * REPLIES, CACHED);
  writes("the temporary folder", store, raw, fresh, cancel);
  // The memory-backed pass runs only where /dev/shm exists. `mkdtemp` replaces the X's in place.
  if (std::filesystem::is_directory("/dev/shm")) {
    std::string folder = "/dev/shm/corvantis-store-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    {
      auto memory = engine::store::Store::open(std::filesystem::path(folder) / "ours", engine::store::Mode::ReadWrite,
                                               false, nullptr);
      if (!memory) return 1;
      Raw memory_raw(std::filesystem::path(folder) / "theirs");
      writes("a memory-backed folder", *memory, memory_raw, fresh, cancel);
    }
    std::filesystem::remove_all(folder);
  }
  return 0;
}
