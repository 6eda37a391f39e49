// A writer killed at any moment never costs an answer whose transaction committed, and never
// leaves a damaged database behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/pack.hpp"
#include "engine/store/store.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::store {
namespace {

constexpr std::string_view URL = "http://127.0.0.1:9/ostrivel";
constexpr std::string_view MODEL = "ozm-1.13.0";
constexpr std::string_view STATE = R"("a record under test")";
// Each reply writes this many rows with one shared answer text, so a text counted fewer times is a
// reply only partly written.
constexpr int PER_REPLY = 50;

std::string question(std::uint32_t reply, int n) {
  return R"({"kind":"decide","text":"reply )" + std::to_string(reply) + " question " + std::to_string(n) + "\"}";
}

// Built from the same URL, model, state and question that a row carries, so a lookup by it finds
// that row.
core::pack::QuestionKey key(std::uint32_t reply, int n) {
  return core::pack::QuestionKey::of(URL, R"("ozm-1.13.0")", STATE, question(reply, n));
}

std::string answer(std::uint32_t reply) { return R"({"reply":)" + std::to_string(reply) + "}"; }

// The child: writes replies of 50 answers in a loop and reports each one whose write returned.
[[noreturn]] void write_replies(const std::filesystem::path& folder, std::uint32_t first, int report) {
  const auto state = core::pack::State::make(std::string(STATE), STATE.size());
  const Cancel cancel;
  auto store = Store::open(folder, Mode::ReadWrite, true, nullptr);
  // Each exit code marks where the child failed; the parent asserts a kill, so any of these makes
  // the test fail and show the code.
  if (!store) ::_exit(2);
  for (std::uint32_t reply = first;; ++reply) {
    std::vector<std::string> questions;
    std::vector<AnswerRow> rows;
    const auto text = answer(reply);
    for (int n = 0; n < PER_REPLY; ++n) questions.push_back(question(reply, n));
    for (int n = 0; n < PER_REPLY; ++n) {
      rows.push_back(AnswerRow{std::pair<std::uint64_t, std::uint64_t>{100, 1}, URL, MODEL, state, questions[n], text,
                               MODEL, "live", key(reply, n), 1700000000 + reply});
    }
    // A reply is reported only after its write returned a value, so every reported reply should be
    // committed.
    if (!store->write(rows, cancel)) ::_exit(3);
    if (::write(report, &reply, sizeof reply) != sizeof reply) ::_exit(4);
  }
}

TEST(AnswerStoreCrash, AKilledWriterLosesNoCommittedAnswer) {
  testing::TempFolder temp;
  const auto folder = temp.path() / "cache";
  std::mt19937 random(20240611);
  std::set<std::uint32_t> committed;
  const Cancel cancel;

  // All rounds reuse one folder; each round numbers its replies from `round * 100000`, so no two
  // rounds write the same keys.
  for (std::uint32_t round = 0; round < 24; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const std::uint32_t first = round * 100000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child keeps only the write end and never returns from `write_replies`.
    if (child == 0) {
      ::close(report[0]);
      write_replies(folder, first, report[1]);
    }
    ::close(report[1]);
    // The first rounds die while the database is being made; later ones at any point of a write.
    const auto delay = round < 4 ? std::chrono::microseconds(round * 700)
                                 : std::chrono::microseconds(std::uniform_int_distribution<int>(5000, 80000)(random));
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A writer that exited by itself would mean a store open, write or report failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
    std::uint32_t reply = 0;
    while (::read(report[0], &reply, sizeof reply) == sizeof reply) committed.insert(reply);
    ::close(report[0]);

    // A writer killed before the database file existed leaves nothing to check this round.
    if (!std::filesystem::exists(folder / "corvantis.sqlite")) continue;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((folder / "corvantis.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::vector<std::string> checks;
    std::vector<std::pair<std::string, int>> groups;
    // A whole database gives a single row reading "ok".
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
          return 0;
        },
        &checks, nullptr);
    sqlite3_exec(
        db, "SELECT answer, count(*) FROM answers GROUP BY answer",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::pair<std::string, int>>*>(out)->emplace_back(values[0], std::stoi(values[1]));
          return 0;
        },
        &groups, nullptr);
    sqlite3_close_v2(db);
    EXPECT_EQ(checks, std::vector<std::string>{"ok"}) << "round " << round;
    for (const auto& [text, count] : groups) EXPECT_EQ(count, PER_REPLY) << text << " was written in part";
  }

  // Every reported reply reads back whole through a store.
  ASSERT_GE(committed.size(), 10u) << "the writers were killed before they wrote much";
  std::vector<core::pack::QuestionKey> keys;
  // Keys go in the order of the set, and `at` walks the results in the same order, so each result
  // lines up with its key.
  for (auto reply : committed) {
    for (int n = 0; n < PER_REPLY; ++n) keys.push_back(key(reply, n));
  }
  auto store = Store::open(folder, Mode::ReadOnly, false, nullptr);
  ASSERT_TRUE(store.has_value());
  auto found = store->lookup(keys, cancel);
  ASSERT_TRUE(found.has_value());
  std::size_t at = 0;
  for (auto reply : committed) {
    for (int n = 0; n < PER_REPLY; ++n, ++at) {
      ASSERT_TRUE((*found)[at].has_value()) << "reply " << reply << " answer " << n;
      EXPECT_EQ((*found)[at]->answer, answer(reply));
    }
  }
}

}  // namespace
}  // namespace corvantis::engine::store
