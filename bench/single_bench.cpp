// A cached single-document call: 2,000 decide calls through the public single-document call
// (`Engine::keyed`), each served from the answer store, against (a) starting and joining one
// `std::thread` per call, in this process, and (b) the pure-Python peer of a cached call
// (bench/python/pipeline_peer.py --per-call: per call SHA-256 of the key material, `sqlite3`
// opened on the store, one point lookup, `json.loads`; run with `python3`, or PYTHON). Rounds
// alternate; each side's median counts. Prints the per-call times and both ratios.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/settings.hpp"
#include "bench_support.hpp"
#include "engine/store/schema.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

using namespace corvantis;
using api::options::CallOptions;
using api::settings::CacheChoice;
using bench::fail;
using bench::median;
using bench::seconds;

namespace {

constexpr int CALLS = 2000;
constexpr int ROUNDS = 7;
constexpr std::string_view TEXT = "Order 17 arrived late and the box was damaged; the customer wrote in.";

api::engine::Engine engine_for(const testing::Loopback& backend, const std::filesystem::path& cache) {
  api::settings::Fields fields;
  fields.base_url = backend.base() + "/v1";
  fields.captured.key_map.emplace("CORVANTIS_API_KEY", std::make_shared<const std::string>("bench-key"));
  fields.cache = CacheChoice::at(cache);
  api::settings::EngineBuilder builder;
  builder.fields = std::move(fields);
  auto engine = std::move(builder).build();
  if (!engine) fail("engine");
  return std::move(*engine);
}

// The peer's microseconds per call over the store file; 0 when it could not run.
double python_peer(const std::filesystem::path& file) {
  return bench::python_number("pipeline_peer.py '" + file.string() + "' 1 --per-call " + std::to_string(CALLS));
}

}  // namespace

int main() {
  bench::memory_tmpdir();
  testing::Loopback backend;
  testing::TempFolder cache;
  const api::engine::Engine engine = engine_for(backend, cache.path());
  auto loaded = api::question::Question::from_json(R"({"decide":"Does the customer ask for a refund?"})");
  if (!loaded) fail("question");
  const api::question::Question question = std::visit([](const auto& q) { return q.question(); }, *loaded);

  auto ask = [&] {
    auto call = engine.keyed(question, TEXT, CallOptions{});
    if (!call) fail("the single-document call");
    return call->facts.cache_answers;
  };
  if (ask() != 0 || backend.count() != 1) fail("the first call");
  if (ask() != 1 || backend.count() != 1) fail("the cached call");

  std::vector<double> calls;
  std::vector<double> threads;
  std::vector<double> peers;
  for (int round = 0; round < ROUNDS; ++round) {
    calls.push_back(seconds([&] {
                      for (int i = 0; i < CALLS; ++i) {
                        if (ask() != 1) fail("a cached call");
                      }
                    }) *
                    1e6 / CALLS);
    threads.push_back(seconds([] {
                        for (int i = 0; i < CALLS; ++i) std::thread([] {}).join();
                      }) *
                      1e6 / CALLS);
    const double peer = python_peer(cache.path() / std::string(engine::store::schema::FILE_NAME));
    if (peer <= 0) fail("the pure-Python peer");
    peers.push_back(peer);
  }
  if (backend.count() != 1) fail("a call sent a request");
  const double call = median(calls);
  const double thread = median(threads);
  const double peer = median(peers);
  std::printf("cached single-document call: %.1f us per call (median of %d rounds of %d)\n", call, ROUNDS, CALLS);
  std::printf("std::thread start + join:     %.1f us per cycle\n", thread);
  std::printf("pure-Python peer (sqlite3 opened per call, SHA-256, point lookup, json.loads): %.1f us per call\n",
              peer);
  std::printf("call / thread: %.2fx\n", call / thread);
  std::printf("call / pure-Python peer: %.2fx (target at most 1.5x)\n", call / peer);
  return 0;
}
