// Packing 100,000 decide asks of 10,000 quoted records into requests under the default
// 96,000-byte cap: the packer, which counts each body's size from the lengths of its texts and
// writes a body once when it closes, against a reference packer that writes the candidate body
// of every record with `request::join` and measures it. Both give the same bodies. Prints the
// reference/ours time ratio; counting is meant to be at least 3 times faster.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/adapters/ostrivel/request.hpp"
#include "core/batch.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"
#include "core/pack/ask.hpp"
#include "core/pack/packer.hpp"
#include "core/question.hpp"
#include "core/text.hpp"

namespace {

using namespace corvantis::core;

constexpr std::size_t kRecords = 10'000;
constexpr std::uint64_t kCap = 96'000;
constexpr std::string_view kUrl = "https://api.example.test/v1";
constexpr std::string_view kModel = "ozm-1.13.0";

const char* const kQuestions[] = {
    "Is it urgent?",
    "Is it about billing?",
    "Does the customer ask for a refund?",
    "Is the customer angry?",
    "Is a parcel mentioned?",
    "Does it name a competitor?",
    "Is it written in haste?",
    "Does it ask for a callback?",
    "Is a deadline mentioned?",
    "Is it spam?",
};

std::vector<std::vector<pack::Ask>> quoted_records() {
  std::vector<question::Question> questions;
  for (const char* q : kQuestions) {
    questions.push_back(
        question::Question::Decide{*text::QuestionText::make(std::string_view(q)), std::nullopt, std::nullopt});
  }
  std::vector<std::vector<pack::Ask>> records;
  records.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    std::string line = "Ticket " + std::to_string(i) + ": the parcel arrived torn and the invoice shows " +
                       std::to_string(i % 7 + 1) + " charges.";
    json::Json record(line);
    auto plan = batch::quoted_plan_of(std::string(kModel), false, *text::Evidence::text(line), record, std::nullopt,
                                      questions, std::nullopt);
    if (!plan) std::abort();
    auto asks = pack::asks(kUrl, *plan);
    if (!asks || asks->size() != std::size(kQuestions)) std::abort();
    records.push_back(std::move(*asks));
  }
  return records;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

const std::string& text_of(const pack::SharedText& text) { return *text; }

std::vector<std::string> ours(const std::vector<std::vector<pack::Ask>>& records, const std::string& model) {
  using namespace pack::packer;
  Limits limits;
  limits.hard_cap = kCap;
  Packer<std::uint32_t> packer(limits, model);
  std::vector<Packed<std::uint32_t>> closed;
  for (std::size_t r = 0; r < records.size(); ++r) {
    std::vector<Entry<std::uint32_t>> entries;
    entries.reserve(records[r].size());
    for (const pack::Ask& ask : records[r]) {
      entries.push_back({static_cast<std::uint32_t>(r), ask.state, ask.json, 0});
    }
    if (!packer.add(std::move(entries), closed)) std::abort();
  }
  if (auto last = packer.close()) closed.push_back(std::move(*last));
  std::vector<std::string> bodies;
  bodies.reserve(closed.size());
  for (auto& p : closed) bodies.push_back(std::move(p.body));
  return bodies;
}

// Joins the open request with each record's questions and measures the body it wrote.
std::vector<std::string> reference(const std::vector<std::vector<pack::Ask>>& records, const std::string& model) {
  namespace request = adapters::ostrivel::request;
  std::vector<std::string> bodies;
  std::vector<pack::SharedText> open;
  const std::string& state = records.front().front().state->text();
  for (const auto& record : records) {
    std::vector<pack::SharedText> candidate = open;
    for (const pack::Ask& ask : record) candidate.push_back(ask.json);
    if (!open.empty() && request::join(state, model, candidate, text_of).size() > kCap) {
      bodies.push_back(request::join(state, model, open, text_of));
      open.clear();
      for (const pack::Ask& ask : record) open.push_back(ask.json);
    } else {
      open = std::move(candidate);
    }
  }
  if (!open.empty()) bodies.push_back(request::join(state, model, open, text_of));
  return bodies;
}

volatile std::size_t sink = 0;

}  // namespace

int main() {
  const auto records = quoted_records();
  const std::string model = *pack::model_json(kModel);

  const auto a = ours(records, model);
  const auto b = reference(records, model);
  if (a != b) {
    std::fprintf(stderr, "the two packers gave different bodies\n");
    return 1;
  }
  std::size_t bytes = 0;
  for (const auto& body : a) bytes += body.size();

  // Rounds alternate between the two so that a busy machine weighs on both alike; the best
  // round of each counts.
  double t_ours = 1e300;
  double t_ref = 1e300;
  for (int round = 0; round < 9; ++round) {
    t_ours = std::min(t_ours, seconds([&] { sink = sink + ours(records, model).size(); }));
    t_ref = std::min(t_ref, seconds([&] { sink = sink + reference(records, model).size(); }));
  }
  std::printf("packing %zu decide asks of %zu records into %zu requests (%.1f MB of bodies)\n",
              kRecords * std::size(kQuestions), kRecords, a.size(), static_cast<double>(bytes) / 1e6);
  std::printf("  counted: %8.2f ms\n  written and measured: %8.2f ms\n  ratio %.1f (at least 3 wanted)\n", t_ours * 1e3,
              t_ref * 1e3, t_ref / t_ours);
  return t_ref / t_ours >= 3.0 ? 0 : 2;
}
