// The request plan against a bare packing loop: 10,000 distinct records of one decide question,
// planned by `plan_with` (asks made by the decide asker, de-duplicated, packed, summed) and by a
// loop that quotes the same records, makes their asks and hands them to the packer without
// de-duplication, in the same program. Prints both times and the ratio reference / plan.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api/engine.hpp"
#include "api/plan.hpp"
#include "api/question.hpp"
#include "bench_support.hpp"
#include "core/batch.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/packer.hpp"
#include "core/text.hpp"
#include "support/public_engine.hpp"

using namespace corvantis;
using Clock = std::chrono::steady_clock;

using bench::fail;

namespace {

constexpr std::size_t RECORDS = 10000;
constexpr int ROUNDS = 7;

// The bare loop: quote, make the asks, pack; returns the bytes of all bodies.
std::uint64_t bare(const engine::facade::Engine& facade, const core::question::Question& question,
                   const std::vector<std::string>& records) {
  auto model = core::pack::model_json(facade.backend.model.text());
  if (!model) fail("the model JSON");
  core::pack::packer::Packer<std::monostate> packer(facade.pack_limits({.cap = true}), *model);
  std::vector<core::pack::packer::Packed<std::monostate>> closed;
  for (const std::string& record : records) {
    auto evidence = core::text::Evidence::text(record);
    if (!evidence) fail("evidence");
    auto plan = core::batch::quoted_plan_of(std::string(facade.backend.model.text()), facade.backend.local,
                                            std::move(*evidence), core::json::Json(record), std::nullopt, {question},
                                            std::nullopt);
    if (!plan) fail("quoting");
    auto asks = core::pack::asks(facade.backend.url.text(), *plan);
    if (!asks) fail("asks");
    std::vector<core::pack::packer::Entry<std::monostate>> entries;
    for (core::pack::Ask& ask : *asks) entries.push_back({{}, std::move(ask.state), std::move(ask.json), 0});
    if (!packer.add(std::move(entries), closed)) fail("packing");
  }
  if (auto last = packer.close()) closed.push_back(std::move(*last));
  std::uint64_t bytes = 0;
  for (const auto& request : closed) bytes += request.body.size();
  return bytes;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const api::engine::Engine engine = testing::public_engine(testing::public_fields("http://127.0.0.1:9/v1"));
  auto loaded = api::question::Question::from_json(R"({"decide":"Is this record a complaint about billing?"})");
  if (!loaded) fail("the question");
  const api::question::Question question = std::get<0>(std::move(*loaded));
  std::vector<std::string> records;
  records.reserve(RECORDS);
  for (std::size_t i = 0; i < RECORDS; ++i) {
    records.push_back("Order " + std::to_string(i) + ": I was charged twice for one delivery and want a refund.");
  }

  double planned = 1e9;
  double reference = 1e9;
  std::uint64_t plan_bytes = 0;
  std::uint64_t bare_bytes = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    const auto report = api::plan::plan_with(engine, question, records, {});
    planned = std::min(planned, seconds_since(start));
    if (!report) fail("plan_with");
    plan_bytes = report->estimated_bytes;

    start = Clock::now();
    bare_bytes = bare(*engine.facade(), question.core(), records);
    reference = std::min(reference, seconds_since(start));
  }
  if (plan_bytes != bare_bytes) fail("the byte totals agreeing");
  std::printf("plan_with: %.4f s, bare packing loop: %.4f s, ratio (reference / plan): %.2fx (target >= 0.7x)\n",
              planned, reference, reference / planned);
  return 0;
}
