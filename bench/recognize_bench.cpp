// Recognition step one over 600,000-byte texts.
//
// Tokenising a prose text and a text of marks only, against a reference loop that walks the same
// text with `unicode::decode` and `unicode::is_white_space` and keeps nothing: the tokenizer is
// meant to run at least 0.3 times as fast. Then step one over the prose text (tokens, one
// question per token, the windows' plans and asks, the advance packing): its time and the peak
// memory it adds, per token, meant to stay within 2.5 KB.
//
// Then step one's execution served wholly from a warm answer store, at 10,000 and at 100,000
// places: the rate at 100,000 is meant to be at least 0.7 times the rate at 10,000, so that no
// per-place cost grows with the call. Beside it, the rate of the pipeline bench's decide asker
// over as many cached records.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "core/backend.hpp"
#include "core/recognize/names.hpp"
#include "core/recognize/pieces.hpp"
#include "core/unicode.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/facade/recognize.hpp"
#include "engine/pipeline/host.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

using corvantis::bench::fail;
using corvantis::bench::median;

namespace {

using namespace corvantis;

constexpr std::size_t kBytes = 600'000;

std::uint32_t next(std::uint32_t& seed) {
  seed = seed * 1664525U + 1013904223U;
  return seed >> 8;
}

// Sentences of common words, names, numbers and punctuation, with an accented letter or a dash
// now and then; `bytes` long.
std::string prose(std::size_t bytes = kBytes) {
  const char* const words[] = {
      "the",   "of",      "and",     "to",      "in",        "a",      "was",         "that",        "for",
      "on",    "with",    "as",      "by",      "at",        "from",   "his",         "her",         "their",
      "which", "company", "report",  "market",  "year",      "people", "government",  "new",         "said",
      "would", "after",   "before",  "between", "through",   "during", "without",     "again",       "city",
      "river", "council", "members", "agreed",  "announced", "plans",  "caf\xC3\xA9", "na\xC3\xAFve"};
  const char* const names[] = {"Ada",   "Lovelace", "Acme", "London", "Paris",        "Mr.",
                               "Smith", "O'Neil",   "IBM",  "U.S.",   "Z\xC3\xBCrich"};
  const char* const numbers[] = {"2024", "5", "1,200", "$40", "3.5%", "12"};
  std::string text;
  std::uint32_t seed = 42;
  bool start = true;
  while (text.size() < bytes) {
    const std::uint32_t r = next(seed) % 100;
    std::string word = r < 12   ? names[next(seed) % std::size(names)]
                       : r < 16 ? numbers[next(seed) % std::size(numbers)]
                                : words[next(seed) % std::size(words)];
    if (start && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    start = false;
    if (!text.empty()) text += ' ';
    text += word;
    const std::uint32_t p = next(seed) % 100;
    if (p < 8) {
      text += '.';
      start = true;
    } else if (p < 14) {
      text += ',';
    } else if (p == 14) {
      text += " \xE2\x80\x94";  // em dash
    } else if (p == 15) {
      text += ";";
    }
  }
  text.resize(bytes);
  return text;
}

// Marks only, ASCII and not: punctuation, symbols, an em dash, guillemets, an emoji.
std::string marks() {
  const char* const pieces[] = {
      ".",           ",", "!", "?", "(", ")", "-", "$", "\xE2\x80\x94", "\xC2\xAB", "\xC2\xBB", "\xF0\x9F\x98\x80",
      "\xE2\x82\xAC"};
  std::string text;
  std::uint32_t seed = 7;
  while (text.size() < kBytes) {
    const char* piece = pieces[next(seed) % std::size(pieces)];
    if (text.size() + std::char_traits<char>::length(piece) > kBytes) piece = ".";
    text += piece;
  }
  return text;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

volatile std::size_t sink = 0;

// The reference: every character decoded and checked for white space, nothing kept.
std::size_t reference(std::string_view text) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size();) {
    const core::unicode::Decoded d = core::unicode::decode(text, at);
    if (!core::unicode::is_white_space(d.c)) ++seen;
    at += d.length;
  }
  return seen;
}

// A status line of /proc/self/status, in kB.
std::uint64_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

struct Throughput {
  double ours;
  double reference;
  std::size_t tokens;
};

Throughput tokenising(const std::string& text) {
  Throughput t{1e300, 1e300, core::recognize::pieces::pieces(text).size()};
  // Alternating rounds, so that a busy machine weighs on both alike; the best of each counts.
  for (int round = 0; round < 15; ++round) {
    t.ours = std::min(t.ours, seconds([&] { sink = sink + core::recognize::pieces::pieces(text).size(); }));
    t.reference = std::min(t.reference, seconds([&] { sink = sink + reference(text); }));
  }
  return t;
}

constexpr std::string_view kModel = "ozm-1.13.0";

engine::facade::Engine engine_for(const testing::Loopback& backend, const std::filesystem::path& cache) {
  auto resolved = core::backend::Backend::resolve(backend.base(), std::nullopt, kModel);
  if (!resolved) fail("backend");
  return testing::test_engine(engine::facade::Settings{
      .backend = std::move(*resolved), .storage = engine::facade::Storage{.write = cache, .replay = cache}});
}

// The step-one places of the first `places` tokens of a prose text.
engine::facade::recognize::StepOne places_of(const engine::facade::Engine& engine, const std::string& text,
                                             std::size_t places) {
  const auto tokens = core::recognize::pieces::pieces(text);
  if (tokens.size() < places) fail("prose long enough");
  const std::string cut = text.substr(0, tokens[places - 1].byte_end);
  auto step = engine::facade::recognize::step_one(engine.backend, engine.profile, {}, cut, cut.size());
  if (!step || step->asks.places() != places) fail("step one");
  return std::move(*step);
}

// One step-one execution; its time, checking that every place came from the store when `cached`.
double executed(const engine::facade::Engine& engine, const engine::facade::recognize::StepOne& step, bool cached) {
  const std::vector<std::string_view> stages(step.asks.places(), core::recognize::stages::kBoundary);
  engine::facade::recognize::Aggregate aggregate;
  std::size_t answers = 0;
  const double t = seconds([&] {
    auto answered = engine.execute(step.asks, {}, stages, aggregate, {}, engine::Cancel{});
    if (!answered) fail("execute");
    answers = answered->size();
  });
  if (answers != step.asks.places() || (cached && (aggregate.live || aggregate.requests != 0))) fail("warm execute");
  return t;
}

// One run of the decide asker over the records; its time, checking that every row was cached.
double decided(const engine::facade::Engine& engine, testing::DecideAsker& asker,
               const std::vector<testing::TextRecord>& records, bool cached) {
  std::size_t rows = 0;
  std::size_t from_store = 0;
  auto step = [&](std::uint64_t, engine::pipeline::Row<testing::DecideAsker> row) {
    if (!row) return true;
    ++rows;
    if (row->receipt.cached) ++from_store;
    return false;
  };
  std::expected<void, engine::error::Error> outcome;
  const double t = seconds([&] {
    outcome = engine.ask_all(asker, engine::facade::AskOptions{},
                             engine::pipeline::eager<testing::DecideAsker>(records, step), engine::Cancel{});
  });
  if (!outcome || rows != records.size() || (cached && from_store != rows)) fail("decide run");
  return t;
}

struct Rates {
  double recognize;
  double decide;
};

// Places per second of warm step-one executions and records per second of the warm decide asker,
// at each size: the median of alternating rounds.
std::vector<Rates> warm_rates(const std::vector<std::size_t>& sizes) {
  corvantis::bench::memory_tmpdir();
  testing::Loopback backend;
  testing::TempFolder cache;
  const engine::facade::Engine engine = engine_for(backend, cache.path());
  testing::DecideAsker asker = testing::decide_asker(engine, "Does the customer ask for a refund?");
  const std::string text = prose(sizes.back() * 7);

  std::vector<engine::facade::recognize::StepOne> steps;
  std::vector<std::vector<testing::TextRecord>> records;
  for (const std::size_t n : sizes) {
    steps.push_back(places_of(engine, text, n));
    executed(engine, steps.back(), false);
    const std::vector<std::string> texts = corvantis::bench::order_texts(n);
    records.push_back(testing::text_records(texts));
    decided(engine, asker, records.back(), false);
  }

  constexpr int kRounds = 5;
  std::vector<std::vector<double>> recognize_seconds(sizes.size());
  std::vector<std::vector<double>> decide_seconds(sizes.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      recognize_seconds[i].push_back(executed(engine, steps[i], true));
      decide_seconds[i].push_back(decided(engine, asker, records[i], true));
    }
  }
  std::vector<Rates> rates;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    rates.push_back({static_cast<double>(sizes[i]) / median(recognize_seconds[i]),
                     static_cast<double>(sizes[i]) / median(decide_seconds[i])});
  }
  return rates;
}

}  // namespace

int main() {
  const std::string text = prose();
  const std::string only_marks = marks();
  auto backend = core::backend::Backend::resolve("https://api.example.test/v1", std::nullopt, "ozm-1.13.0");
  if (!backend) return 1;

  // Memory first, while the heap holds nothing else: the peak is reset to the present size when
  // the kernel allows it.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t before_kb = status_kb("VmRSS:");
  double t_step = 0;
  std::size_t places = 0;
  {
    engine::facade::recognize::StepOne step;
    t_step = seconds([&] {
      auto made =
          engine::facade::recognize::step_one(*backend, std::nullopt, {}, text, engine::facade::recognize::kTextLimit);
      if (!made) std::abort();
      step = std::move(*made);
    });
    places = step.asks.places();
  }
  const std::uint64_t peak_kb = status_kb("VmHWM:");
  const double per_token = static_cast<double>(peak_kb - std::min(peak_kb, before_kb)) * 1024.0 / places;
  for (int round = 0; round < 2; ++round) {
    t_step = std::min(t_step, seconds([&] {
                        auto made = engine::facade::recognize::step_one(*backend, std::nullopt, {}, text,
                                                                        engine::facade::recognize::kTextLimit);
                        if (!made) std::abort();
                        sink = sink + made->asks.places();
                      }));
  }

  const Throughput p = tokenising(text);
  const Throughput m = tokenising(only_marks);
  std::printf("tokenising %zu bytes (best of 15; the reference decodes and checks white space, keeping nothing)\n",
              kBytes);
  std::printf("  prose: %zu tokens, %8.3f ms, reference %8.3f ms, ratio %.2f (at least 0.3 wanted)\n", p.tokens,
              p.ours * 1e3, p.reference * 1e3, p.reference / p.ours);
  std::printf("  marks: %zu tokens, %8.3f ms, reference %8.3f ms, ratio %.2f (at least 0.3 wanted)\n", m.tokens,
              m.ours * 1e3, m.reference * 1e3, m.reference / m.ours);
  std::printf(
      "step one over the prose: %zu places, %.1f ms (best of 3), peak memory %.0f bytes per token "
      "(at most 2560 wanted)\n",
      places, t_step * 1e3, per_token);

  const std::vector<std::size_t> sizes = {10'000, 100'000};
  const std::vector<Rates> rates = warm_rates(sizes);
  std::printf("step one executed from a warm answer store (median of 5)\n");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::printf("  %6zu places: %8.0f places/s; the decide asker over %zu cached records: %8.0f records/s (%.2fx)\n",
                sizes[i], rates[i].recognize, sizes[i], rates[i].decide, rates[i].recognize / rates[i].decide);
  }
  const double scaling = rates[1].recognize / rates[0].recognize;
  std::printf("  rate at 100000 / rate at 10000: %.2f (at least 0.7 wanted)\n", scaling);

  const bool ok = p.reference / p.ours >= 0.3 && m.reference / m.ours >= 0.3 && per_token <= 2560 && scaling >= 0.7;
  return ok ? 0 : 2;
}
