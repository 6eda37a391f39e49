// What several benchmark programs share: giving up on a failed step, the median of timed rounds,
// a memory-backed temporary folder, the number a Python peer prints, the customer records they
// ask about, and a timed run of records through `ask_all` with an eager host that counts answered
// and cached rows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/pipeline/host.hpp"

namespace corvantis::bench {

// The wall-clock seconds `body` takes.
template <class Body>
double seconds(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// The middle value of the rounds' times (the upper middle for an even count).
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Temporary folders (answer stores) on /dev/shm unless TMPDIR names one: every fresh reply is one
// synchronous transaction, and on a memory-backed folder the cold runs that fill a store measure
// the calls rather than the disk's flushes.
inline void memory_tmpdir() {
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
}

// `count` customer records, each naming its own order.
inline std::vector<std::string> order_texts(std::size_t count) {
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    texts.push_back("Order " + std::to_string(i) + " arrived late and the box was damaged; the customer wrote in.");
  }
  return texts;
}

struct Run {
  double seconds = 0;
  std::size_t answered = 0;
  std::size_t cached = 0;
};

// Every record through `ask_all` with an eager host; the row step counts.
template <class Asker, class Record>
Run eager_run(const engine::facade::Engine& engine, Asker& asker, engine::facade::AskOptions options,
              std::vector<Record> records) {
  Run run;
  auto step = [&run](std::uint64_t, engine::pipeline::Row<Asker> row) {
    if (!row) return true;
    ++run.answered;
    if (row->receipt.cached) ++run.cached;
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto outcome =
      engine.ask_all(asker, options, engine::pipeline::eager<Asker>(std::move(records), step), engine::Cancel{});
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!outcome) fail("ask_all");
  return run;
}

// Runs a Python script of bench/python (with `python3`, or the interpreter PYTHON names) with
// these arguments and reads the number it prints; 0 when it could not run.
inline double python_number(const std::string& script_and_arguments) {
  const char* python = std::getenv("PYTHON");
  const std::string command = std::string(python != nullptr ? python : "python3") + " " + CORVANTIS_SOURCE_DIR +
                              "/bench/python/" + script_and_arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) return 0;
  return std::atof(line);
}

}  // namespace corvantis::bench
