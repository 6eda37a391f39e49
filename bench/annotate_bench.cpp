// Annotation against the one-question call it generalizes: 10,000 records served from the
// answer cache, annotated with a one-member question set through `annotate_with`, against
// `decide_many_with` over the same records and question, in the same program. Both runs go
// through the public engine and a pull call and are drained one row at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/annotation.hpp"
#include "api/bulk.hpp"
#include "api/engine.hpp"
#include "api/question.hpp"
#include "api/set.hpp"
#include "api/settings.hpp"
#include "bench_support.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"
#include "support/usage_files.hpp"

using namespace corvantis;
using Clock = std::chrono::steady_clock;
using bench::fail;
using bench::median;

namespace {

constexpr std::size_t RECORDS = 10000;
constexpr int ROUNDS = 7;
constexpr const char* QUESTION = "Does the customer ask for a refund?";

struct Timed {
  double seconds = 0;
  std::size_t rows = 0;
  std::uint64_t cached = 0;
};

// Drains a call's rows and times it from the call to its last row.
template <class Call>
Timed timed(Call call) {
  const auto start = Clock::now();
  auto source = call();
  Timed run;
  while (auto item = source.pull()) {
    if (!*item) fail("a row");
    ++run.rows;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (source.facts() == nullptr) fail("facts");
  run.cached = source.facts()->cache_answers;
  return run;
}

}  // namespace

int main() {
  bench::memory_tmpdir();
  testing::Loopback backend;
  testing::TempFolder cache;
  std::printf("answer cache folder: %s\n", cache.path().c_str());
  api::settings::Fields fields = testing::public_fields(backend.base() + "/v1");
  fields.cache = api::settings::CacheChoice::at(cache.path());
  const api::engine::Engine engine = testing::public_engine(std::move(fields));
  const api::question::Question question = testing::public_question(std::string(R"({"decide":")") + QUESTION + "\"}");
  auto set = api::set::QuestionSet::from_json(std::string(R"({"version":1,"questions":{"refund":{"decide":")") +
                                              QUESTION + "\"}}}");
  if (!set) fail("the question set");

  const std::vector<std::string> texts = bench::order_texts(RECORDS);
  const auto annotate = [&] { return api::bulk::annotation::annotate_with(engine, texts, *set, {}); };
  const auto decide = [&] { return api::bulk::decide_many_with(engine, question, texts, {}); };

  // Fills the cache for both calls; every later run is served from it.
  if (timed(annotate).rows != RECORDS || timed(decide).rows != RECORDS) fail("cold runs");
  const std::size_t sent = backend.count();
  // The two runs alternate over several rounds and each side's median counts, so that a passing
  // stall of the machine weighs on neither.
  std::vector<double> annotate_seconds;
  std::vector<double> decide_seconds;
  for (int round = 0; round < ROUNDS; ++round) {
    const Timed decided = timed(decide);
    if (decided.rows != RECORDS || decided.cached != RECORDS) fail("decide_many_with run");
    decide_seconds.push_back(decided.seconds);
    const Timed annotated = timed(annotate);
    if (annotated.rows != RECORDS || annotated.cached != RECORDS) fail("annotate_with run");
    annotate_seconds.push_back(annotated.seconds);
  }
  if (backend.count() != sent) fail("cached runs sent requests");
  const double decide_rate = RECORDS / median(decide_seconds);
  const double annotate_rate = RECORDS / median(annotate_seconds);
  std::printf("decide_many_with: %zu cached records, %.0f records/s (median of %d)\n", RECORDS, decide_rate, ROUNDS);
  std::printf("annotate_with, one-member set: %zu cached records, %.0f records/s (median of %d)\n", RECORDS,
              annotate_rate, ROUNDS);
  std::printf("annotate/decide_many throughput %.2fx (target at least 0.70x)\n", annotate_rate / decide_rate);
  return 0;
}
