// Recognition step one over 600,000-byte texts.
//
// Tokenising a prose text and a text of marks only, against a reference loop that walks the same
// text with `unicode::decode` and `unicode::is_white_space` and keeps nothing: the tokenizer is
// meant to run at least 0.3 times as fast. Then step one over the prose text (tokens, one
// question per token, the windows' plans and asks, the advance packing): its time and the peak
// memory it adds, per token, meant to stay within 2.5 KB.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/backend.hpp"
#include "core/recognize/pieces.hpp"
#include "core/unicode.hpp"
#include "engine/facade/recognize.hpp"

namespace {

using namespace corvantis;

constexpr std::size_t kBytes = 600'000;

std::uint32_t next(std::uint32_t& seed) {
  seed = seed * 1664525U + 1013904223U;
  return seed >> 8;
}

// Sentences of common words, names, numbers and punctuation, with an accented letter or a dash
// now and then.
std::string prose() {
  const char* const words[] = {
      "the",   "of",      "and",     "to",      "in",       "a",      "was",      "that",   "for",
      "on",    "with",    "as",      "by",      "at",       "from",   "his",      "her",    "their",
      "which", "company", "report",  "market",  "year",     "people", "government", "new", "said",
      "would", "after",   "before",  "between", "through",  "during", "without",  "again",  "city",
      "river", "council", "members", "agreed",  "announced", "plans", "caf\xC3\xA9", "na\xC3\xAFve"};
  const char* const names[] = {"Ada",    "Lovelace", "Acme", "London", "Paris",    "Mr.",
                               "Smith",  "O'Neil",   "IBM",  "U.S.",   "Z\xC3\xBCrich"};
  const char* const numbers[] = {"2024", "5", "1,200", "$40", "3.5%", "12"};
  std::string text;
  std::uint32_t seed = 42;
  bool start = true;
  while (text.size() < kBytes) {
    const std::uint32_t r = next(seed) % 100;
    std::string word = r < 12 ? names[next(seed) % std::size(names)]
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
  text.resize(kBytes);
  return text;
}

// Marks only, ASCII and not: punctuation, symbols, an em dash, guillemets, an emoji.
std::string marks() {
  const char* const pieces[] = {".", ",", "!", "?", "(", ")", "-", "$", "\xE2\x80\x94", "\xC2\xAB", "\xC2\xBB",
                                "\xF0\x9F\x98\x80", "\xE2\x82\xAC"};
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

}  // namespace

int main() {
  const std::string text = prose();
  const std::string only_marks = marks();
  auto backend = core::backend::Backend::resolve("https://api.example.test/v1", std::nullopt, "ozm-1.13.0");
  if (!backend) return 1;

  // Memory first, while the heap holds nothing else: the peak is reset to the present size when
  // the kernel allows it.
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const std::uint64_t before_kb = status_kb("VmRSS:");
  double t_step = 0;
  std::size_t places = 0;
  {
    engine::facade::recognize::StepOne step;
    t_step = seconds([&] {
      auto made = engine::facade::recognize::step_one(*backend, std::nullopt, {}, text,
                                                      engine::facade::recognize::kTextLimit);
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
  std::printf("step one over the prose: %zu places, %.1f ms (best of 3), peak memory %.0f bytes per token "
              "(at most 2560 wanted)\n",
              places, t_step * 1e3, per_token);
  const bool ok = p.reference / p.ours >= 0.3 && m.reference / m.ours >= 0.3 && per_token <= 2560;
  return ok ? 0 : 2;
}
