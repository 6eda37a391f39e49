// A seeded randomized run of the whole request pipeline against the loopback backend: records
// with repeated texts, several questions per record, random batching and question caps, a random
// mix of slow, refused, throttled, too-large, incomplete and broken replies, an answer store now
// and then, and a cancel or a deadline fired at a random moment. Every round checks what must
// hold whatever the timing: rows in input order, at most one row per record (exactly one when the
// call succeeds), the right answer in the right row, failures that concern the row, an end to
// every call, no send after the cancel, and no second send of a stored answer.
//
// CORVANTIS_STRESS_ROUNDS and CORVANTIS_STRESS_SEED run more rounds or other seeds.
#include "engine/facade/ask_all.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pack/ask.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/recording.hpp"
#include "core/text.hpp"
#include "engine/pipeline/host.hpp"
#include "engine/process.hpp"
#include "engine/usage.hpp"
#include "support/attempt_log.hpp"
#include "support/decide_asker.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::facade {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::Reply;
using testing::Rule;
using testing::TempFolder;
using testing::TextRecord;

constexpr std::string_view kModel = "ozm-1.13.0";
constexpr std::string_view kNoAnswer = "a question of the record has no answer";

// The documents of a round are "doc-K; ...": document K asks questions(K) decide questions, the
// J-th reading "doc-K;qJ; ...", and one in five asks its first question twice.
std::vector<std::size_t> questions_of(std::uint64_t k) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < 1 + k % 4; ++j) out.push_back(j);
  if (k % 5 == 0) out.push_back(0);
  return out;
}
std::string marker(std::uint64_t k, std::size_t j) { return fmt::format("doc-{};q{};", k, j); }
// The probability the backend gives question J of document K.
double expected(std::uint64_t k, std::size_t j) { return 0.05 + static_cast<double>((k * 7 + j * 3) % 45) / 50.0; }

// Each record asks its document's questions; the row is the probability of each.
class ManyAsker {
 public:
  using Record = TextRecord;
  struct Row {
    std::uint64_t position = 0;
    std::vector<pipeline::Answered> answers;
    std::vector<double> probabilities;
  };
  using Miss = error::Error;

  ManyAsker(std::string url, std::string model) : url_(std::move(url)), model_(std::move(model)) {}

  std::uint64_t number(const Record& record) const { return record.position; }

  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Record& record) const {
    auto evidence = core::text::Evidence::text(record.text);
    if (!evidence) return std::unexpected(error::Error(error::Usage{core::text::message(evidence.error())}));
    const std::uint64_t k = std::strtoull(record.text.c_str() + 4, nullptr, 10);
    std::vector<core::question::Question> questions;
    for (std::size_t j : questions_of(k)) {
      auto text = core::text::QuestionText::make(core::json::Json(marker(k, j) + " does it apply?"));
      if (!text) std::abort();
      questions.push_back(core::question::Question::Decide{std::move(*text), std::nullopt, std::nullopt});
    }
    auto plan = core::plan::Plan::make(std::move(*evidence), model_, false, std::move(questions));
    if (!plan) std::abort();
    auto asks = core::pack::asks(url_, *plan);
    if (!asks) std::abort();
    return std::move(*asks);
  }

  std::expected<Row, Miss> row(Record record, std::vector<pipeline::Answered> answers) const {
    Row row{record.position, {}, {}};
    for (const pipeline::Answered& answered : answers) {
      if (!answered.answer) return std::unexpected(error::Error(error::Defect{kNoAnswer}));
      const std::string& text = **answered.answer;
      const auto at = text.find("\"noul\":");
      row.probabilities.push_back(at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + 7, nullptr));
    }
    row.answers = std::move(answers);
    return row;
  }

 private:
  std::string url_;
  std::string model_;
};

using Row = pipeline::Row<ManyAsker>;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// Aborts the process when a round does not end in time: a hang is a failure, not a stall.
class Watchdog {
 public:
  Watchdog(std::uint64_t seed, std::chrono::seconds limit)
      : thread_([this, seed, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "round of seed %llu did not end within %lld s\n",
                         static_cast<unsigned long long>(seed), static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

void add_rules(Loopback& backend, std::uint64_t documents) {
  for (std::uint64_t k = 0; k < documents; ++k) {
    for (std::size_t j = 0; j < 4; ++j) {
      backend.add_rule(Rule{.contains = marker(k, j), .where = Rule::Where::Question, .noul = expected(k, j)});
    }
  }
}

// A hang is only scripted for a round whose request timeout is short.
Reply random_reply(std::mt19937_64& rng, bool hang) {
  Reply reply;
  switch (rng() % (hang ? 15 : 14)) {
    case 12:
      reply.action = testing::Action::Cut;
      break;
    case 14:
      reply.action = testing::Action::Hang;
      break;
    case 13:
      reply.chunked = true;
      reply.delay = std::chrono::milliseconds(rng() % 10);
      break;
    case 0:
      reply.delay = std::chrono::milliseconds(rng() % 40);
      break;
    case 1:
      // "0" asks for the default second; mostly a few milliseconds are named instead.
      reply.status = 503;
      reply.headers = {{rng() % 4 == 0 ? "retry-after" : "retry-after-ms", rng() % 4 == 0 ? "0" : "3"}};
      break;
    case 2:
      reply.status = 429;
      reply.headers = {{"retry-after-ms", "5"}};
      break;
    case 3:
      reply.status = 413;
      break;
    case 4:
      reply.status = 400;
      break;
    case 5:
      reply.status = 400;
      reply.body = R"({"detail":{"error_type":"max_tokens_exceeded"}})";
      break;
    case 6:
      reply.drop = {"q1"};
      break;
    case 7:
      reply.drop = {"q2"};
      break;
    case 8:
      reply.action = testing::Action::Reset;
      break;
    case 9:
      reply.action = testing::Action::Close;
      break;
    case 10:
      reply.body = "not json";
      break;
    default:
      reply.extra = R"("q9":{"type":"noul","noul":0.5})";
      break;
  }
  return reply;
}

std::string describe(const pipeline::Failed<error::Error>& failure) {
  if (const auto* miss = failure.if_miss()) return "miss: " + error::message(miss->miss);
  if (const auto* request = failure.if_request()) {
    return fmt::format("request {}..{}: {}", request->first, request->last, error::message(request->error));
  }
  if (const auto* call = failure.if_call()) return "call: " + error::message(call->error);
  return "refused";
}

struct Outcome {
  std::vector<Row> rows;
  bool returned = false;
  bool stopped = false;
};

// The host stops the call after `stop_after` rows when set, or at its first failed row.
Outcome run_call(const Engine& engine, ManyAsker& asker, const std::vector<TextRecord>& records,
                 const AskOptions& options, const Cancel& cancel, std::optional<std::size_t> stop_after = std::nullopt,
                 bool stop_at_failure = false) {
  Outcome out;
  auto step = [&out, stop_after, stop_at_failure](std::uint64_t number, Row row) {
    EXPECT_EQ(number, out.rows.size()) << "rows out of order or repeated";
    EXPECT_FALSE(out.stopped) << "a row after the host stopped the call";
    const bool failed = !row.has_value();
    out.rows.push_back(std::move(row));
    out.stopped = (stop_after && out.rows.size() >= *stop_after) || (stop_at_failure && failed);
    return out.stopped;
  };
  const auto result = engine.ask_all(asker, options, pipeline::eager<ManyAsker>(records, step), cancel);
  EXPECT_TRUE(result) << (result ? "" : error::message(result.error()));
  out.returned = true;
  return out;
}

void one_round(std::uint64_t seed) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  Watchdog watchdog(seed, 20s);

  const std::uint64_t n = rng() % 8 == 0 ? rng() % 80 : rng() % 25;
  const std::uint64_t documents = 1 + rng() % std::max<std::uint64_t>(n, 1);
  std::vector<TextRecord> records;
  std::vector<std::optional<std::uint64_t>> doc_of;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (rng() % 15 == 0) {
      records.push_back(TextRecord{"   ", i});
      doc_of.push_back(std::nullopt);
      continue;
    }
    const std::uint64_t k = rng() % documents;
    records.push_back(TextRecord{fmt::format("doc-{}; a note about order {}", k, k * 31 % 17), i});
    doc_of.push_back(k);
  }

  Loopback backend;
  add_rules(backend, documents);
  const auto timeout = std::chrono::milliseconds(rng() % 2 == 0 ? 5000 : 150 + rng() % 200);
  const std::uint64_t faults = rng() % 3 == 0 ? 0 : rng() % 12;
  for (std::uint64_t i = 0; i < faults; ++i) backend.push(random_reply(rng, timeout < 1s));
  if (rng() % 3 == 0) backend.set_default(Reply{.delay = std::chrono::milliseconds(rng() % 15)});

  const bool stored = rng() % 5 < 2;
  TempFolder folder;
  Storage storage;
  if (stored) storage = Storage{.write = folder.path(), .replay = folder.path()};
  auto resolved = core::backend::Backend::resolve(backend.base(), std::nullopt, kModel);
  ASSERT_TRUE(resolved);
  Settings settings{
      .profile = std::nullopt,
      .backend = std::move(*resolved),
      .storage = std::move(storage),
      .timeout = timeout,
      .initial_backoff = 2ms,
      .key_source = testing::key_source("test-key"),
      .counters = std::make_shared<usage::Counters>(std::nullopt),
      .max_retries = static_cast<std::uint32_t>(rng() % 3),
  };
  auto built = Engine::built_with_roots(std::move(settings), process::current(), nullptr);
  ASSERT_TRUE(built);
  const Engine engine = std::move(*built);
  const std::uint64_t width = engine.state(Cancel{}).value()->width;
  ManyAsker asker(engine.backend.url.text(), engine.backend.model.text());

  AskOptions options;
  if (rng() % 2 == 0) options.batch = 1 + rng() % 4;
  if (rng() % 3 == 0) options.questions = 1 + rng() % 3;
  options.keep_going = rng() % 2 == 0;

  // 0: no cancel, 1: a cancel from another thread, 2: a deadline.
  const int stopping = rng() % 4 == 0 ? 1 : rng() % 5 == 0 ? 2 : 0;
  const auto fire_after = std::chrono::milliseconds(rng() % 120);
  Cancel cancel;
  // In-flight attempts are counted on the client side.
  testing::AttemptLog first_attempts;
  first_attempts.watch(cancel);
  std::optional<Cancel::Clock::time_point> stopped_at;
  std::thread canceller;
  std::mutex stopped_mutex;
  if (stopping == 2) {
    cancel.deadline = Cancel::Clock::now() + fire_after;
    stopped_at = cancel.deadline;
  }
  const Cancel::Clock::time_point started = Cancel::Clock::now();
  if (stopping == 1) {
    canceller = std::thread([&, flag = cancel.stopped] {
      std::this_thread::sleep_until(started + fire_after);
      flag->store(true);
      std::lock_guard lock(stopped_mutex);
      stopped_at = Cancel::Clock::now();
    });
  }
  std::optional<std::size_t> stop_after;
  if (rng() % 6 == 0) stop_after = 1 + rng() % std::max<std::uint64_t>(n, 1);
  const bool stop_at_failure = rng() % 6 == 0;
  Outcome first = run_call(engine, asker, records, options, cancel, stop_after, stop_at_failure);
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(first.returned);
  EXPECT_LE(first_attempts.most_at_once(), width) << "more requests on the wire than workers";

  // A request that answered or failed row i carried records first to last; one of them, no later
  // than i, is the row's own record or one with the same text.
  auto asked_by_same = [&](std::uint64_t from, std::uint64_t to, std::size_t i) {
    if (from > to || to >= records.size()) return false;
    for (std::uint64_t j = from; j <= std::min<std::uint64_t>(to, i); ++j) {
      if (doc_of[j] == doc_of[i]) return true;
    }
    return false;
  };

  // Rows: input order, at most one per record, exactly one each unless the call failed.
  std::optional<std::size_t> call_row;
  std::set<std::string> answered_markers;
  for (std::size_t i = 0; i < first.rows.size(); ++i) {
    SCOPED_TRACE(fmt::format("row {}", i));
    const Row& row = first.rows[i];
    if (row.has_value()) {
      ASSERT_LT(i, records.size());
      EXPECT_EQ(row->position, i);
      ASSERT_TRUE(doc_of[i]);
      const auto questions = questions_of(*doc_of[i]);
      ASSERT_EQ(row->probabilities.size(), questions.size());
      for (std::size_t q = 0; q < questions.size(); ++q) {
        EXPECT_EQ(row->probabilities[q], expected(*doc_of[i], questions[q])) << "the answer of another question";
        const pipeline::Answered& answered = row->answers[q];
        if (!answered.cached) {
          EXPECT_TRUE(asked_by_same(answered.first, answered.last, i)) << "another record's answer";
        }
        answered_markers.insert(marker(*doc_of[i], questions[q]));
      }
      continue;
    }
    const auto& failure = row.error();
    if (const auto* call = failure.if_call()) {
      EXPECT_FALSE(call_row) << "a second call failure";
      call_row = i;
      EXPECT_FALSE(call->error.is<error::Defect>()) << error::message(call->error);
      const bool stop_error = call->error.is<error::Cancelled>() || call->error.is<error::Deadline>();
      if (stopping == 0) {
        EXPECT_FALSE(stop_error) << error::message(call->error);
      }
      if (!stop_error) {
        EXPECT_FALSE(options.keep_going) << error::message(call->error);
      }
      continue;
    }
    ASSERT_LT(i, records.size());
    if (const auto* miss = failure.if_miss()) {
      if (!doc_of[i]) {
        EXPECT_TRUE(miss->miss.is<error::Usage>()) << error::message(miss->miss);
      } else {
        EXPECT_EQ(miss->miss, error::Error(error::Defect{kNoAnswer}));
        EXPECT_GT(faults, 0u);
      }
    } else if (const auto* request = failure.if_request()) {
      ASSERT_TRUE(doc_of[i]) << "a blank record failed by a request";
      EXPECT_FALSE(request->error.is<error::Defect>()) << error::message(request->error);
      EXPECT_TRUE(asked_by_same(request->first, request->last, i)) << "another record's failure";
      const bool stop_error = request->error.is<error::Cancelled>() || request->error.is<error::Deadline>();
      if (stopping == 0) {
        EXPECT_FALSE(stop_error) << error::message(request->error);
        EXPECT_GT(faults, 0u) << error::message(request->error);
      }
    } else {
      ADD_FAILURE() << "a refused record";
    }
  }
  if (first.stopped) {
    EXPECT_TRUE(stop_after || stop_at_failure);
  } else if (call_row) {
    EXPECT_EQ(*call_row + 1, first.rows.size()) << "a row after the call failure";
  } else {
    EXPECT_EQ(first.rows.size(), records.size()) << "the call ended without a row for every record";
  }
  if (stopping == 0 && options.keep_going && !first.stopped) {
    EXPECT_FALSE(call_row);
  }

  // No request starts after the call was seen stopped: only the attempts already past their
  // last stop check (one per worker at most) may start later.
  if (stopping != 0) {
    std::lock_guard lock(stopped_mutex);
    if (stopped_at) {
      EXPECT_LE(first_attempts.started_after(*stopped_at), width) << "requests sent after the cancel";
    }
  }

  // A second call over the filled store sends nothing for the questions answered in the first.
  if (stored) {
    backend.clear();
    add_rules(backend, documents);
    AskOptions again = options;
    again.keep_going = true;
    // Now and then the folder is read by a replay-only engine: what the first call answered is
    // served, anything else fails its row, and nothing is sent.
    const bool replay_only = rng() % 3 == 0;
    std::optional<Engine> replayer;
    if (replay_only) {
      auto backend_again = core::backend::Backend::resolve(backend.base(), std::nullopt, kModel);
      ASSERT_TRUE(backend_again);
      auto made = Engine::built_with_roots(Settings{.profile = std::nullopt,
                                                    .backend = std::move(*backend_again),
                                                    .storage = Storage{.replay = folder.path()},
                                                    .key_source = testing::key_source("test-key"),
                                                    .counters = std::make_shared<usage::Counters>(std::nullopt)},
                                           process::current(), nullptr);
      ASSERT_TRUE(made);
      replayer.emplace(std::move(*made));
    }
    // Only the second call's own requests count: a request of the first call that its deadline
    // cut short may still reach the backend now.
    Cancel second_cancel;
    testing::AttemptLog second_attempts;
    second_attempts.watch(second_cancel);
    Outcome second = run_call(replay_only ? *replayer : engine, asker, records, again, second_cancel);
    ASSERT_EQ(second.rows.size(), records.size());
    if (replay_only) {
      EXPECT_EQ(second_attempts.count(), 0u);
      EXPECT_FALSE(second_cancel.has_sent->load());
    }
    for (std::size_t i = 0; i < second.rows.size(); ++i) {
      const Row& row = second.rows[i];
      if (!doc_of[i]) continue;
      bool known = true;
      for (std::size_t q : questions_of(*doc_of[i])) known = known && answered_markers.contains(marker(*doc_of[i], q));
      if (!row.has_value()) {
        // A question the first call left unanswered is missing from a replay-only folder, or
        // meets the cooldown a long Retry-After of the first call left on the address.
        EXPECT_FALSE(known) << i << ": a stored answer was not served: " << describe(row.error());
        continue;
      }
      const auto questions = questions_of(*doc_of[i]);
      for (std::size_t q = 0; q < questions.size(); ++q) {
        EXPECT_EQ(row->probabilities[q], expected(*doc_of[i], questions[q]));
        if (known) {
          EXPECT_TRUE(row->answers[q].cached) << i;
        }
      }
    }
    const std::set<std::string> sent = second_attempts.digests();
    for (const auto& request : backend.requests()) {
      if (!sent.contains(core::recording::Exchange{engine.backend.url.text(), request.body}.digest())) continue;
      for (const std::string& answered : answered_markers) {
        EXPECT_EQ(request.body.find(answered), std::string::npos) << answered << " was asked again";
      }
    }
  }
}

TEST(AskAllStress, RandomRoundsKeepTheCallPromises) {
  const std::uint64_t rounds = env_number("CORVANTIS_STRESS_ROUNDS", 32);
  const std::uint64_t seed = env_number("CORVANTIS_STRESS_SEED", 20240611);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    one_round(seed + round);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) {
      std::fprintf(stderr, "first failing round: seed %llu\n", static_cast<unsigned long long>(seed + round));
      break;
    }
  }
}

}  // namespace
}  // namespace corvantis::engine::facade
