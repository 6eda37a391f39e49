#include "engine/pipeline/run.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/backend.hpp"
#include "core/pack/ask.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/text.hpp"
#include "engine/http/client.hpp"
#include "engine/limits.hpp"
#include "engine/pipeline/send.hpp"
#include "engine/process.hpp"
#include "engine/store/store.hpp"
#include "engine/usage.hpp"
#include "engine/workers.hpp"
#include "support/loopback.hpp"
#include "support/scripted_sending.hpp"
#include "support/timing.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::pipeline::run {
namespace {

using namespace std::chrono_literals;
using core::pack::packer::Limits;
using testing::ScriptedSending;
using Clock = std::chrono::steady_clock;

// A one-way gate between scripted requests: waiters pass once it is opened (or after ten
// seconds, so that a call that never opens it fails its checks instead of hanging).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

constexpr std::string_view kUrl = "http://127.0.0.1:9/ostrivel";
constexpr std::string_view kModel = "ozm-1.13.0";

// One input record: its number, its text and the yes/no questions asked about it.
struct Doc {
  std::uint64_t number = 0;
  std::string text;
  std::vector<std::string> questions;
};

struct Decided {
  std::uint64_t number = 0;
  std::vector<Answered> answers;
};

// Asks yes/no questions about a text; refuses a record that asks nothing.
class Asking {
 public:
  explicit Asking(std::string base = std::string(kUrl)) : base_(std::move(base)) {}

  using Record = Doc;
  using Row = Decided;
  using Miss = std::string;

  std::uint64_t number(const Doc& doc) const { return doc.number; }

  std::expected<std::vector<core::pack::Ask>, std::string> asks(const Doc& doc) {
    std::vector<core::question::Question> questions;
    for (const std::string& q : doc.questions) {
      questions.push_back(
          core::question::Question::Decide{core::text::QuestionText::make(std::string_view(q)).value(), {}, {}});
    }
    auto plan = core::plan::Plan::make(core::text::Evidence::text(doc.text).value(), std::string(kModel), false,
                                       std::move(questions));
    if (!plan) return std::unexpected("a record asks nothing");
    return core::pack::asks(base_, *plan);
  }

  std::expected<Decided, std::string> row(Doc doc, std::vector<Answered> answers) {
    return Decided{doc.number, std::move(answers)};
  }

 private:
  std::string base_;
};

using Ev = EventOf<Asking>;
using Coordinator = Run<Asking>;
using Failure = Failed<std::string>;

struct Got {
  std::uint64_t number;
  Row<Asking> row;
  Clock::time_point at;
};

// Feeds its documents one per ask and keeps every row; by default it stops at the first failed
// row, as every host of the system does.
class Collect {
 public:
  Collect(fork_safe::Sender<Ev> port, std::vector<Doc> docs) : port_(std::move(port)), docs_(std::move(docs)) {}

  bool ask() {
    if (!port_) return false;
    bool ended = false;
    if (next_ == hold_at_) return true;  // asked, but nothing comes yet
    std::optional<Ev> event;
    if (fail_at_ && next_ == *fail_at_) {
      ++next_;
      event = Ev::failed("this engine answers at most 1 records in one call");
    } else if (one_run_ && next_ == 0 && !docs_.empty()) {
      event = Ev::records(docs_);
      next_ = docs_.size();
    } else if (next_ < docs_.size()) {
      event = Ev::record(docs_[next_++]);
    } else {
      event = Ev::end();
      ended = true;
    }
    const bool delivered = port_->send(std::move(*event)).has_value();
    if (ended && on_end) on_end();
    if (next_ >= docs_.size() && drop_port_at_end_) port_.reset();
    return delivered;
  }

  // The coordinator offers the window's room with each ask; it is noted when `offered` is set.
  bool ask(std::uint64_t room) {
    if (offered) offered(room);
    return ask();
  }

  bool row(std::uint64_t number, Row<Asking> row) {
    rows.push_back(Got{number, std::move(row), Clock::now()});
    if (hold_at_ && next_ == *hold_at_) {
      // Release the held input: the rest comes now, then the end.
      hold_at_.reset();
      port_->send(Ev::end());
    }
    return stop(rows.back());
  }

  std::vector<Got> rows;
  std::function<bool(const Got&)> stop = [](const Got& got) { return !got.row.has_value(); };
  // Runs once the end of the input is on its way (on the coordinator's thread).
  std::function<void()> on_end;
  // Sees the room offered with each ask (on the coordinator's thread).
  std::function<void(std::uint64_t)> offered;

  // After this many records, answer the next ask without sending anything until a row comes.
  void hold_at(std::size_t n) { hold_at_ = n; }
  // The record at this position fails before it reaches the coordinator.
  void fail_at(std::size_t n) { fail_at_ = n; }
  std::size_t asked() const { return next_; }
  // Release the port once the end was sent, so that only the workers hold event senders.
  void drop_port_at_end() { drop_port_at_end_ = true; }
  // Send every record in one event at the first ask.
  void in_one_run() { one_run_ = true; }

 private:
  std::optional<fork_safe::Sender<Ev>> port_;
  std::vector<Doc> docs_;
  std::size_t next_ = 0;
  std::optional<std::size_t> hold_at_;
  std::optional<std::size_t> fail_at_;
  bool drop_port_at_end_ = false;
  bool one_run_ = false;
};

struct CallSetup {
  Limits limits{};
  std::size_t width = 4;
  std::optional<RunOptions> options;
  std::optional<store::Store> store;
  bool count_cached = true;
  Cancel cancel;
};

struct Result {
  std::vector<Got> rows;
  Clock::time_point started;
  Clock::time_point ended;
  std::shared_ptr<usage::Counters> counters;
  bool pool_failed = false;
};

Result run_call(const ScriptedSending& seam, std::vector<Doc> docs, CallSetup setup,
                const std::function<void(Collect&)>& configure = {}) {
  auto [events, receiver] = fork_safe::channel<Ev>();
  Collect host(events, std::move(docs));
  if (configure) configure(host);
  Asking asker;
  auto counters = std::make_shared<usage::Counters>(std::nullopt);
  const RunOptions options = setup.options.value_or(run::options(setup.width, setup.limits.records_per_request));
  Coordinator coordinator(asker, Call{std::string(kUrl), std::string(kModel)}, std::move(setup.store),
                          Coordinator::Packer(setup.limits, core::pack::model_json(kModel).value()), options, counters,
                          setup.count_cached);
  Result result;
  result.counters = counters;
  result.started = Clock::now();
  try {
    workers::scoped<Ev>(setup.width, std::move(events), seam, setup.cancel,
                        [&](const fork_safe::Sender<send::Job>& jobs) {
                          std::move(coordinator).drive(host, receiver, jobs, setup.cancel);
                        });
  } catch (...) {
    result.pool_failed = true;
  }
  result.ended = Clock::now();
  result.rows = std::move(host.rows);
  return result;
}

Doc doc(std::uint64_t number, std::vector<std::string> questions, std::string text = "") {
  if (text.empty()) text = "record " + std::to_string(number);
  return Doc{number, std::move(text), std::move(questions)};
}

std::vector<Doc> docs(std::uint64_t n, std::string question = "Is it urgent?") {
  std::vector<Doc> list;
  for (std::uint64_t i = 0; i < n; ++i) list.push_back(doc(i, {question}));
  return list;
}

// Records about one text (one request state), each asking its own question, so that several may
// share a request.
std::vector<Doc> same_text(std::uint64_t n) {
  std::vector<Doc> list;
  for (std::uint64_t i = 0; i < n; ++i) list.push_back(doc(i, {"Is part " + std::to_string(i) + " late?"}, "one text"));
  return list;
}

Limits one_record_per_request() {
  Limits limits;
  limits.records_per_request = 1;
  return limits;
}

const Failure& failure_of(const Got& got) { return got.row.error(); }

std::string message_of(const Got& got) {
  if (got.row) return "answered";
  const Failure& failed = failure_of(got);
  if (const auto* miss = failed.if_miss()) return "miss: " + miss->miss;
  if (failed.if_refused()) return "refused";
  return error::message(*failed.engine_error());
}

std::size_t asks_sent(const ScriptedSending& seam) {
  std::size_t n = 0;
  for (const auto& seen : seam.seen()) n += seen.questions.size();
  return n;
}

// ---------------------------------------------------------------------------------------------
// Row order, shared questions and failures

TEST(RunOrder, RowsLeaveInInputOrderWhileLaterRowsFinishFirst) {
  // Each record is its own request, and each request is answered only once the next record's
  // has been: the last record's request comes back first, whatever the machine's load.
  std::array<Gate, 8> answered;
  ScriptedSending seam([&](const send::Job& job) {
    const std::uint64_t record = job.asks[0].record;
    if (record < 7) answered[record + 1].wait();
    ScriptedSending::Reply reply;
    reply.answer = [&, record](const core::pack::Ask&) {
      answered[record].open();
      return ScriptedSending::yes_no(0.75);
    };
    return reply;
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  setup.width = 8;
  const Result result = run_call(seam, docs(8), std::move(setup));

  ASSERT_EQ(result.rows.size(), 8u);
  for (std::uint64_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(result.rows[i].row.has_value()) << message_of(result.rows[i]);
    EXPECT_EQ(result.rows[i].number, i);
    EXPECT_EQ(result.rows[i].row->number, i);
    EXPECT_EQ(result.rows[i].row->answers[0].first, i);
  }
  const auto seen = seam.seen();
  ASSERT_EQ(seen.size(), 8u);
  auto finished = [&](std::uint64_t record) {
    for (const auto& s : seen) {
      if (s.records[0] == record) return s.finished;
    }
    return Clock::time_point{};
  };
  for (std::uint64_t record = 0; record < 7; ++record) EXPECT_LT(finished(record + 1), finished(record));
}

TEST(RunShared, IdenticalQuestionsAreSentOnceAndFillEveryWaiter) {
  // Record 0 asks q twice; record 1 asks q and r about the same text while q is in flight;
  // record 2 asks only q.
  ScriptedSending seam([](const send::Job& job) {
    ScriptedSending::Reply reply;
    reply.delay = 300ms;  // long enough that q is still in flight under a loaded machine
    reply.answer = [](const core::pack::Ask& ask) {
      return ScriptedSending::yes_no(ask.json->find("Is it late?") != std::string::npos ? 0.25 : 0.75);
    };
    return reply;
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  const std::string text = "The parcel arrived torn.";
  const Result result = run_call(seam,
                                 {doc(0, {"Is it urgent?", "Is it urgent?"}, text),
                                  doc(1, {"Is it urgent?", "Is it late?"}, text), doc(2, {"Is it urgent?"}, text)},
                                 std::move(setup));

  ASSERT_EQ(result.rows.size(), 3u);
  for (const Got& got : result.rows) ASSERT_TRUE(got.row.has_value()) << message_of(got);
  // Two wire questions were sent in all: q with record 0, r with record 1 (in either order).
  auto seen = seam.seen();
  ASSERT_EQ(asks_sent(seam), 2u);
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.records < b.records; });
  EXPECT_EQ(seen[0].records, std::vector<std::uint64_t>{0});
  EXPECT_EQ(seen[1].records, std::vector<std::uint64_t>{1});

  const auto& row0 = result.rows[0].row->answers;
  const auto& row1 = result.rows[1].row->answers;
  const auto& row2 = result.rows[2].row->answers;
  ASSERT_EQ(row0.size(), 2u);
  EXPECT_EQ(row0[0].key, row0[1].key);
  // One reply, one shared answer text for every waiter.
  EXPECT_EQ(row0[0].answer->get(), row0[1].answer->get());
  EXPECT_EQ(row1[0].answer->get(), row0[0].answer->get());
  EXPECT_EQ(row2[0].answer->get(), row0[0].answer->get());
  EXPECT_EQ(**row1[1].answer, ScriptedSending::yes_no(0.25));
  EXPECT_EQ(row1[0].first, 0u);  // answered by record 0's request
  EXPECT_EQ(row1[1].first, 1u);
  EXPECT_FALSE(row0[0].cached);
}

TEST(RunShared, UsageAndRequestsAreSharedAmongTheQuestionsOfOneReply) {
  ScriptedSending seam([](const send::Job&) {
    ScriptedSending::Reply reply;
    reply.usage = core::reply::Usage{10, 2};
    reply.sent = 2;
    return reply;
  });
  CallSetup setup;
  const Result result = run_call(seam, {doc(0, {"Is it urgent?", "Is it late?", "Is it paid?"})}, std::move(setup));
  ASSERT_EQ(result.rows.size(), 1u);
  ASSERT_TRUE(result.rows[0].row.has_value()) << message_of(result.rows[0]);
  const auto& answers = result.rows[0].row->answers;
  ASSERT_EQ(answers.size(), 3u);
  const std::uint64_t input[] = {4, 3, 3};
  const std::uint64_t output[] = {1, 1, 0};
  const std::uint64_t sent[] = {1, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(answers[i].usage.has_value());
    EXPECT_EQ(answers[i].usage->input_tokens, input[i]) << i;
    EXPECT_EQ(answers[i].usage->output_tokens, output[i]) << i;
    EXPECT_EQ(answers[i].sent, sent[i]) << i;
    EXPECT_EQ(*answers[i].model, "ozm-1.13.0");
  }
}

// One record asks three questions, each sent in its own request; the script decides when each
// request comes back and whether it fails.
struct Outcome {
  std::chrono::milliseconds delay;
  bool fails;
};
struct FailureCase {
  const char* name;
  Outcome q[3];
  // The status of the failure the row carries; none when it is answered.
  std::optional<std::uint16_t> carried;
};

TEST(RunFailures, TheLowestNumberedFailureWins) {
  const FailureCase cases[] = {
      {"question 2 fails first, then question 1", {{90ms, false}, {50ms, true}, {10ms, true}}, 501},
      {"question 1 answered before question 2 fails", {{40ms, false}, {10ms, false}, {60ms, true}}, 502},
      {"question 0 fails while the others are outstanding", {{10ms, true}, {120ms, false}, {120ms, false}}, 500},
      {"question 2 fails, then question 0 fails", {{60ms, true}, {10ms, false}, {20ms, true}}, 500},
      {"nothing fails", {{10ms, false}, {20ms, false}, {30ms, false}}, std::nullopt},
  };
  const std::string names[] = {"Is it urgent?", "Is it late?", "Is it paid?"};
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSending seam([&](const send::Job& job) {
      ScriptedSending::Reply reply;
      for (std::size_t i = 0; i < 3; ++i) {
        if (job.asks[0].ask.json->find(names[i]) == std::string::npos) continue;
        reply.delay = c.q[i].delay;
        if (c.q[i].fails) reply.error = error::Status{static_cast<std::uint16_t>(500 + i)};
      }
      return reply;
    });
    CallSetup setup;
    setup.limits.question_cap = 1;
    setup.width = 3;
    const Result result = run_call(seam, {doc(0, {names[0], names[1], names[2]})}, std::move(setup));
    ASSERT_FALSE(result.rows.empty());
    const Got& row = result.rows[0];
    EXPECT_EQ(row.number, 0u);
    if (!c.carried) {
      EXPECT_TRUE(row.row.has_value()) << message_of(row);
      continue;
    }
    ASSERT_FALSE(row.row.has_value());
    const auto* request = failure_of(row).if_request();
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(request->error.is<error::Status>());
    EXPECT_EQ(request->error.get_if<error::Status>()->status, *c.carried);
    EXPECT_EQ(request->first, 0u);
    EXPECT_EQ(request->last, 0u);
  }
}

TEST(RunFailures, AFailedQuestionZeroLeavesAtOnce) {
  // Both requests are on their way before the first fails; the other comes back only once the
  // failed row has left (or, should the row wait for it, after a long time): the order of the
  // two is the proof, not a clock.
  Gate late_sent, row_left;
  ScriptedSending seam([&](const send::Job& job) {
    ScriptedSending::Reply reply;
    if (job.asks[0].ask.json->find("Is it urgent?") != std::string::npos) {
      late_sent.wait();
      reply.error = error::Status{503};
    } else {
      late_sent.open();
      row_left.wait();
    }
    return reply;
  });
  CallSetup setup;
  setup.limits.question_cap = 1;
  setup.width = 2;
  auto signal_rows = [&](Collect& host) {
    host.stop = [&](const Got& got) {
      row_left.open();
      return !got.row.has_value();
    };
  };
  const Result result = run_call(seam, {doc(0, {"Is it urgent?", "Is it late?"})}, std::move(setup), signal_rows);
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_FALSE(result.rows[0].row.has_value());
  const auto seen = seam.seen();
  ASSERT_EQ(seen.size(), 2u);
  const auto& late = seen[0].questions[0].find("Is it late?") != std::string::npos ? seen[0] : seen[1];
  // Emitted before the other request came back, which the call still awaited.
  EXPECT_LT(result.rows[0].at, late.finished);
  EXPECT_GE(result.ended, late.finished);
}

TEST(RunFailures, AFailedRequestFailsItsRowsAndEndsTheCallAfterEarlierRows) {
  // Records 0 and 1 share one request, record 2 has its own, which fails.
  ScriptedSending seam([](const send::Job& job) {
    ScriptedSending::Reply reply;
    if (job.asks[0].record == 2) reply.error = error::Status{429};
    return reply;
  });
  CallSetup setup;
  setup.limits.records_per_request = 2;
  const Result result = run_call(seam, same_text(4), std::move(setup),
                                 [&](Collect& host) { host.stop = [](const Got&) { return false; }; });
  // Rows 0 and 1 are answered, rows 2 and 3 carry the request's error with its first and last
  // record; the call's error (the same) follows as the next row, unless the input had already
  // ended with no row held.
  ASSERT_GE(result.rows.size(), 4u);
  ASSERT_LE(result.rows.size(), 5u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  EXPECT_TRUE(result.rows[1].row.has_value());
  for (std::size_t i : {2, 3}) {
    ASSERT_FALSE(result.rows[i].row.has_value());
    EXPECT_EQ(message_of(result.rows[i]), "the backend answered with status 429");
    const auto* request = failure_of(result.rows[i]).if_request();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->first, 2u);
    EXPECT_EQ(request->last, 3u);
  }
  if (result.rows.size() == 5) {
    EXPECT_NE(failure_of(result.rows[4]).if_call(), nullptr);
    EXPECT_EQ(result.rows[4].number, 4u);
  }
}

TEST(RunFailures, RefusedAndMissedRecordsFailAloneAndTheCallGoesOn) {
  ScriptedSending seam;
  CallSetup setup;
  setup.limits.profile = core::backend_profile::BackendProfile{core::backend_profile::ProfileName::make("tiny").value(),
                                                               20, std::nullopt, std::nullopt, std::nullopt};
  const Result result = run_call(seam,
                                 {doc(0, {"Is it urgent?"}), doc(1, {}),
                                  doc(2, {"Is it urgent?"}, std::string(40, 'x')), doc(3, {"Is it urgent?"})},
                                 std::move(setup), [](Collect& host) { host.stop = [](const Got&) { return false; }; });
  ASSERT_EQ(result.rows.size(), 4u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  EXPECT_EQ(message_of(result.rows[1]), "miss: a record asks nothing");
  ASSERT_NE(failure_of(result.rows[2]).if_refused(), nullptr);
  EXPECT_EQ(failure_of(result.rows[2]).if_refused()->record, 2u);
  EXPECT_EQ(failure_of(result.rows[2]).if_refused()->refusal.has(), 40u);
  EXPECT_TRUE(result.rows[3].row.has_value());
  EXPECT_EQ(asks_sent(seam), 2u);
}

TEST(RunFailures, ARecordFailedUpstreamIsItsRowAndEndsTheInput) {
  ScriptedSending seam;
  std::size_t asked = 0;
  const Result result = run_call(seam, docs(4), CallSetup{}, [&](Collect& host) {
    host.fail_at(1);
    host.stop = [&](const Got&) {
      asked = host.asked();
      return false;
    };
  });
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  EXPECT_EQ(message_of(result.rows[1]), "miss: this engine answers at most 1 records in one call");
  EXPECT_EQ(asked, 2u);  // nothing was asked after the failed record
  EXPECT_EQ(seam.seen().size(), 1u);
}

TEST(RunFailures, AWrongAnswerCountGivesTheDefectAndStoresNothing) {
  testing::TempFolder folder;
  ScriptedSending seam([](const send::Job&) {
    ScriptedSending::Reply reply;
    reply.extra_answer = true;
    return reply;
  });
  CallSetup setup;
  setup.store = store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value();
  const Result result = run_call(seam, {doc(0, {"Is it urgent?", "Is it late?"})}, std::move(setup));
  ASSERT_EQ(result.rows.size(), 1u);
  ASSERT_FALSE(result.rows[0].row.has_value());
  EXPECT_EQ(message_of(result.rows[0]), "defect: a reply answered the wrong number of questions");

  // Nothing of that reply was kept.
  Asking asker;
  auto asks = asker.asks(doc(0, {"Is it urgent?", "Is it late?"})).value();
  auto store = store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value();
  const core::pack::QuestionKey keys[] = {asks[0].key, asks[1].key};
  const auto found = store.lookup(keys, Cancel()).value();
  EXPECT_FALSE(found[0].has_value());
  EXPECT_FALSE(found[1].has_value());
}

// Runs the documents once through a writable store in the folder so that their answers are kept.
void fill(const std::filesystem::path& folder, std::vector<Doc> list,
          std::function<std::string(const core::pack::Ask&)> answer = {}) {
  ScriptedSending seam([answer](const send::Job&) {
    ScriptedSending::Reply reply;
    reply.answer = answer;
    return reply;
  });
  CallSetup setup;
  setup.store = store::Store::open(folder, store::Mode::ReadWrite, false, nullptr).value();
  const Result result = run_call(seam, std::move(list), std::move(setup));
  for (const Got& got : result.rows) ASSERT_TRUE(got.row.has_value()) << message_of(got);
}

// Makes every write of an answer whose question text holds `marker` fail inside the database.
void refuse_answers_about(const std::filesystem::path& folder, const std::string& marker) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "corvantis.sqlite").c_str(), &db), SQLITE_OK);
  const std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON answers WHEN NEW.question LIKE '%" + marker +
                          "%' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST(RunFailures, AFailedStoreWriteFailsOnlyItsRowsAndTheCallGoesOn) {
  testing::TempFolder folder;
  // Create the database, then make it refuse one question's answers.
  fill(folder.path(), {doc(9, {"Is it new?"})});
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "corvantis.sqlite"));
  refuse_answers_about(folder.path(), "Is it late?");

  ScriptedSending seam;
  CallSetup setup;
  setup.limits = one_record_per_request();
  setup.store = store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value();
  const Result result = run_call(
      seam, {doc(0, {"Is it urgent?"}), doc(1, {"Is it late?"}), doc(2, {"Is it urgent?"}), doc(3, {"Is it paid?"})},
      std::move(setup), [](Collect& host) { host.stop = [](const Got&) { return false; }; });

  ASSERT_EQ(result.rows.size(), 4u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  ASSERT_FALSE(result.rows[1].row.has_value());
  const auto* request = failure_of(result.rows[1]).if_request();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->first, 1u);
  EXPECT_EQ(public_kind(request->error), error::PublicKind::Local);
  EXPECT_TRUE(result.rows[2].row.has_value());
  EXPECT_TRUE(result.rows[3].row.has_value());
}

TEST(RunLimits, InFlightRequestsNeverExceedTheMaximum) {
  // The first request comes back only once a second one is on its way, so the two overlap on
  // any machine.
  Gate second_sent;
  std::atomic<int> jobs{0};
  ScriptedSending seam([&](const send::Job&) {
    ScriptedSending::Reply reply;
    reply.delay = 15ms;
    if (++jobs == 1) {
      second_sent.wait();
    } else {
      second_sent.open();
    }
    return reply;
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  setup.width = 5;
  RunOptions options = run::options(2, 1);
  setup.options = options;
  const Result result = run_call(seam, docs(12), std::move(setup));
  ASSERT_EQ(result.rows.size(), 12u);
  EXPECT_EQ(seam.seen().size(), 12u);
  EXPECT_EQ(seam.most_at_once(), 2u);  // five workers, but two requests in flight at most
}

TEST(RunLimits, TheWindowBoundsTheRowsHeld) {
  // A window of 3 rows with one record per request: no more than three records are taken in
  // before the first row leaves, so the fourth record's request is never sent before row 0 has
  // been emitted.
  // The first three requests come back only once all three are on their way; the seam counts
  // how many requests found three on their way at once.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0, together = 0;
  ScriptedSending seam([&](const send::Job&) {
    std::unique_lock lock(mutex);
    const int mine = ++started;
    changed.notify_all();
    if (mine <= 3 && changed.wait_for(lock, 10s, [&] { return started >= 3; })) ++together;
    return ScriptedSending::Reply{};
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  RunOptions options = run::options(8, 1);
  options.window = 3;
  setup.options = options;
  setup.width = 8;
  const Result result = run_call(seam, docs(6), std::move(setup));
  ASSERT_EQ(result.rows.size(), 6u);
  const auto seen = seam.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(together, 3);
  EXPECT_LE(seam.most_at_once(), 3u);
  EXPECT_GE(seen[3].started, result.rows[0].at);
}

TEST(RunLimits, WhileARequestWaitsForAWorkerTheHostIsOfferedRoomForOneRecord) {
  // One worker, one record per request and a window of 100: the first request is held until the
  // host has been asked six times, so the requests of the records after it wait for the worker.
  // A host that sends runs of records then takes them one at a time, as fast as requests leave,
  // rather than filling the window (a place call's window spans its whole input).
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> rooms;
  ScriptedSending seam([&](const send::Job&) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return rooms.size() >= 6; });
    return ScriptedSending::Reply{};
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  setup.width = 1;
  RunOptions options = run::options(1, 1);
  options.window = 100;
  setup.options = options;
  const Result result = run_call(seam, docs(8), std::move(setup), [&](Collect& host) {
    host.offered = [&](std::uint64_t room) {
      const std::lock_guard lock(mutex);
      rooms.push_back(room);
      changed.notify_all();
    };
  });
  ASSERT_EQ(result.rows.size(), 8u);
  const std::lock_guard lock(mutex);
  ASSERT_GE(rooms.size(), 6u);
  EXPECT_EQ(rooms.front(), 100u) << "nothing waits before the first record";
  // By the fifth ask three records have come and the first request is still held, so at least
  // one request waits.
  EXPECT_EQ(rooms[4], 1u);
  EXPECT_EQ(rooms[5], 1u);
}

TEST(RunLimits, WindowIsWidthPlusOneTimesRecordsPerRequestSaturating) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t width, records, window;
  } cases[] = {{4, 4096, 20480}, {32, 1, 33}, {1, 0, 2}, {4, most / 2, most}, {most, 1, most}, {0, 7, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(window(c.width, c.records), c.window) << c.width << " x " << c.records;
  }
  const RunOptions options = run::options(4, 4096);
  EXPECT_EQ(options.linger, 50ms);
  EXPECT_EQ(options.max_in_flight, 4u);
  EXPECT_FALSE(options.keep_going);
}

TEST(RunLimits, TheLingerClosesAnOpenRequestAfterAbout50Ms) {
  // Two records arrive, then the host has nothing more for a while: the open request is sent
  // when the linger has passed, without waiting for the window to fill.
  ScriptedSending seam;
  CallSetup setup;
  std::vector<Clock::time_point> asked;
  const Result result = run_call(seam, same_text(2), std::move(setup), [](Collect& host) { host.hold_at(2); });
  ASSERT_EQ(result.rows.size(), 2u);
  const auto seen = seam.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].records, (std::vector<std::uint64_t>{0, 1}));
  const auto waited = seen[0].started - result.started;
  EXPECT_GE(waited, 45ms);
  EXPECT_LT(waited, 50ms + testing::kSlack);  // nothing else would send it
}

// ---------------------------------------------------------------------------------------------
// Stores

TEST(RunStore, AHitInAReadWriteStoreSendsNothing) {
  testing::TempFolder folder;
  fill(folder.path(), {doc(0, {"Is it urgent?", "Is it late?"})});

  ScriptedSending seam;
  CallSetup setup;
  setup.store = store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value();
  setup.cancel.facts.emplace();
  const Cancel cancel = setup.cancel;
  const Result result = run_call(seam, {doc(0, {"Is it urgent?", "Is it late?"})}, std::move(setup));
  ASSERT_EQ(result.rows.size(), 1u);
  ASSERT_TRUE(result.rows[0].row.has_value()) << message_of(result.rows[0]);
  EXPECT_TRUE(seam.seen().empty());
  for (const Answered& answered : result.rows[0].row->answers) {
    EXPECT_TRUE(answered.cached);
    EXPECT_EQ(answered.sent, 0u);
    EXPECT_EQ(answered.first, 0u);
    EXPECT_EQ(**answered.answer, ScriptedSending::yes_no(0.75));
    EXPECT_EQ(*answered.model, "ozm-1.13.0");
    ASSERT_TRUE(answered.usage.has_value());  // the stored shares of usage {10, 3}
  }
  EXPECT_EQ(result.rows[0].row->answers[0].usage->input_tokens, 5u);
  EXPECT_EQ(result.rows[0].row->answers[0].usage->output_tokens, 2u);
  EXPECT_EQ(result.counters->totals().cache_answers, 2u);
  EXPECT_EQ(cancel.facts->snapshot().cache_answers, 2u);
}

// Records that come in one event are looked up together and give the rows, failures and requests
// the same records give when they come one at a time: stored and fresh questions mixed, a
// question two records ask (stored, and fresh) served or sent once, a record its asker refuses.
TEST(RunStore, ARunOfRecordsInOneEventGivesWhatRecordsOneAtATimeGive) {
  const std::vector<Doc> stored = {doc(0, {"Is it urgent?"}), doc(2, {"Is it urgent?", "Is it late?"})};
  const std::vector<Doc> input = {doc(0, {"Is it urgent?"}),
                                  doc(1, {"Is it new?"}),
                                  doc(2, {"Is it late?", "Is it new?", "Is it urgent?"}),
                                  doc(3, {}),
                                  doc(4, {"Is it new?"}, "record 1"),
                                  doc(5, {"Is it urgent?"}, "record 0")};
  struct Seen {
    std::vector<std::string> messages;
    std::vector<std::vector<bool>> cached;
    std::size_t sent = 0;
  };
  auto run = [&](bool one_run) {
    testing::TempFolder folder;
    fill(folder.path(), stored);
    // No reply comes before the whole input is in: a record that asks what an earlier record
    // sent then always finds that question on its way, not yet in the store, in both forms.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    ScriptedSending seam([&](const send::Job&) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 10s, [&] { return ended; });
      return ScriptedSending::Reply{};
    });
    CallSetup setup;
    setup.store = store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value();
    const Result result = run_call(seam, input, std::move(setup), [&](Collect& host) {
      host.stop = [](const Got&) { return false; };
      host.on_end = [&] {
        {
          std::lock_guard lock(mutex);
          ended = true;
        }
        changed.notify_all();
      };
      if (one_run) host.in_one_run();
    });
    Seen seen;
    for (const Got& got : result.rows) {
      seen.messages.push_back(std::to_string(got.number) + " " + message_of(got));
      std::vector<bool> cached;
      if (got.row) {
        for (const Answered& answered : got.row->answers) cached.push_back(answered.cached);
      }
      seen.cached.push_back(cached);
    }
    seen.sent = asks_sent(seam);
    return seen;
  };
  const Seen alone = run(false);
  const Seen together = run(true);
  ASSERT_EQ(alone.messages.size(), input.size());
  EXPECT_EQ(alone.messages[3], "3 miss: a record asks nothing");
  EXPECT_EQ(alone.cached[2], (std::vector<bool>{true, false, true}));
  EXPECT_EQ(alone.cached[4], (std::vector<bool>{false}));  // on its way for record 1
  EXPECT_EQ(alone.cached[5], (std::vector<bool>{true}));
  EXPECT_EQ(alone.sent, 2u);  // "Is it new?" about record 1 and about record 2
  EXPECT_EQ(together.messages, alone.messages);
  EXPECT_EQ(together.cached, alone.cached);
  EXPECT_EQ(together.sent, alone.sent);
}

// Whether another connection can write to the database within `patience` (SQLite's own busy
// handler waits on its side).
bool another_connection_writes(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "corvantis.sqlite").c_str(), &db) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db, static_cast<int>(patience.count()));
  const bool written = sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE answers SET taken_at = taken_at; COMMIT", nullptr,
                                    nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return written;
}

// Sends its records in one run whose asks the record side made for the first record only, then
// met a fault; keeps every row.
struct FaultedRun {
  fork_safe::Sender<Ev> port;
  std::vector<Doc> docs;
  std::vector<Got> rows;

  bool ask() {
    Made<std::string> made;
    made.asks.push_back(Asking().asks(docs.front()));
    made.fault.emplace(error::Defect{"the record side failed"});
    return port.send(Ev::records(docs, std::move(made))).has_value();
  }
  bool row(std::uint64_t number, Row<Asking> row) {
    rows.push_back(Got{number, std::move(row), Clock::now()});
    return false;
  }
};

// A run whose asks the record side could not make ends the call with its fault as soon as it is
// taken: no record of it is answered, no request goes out and no row comes, with or without a
// store to look its asks up in.
TEST(RunFault, ARunWithTheRecordSidesFaultEndsTheCallWithIt) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    testing::TempFolder folder;
    ScriptedSending seam;
    auto [events, receiver] = fork_safe::channel<Ev>();
    FaultedRun host{events, docs(3)};
    Asking asker;
    std::optional<store::Store> store;
    if (stored) store.emplace(store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value());
    Coordinator coordinator(asker, Call{std::string(kUrl), std::string(kModel)}, std::move(store),
                            Coordinator::Packer(Limits{}, core::pack::model_json(kModel).value()),
                            run::options(4, Limits{}.records_per_request), nullptr, true);
    const Cancel cancel;
    const auto ran =
        workers::scoped<Ev>(4, std::move(events), seam, cancel, [&](const fork_safe::Sender<send::Job>& jobs) {
          return std::move(coordinator).drive(host, receiver, jobs, cancel);
        });
    ASSERT_FALSE(ran);
    EXPECT_EQ(error::message(ran.error()), "defect: the record side failed");
    EXPECT_TRUE(host.rows.empty());
    EXPECT_TRUE(seam.seen().empty());
  }
}

// Sends its first records one per ask; the asks after them are left for another thread to
// answer.
struct PausedInput {
  fork_safe::Sender<Ev> port;
  std::vector<Doc> first;
  std::atomic<std::size_t> asked{0};
  std::vector<Got> rows;

  bool ask() {
    const std::size_t n = asked++;
    return n >= first.size() || port.send(Ev::record(first[n])).has_value();
  }
  bool row(std::uint64_t number, Row<Asking> row) {
    rows.push_back(Got{number, std::move(row), Clock::now()});
    return !rows.back().row.has_value();
  }
};

// Cached records that follow one another share one read of the store; the coordinator lets it go
// before it waits for more input, so a writer elsewhere is never kept out by a paused input.
TEST(RunStore, AWriterGetsInWhileTheInputPauses) {
  testing::TempFolder folder;
  const std::vector<Doc> input = docs(8);
  fill(folder.path(), input);

  ScriptedSending seam;
  auto [events, receiver] = fork_safe::channel<Ev>();
  PausedInput host{events, std::vector<Doc>(input.begin(), input.begin() + 4)};
  std::atomic<bool> written{false};
  std::thread feeder([&, port = events] {
    while (host.asked < 5) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the coordinator waits for the fifth record
    written = another_connection_writes(folder.path(), 10s);
    for (std::size_t i = 4; i < input.size(); ++i) EXPECT_TRUE(port.send(Ev::record(input[i])).has_value());
    EXPECT_TRUE(port.send(Ev::end()).has_value());
  });
  Asking asker;
  auto counters = std::make_shared<usage::Counters>(std::nullopt);
  Coordinator coordinator(asker, Call{std::string(kUrl), std::string(kModel)},
                          store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value(),
                          Coordinator::Packer(Limits{}, core::pack::model_json(kModel).value()),
                          run::options(4, Limits{}.records_per_request), counters, true);
  const Cancel cancel;
  workers::scoped<Ev>(4, std::move(events), seam, cancel, [&](const fork_safe::Sender<send::Job>& jobs) {
    std::move(coordinator).drive(host, receiver, jobs, cancel);
  });
  feeder.join();
  EXPECT_TRUE(written) << "the coordinator kept the store read while it waited for input";
  ASSERT_EQ(host.rows.size(), input.size());
  for (const Got& got : host.rows) {
    ASSERT_TRUE(got.row.has_value()) << message_of(got);
    EXPECT_TRUE(got.row->answers[0].cached);
  }
  EXPECT_TRUE(seam.seen().empty());
  EXPECT_TRUE(another_connection_writes(folder.path(), 10s)) << "the call left the store read open";
}

TEST(RunStore, ReplayOnlyMissesAndUndecodableEntriesFailTheirRowOnly) {
  testing::TempFolder folder;
  // "Is it late?" is stored with an answer that no longer decodes.
  fill(folder.path(), {doc(0, {"Is it urgent?", "Is it late?"})}, [](const core::pack::Ask& ask) {
    return ask.json->find("Is it late?") != std::string::npos ? std::string(R"({"type":"noul","noul":7})")
                                                              : ScriptedSending::yes_no(0.75);
  });

  ScriptedSending seam;
  CallSetup setup;
  setup.store = store::Store::open(folder.path(), store::Mode::ReadOnly, false, nullptr).value();
  const Result result = run_call(seam,
                                 {doc(0, {"Is it urgent?"}), doc(1, {"Is it paid?"}),
                                  doc(0, {"Is it urgent?", "Is it late?"}), doc(0, {"Is it urgent?"})},
                                 std::move(setup), [](Collect& host) { host.stop = [](const Got&) { return false; }; });
  EXPECT_TRUE(seam.seen().empty());
  ASSERT_EQ(result.rows.size(), 4u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  EXPECT_TRUE(result.rows[3].row.has_value());

  Asking asker;
  const auto missing = asker.asks(doc(1, {"Is it paid?"})).value()[0].key;
  const auto damaged = asker.asks(doc(0, {"Is it late?"})).value()[0].key;

  ASSERT_FALSE(result.rows[1].row.has_value());
  const auto* miss = failure_of(result.rows[1]).if_request();
  ASSERT_NE(miss, nullptr);
  EXPECT_EQ(miss->error, error::Error(error::ReplayMiss{missing.hex()}));
  EXPECT_EQ(miss->first, 1u);
  EXPECT_EQ(miss->last, 1u);

  ASSERT_FALSE(result.rows[2].row.has_value());
  const auto* malformed = failure_of(result.rows[2]).if_request();
  ASSERT_NE(malformed, nullptr);
  EXPECT_EQ(malformed->error,
            error::Error(error::StoreMalformed{
                "corvantis.jsonl", "holds an answer to question `" + damaged.hex() + "` that no longer decodes"}));
}

TEST(RunStore, UndecodableEntriesAreAskedAgainInAWritableStore) {
  testing::TempFolder folder;
  fill(folder.path(), {doc(0, {"Is it urgent?"})}, [](const core::pack::Ask&) { return std::string("{}"); });
  ScriptedSending seam;
  CallSetup setup;
  setup.store = store::Store::open(folder.path(), store::Mode::ReadWrite, false, nullptr).value();
  const Result result = run_call(seam, {doc(0, {"Is it urgent?"})}, std::move(setup));
  ASSERT_EQ(result.rows.size(), 1u);
  ASSERT_TRUE(result.rows[0].row.has_value());
  EXPECT_FALSE(result.rows[0].row->answers[0].cached);
  EXPECT_EQ(asks_sent(seam), 1u);
}

TEST(RunStore, WriteOverReplayNeverLooksUp) {
  testing::TempFolder folder;
  fill(folder.path(), {doc(0, {"Is it urgent?"}), doc(1, {"Is it urgent?"})});
  ScriptedSending seam;
  CallSetup setup;
  setup.store = store::Store::open(folder.path(), store::Mode::WriteOverReplay, false, nullptr).value();
  const Result result = run_call(seam, {doc(0, {"Is it urgent?"}), doc(1, {"Is it urgent?"})}, std::move(setup));
  ASSERT_EQ(result.rows.size(), 2u);
  for (const Got& got : result.rows) {
    ASSERT_TRUE(got.row.has_value());
    EXPECT_FALSE(got.row->answers[0].cached);
  }
  EXPECT_EQ(asks_sent(seam), 2u);
  EXPECT_EQ(result.counters->totals().cache_answers, 0u);
}

// ---------------------------------------------------------------------------------------------
// Stops

TEST(RunStops, ACancelInFlightSendsNoNewJobAndEndsWithTheCallsError) {
  CallSetup setup;
  setup.limits = one_record_per_request();
  setup.options = run::options(2, 1);
  const std::shared_ptr<std::atomic<bool>> stopped = setup.cancel.stopped;
  Gate cancelled;
  ScriptedSending seam([&](const send::Job& job) {
    ScriptedSending::Reply reply;
    reply.delay = 80ms;
    if (job.asks[0].record == 1) {
      *stopped = true;  // the call is cancelled now
      cancelled.open();
    } else if (job.asks[0].record == 0) {
      cancelled.wait();  // record 0 is still in flight when the cancel comes
    }
    return reply;
  });
  const Result result = run_call(seam, docs(6), std::move(setup));

  // Records 0 and 1 were in flight: their rows still leave, then the cancel as the next row.
  const auto seen = seam.seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(result.rows.size(), 3u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  EXPECT_TRUE(result.rows[1].row.has_value());
  ASSERT_FALSE(result.rows[2].row.has_value());
  EXPECT_EQ(result.rows[2].number, 2u);
  ASSERT_NE(failure_of(result.rows[2]).if_call(), nullptr);
  EXPECT_EQ(message_of(result.rows[2]), "the call was cancelled");
  for (const auto& s : seen) EXPECT_LE(s.finished, result.ended);
}

TEST(RunStops, AHostStopDropsQueuedJobsAndAwaitsThoseInFlight) {
  // Record 0's request comes back once record 1's is on its way.
  Gate second_sent;
  ScriptedSending seam([&](const send::Job& job) {
    ScriptedSending::Reply reply;
    if (job.asks[0].record == 0) {
      second_sent.wait();
      reply.delay = 10ms;
    } else {
      second_sent.open();
      reply.delay = 200ms;
    }
    return reply;
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  setup.options = run::options(2, 1);
  const Result result =
      run_call(seam, docs(6), std::move(setup), [](Collect& host) { host.stop = [](const Got&) { return true; }; });
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  const auto seen = seam.seen();
  ASSERT_EQ(seen.size(), 2u);  // record 1 was in flight; 2 to 5 never went out
  for (const auto& s : seen) EXPECT_GE(result.ended, s.finished);
  EXPECT_GE(result.ended - result.started, 200ms);
}

TEST(RunStops, AnEmptyInputEndsWithoutARow) {
  ScriptedSending seam;
  const Result result = run_call(seam, {}, CallSetup{});
  EXPECT_TRUE(result.rows.empty());
  EXPECT_TRUE(seam.seen().empty());
}

// ---------------------------------------------------------------------------------------------
// A worker that fails while sending never leaves the call waiting

TEST(RunWorkerFaults, ASenderThatThrowsEndsTheCallWithTheDefect) {
  ScriptedSending seam([](const send::Job& job) {
    ScriptedSending::Reply reply;
    reply.throws = job.asks[0].record == 1;
    return reply;
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  const Result result = run_call(seam, docs(4), std::move(setup));
  EXPECT_TRUE(result.pool_failed);  // the worker's failure is raised again after the join
  EXPECT_LT(result.ended - result.started, 1s);
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_TRUE(result.rows[0].row.has_value());
  EXPECT_EQ(message_of(result.rows[1]), "defect: a worker failed while sending a request");
  // The abandoned job still names its asks: the row fails as that request's failure.
  const auto* request = failure_of(result.rows[1]).if_request();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->first, 1u);
  EXPECT_EQ(request->last, 1u);
}

TEST(RunWorkerFaults, EveryWorkerDyingEndsTheCallWithTheDefect) {
  ScriptedSending seam([](const send::Job&) {
    ScriptedSending::Reply reply;
    reply.throws = true;
    return reply;
  });
  CallSetup setup;
  setup.limits = one_record_per_request();
  setup.width = 2;
  const Result result = run_call(seam, docs(6), std::move(setup));
  EXPECT_TRUE(result.pool_failed);
  EXPECT_LT(result.ended - result.started, 1s);
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(message_of(result.rows[0]), "defect: a worker failed while sending a request");
}

TEST(RunWorkerFaults, AClosedEventChannelWithRequestsInFlightIsTheDefect) {
  // Workers that take jobs and end without reporting them; once the host has sent the end of
  // input and released its port, nothing can come back on the event channel.
  auto [events, receiver] = fork_safe::channel<Ev>();
  auto [job_sender, job_receiver] = fork_safe::channel<send::Job>();
  std::vector<std::thread> workers;
  std::atomic<int> taken{0};
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&, worker_events = events]() mutable {
      if (auto job = job_receiver.recv()) ++taken;
      { [[maybe_unused]] auto gone = std::move(worker_events); }
    });
  }
  Collect host(events, docs(3));
  { [[maybe_unused]] auto released = std::move(events); }
  host.drop_port_at_end();
  Asking asker;
  Cancel cancel;
  Limits limits = one_record_per_request();
  Coordinator coordinator(asker, Call{std::string(kUrl), std::string(kModel)}, std::nullopt,
                          Coordinator::Packer(limits, core::pack::model_json(kModel).value()), run::options(2, 1),
                          nullptr, false);
  const auto started = Clock::now();
  std::move(coordinator).drive(host, receiver, job_sender, cancel);
  const auto took = Clock::now() - started;
  { [[maybe_unused]] auto closed = std::move(job_sender); }
  for (auto& worker : workers) worker.join();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(taken.load(), 2);
  ASSERT_EQ(host.rows.size(), 1u);
  EXPECT_EQ(host.rows[0].number, 0u);
  ASSERT_NE(failure_of(host.rows[0]).if_call(), nullptr);
  EXPECT_EQ(message_of(host.rows[0]), "defect: a worker failed while sending a request");
}

// ---------------------------------------------------------------------------------------------
// End to end: the real request sender over the loopback backend, and a real SQLite store

class Loopback : public ::testing::Test {
 protected:
  // Runs 100 records (ten to a request) through the loopback backend with the store in the
  // folder; returns the rows.
  std::vector<Got> run_through(store::Mode mode, std::shared_ptr<usage::Counters> counters) {
    const auto backend = core::backend::Backend::resolve(server_.url(), std::nullopt, kModel).value();
    const Cancel cancel;
    auto limits = engine::limits::current(engine::process::current(), cancel).value();
    send::Sender sender(send::Setup{.backend = backend,
                                    .key_source = [] { return std::expected<std::string, error::Error>("sk-test"); },
                                    .send_limit = std::nullopt,
                                    .initial_backoff = 10ms,
                                    .max_retries = 3,
                                    .client = engine::http::Client::with_roots(10s, false, limits, nullptr),
                                    .counters = counters,
                                    .model_json = core::pack::model_json(kModel).value(),
                                    .probe = std::nullopt,
                                    .collect_attempts = false,
                                    .keep_going = false});
    std::vector<Doc> list;
    for (std::uint64_t i = 0; i < 100; ++i) {
      list.push_back(
          doc(i, {"Is it urgent?", "Is part " + std::to_string(i % 7) + " late?"}, "batch " + std::to_string(i / 10)));
    }
    auto [events, receiver] = fork_safe::channel<Ev>();
    Collect host(events, std::move(list));
    Asking asker(backend.url.text());
    Limits packing;
    packing.records_per_request = 10;
    Coordinator coordinator(asker, Call{backend.url.text(), std::string(kModel)},
                            store::Store::open(folder_.path(), mode, false, nullptr).value(),
                            Coordinator::Packer(packing, core::pack::model_json(kModel).value()), run::options(4, 10),
                            counters, true);
    workers::scoped<Ev>(4, std::move(events), sender, cancel, [&](const fork_safe::Sender<send::Job>& jobs) {
      std::move(coordinator).drive(host, receiver, jobs, cancel);
    });
    return std::move(host.rows);
  }

  testing::Loopback server_;
  testing::TempFolder folder_;
};

TEST_F(Loopback, ASecondRunIsServedWhollyFromTheStore) {
  auto counters = std::make_shared<usage::Counters>(std::nullopt);
  const std::vector<Got> first = run_through(store::Mode::ReadWrite, counters);
  ASSERT_EQ(first.size(), 100u);
  const std::size_t requests = server_.count();
  EXPECT_EQ(requests, 10u);  // one request per text, its repeated questions sent once
  for (std::uint64_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(first[i].row.has_value()) << i << ": " << message_of(first[i]);
    EXPECT_EQ(first[i].row->number, i);
    for (const Answered& answered : first[i].row->answers) {
      EXPECT_FALSE(answered.cached);
      ASSERT_TRUE(answered.answer.has_value());
      EXPECT_EQ(**answered.answer, R"({"type":"noul","noul":0.75})");
    }
  }
  EXPECT_EQ(counters->totals().cache_answers, 0u);

  const std::vector<Got> second = run_through(store::Mode::ReadWrite, counters);
  EXPECT_EQ(server_.count(), requests);  // nothing more was sent
  ASSERT_EQ(second.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(second[i].row.has_value()) << i << ": " << message_of(second[i]);
    EXPECT_EQ(second[i].row->number, i);
    ASSERT_EQ(second[i].row->answers.size(), 2u);
    for (std::size_t q = 0; q < 2; ++q) {
      const Answered& cached = second[i].row->answers[q];
      const Answered& live = first[i].row->answers[q];
      EXPECT_TRUE(cached.cached);
      EXPECT_EQ(cached.key, live.key);
      EXPECT_EQ(**cached.answer, **live.answer);
      EXPECT_EQ(*cached.model, *live.model);
      EXPECT_EQ(cached.usage, live.usage);
    }
  }
  EXPECT_EQ(counters->totals().cache_answers, 200u);
}

}  // namespace
}  // namespace corvantis::engine::pipeline::run
