// Null-row alignment against the core call it wraps: 100,000 rows of a text column, 1% of them
// null, annotated with one choose question from a warm answer cache. Ours: the annotation member
// of `present`, from the rows to the answer columns (present texts, the observer, alignment, the
// event rewrite and the column layout). The reference, in the same program: `annotate_with` over
// the same present texts, drained with `collected`. Both run through the public engine and a pull
// call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/annotation.hpp"
#include "api/engine.hpp"
#include "api/set.hpp"
#include "api/settings.hpp"
#include "bench_support.hpp"
#include "frame/answered.hpp"
#include "frame/nullable.hpp"
#include "shared/collected.hpp"
#include "support/loopback.hpp"
#include "support/public_engine.hpp"
#include "support/usage_files.hpp"

using namespace corvantis;
using bench::fail;
using bench::median;

namespace {

constexpr std::size_t ROWS = 100000;
constexpr int ROUNDS = 5;

}  // namespace

int main() {
  bench::memory_tmpdir();
  testing::Loopback backend;
  testing::TempFolder cache;
  api::settings::Fields fields = testing::public_fields(backend.base() + "/v1");
  fields.cache = api::settings::CacheChoice::at(cache.path());
  const api::engine::Engine engine = testing::public_engine(std::move(fields));
  auto set = api::set::QuestionSet::from_json(
      R"({"version":1,"questions":{"tone":{"choose":"Which tone does the customer take?","options":["calm","angry","polite"]}}})");
  if (!set) fail("the question set");

  // Every hundredth row is null.
  const std::vector<std::string> texts = bench::order_texts(ROWS);
  std::vector<binding::arrow::Row> rows;
  rows.reserve(ROWS);
  std::vector<std::string_view> present;
  for (std::size_t i = 0; i < ROWS; ++i) {
    if (i % 100 == 37) {
      rows.emplace_back();
      continue;
    }
    rows.emplace_back(texts[i]);
    present.push_back(texts[i]);
  }

  const auto ours = [&] {
    auto columns = binding::frame::nullable::annotated_frame(rows, {}, engine, *set);
    if (!columns) fail("the annotation member");
    if (columns->value.size() != 2 || columns->value[0].second.size() != ROWS) fail("the answer columns");
    return columns->facts.cache_answers;
  };
  const auto reference = [&] {
    auto drained = binding::handle::collected(api::bulk::annotation::annotate_with(engine, present, *set, {}));
    if (!drained) fail("annotate_with");
    if (drained->value.size() != present.size()) fail("the annotated records");
    return drained->facts.cache_answers;
  };

  // Fills the cache; every later run is served from it.
  const double cold = bench::seconds([&] { reference(); });
  std::printf("cold run over %zu present rows: %.2f s, %zu requests\n", present.size(), cold, backend.count());
  const std::size_t sent = backend.count();
  std::vector<double> ours_seconds;
  std::vector<double> reference_seconds;
  for (int round = 0; round < ROUNDS; ++round) {
    std::uint64_t cached = 0;
    reference_seconds.push_back(bench::seconds([&] { cached = reference(); }));
    if (cached != present.size()) fail("the reference's cached run");
    ours_seconds.push_back(bench::seconds([&] { cached = ours(); }));
    if (cached != present.size()) fail("the member's cached run");
  }
  if (backend.count() != sent) fail("cached runs sent requests");
  const double ours_rate = ROWS / median(ours_seconds);
  const double reference_rate = ROWS / median(reference_seconds);
  std::printf("annotate_with + collected: %zu rows, %.0f rows/s (median of %d)\n", ROWS, reference_rate, ROUNDS);
  std::printf("present, annotation member: %zu rows, %.0f rows/s (median of %d)\n", ROWS, ours_rate, ROUNDS);
  std::printf("present/reference throughput %.2fx (target at least 0.90x)\n", ours_rate / reference_rate);
  return 0;
}
