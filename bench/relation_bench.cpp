// Preparing relate calls at 64 and 255 entities under one directed "*"->"*" pair rule and one
// single-answer rule: planning, adding the questions as places (with their keys) and packing
// them in advance, as `relate::relations` does. Its rate in questions per second is compared
// between the two sizes (at 255 it is meant to stay at least 0.5 times the rate at 64, so that no
// per-question cost grows with the call) and against a reference loop that only formats the same
// pair statements (at 255 at least 0.02 times its rate).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "core/relation.hpp"
#include "engine/facade/relate.hpp"

namespace {

using namespace corvantis;
using core::relation::RelationEntity;
using core::relation::RelationRule;

std::vector<RelationEntity> entities(std::size_t count) {
  const char* const kinds[] = {"person", "company", "city", "product"};
  std::vector<RelationEntity> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(*RelationEntity::make(fmt::format("Entity {} of the register", i), kinds[i % 4]));
  }
  return out;
}

const std::vector<RelationRule> kRules = {
    {"related_to", "*", "*", "is related to", false, false},
    {"belongs_to", "*", "*", "belongs to", false, true},
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Prepared {
  double seconds;
  std::uint64_t questions;
};

// The best of `rounds` preparations.
Prepared prepare(const core::backend::Backend& backend, std::size_t count, int rounds) {
  const std::vector<RelationEntity> listed = entities(count);
  Prepared best{1e300, 0};
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto prepared = engine::facade::relate::relations(listed, kRules, backend, std::nullopt);
    const double took = seconds_since(start);
    if (!prepared) {
      std::fprintf(stderr, "relate preparation failed: %s\n", engine::error::message(prepared.error()).c_str());
      std::exit(1);
    }
    best = {std::min(best.seconds, took), prepared->places.places()};
  }
  return best;
}

// The same pair statements formatted one by one, nothing else.
Prepared reference(std::size_t count, int rounds) {
  Prepared best{1e300, 0};
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t bytes = 0;
    std::uint64_t statements = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t s = 0; s < count; ++s) {
      for (std::size_t t = 0; t < count; ++t) {
        if (s == t) continue;
        const std::string text = fmt::format("Is it true that i{} {} i{}?", s + 1, kRules[0].reads, t + 1);
        bytes += text.size();
        ++statements;
      }
    }
    const double took = seconds_since(start);
    if (bytes == 0) std::exit(1);
    best = {std::min(best.seconds, took), statements};
  }
  return best;
}

}  // namespace

int main() {
  const auto backend = core::backend::Backend::resolve("https://api.example.test/v1", std::nullopt, "ozm-1.13.0");
  if (!backend) return 1;

  const Prepared small = prepare(*backend, 64, 15);
  const Prepared large = prepare(*backend, 255, 3);
  const Prepared naive = reference(255, 5);
  const double small_rate = small.questions / small.seconds;
  const double large_rate = large.questions / large.seconds;
  const double naive_rate = naive.questions / naive.seconds;
  const double scaling = large_rate / small_rate;
  const double against = large_rate / naive_rate;

  std::printf("relate preparation: plan, places with their keys, packing in advance (best of 15 and 3)\n");
  std::printf("   64 entities: %6llu questions, %8.2f ms, %6.3f M questions/s\n",
              static_cast<unsigned long long>(small.questions), small.seconds * 1e3, small_rate / 1e6);
  std::printf("  255 entities: %6llu questions, %8.2f ms, %6.3f M questions/s\n",
              static_cast<unsigned long long>(large.questions), large.seconds * 1e3, large_rate / 1e6);
  std::printf("  reference, the pair statements formatted alone: %6llu, %8.2f ms, %6.3f M/s\n",
              static_cast<unsigned long long>(naive.questions), naive.seconds * 1e3, naive_rate / 1e6);
  std::printf("  rate at 255 / rate at 64: %.2f (at least 0.5 wanted)\n", scaling);
  std::printf("  rate at 255 / reference rate: %.3f (at least 0.02 wanted)\n", against);
  return scaling >= 0.5 && against >= 0.02 ? 0 : 2;
}
