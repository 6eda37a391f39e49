// Python values of recorded question events: 10,000 event-shaped JSON values (members in written
// order, not sorted) through `python_details`, against `json.loads` of the same values written as
// one JSON text, in the same embedded interpreter. Prints the loads/details time ratio (above 1:
// the conversion is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "embed/embed.hpp"
#include "result.hpp"

using corvantis::core::json::Json;
namespace py = corvantis::binding::py;
namespace embed = corvantis::testing::embed;

using corvantis::bench::median;
using corvantis::bench::seconds;

namespace {

// The number of event values built and converted per round; the JSON text below holds the same
// count as the elements of one array.
constexpr std::size_t kEvents = 10'000;
// An odd round count, so each side's median is one measured round rather than a mix of two.
constexpr int kRounds = 11;

// Builds the i-th event with its members appended in a fixed written order, some present only for
// some i, so the set varies in shape. For i = 33: 33 % 3 == 0 adds "member" as "topic_5", 33 % 5
// != 0 leaves out "stage", position is 33 % 17 = 16, and 33 % 11 == 0 sets failed_questions to 1
// and adds "failed".
Json event(std::size_t i) {
  static const char* const models[] = {"ozm-1.13.0", "ozm-2.0.1"};
  Json::Object members;
  members.emplace_back("index", i);
  if (i % 3 == 0) members.emplace_back("member", "topic_" + std::to_string(i % 7));
  if (i % 5 == 0) members.emplace_back("stage", "pair");
  members.emplace_back("position", i % 17);
  std::string digest(64, '0');
  // Each character is picked by (i * 31 + k * 7) % 16 from the digit list, so every event gets a
  // 64-character string that differs from its neighbours without computing any hash.
  for (std::size_t k = 0; k < digest.size(); ++k) digest[k] = "0123456789abcdef"[(i * 31 + k * 7) % 16];
  members.emplace_back("question_sha256", std::move(digest));
  members.emplace_back("model", models[i % 2]);
  members.emplace_back("url", "https://api.example.test/v1/ostrivel");
  members.emplace_back("requests", Json::Array{"r" + std::to_string(i / 8)});
  members.emplace_back("requests_sent", 1 + i % 2);
  members.emplace_back("cached", i % 4 == 0);
  members.emplace_back("failed_questions", i % 11 == 0 ? 1 : 0);
  // The answer's JSON kind turns with i % 4: a bool, a text, a number (0.25 times i % 5, so 0 to
  // 1.0) or an array, so the conversion meets each kind in equal shares.
  switch (i % 4) {
    case 0:
      members.emplace_back("answer", i % 8 == 0);
      break;
    case 1:
      members.emplace_back("answer", "option " + std::to_string(i % 5));
      break;
    case 2:
      members.emplace_back("answer", 0.25 * static_cast<double>(i % 5));
      break;
    default:
      members.emplace_back("answer", Json::Array{"billing", "refund"});
  }
  if (i % 11 == 0) {
    members.emplace_back("failed", Json::Object{{"kind", "backend"}, {"cause", "missing_answer"}});
  }
  members.emplace_back("probabilities", Json::Array{Json::Array{"yes", 0.75}, Json::Array{"no", 0.25}});
  members.emplace_back("confidence", 0.9);
  members.emplace_back("usage", Json::Object{{"input_tokens", 120 + i % 50}, {"output_tokens", 3}});
  return Json(std::move(members));
}

}  // namespace

int main() {
  embed::start();
  std::vector<Json> events;
  events.reserve(kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) events.push_back(event(i));
  // The same events are written as one JSON array text, so json.loads builds the values that
  // python_details converts from the in-memory Json.
  std::string text = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i != 0) text += ',';
    events[i].write(text);
  }
  text += ']';

  py::Result<py::Ref> json = py::import("json");
  if (!json) {
    std::fprintf(stderr, "frozen_bench: json does not import\n");
    return 1;
  }
  py::Result<py::Ref> loads = py::getattr(json->get(), "loads");
  // The text becomes a Python object once, outside the rounds, so the reference timing covers only
  // the parse.
  py::Result<py::Ref> source = py::text(text);
  if (!loads || !source) {
    std::fprintf(stderr, "frozen_bench: json.loads is not available\n");
    return 1;
  }
  // Alternating rounds, so that both sides see the same load; the median of each.
  bool failed = false;
  std::vector<double> details_times, reference_times;
  // Each round times the conversion first and the parse second, and the two share the round's
  // conditions.
  for (int round = 0; round < kRounds; ++round) {
    details_times.push_back(seconds([&] {
      py::Result<py::Ref> value = corvantis::binding::result::python_details(events);
      failed = failed || !value;
    }));
    reference_times.push_back(seconds([&] {
      py::Result<py::Ref> value = py::call(loads->get(), source->get());
      failed = failed || !value;
    }));
  }
  // The medians are taken whether or not a round failed; the check below decides whether anything
  // is printed.
  const double details = median(details_times);
  const double reference = median(reference_times);
  if (failed) {
    std::fprintf(stderr, "frozen_bench: a conversion failed\n");
    return 1;
  }
  std::printf("python_details: %zu events in %.2f ms\n", kEvents, details * 1e3);
  std::printf("json.loads:     %zu bytes in %.2f ms\n", text.size(), reference * 1e3);
  std::printf("ratio (json.loads / python_details): %.2fx (target: at least 1.0x)\n", reference / details);
  // Everything made here is gone before the interpreter ends.
  json = py::Result<py::Ref>();
  loads = py::Result<py::Ref>();
  source = py::Result<py::Ref>();
  return embed::finish() ? 0 : 1;
}
