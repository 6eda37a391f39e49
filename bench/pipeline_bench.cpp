// Records through the whole request pipeline against the loopback backend: 100,000 one-question
// records asked cold (every question sent), then the same records again served from the answer
// store, against a bare loop of SQLite point lookups of the same keys in the same database and
// against a pure-Python peer doing the cached steps per record over the same database
// (bench/python/pipeline_peer.py). The cold run is measured against a pure-Python peer of the
// same protocol (bench/python/pipeline_cold_peer.py: http.client keep-alive, four sender
// threads, the same store schema and one transaction per reply) on the same loopback backend.
// The peers run with `python3`; PYTHON chooses another interpreter.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/asking.hpp"
#include "api/question.hpp"
#include "bench_support.hpp"
#include "core/backend.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/pipeline/host.hpp"
#include "engine/process.hpp"
#include "engine/store/schema.hpp"
#include "engine/usage.hpp"
#include "lookup_pass.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

using namespace corvantis;
using engine::facade::AskOptions;
using testing::DecideAsker;
using testing::TextRecord;
using Clock = std::chrono::steady_clock;

using bench::fail;
using bench::median;
using bench::Run;

namespace {

constexpr std::size_t RECORDS = 100000;
constexpr std::string_view MODEL = "ozm-1.13.0";
constexpr int ROUNDS = 7;
// The records of the side runs: the pure-Python cold peer, and the cold run without a store.
constexpr std::size_t SIDE_RECORDS = 20000;
constexpr std::string_view QUESTION = "Does the customer ask for a refund?";
// The alternating rounds of the cold runs at the default packing.
constexpr int PACKED_ROUNDS = 7;

// An engine with its answer store in `cache`, or with none.
engine::facade::Engine engine_for(const testing::Loopback& backend, const std::optional<std::filesystem::path>& cache) {
  auto resolved = core::backend::Backend::resolve(backend.base(), std::nullopt, MODEL);
  if (!resolved) fail("backend");
  engine::facade::Settings settings{
      .profile = std::nullopt,
      .backend = std::move(*resolved),
      .storage = engine::facade::Storage{.write = cache, .replay = cache},
      .key_source = testing::key_source("bench-key"),
      .counters = std::make_shared<engine::usage::Counters>(std::nullopt),
  };
  auto engine = engine::facade::Engine::built_with_roots(std::move(settings), engine::process::current(), nullptr);
  if (!engine) fail("engine");
  return std::move(*engine);
}

// Point lookups of every key with one prepared statement, reading the columns the store reads.
double bare_lookups(const std::filesystem::path& file, const std::vector<core::pack::QuestionKey>& keys) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail("sqlite open");
  }
  const bench::LookupPass pass = bench::lookup_pass(db, keys, [](const core::pack::QuestionKey& key) {
    return std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  });
  sqlite3_close(db);
  if (!pass.prepared) fail("sqlite prepare");
  if (pass.found != keys.size() || pass.bytes == 0) fail("bare lookups");
  return pass.seconds;
}

// The records per second a pure-Python peer prints; 0 when it could not run. `arguments` are
// quoted for the shell by the caller.
double python_peer(std::string_view script, const std::string& arguments) {
  return bench::python_number(std::string(script) + " " + arguments);
}

// The machine's load averages as /proc/loadavg gives them.
std::string load() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Min, median and max of records per second.
void print_rates(const char* what, std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  std::printf("  %-44s min %7.0f  median %7.0f  max %7.0f records/s\n", what, rates.front(), median(rates),
              rates.back());
}

// The cold runs at the default packing of a many-record call: the public decide asker, the
// request-byte cap applied, no batch setting. Each round asks every record into a fresh store
// (and once more of an engine without a store), and the peer does the same right after.
void packed_cold(const testing::Loopback& backend, const std::vector<std::string>& texts, int rounds) {
  auto loaded = api::question::Question::from_json(R"({"decide":")" + std::string(QUESTION) + R"("})");
  if (!loaded) fail("the decide question");
  const api::question::Question question = std::visit([](const auto& q) { return q.question(); }, *loaded);
  std::vector<api::asking::Text> records;
  records.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) records.push_back(api::asking::Text{texts[i], i});
  const engine::facade::AskOptions options{.cap = true};

  std::printf("cold at the default packing (%zu records, %d alternating rounds; load %s)\n", records.size(), rounds,
              load().c_str());
  std::vector<double> ours, peers, ours_bare, peers_bare;
  std::size_t requests = 0;
  for (int round = 0; round < rounds; ++round) {
    testing::TempFolder cache;
    const std::size_t before = backend.count();
    {
      const engine::facade::Engine engine = engine_for(backend, cache.path());
      api::asking::Decisions asker(engine, question, std::nullopt);
      const Run run = bench::eager_run(engine, asker, options, records);
      if (run.answered != records.size() || run.cached != 0) fail("packed cold run");
      ours.push_back(records.size() / run.seconds);
    }
    requests = backend.count() - before;
    const std::string store_file = (cache.path() / std::string(engine::store::schema::FILE_NAME)).string();
    const std::string common = "'" + backend.base() + "' '" + store_file + "' ";
    {
      testing::TempFolder peer_folder;
      const double rate = python_peer("pipeline_cold_peer.py", common + "'" + peer_folder.path().string() + "' " +
                                                                   std::to_string(records.size()) + " '" +
                                                                   std::string(QUESTION) + "' --packed");
      if (rate <= 0) fail("the packed pure-Python cold peer");
      peers.push_back(rate);
    }
    {
      const engine::facade::Engine storeless = engine_for(backend, std::nullopt);
      api::asking::Decisions asker(storeless, question, std::nullopt);
      const Run run = bench::eager_run(storeless, asker, options, records);
      if (run.answered != records.size() || run.cached != 0) fail("packed cold run without a store");
      ours_bare.push_back(records.size() / run.seconds);
    }
    const double rate = python_peer("pipeline_cold_peer.py", common + "- " + std::to_string(records.size()) + " '" +
                                                                 std::string(QUESTION) + "' --packed --no-store");
    if (rate <= 0) fail("the packed pure-Python cold peer without a store");
    peers_bare.push_back(rate);
  }
  std::printf("  %zu requests, %.0f records per request\n", requests, static_cast<double>(records.size()) / requests);
  print_rates("native, with the answer store", ours);
  print_rates("pure-Python peer, with the answer store", peers);
  print_rates("native, no store", ours_bare);
  print_rates("pure-Python peer, no store", peers_bare);
  std::printf("  cold/pure-Python throughput %.2fx (medians; target at least 2.0x), without the stores %.2fx\n",
              median(ours) / median(peers), median(ours_bare) / median(peers_bare));
  std::printf("  load after: %s\n", load().c_str());
}

}  // namespace

// With the argument `packed`, only the cold runs at the default packing, over the rounds the next
// argument gives (7 by default).
int main(int argc, char** argv) {
  bench::memory_tmpdir();
  testing::Loopback backend;
  if (argc > 1 && std::string_view(argv[1]) == "packed") {
    packed_cold(backend, bench::order_texts(RECORDS), argc > 2 ? std::max(1, std::atoi(argv[2])) : PACKED_ROUNDS);
    return 0;
  }
  testing::TempFolder cache;
  std::printf("answer store folder: %s\n", cache.path().c_str());
  const engine::facade::Engine engine = engine_for(backend, cache.path());
  DecideAsker asker = testing::decide_asker(engine, QUESTION);

  const std::vector<std::string> texts = bench::order_texts(RECORDS);
  const std::vector<TextRecord> records = testing::text_records(texts);
  std::vector<core::pack::QuestionKey> keys;
  keys.reserve(RECORDS);
  for (const TextRecord& record : records) keys.push_back(asker.asks(record).value().front().key);

  const Run cold = bench::eager_run(engine, asker, AskOptions{}, records);
  if (cold.answered != RECORDS || cold.cached != 0 || backend.count() != RECORDS) fail("cold run");
  // The cached run and the bare lookups take a tenth of a second each; they alternate over several
  // rounds and each side's median counts, so that a passing stall of the machine weighs on neither.
  std::vector<double> warm_seconds;
  std::vector<double> bare_seconds;
  for (int round = 0; round < ROUNDS; ++round) {
    const Run warm = bench::eager_run(engine, asker, AskOptions{}, records);
    if (warm.answered != RECORDS || warm.cached != RECORDS || backend.count() != RECORDS) fail("cached run");
    warm_seconds.push_back(warm.seconds);
    bare_seconds.push_back(bare_lookups(cache.path() / std::string(engine::store::schema::FILE_NAME), keys));
  }
  const Run warm{.seconds = median(warm_seconds), .answered = RECORDS, .cached = RECORDS};
  const double bare = median(bare_seconds);

  const double cold_rate = RECORDS / cold.seconds;
  const double warm_rate = RECORDS / warm.seconds;
  const double bare_rate = RECORDS / bare;
  std::printf("cold: %zu records in %.1f ms, %.0f records/s (every question sent to the loopback backend)\n", RECORDS,
              cold.seconds * 1e3, cold_rate);
  std::printf("cached: %zu records in %.1f ms, %.0f records/s (median of %d)\n", RECORDS, warm.seconds * 1e3, warm_rate,
              ROUNDS);
  std::printf("bare SQLite point lookups: %zu keys in %.1f ms, %.0f lookups/s (median of %d)\n", RECORDS, bare * 1e3,
              bare_rate, ROUNDS);
  std::printf("cached/bare throughput %.2fx (target at least 0.75x)\n", warm_rate / bare_rate);
  const std::string store_file = (cache.path() / std::string(engine::store::schema::FILE_NAME)).string();
  const double peer_rate = python_peer("pipeline_peer.py", "'" + store_file + "'");
  if (peer_rate <= 0) fail("the pure-Python peer");
  std::printf("pure-Python peer (SHA-256, sqlite3 point lookup, json.loads): %.0f records/s (best of 5)\n", peer_rate);
  std::printf("cached/pure-Python throughput %.2fx (target at least 1.30x)\n", warm_rate / peer_rate);

  testing::TempFolder peer_folder;
  const double cold_peer_rate = python_peer(
      "pipeline_cold_peer.py", "'" + backend.base() + "' '" + store_file + "' '" + peer_folder.path().string() + "' " +
                                   std::to_string(SIDE_RECORDS) + " '" + std::string(QUESTION) + "'");
  if (cold_peer_rate <= 0) fail("the pure-Python cold peer");
  std::printf(
      "pure-Python cold peer (http.client keep-alive, %d senders, same store and transactions): %.0f records/s "
      "(%zu records)\n",
      4, cold_peer_rate, SIDE_RECORDS);
  std::printf("cold/pure-Python throughput %.2fx (one record per request: each reply is its own transaction)\n",
              cold_rate / cold_peer_rate);

  // What the answer store's transaction per reply costs the cold run: the same records of another
  // engine that keeps no store.
  const engine::facade::Engine storeless = engine_for(backend, std::nullopt);
  DecideAsker storeless_asker = testing::decide_asker(storeless, QUESTION);
  const std::vector<TextRecord> side(records.begin(), records.begin() + SIDE_RECORDS);
  const Run bare_cold = bench::eager_run(storeless, storeless_asker, AskOptions{}, side);
  if (bare_cold.answered != SIDE_RECORDS || bare_cold.cached != 0) fail("cold run without a store");
  std::printf("cold without an answer store: %zu records, %.0f records/s; with the store %.2fx of that\n", SIDE_RECORDS,
              SIDE_RECORDS / bare_cold.seconds, cold_rate / (SIDE_RECORDS / bare_cold.seconds));

  packed_cold(backend, texts, PACKED_ROUNDS);
  return 0;
}
