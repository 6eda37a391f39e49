// Scripted call operations for the call-thread tests: an operation that reports question events,
// can wait on a latch, and then ends as it is told (a value, a failure with or without facts, a
// panic, a broken recording, or an error whose end record cannot be built), with the error type
// `ScriptError`, which can take the facts `unaccounted` offers it as a bare frame stop does.
#pragma once

#include <dirent.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/results/observation.hpp"
#include "core/pack.hpp"
#include "core/panic.hpp"
#include "errors.hpp"
#include "result.hpp"
#include "worker.hpp"

namespace corvantis::binding::worker {

// The error of the scripted operations: a kind, a message and facts if any. A script may make
// its `failure` throw, so that the call thread cannot build its end record.
struct ScriptError {
  api::error::Kind kind = api::error::Kind::Backend;
  std::string message;
  std::optional<Facts> facts;
  // Without facts of its own, it takes those `unaccounted` offers.
  bool takes_offered = false;
  bool failure_throws = false;

  ScriptError(api::error::Kind error_kind, std::string text, std::optional<Facts> carried = std::nullopt)
      : kind(error_kind), message(std::move(text)), facts(std::move(carried)) {}
  explicit ScriptError(api::error::Error error)
      : kind(error.kind()),
        message(error.message()),
        facts(error.facts() != nullptr ? std::optional<Facts>(*error.facts()) : std::nullopt) {}
};

template <>
struct Operations<ScriptError> {
  static std::optional<Facts> facts(const ScriptError& error) { return error.facts; }
  static Failure failure(const ScriptError& error) {
    if (error.failure_throws) throw std::runtime_error("the failure cannot be told");
    return Failure{error.message, api::error::kind_name(error.kind), false};
  }
  static py::Exc raised(const ScriptError& error) {
    py::Exc exception = raise(error.kind, error.message, false);
    if (error.facts) {
      if (py::Result<py::Ref> value = result::python_facts(*error.facts)) {
        (void)py::setattr(exception.get(), "facts", value->get());
      }
    }
    return exception;
  }
  static ScriptError unaccounted(ScriptError error, Facts facts) {
    if (!error.facts && error.takes_offered) error.facts = std::move(facts);
    return error;
  }
};

namespace script {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A gate that opens once; waiting is bounded, so a test that fails before opening it does not
// hold a call thread for good.
class Latch {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool wait(std::chrono::milliseconds longest = 30s) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, longest, [this] { return open_; });
  }
  bool is_open() {
    const std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

inline Facts facts_of(std::uint64_t records, double seconds = 0.5) {
  Facts facts;
  facts.records = records;
  facts.requests_sent = records;
  facts.model = "m-1";
  facts.seconds = seconds;
  return facts;
}

// Reports one question event of row `index` to the call's observer.
inline void report(const api::options::CallOptions& options, std::uint64_t index) {
  api::results::observation::ObservedQuestion question;
  question.question_sha256 = std::string(64, 'a');
  question.model = "m-1";
  question.url = "http://127.0.0.1:9/ostrivel";
  question.requests = {core::pack::QuestionKey::parse(std::string(64, 'b')).value()};
  question.requests_sent = 1;
  (*options.observer)(api::results::observation::QuestionEvent{question, index});
}

enum class End {
  Succeed,           // the value 7 with facts of 3 records
  FailWithFacts,     // a backend failure with facts of 2 records
  FailWithoutFacts,  // a usage failure without facts
  FailBare,          // a local failure without facts that takes the call's span
  Panic,             // a panic
  Broken,            // the value, after an event whose form could not be built
  Unrecordable,      // a failure whose end record cannot be built
};

inline constexpr int kValue = 7;

using Value = result::Completed<int>;
using Outcome = std::expected<Value, ScriptError>;

// How one scripted operation runs.
struct Script {
  End end = End::Succeed;
  // Question events reported before anything else.
  int events = 0;
  // Opened once the operation runs (after its events).
  std::shared_ptr<Latch> started = std::make_shared<Latch>();
  // When set, the operation waits for it before it ends.
  std::shared_ptr<Latch> proceed;
  // Run after the wait, before the end.
  std::function<void(const api::options::CallOptions&)> before_end;
  // The call's event list, for `End::Broken`.
  std::optional<result::Observations> observations;
  // Own details of the value.
  std::vector<core::json::Json> details;
};

// The operation a script describes.
inline auto scripted(Script script) {
  return [script = std::move(script)](api::options::CallOptions options) -> Outcome {
    for (int i = 0; i < script.events; ++i) report(options, static_cast<std::uint64_t>(i));
    script.started->open();
    if (script.proceed) script.proceed->wait();
    if (script.before_end) script.before_end(options);
    Value value = Value::of(kValue, facts_of(3));
    value.details = script.details;
    switch (script.end) {
      case End::Succeed:
        return value;
      case End::FailWithFacts:
        return std::unexpected(ScriptError(api::error::Kind::Backend, "the backend refused", facts_of(2)));
      case End::FailWithoutFacts:
        return std::unexpected(ScriptError(api::error::Kind::Usage, "a usage fault"));
      case End::FailBare: {
        ScriptError error(api::error::Kind::Local, "a bare message");
        error.takes_offered = true;
        return std::unexpected(std::move(error));
      }
      case End::Panic:
        core::panic("the scripted operation gave up");
      case End::Broken:
        script.observations->record(std::nullopt);
        return value;
      case End::Unrecordable: {
        ScriptError error(api::error::Kind::Local, "unrecordable");
        error.failure_throws = true;
        return std::unexpected(std::move(error));
      }
    }
    return value;
  };
}

// The names of the process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread that ended meanwhile has no name to read.
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

inline std::size_t call_threads() {
  std::size_t count = 0;
  for (const std::string& name : thread_names()) count += name == "corvantis-call" ? 1 : 0;
  return count;
}

// Polls the condition every millisecond until it holds or `longest` passed.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds longest = 10s) {
  const auto until = Clock::now() + longest;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace script

}  // namespace corvantis::binding::worker
