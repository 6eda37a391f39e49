// The cost of the call-thread machinery: 10,000 calls of an operation that does nothing through
// `run_tallied` (the call's event list, receipt state, tokens and result slot, a named detached
// thread, the GIL released while waiting, the tally added to), against 10,000 bare
// `std::thread` start-and-join cycles, in the same embedded interpreter. Prints the ratio of the
// bare threads' time to the calls' time (target: at least 0.5x).
#include <chrono>
#include <cstdio>
#include <expected>
#include <thread>
#include <vector>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/results/tally.hpp"
#include "call_script.hpp"
#include "call_thread.hpp"
#include "embed/embed.hpp"

namespace worker = corvantis::binding::worker;
namespace embed = corvantis::testing::embed;
using corvantis::api::results::tally::Tally;

namespace {

constexpr int kCalls = 10'000;
constexpr int kRounds = 3;

template <class Body>
double seconds(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  embed::start();
  using Outcome = std::expected<worker::script::Value, corvantis::api::error::Error>;
  const Tally tally;
  bool failed = false;
  double calls = 0.0;
  double threads = 0.0;
  // Alternating rounds, so that both sides see the same load; the best of each.
  for (int round = 0; round < kRounds; ++round) {
    const double call_time = seconds([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto waited =
            worker::run_tallied(worker::Controls{}, tally, [i](corvantis::api::options::CallOptions) -> Outcome {
              return worker::script::Value::of(i, worker::script::facts_of(1));
            });
        failed = failed || !waited;
      }
    });
    const double thread_time = seconds([] {
      for (int i = 0; i < kCalls; ++i) {
        std::thread thread([] {});
        thread.join();
      }
    });
    calls = round == 0 ? call_time : std::min(calls, call_time);
    threads = round == 0 ? thread_time : std::min(threads, thread_time);
  }
  // The last detached call threads end before the interpreter does.
  if (!worker::script::eventually([] { return worker::script::call_threads() == 0; })) failed = true;
  if (failed) {
    std::fprintf(stderr, "call_thread_bench: a call failed\n");
    return 1;
  }
  std::printf("run_tallied:         %d no-op calls in %.1f ms (%.1f us each)\n", kCalls, calls * 1e3,
              calls * 1e6 / kCalls);
  std::printf("std::thread + join:  %d cycles in %.1f ms (%.1f us each)\n", kCalls, threads * 1e3,
              threads * 1e6 / kCalls);
  std::printf("ratio (threads / calls): %.2fx (target: at least 0.5x)\n", threads / calls);
  std::printf("tally: %llu records\n", static_cast<unsigned long long>(tally.facts().records));
  return embed::finish() ? 0 : 1;
}
