// A pull call against the pipeline it runs: 10,000 one-question records served from the answer
// store, taken one row at a time from the `Batch` of `pull::start` (records read on demand on
// this thread, rows shaped here), against `ask_all` with an eager host over the same records,
// asker and store in the same program.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/options.hpp"
#include "api/pull.hpp"
#include "bench_support.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/pipeline/host.hpp"
#include "support/facade_engine.hpp"
#include "support/loopback.hpp"
#include "support/pull_asker.hpp"
#include "support/usage_files.hpp"

using namespace corvantis;
using engine::facade::AskOptions;
using testing::PullDecideAsker;
using testing::TextRecord;
using Clock = std::chrono::steady_clock;

using bench::fail;
using bench::median;
using bench::Run;

namespace {

constexpr std::size_t RECORDS = 10000;
constexpr int ROUNDS = 7;

// Every record through a pull call, one row per `pull`.
Run pulled(const std::shared_ptr<const engine::facade::Engine>& engine, const PullDecideAsker& asker,
           const std::vector<std::string>& texts) {
  Run run;
  const auto start = Clock::now();
  auto stop = api::options::Stop::begin(api::options::CallOptions{});
  if (!stop) fail("stop");
  auto source = api::pull::start(
      api::pull::Call{std::move(*stop), AskOptions{.cap = true}, std::nullopt, engine}, asker,
      [&texts, next = std::size_t{0}]() mutable -> std::optional<std::string> {
        if (next == texts.size()) return std::nullopt;
        return texts[next++];
      },
      [](const api::options::Stop&, std::uint64_t, std::optional<std::string>,
         engine::pipeline::Row<PullDecideAsker> row) -> std::expected<std::optional<bool>, api::error::Error> {
        if (!row) return std::unexpected(testing::failure(row.error()));
        return row->receipt.cached;
      });
  while (auto item = source.pull()) {
    if (!*item) fail("pull");
    ++run.answered;
    if (**item) ++run.cached;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (source.facts() == nullptr || source.facts()->records != RECORDS) fail("pull facts");
  return run;
}

}  // namespace

int main() {
  bench::memory_tmpdir();
  testing::Loopback backend;
  testing::TempFolder cache;
  std::printf("answer store folder: %s\n", cache.path().c_str());
  const auto engine = std::make_shared<const engine::facade::Engine>(
      testing::facade_engine(backend.base(), engine::facade::Storage{.write = cache.path(), .replay = cache.path()}));
  PullDecideAsker asker(testing::decide_asker(*engine, "Does the customer ask for a refund?"));

  const std::vector<std::string> texts = bench::order_texts(RECORDS);
  const std::vector<TextRecord> records = testing::text_records(texts);

  // Fills the store; every later run is served from it.
  const Run cold = bench::eager_run(*engine, asker, AskOptions{.cap = true}, records);
  if (cold.answered != RECORDS || backend.count() != RECORDS) fail("cold run");
  // The two runs alternate over several rounds and each side's median counts, so that a passing
  // stall of the machine weighs on neither.
  std::vector<double> eager_seconds;
  std::vector<double> pull_seconds;
  for (int round = 0; round < ROUNDS; ++round) {
    const Run direct = bench::eager_run(*engine, asker, AskOptions{.cap = true}, records);
    if (direct.answered != RECORDS || direct.cached != RECORDS) fail("eager run");
    eager_seconds.push_back(direct.seconds);
    const Run through = pulled(engine, asker, texts);
    if (through.answered != RECORDS || through.cached != RECORDS) fail("pull run");
    pull_seconds.push_back(through.seconds);
  }
  if (backend.count() != RECORDS) fail("cached runs sent requests");
  const double eager_rate = RECORDS / median(eager_seconds);
  const double pull_rate = RECORDS / median(pull_seconds);
  std::printf("ask_all, eager host: %zu cached records, %.0f records/s (median of %d)\n", RECORDS, eager_rate, ROUNDS);
  std::printf("pull call, one row per pull: %zu cached records, %.0f records/s (median of %d)\n", RECORDS, pull_rate,
              ROUNDS);
  std::printf("pull/eager throughput %.2fx (target at least 0.80x)\n", pull_rate / eager_rate);
  return 0;
}
