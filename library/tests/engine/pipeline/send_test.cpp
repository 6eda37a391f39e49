// Sending jobs end to end against the loopback backend: what goes on the wire for a job and its
// halves, what each Done carries back, and what is asked, checked and counted once per call.
#include "engine/pipeline/send.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../core/adapters/ostrivel/questions.hpp"
#include "core/adapters/ostrivel/request.hpp"
#include "core/pack.hpp"
#include "core/plan.hpp"
#include "core/recording.hpp"
#include "engine/fork_safe.hpp"
#include "engine/limits.hpp"
#include "engine/process.hpp"
#include "engine/workers.hpp"
#include "support/loopback.hpp"
#include "support/usage_files.hpp"

namespace {

using namespace std::chrono_literals;
namespace send = corvantis::engine::pipeline::send;
namespace error = corvantis::engine::error;
namespace core = corvantis::core;
namespace send_budget = corvantis::engine::send_budget;
namespace usage = corvantis::engine::usage;
namespace fork_safe = corvantis::engine::fork_safe;
using core::adapters::ostrivel::DecodeError;
using core::result::attempt::AttemptObservation;
using corvantis::engine::Cancel;
using corvantis::testing::Loopback;
using corvantis::testing::Recorded;
using corvantis::testing::Reply;

constexpr std::string_view kModel = "ozm-1.13.0";
// Built once and shared by setup, job and body_of, so the bodies the tests expect are joined from
// the same model JSON the Sender is given; value() throws if packing fails, which aborts the whole
// test binary at start-up.
const std::string kModelJson = core::pack::model_json(kModel).value();

// The address is resolved against kModel; value() throws on a failed resolution, so a bad address
// fails the test rather than yielding an empty backend.
core::backend::Backend backend_at(std::string_view address) {
  return core::backend::Backend::resolve(address, std::nullopt, kModel).value();
}

// Limits are read for the current process with a fresh, unstopped Cancel, and the client gets a 10
// s timeout; every Sender built through setup gets its own client from here.
corvantis::engine::http::Client client() {
  const Cancel cancel;
  auto limits = corvantis::engine::limits::current(corvantis::engine::process::current(), cancel).value();
  return corvantis::engine::http::Client::with_roots(10s, false, limits, nullptr);
}

// The key source of an engine, counting how often it is asked.
struct Keys {
  // The key handed out on every call unless a case replaces it; the worker test checks it comes
  // back as the "Bearer sk-live-1" header.
  std::expected<std::string, error::Error> outcome = std::string("sk-live-1");
  // A delay inside each fetch, long enough that concurrent workers would overlap in the key source
  // if each fetched its own key.
  std::chrono::milliseconds hold{0};
  // Atomic because worker threads may call the source at the same time.
  std::atomic<int> calls{0};

  // The lambda captures this, so a Keys must outlive every Sender built from its source; each call
  // returns a copy of outcome.
  send::KeySource source() {
    return [this]() {
      ++calls;
      std::this_thread::sleep_for(hold);
      return outcome;
    };
  }
};

// A store's write probe, counting how often it runs.
struct Probe {
  // Default-constructed, this is a success, so a Probe with no outcome set passes.
  std::expected<void, error::Error> outcome;
  std::atomic<int> calls{0};

  send::Probe check() {
    return [this]() {
      ++calls;
      // The sleep widens the window in which several workers would each run the probe if its
      // result were not shared.
      std::this_thread::sleep_for(20ms);
      return outcome;
    };
  }
};

// Per-test tweaks to setup; a null counters means setup makes fresh counters with no usage folder.
struct Options {
  bool collect_attempts = false;
  bool keep_going = false;
  std::optional<send::Probe> probe;
  std::shared_ptr<usage::Counters> counters;
};

// A 10 ms initial backoff and three retries keep retrying cases fast; no send_limit is set, so
// only the call's own budget applies unless a test overwrites send_limit afterwards.
send::Setup setup(const core::backend::Backend& backend, send::KeySource keys, Options options = {}) {
  return send::Setup{.backend = backend,
                     .key_source = std::move(keys),
                     .send_limit = std::nullopt,
                     .initial_backoff = 10ms,
                     .max_retries = 3,
                     .client = client(),
                     .counters = options.counters ? options.counters : std::make_shared<usage::Counters>(std::nullopt),
                     .model_json = kModelJson,
                     .probe = std::move(options.probe),
                     .collect_attempts = options.collect_attempts,
                     .keep_going = options.keep_going};
}

// A job of n yes/no questions about one text, asked by records 10, 11, ...
send::Job job(const core::backend::Backend& backend, std::size_t n,
              std::string_view text = "The invoice was charged twice.") {
  // Each question is a yes/no decision numbered from 1, so the n asks of one job differ only by
  // their point number.
  std::vector<core::question::Question> questions;
  for (std::size_t i = 0; i < n; ++i)
    questions.push_back(wire_test::decide("Is point " + std::to_string(i + 1) + " true?"));
  // value() throws if the plan cannot be made, so a bad text or question list fails the test
  // outright.
  const auto plan = core::plan::Plan::make(core::text::Evidence::text(std::string(text)).value(), std::string(kModel),
                                           false, std::move(questions))
                        .value();
  // The asks are packed for this backend's URL, so a job built for one backend is only meant for a
  // Sender of that backend.
  auto asks = core::pack::asks(backend.url.text(), plan).value();
  send::Job out;
  // All asks of one plan share the first ask's state, whose text is used both here and in body_of.
  out.state = asks.front().state;
  // Records start at 10 so they never equal the ask indices, and carries can tell a Done that
  // holds the right asks from one that merely holds the right count.
  for (std::size_t i = 0; i < asks.size(); ++i) out.asks.push_back(send::Asked{asks[i], 10 + i});
  // The same join as body_of, so body_of(job, 0, job.asks.size()) equals job.body, which the
  // halving test relies on for its first recorded request.
  out.body = core::adapters::ostrivel::request::join(
      out.state->text(), kModelJson, out.asks, [](const send::Asked& a) -> std::string_view { return *a.ask.json; });
  return out;
}

// The body of a request for the asks [first, first + count) of a job, numbered from q1.
std::string body_of(const send::Job& job, std::size_t first, std::size_t count) {
  // first + count must not exceed the job's asks, since span::subspan does not check its bounds.
  const std::span<const send::Asked> part = std::span(job.asks).subspan(first, count);
  // The part is renumbered from q1, so a half's body differs from the matching slice of the whole
  // body even though it asks the same questions.
  return core::adapters::ostrivel::request::join(job.state->text(), kModelJson, part,
                                                 [](const send::Asked& a) -> std::string_view { return *a.ask.json; });
}

// The records of a Done's asks, and whether they are the job's asks [first, first + count).
bool carries(const send::Done& done, const send::Job& job, std::size_t first, std::size_t count) {
  // Record and ask key are compared position by position, so a Done holding the right asks in
  // another order does not count as carrying them.
  if (done.asks.size() != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (done.asks[i].record != job.asks[first + i].record || done.asks[i].ask.key != job.asks[first + i].ask.key) {
      return false;
    }
  }
  return true;
}

// done.attempts is dereferenced without a check, so this is only called on a Done whose attempt
// list is present.
std::vector<std::uint64_t> ordinals(const send::Done& done) {
  std::vector<std::uint64_t> out;
  for (const auto& seen : *done.attempts) out.push_back(seen.ordinal);
  return out;
}

// Whole seconds since the epoch, the unit of Done::answered_at, so a reply landing within the same
// second as before or after still falls inside the bounds.
std::uint64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A 413 with no body, which makes a request of more than one ask be halved.
const Reply k413{.status = 413};
// A 400 whose body names max_tokens_exceeded, which the cases below show is halved like a 413 but
// surfaces as BadRequest.
const Reply kTokenLimit{.status = 400, .body = R"({"detail":{"error_type":"max_tokens_exceeded","limit":8192}})"};
// A 400 with no body, which the cases below show is returned as Status 400 with no halving.
const Reply kPlain400{.status = 400};

TEST(Send, HalvesARequestRefusedAsTooLargeOnceAndNeverAgain) {
  // What one Done must hold: its slice of the job's asks, its error or none, how many requests it
  // counts as sent, whether it got a reply time, and the ordinals of the attempts it carries.
  struct Want {
    std::size_t first;
    std::size_t count;
    std::optional<error::Error> error;  // none: answered
    std::uint64_t sent;
    bool posted;
    std::vector<std::uint64_t> ordinals;
  };
  // Each case scripts the loopback's first replies; later requests are answered, as the answered
  // halves show. For five asks, a 413 gives halves of 3 and 2, the first half taking the larger
  // share.
  struct Case {
    const char* name;
    std::size_t asks;
    std::vector<Reply> script;
    bool keep_going = false;
    std::optional<std::uint64_t> shared_bound;  // a request budget shared through the call
    std::vector<Want> dones;
    // The recorded bodies, as (first ask, count) of the job.
    std::vector<std::pair<std::size_t, std::size_t>> bodies;
  };
  // A 413 surfaces as this Status, both on the half that got it and on the half that inherits it
  // unsent.
  const error::Error s413 = error::Status{413};
  const std::vector<Case> cases = {
      {"413, both halves answered",
       5,
       {k413},
       false,
       std::nullopt,
       {{0, 3, std::nullopt, 2, true, {1, 2}}, {3, 2, std::nullopt, 1, true, {1, 3}}},
       {{0, 5}, {0, 3}, {3, 2}}},
      {"413 again for the first half: the second inherits it unsent",
       5,
       {k413, k413},
       false,
       std::nullopt,
       {{0, 3, s413, 2, true, {1, 2}}, {3, 2, s413, 0, false, {1}}},
       {{0, 5}, {0, 3}}},
      {"token limit twice without keep-going",
       5,
       {kTokenLimit, kTokenLimit},
       false,
       std::nullopt,
       {{0, 3, error::BadRequest{}, 2, true, {1, 2}}, {3, 2, error::BadRequest{}, 0, false, {1}}},
       {{0, 5}, {0, 3}}},
      {"token limit twice with keep-going: the second half is still sent",
       5,
       {kTokenLimit, kTokenLimit},
       true,
       std::nullopt,
       {{0, 3, error::BadRequest{}, 2, true, {1, 2}}, {3, 2, std::nullopt, 1, true, {1, 3}}},
       {{0, 5}, {0, 3}, {3, 2}}},
      {"keep-going stops at a spent send budget",
       5,
       {k413},
       true,
       1,
       {{0, 3, error::BudgetSpentInCall{}, 1, false, {1}}, {3, 2, error::BudgetSpentInCall{}, 0, false, {1}}},
       {{0, 5}}},
      {"three asks split two and one",
       3,
       {k413},
       false,
       std::nullopt,
       {{0, 2, std::nullopt, 2, true, {1, 2}}, {2, 1, std::nullopt, 1, true, {1, 3}}},
       {{0, 3}, {0, 2}, {2, 1}}},
      {"a plain 400 is not split",
       5,
       {kPlain400},
       false,
       std::nullopt,
       {{0, 5, error::Status{400}, 1, true, {1}}},
       {{0, 5}}},
      {"a token limit for one ask is not split",
       1,
       {kTokenLimit},
       false,
       std::nullopt,
       {{0, 1, error::BadRequest{}, 1, true, {1}}},
       {{0, 1}}},
      {"a 413 for one ask is not split", 1, {k413}, false, std::nullopt, {{0, 1, s413, 1, true, {1}}}, {{0, 1}}},
  };
  // Each case gets its own server, keys and Sender, so request counts, key calls and attempt
  // ordinals never leak between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback server;
    for (const auto& reply : c.script) server.push(reply);
    const auto backend = backend_at(server.base());
    Keys keys;
    // Attempts are collected into each Done, so the ordinals checks below read them from there
    // rather than from an observer.
    const send::Sender sender(setup(backend, keys.source(), {.collect_attempts = true, .keep_going = c.keep_going}));
    Cancel cancel;
    // A bounded budget shared by the call: with a bound of 1 the refused whole request spends it,
    // and both halves then fail with BudgetSpentInCall without being sent.
    if (c.shared_bound) {
      cancel.shared_requests = send_budget::SharedRequests{std::make_shared<send_budget::BudgetSlot>(),
                                                           send_budget::SharedRequestsKind::Bounded, *c.shared_bound};
    }
    const send::Job original = job(backend, c.asks);
    // The job is moved into send, so a copy is kept to compare slices and bodies against.
    send::Job sent = original;
    // before and after bracket the call so a Done that was posted can be checked to carry a reply
    // time from within it.
    const std::uint64_t before = now_seconds();
    const send::Sender::Outcome dones = sender.send(std::move(sent), cancel);
    const std::uint64_t after = now_seconds();

    // Trace of the first case: the whole request of 5 is attempt 1 and refused; the half of 3 is
    // attempt 2 and the half of 2 attempt 3, each counting the whole plus its own request, so sent
    // is 2 then 1 and ordinals are {1,2} then {1,3}.
    ASSERT_EQ(dones.size(), c.dones.size());
    for (std::size_t i = 0; i < dones.size(); ++i) {
      SCOPED_TRACE(i);
      const send::Done& done = dones[i];
      const Want& want = c.dones[i];
      EXPECT_TRUE(carries(done, original, want.first, want.count));
      if (want.error) {
        ASSERT_FALSE(done.result.has_value());
        EXPECT_EQ(done.result.error(), *want.error);
      } else {
        ASSERT_TRUE(done.result.has_value()) << error::message(done.result.error());
        EXPECT_EQ(done.result->answers.size(), want.count);
        for (const auto& answer : done.result->answers) EXPECT_TRUE(answer.has_value());
      }
      EXPECT_EQ(done.sent, want.sent);
      // A half that never went out, such as one that inherits its sibling's error, keeps an
      // answered_at of 0 even though the whole request was sent for it.
      if (want.posted) {
        EXPECT_GE(done.answered_at, before);
        EXPECT_LE(done.answered_at, after);
      } else {
        EXPECT_EQ(done.answered_at, 0u);
      }
      EXPECT_EQ(ordinals(done), want.ordinals);
    }
    const std::vector<Recorded> seen = server.requests();
    // The recorded requests show what went on the wire: the whole body first, then each half
    // renumbered, and nothing after a half that stops the call.
    ASSERT_EQ(seen.size(), c.bodies.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].body, body_of(original, c.bodies[i].first, c.bodies[i].second)) << "request " << i;
    }
    // The key is asked for once per send call, however many halves that call sends.
    EXPECT_EQ(keys.calls, 1);
  }
}

// A stop that arrives while the whole request is refused fails both halves with Cancelled, and
// neither half is sent.
TEST(Send, AStopBeforeAHalfFailsItWithTheStop) {
  Loopback server;
  server.push(k413);
  const auto backend = backend_at(server.base());
  Keys keys;
  const send::Sender sender(setup(backend, keys.source()));
  Cancel cancel;
  // The call is stopped while the whole request is being refused.
  cancel.observer = std::make_shared<const corvantis::engine::AttemptObserver>(
      [stopped = cancel.stopped](const AttemptObservation&) { stopped->store(true); });
  const send::Job original = job(backend, 4);
  const auto dones = sender.send(send::Job(original), cancel);
  // Four asks split into two halves of two, both failing alike.
  ASSERT_EQ(dones.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(dones[i].result, std::unexpected(error::Error(error::Cancelled{})));
    EXPECT_TRUE(carries(dones[i], original, i * 2, 2));
    EXPECT_EQ(dones[i].answered_at, 0u);
    // Attempts are not collected here (the default), so they go to the observer and each Done's
    // list stays empty.
    EXPECT_TRUE(dones[i].attempts->empty());
  }
  EXPECT_EQ(dones[0].sent, 1u);  // the refused whole request
  EXPECT_EQ(dones[1].sent, 0u);
  EXPECT_EQ(server.count(), 1u);
}

// Failures found before any request fail the one Done of each job; a fetched key is kept for later
// jobs, while a key-source error is asked for again next time.
TEST(Send, EarlyFailuresSendNothingAndKeepOnlyASuccessfulKey) {
  const corvantis::testing::TempFolder temp;
  // A usage folder that others may read is refused by the usage check.
  const std::filesystem::path unsafe = temp.path() / "usage";
  std::filesystem::create_directories(unsafe);
  // Mode 0755 leaves the folder readable by others, which the usage check refuses with a
  // StoreFailure.
  std::filesystem::permissions(unsafe, std::filesystem::perms(0755));

  // A case with no error expects the usage folder's StoreFailure instead; key_calls counts over
  // both rounds, so 2 means the key is fetched again after a failed fetch and 1 means a fetched
  // key is kept.
  struct Case {
    const char* name;
    bool loopback = true;
    std::expected<std::string, error::Error> key = std::string("sk-live-1");
    bool stopped = false;
    bool no_requests_allowed = false;
    std::optional<std::filesystem::path> usage_folder;
    std::optional<error::Error> probe_failure;
    std::optional<error::Error> error;  // none: the StoreFailure of the usage folder
    int key_calls;                      // after two jobs
  };
  // The probe's failure is returned unchanged as the Done's error, so it is compared as is.
  const error::Error probe_failure = error::StoreFailure{"the cache folder cannot be written"};
  const std::vector<Case> cases = {
      {.name = "no key for a remote backend",
       .loopback = false,
       .key = std::unexpected(error::Error(error::NoKey{"CORVANTIS_API_KEY"})),
       .error = error::NoKey{"CORVANTIS_API_KEY"},
       .key_calls = 2},
      {.name = "another key-source error, even for a loopback backend",
       .key = std::unexpected(error::Error(error::Defect{"the key store is locked"})),
       .error = error::Defect{"the key store is locked"},
       .key_calls = 2},
      {.name = "a key holding a line feed",
       .key = std::string("sk-live-1\n"),
       .error = error::Usage{send::messages::kKeyControl},
       .key_calls = 1},
      {.name = "a key holding a C1 control",
       .key = std::string("sk-\xc2\x9b"),
       .error = error::Usage{send::messages::kKeyControl},
       .key_calls = 1},
      {.name = "cancelled before the key is asked for", .stopped = true, .error = error::Cancelled{}, .key_calls = 0},
      {.name = "a send budget of no request fails before the key is asked for",
       .no_requests_allowed = true,
       .error = error::BudgetSpent{},
       .key_calls = 0},
      {.name = "an unsafe usage folder", .usage_folder = unsafe, .key_calls = 1},
      {.name = "a failed write probe", .probe_failure = probe_failure, .error = probe_failure, .key_calls = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback server;
    // A remote address needs a key, which makes NoKey an error there; a loopback backend may send
    // without one, as the worker test shows.
    const auto backend = c.loopback ? backend_at(server.base()) : backend_at("https://api.example.test/v1");
    Keys keys{.outcome = c.key};
    // A probe with no failure succeeds, but the checks below show it never runs when an earlier
    // step fails.
    Probe probe{.outcome = c.probe_failure ? std::unexpected(*c.probe_failure) : std::expected<void, error::Error>()};
    auto counters = std::make_shared<usage::Counters>(c.usage_folder);
    const send::Sender sender(setup(backend, keys.source(), {.probe = probe.check(), .counters = counters}));
    Cancel cancel;
    // cancel.stopped is set before the first send, so the stopped case fails with Cancelled before
    // the key is asked for.
    cancel.stopped->store(c.stopped);
    if (c.no_requests_allowed) {
      // A bound of 0 fails with BudgetSpent before the key is asked for, so its key_calls is 0.
      cancel.shared_requests = send_budget::SharedRequests{std::make_shared<send_budget::BudgetSlot>(),
                                                           send_budget::SharedRequestsKind::Bounded, 0};
    }
    // Two rounds through one Sender show what is remembered between calls: a rejected but fetched
    // key is not fetched again, and a failed probe does not run again.
    for (int round = 0; round < 2; ++round) {
      const send::Job original = job(backend, 3);
      const auto dones = sender.send(send::Job(original), cancel);
      ASSERT_EQ(dones.size(), 1u);
      const send::Done& done = dones.front();
      ASSERT_FALSE(done.result.has_value());
      if (c.error) {
        EXPECT_EQ(done.result.error(), *c.error);
      } else {
        // The usage folder failure is matched by kind and by the start of its message, since the
        // rest of the message depends on the folder's path.
        EXPECT_TRUE(done.result.error().is<error::StoreFailure>());
        EXPECT_TRUE(error::message(done.result.error()).starts_with("cannot read the usage totals: "))
            << error::message(done.result.error());
      }
      EXPECT_TRUE(carries(done, original, 0, 3));
      EXPECT_EQ(done.sent, 0u);
      EXPECT_EQ(done.answered_at, 0u);
      EXPECT_TRUE(done.attempts->empty());
    }
    // Cancelled and a spent budget never reach the key source; the usage check and the probe run
    // only after the key, which is why those cases count one call.
    EXPECT_EQ(keys.calls, c.key_calls);
    // The probe comes last and runs once, failing or not.
    EXPECT_EQ(probe.calls, c.probe_failure ? 1 : 0);
    EXPECT_EQ(server.count(), 0u);
    // Nothing was sent, so the counters add no request.
    EXPECT_EQ(counters->totals().requests_sent, 0u);
  }
}

// A call's event as the worker pool posts it.
struct Event {
  static Event done(send::Sender::Outcome dones) { return Event{std::move(dones)}; }
  // The Outcome of one send call, whose Dones the worker test moves out into one list.
  send::Sender::Outcome dones;
};

// Four workers serving twelve jobs at once still fetch the key once and run the probe once, and a
// NoKey on a loopback backend is fetched once too.
TEST(Send, WorkersShareOneKeyFetchAndOneProbe) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "a key" : "no key on a loopback backend");
    Loopback server;
    const auto backend = backend_at(server.base());
    // The 30 ms hold, together with the probe's 20 ms sleep, makes several workers reach the key
    // source and the probe while the first fetch is still running.
    Keys keys{.hold = 30ms};
    if (!keyed) keys.outcome = std::unexpected(error::Error(error::NoKey{"CORVANTIS_API_KEY"}));
    Probe probe;
    const corvantis::testing::TempFolder temp;
    // Usage counters backed by a temporary folder, so the twelve sent requests are also counted
    // there.
    auto counters = std::make_shared<usage::Counters>(temp.path());
    const send::Sender sender(setup(backend, keys.source(), {.probe = probe.check(), .counters = counters}));
    const Cancel cancel;
    constexpr std::size_t kJobs = 12;
    auto [events, receiver] = fork_safe::channel<Event>();
    std::vector<send::Done> dones;
    // Twelve jobs are queued, then exactly one event is read per job; each job of two asks fits in
    // one request, so each event is expected to carry a single Done.
    corvantis::engine::workers::scoped<Event>(4, std::move(events), sender, cancel,
                                              [&](const fork_safe::Sender<send::Job>& jobs) {
                                                for (std::size_t i = 0; i < kJobs; ++i) {
                                                  // Each job asks about a different text, so the
                                                  // twelve request bodies differ.
                                                  ASSERT_TRUE(jobs.send(job(backend, 2, "text " + std::to_string(i))));
                                                }
                                                for (std::size_t i = 0; i < kJobs; ++i) {
                                                  auto event = receiver.recv();
                                                  ASSERT_TRUE(event.has_value());
                                                  for (auto& done : event->dones) dones.push_back(std::move(done));
                                                }
                                              });
    ASSERT_EQ(dones.size(), kJobs);
    for (const auto& done : dones) {
      EXPECT_TRUE(done.result.has_value()) << error::message(done.result.error());
      EXPECT_EQ(done.sent, 1u);
    }
    EXPECT_EQ(keys.calls, 1);
    EXPECT_EQ(probe.calls, 1);
    // One request per job, with no retries or halves, so the totals equal the number of jobs.
    EXPECT_EQ(counters->totals().requests_sent, kJobs);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), kJobs);
    for (const auto& request : seen) {
      // With no key the request carries no authorization header at all, not an empty one.
      EXPECT_EQ(request.header("authorization"), keyed ? std::optional<std::string>("Bearer sk-live-1") : std::nullopt);
    }
  }
}

// send::probe_of turns an optional store probe into the Sender's probe; with no store there is
// none, and otherwise its result decides whether the first request is sent.
TEST(Send, TheStoresOwnProbeGuardsTheFirstRequest) {
  EXPECT_FALSE(send::probe_of(std::nullopt).has_value());
  const corvantis::testing::TempFolder temp;
  // A plain file at the probe's path cannot become a folder, so the probe fails there and the
  // request is never sent.
  corvantis::testing::write_file(temp.path() / "file", "not a folder");
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "a folder it can make" : "a file in place of the folder");
    Loopback server;
    const auto backend = backend_at(server.base());
    Keys keys;
    const corvantis::engine::store::probe::Probe probe{writable ? temp.path() / "cache" : temp.path() / "file", false};
    const send::Sender sender(setup(backend, keys.source(), {.probe = send::probe_of(probe)}));
    const auto dones = sender.send(job(backend, 1), Cancel());
    EXPECT_EQ(dones.front().result.has_value(), writable);
    EXPECT_EQ(server.count(), writable ? 1u : 0u);
  }
}

TEST(Send, ASenderOfAFacadeEngineTakesItsKeyLimitsAndCounters) {
  Loopback server;
  // Two 503 replies; with the engine's one retry both attempts get a 503 and the call ends with
  // that status.
  server.push(Reply{.status = 503, .times = 2});
  const auto backend = backend_at(server.base());
  // The engine owns the key source through a shared pointer; a Sender built from the engine uses
  // it, as the authorization headers at the end show.
  auto key = std::make_shared<const send::KeySource>(
      []() -> std::expected<std::string, error::Error> { return std::string("sk-engine"); });
  auto engine = corvantis::engine::facade::Engine::built_with_roots(
                    corvantis::engine::facade::Settings{.backend = backend,
                                                        .initial_backoff = 10ms,
                                                        .key_source = key,
                                                        .counters = std::make_shared<usage::Counters>(std::nullopt),
                                                        .max_retries = 1},
                    corvantis::engine::process::current(), nullptr)
                    .value();
  const Cancel cancel;
  const auto state = engine.state(cancel).value();
  const corvantis::testing::TempFolder temp;
  const corvantis::engine::store::probe::Probe probe{temp.path() / "cache", false};
  const corvantis::engine::facade::AskOptions options{.collect_attempts = true};

  // The engine's send limit of no request refuses at once.
  engine.send_limit = send_budget::ProcessBudget{send_budget::ProcessBudgetKind::ProcessBound, 0, std::nullopt,
                                                 std::make_shared<send_budget::BudgetSlot>()};
  {
    const send::Sender sender(engine, *state, kModelJson, options, probe);
    EXPECT_EQ(sender.send(job(backend, 2), cancel).front().result, std::unexpected(error::Error(error::BudgetSpent{})));
  }
  // With the limit cleared, a Sender built anew from the same engine and state sends normally.
  engine.send_limit.reset();
  const send::Sender sender(engine, *state, kModelJson, options, probe);
  const auto dones = sender.send(job(backend, 2), cancel);
  ASSERT_EQ(dones.size(), 1u);
  // One retry, as the engine allows.
  EXPECT_EQ(dones.front().result, std::unexpected(error::Error(error::Status{503})));
  // Two sent requests and two attempts: the first try plus the one retry max_retries allows, both
  // counted in the engine's state counters.
  EXPECT_EQ(dones.front().sent, 2u);
  EXPECT_EQ(dones.front().attempts->size(), 2u);
  EXPECT_EQ(state->counters->totals().requests_sent, 2u);
  EXPECT_EQ(state->counters->totals().retries, 1u);
  // The store probe made the cache folder on the way to the first request.
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "cache"));
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("authorization"), "Bearer sk-engine");
}

// When the Sender has a send limit it is used in place of the budget the call's Cancel carries,
// which is then ignored.
TEST(Send, TheEngineSendLimitReplacesTheCallsOwn) {
  const auto process_budget = [](std::uint64_t bound) {
    return send_budget::ProcessBudget{send_budget::ProcessBudgetKind::ProcessBound, bound, std::nullopt,
                                      std::make_shared<send_budget::BudgetSlot>()};
  };
  struct Case {
    const char* name;
    std::optional<send_budget::ProcessBudget> call;    // what the worker's handle carries
    std::optional<send_budget::ProcessBudget> engine;  // the Sender's
    std::optional<error::Error> error;
    int key_calls;
  };
  const std::vector<Case> cases = {
      {"the call's budget of none is not the engine's", process_budget(0), std::nullopt, std::nullopt, 1},
      {"the engine's budget of none refuses at once", std::nullopt, process_budget(0), error::BudgetSpent{}, 0},
      {"the engine's budget of one sends", process_budget(0), process_budget(1), std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback server;
    const auto backend = backend_at(server.base());
    Keys keys;
    send::Setup made = setup(backend, keys.source());
    made.send_limit = c.engine;
    const send::Sender sender(std::move(made));
    Cancel cancel;
    // process_budget on the Cancel stands for what a worker's handle would carry for the call.
    if (c.call) cancel.process_budget = *c.call;
    // one sends a body with its asks directly; both arguments come from jobs built from the same
    // inputs, so the body and asks belong together.
    const send::Done done = sender.one(job(backend, 1).body, job(backend, 1).asks, cancel);
    if (c.error) {
      EXPECT_EQ(done.result, std::unexpected(*c.error));
      EXPECT_EQ(server.count(), 0u);
    } else {
      EXPECT_TRUE(done.result.has_value()) << error::message(done.result.error());
      EXPECT_EQ(server.count(), 1u);
    }
    EXPECT_EQ(keys.calls, c.key_calls);
  }
}

// One reply is split into one result per ask, and its usage reaches both the call's facts and the
// usage totals, even when the reply as a whole is refused.
TEST(Send, RepliesAreSplitPerAskAndTheirUsageCounted) {
  struct Case {
    const char* name;
    Reply reply;
    // Per ask: none when answered, else the error of that ask alone; or the whole reply's error.
    std::expected<std::vector<std::optional<DecodeError>>, error::Error> answers;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;  // what the usage totals gain
    bool model;                                                     // the reply's model is recorded
  };
  const std::vector<Case> cases = {
      {"every answer", Reply{.tokens = std::pair{40, 4}}, std::vector<std::optional<DecodeError>>(4), std::pair{40, 4},
       true},
      {"no answer for the third question", Reply{.drop = {"q3"}, .tokens = std::pair{40, 4}},
       std::vector<std::optional<DecodeError>>{std::nullopt, std::nullopt, DecodeError::NoAnswer{2}, std::nullopt},
       std::pair{40, 4}, true},
      {"not JSON", Reply{.body = "<html>upstream busy</html>"},
       std::unexpected(error::Error(error::ReplyRefused{DecodeError::NotResponse{1, 1}})), std::nullopt, false},
      {"an answer nobody asked for, with usage",
       Reply{.extra = R"("q9":{"type":"noul","noul":0.5})", .tokens = std::pair{7, 2}},
       std::unexpected(error::Error(error::ReplyRefused{DecodeError::UnexpectedAnswerName{}})), std::pair{7, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback server;
    server.push(c.reply);
    const auto backend = backend_at(server.base());
    Keys keys;
    auto counters = std::make_shared<usage::Counters>(std::nullopt);
    const send::Sender sender(setup(backend, keys.source(), {.counters = counters}));
    Cancel cancel;
    // facts is emplaced so the call records what its replies reported; the checks below read it
    // after the send.
    cancel.facts.emplace();
    const send::Job original = job(backend, 4);
    const auto dones = sender.send(send::Job(original), cancel);
    ASSERT_EQ(dones.size(), 1u);
    const send::Done& done = dones.front();
    EXPECT_TRUE(carries(done, original, 0, 4));
    EXPECT_EQ(done.sent, 1u);
    // Every case gets a reply, even a refused one, so answered_at is always set here.
    EXPECT_NE(done.answered_at, 0u);
    if (!c.answers) {
      EXPECT_EQ(done.result, std::unexpected(c.answers.error()));
    } else {
      ASSERT_TRUE(done.result.has_value()) << error::message(done.result.error());
      EXPECT_EQ(done.result->model, kModel);
      ASSERT_EQ(done.result->answers.size(), c.answers->size());
      for (std::size_t i = 0; i < c.answers->size(); ++i) {
        const auto& answer = done.result->answers[i];
        if (const auto& want = (*c.answers)[i]) {
          EXPECT_EQ(answer, std::unexpected(*want)) << i;
        } else {
          ASSERT_TRUE(answer.has_value()) << i;
          EXPECT_EQ(*answer, R"({"type":"noul","noul":0.75})") << i;
        }
      }
    }
    // The reply is counted as a live reply of the call, with its tokens when it reported them.
    const auto facts = cancel.facts->snapshot();
    EXPECT_EQ(facts.sent, 1u);
    // tokens_complete is true only when every reply of the call reported its usage.
    EXPECT_EQ(facts.tokens_complete, c.tokens.has_value());
    const auto totals = counters->totals();
    EXPECT_EQ(totals.requests_sent, 1u);
    if (c.tokens) {
      EXPECT_EQ(facts.tokens, (corvantis::engine::call_facts::Tokens{c.tokens->first, c.tokens->second}));
      EXPECT_EQ(totals.input_tokens, c.tokens->first);
      EXPECT_EQ(totals.output_tokens, c.tokens->second);
    } else {
      EXPECT_EQ(facts.tokens, std::nullopt);
      // With no reported tokens the input total stays at 0; the output total is not checked in
      // this branch.
      EXPECT_EQ(totals.input_tokens, 0u);
    }
    // The model is recorded only from replies that were read as answers, not from refused ones.
    EXPECT_EQ(facts.answered_by, c.model ? std::optional<std::string>(std::string(kModel)) : std::nullopt);
  }
}

// Two sends share one Cancel, so its facts cover both: the second, unreadable reply still counts
// as sent, but the call's token total becomes unknown.
TEST(Send, AnUnreadableReplyStillCountsAsALiveReplyWithoutUsage) {
  Loopback server;
  server.push(Reply{.tokens = std::pair{30, 2}});
  server.push(Reply{.body = "not json"});
  const auto backend = backend_at(server.base());
  Keys keys;
  const send::Sender sender(setup(backend, keys.source()));
  Cancel cancel;
  cancel.facts.emplace();
  // After the first reply the facts hold exactly its 30 input and 2 output tokens.
  ASSERT_TRUE(sender.send(job(backend, 2), cancel).front().result.has_value());
  EXPECT_EQ(cancel.facts->snapshot().tokens, (corvantis::engine::call_facts::Tokens{30, 2}));
  const auto refused = sender.send(job(backend, 2), cancel);
  ASSERT_FALSE(refused.front().result.has_value());
  EXPECT_TRUE(refused.front().result.error().is<error::ReplyRefused>());
  // The call's token total is no longer known: one of its replies reported none.
  const auto facts = cancel.facts->snapshot();
  // Both replies are counted as sent even though only the first could be read.
  EXPECT_EQ(facts.sent, 2u);
  EXPECT_EQ(facts.tokens, std::nullopt);
}

// Attempts go either into the Done or to the call's observer, never to both; a 503 and its retry
// make two attempts for one body.
TEST(Send, AttemptsGoToTheDoneOnlyWhenTheCallCollectsThem) {
  for (const bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "collected" : "passed on to the call's observer");
    Loopback server;
    // One scripted 503, then an answered retry, within the three retries setup allows.
    server.push(Reply{.status = 503});
    const auto backend = backend_at(server.base());
    Keys keys;
    const send::Sender sender(setup(backend, keys.source(), {.collect_attempts = collect}));
    Cancel cancel;
    auto observed = std::make_shared<std::vector<AttemptObservation>>();
    cancel.observer = std::make_shared<const corvantis::engine::AttemptObserver>(
        [observed](const AttemptObservation& seen) { observed->push_back(seen); });
    const send::Job original = job(backend, 2);
    const auto dones = sender.send(send::Job(original), cancel);
    ASSERT_EQ(dones.size(), 1u);
    const send::Done& done = dones.front();
    ASSERT_TRUE(done.result.has_value());
    EXPECT_EQ(done.sent, 2u);
    // Whichever side does not receive the attempts must stay empty, which the next line checks.
    const std::vector<AttemptObservation>& attempts = collect ? *done.attempts : *observed;
    EXPECT_TRUE((collect ? *observed : *done.attempts).empty());
    ASSERT_EQ(attempts.size(), 2u);
    // The digest covers the backend URL and the body, so both attempts of one retried body carry
    // the same request digest.
    const std::string digest = core::recording::Exchange{backend.url.text(), original.body}.digest();
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(attempts[i].ordinal, i + 1);
      EXPECT_EQ(attempts[i].request_sha256, digest);
      EXPECT_EQ(attempts[i].status, i == 0 ? 503 : 200);
    }
  }
}

// A collector orders attempts by ordinal and keeps the first report of each ordinal, dropping
// later repeats.
TEST(Collector, OrdersByOrdinalAndKeepsTheFirstOfEach) {
  send::Collector collector;
  // A fresh collector hands out an empty list, not a null one.
  EXPECT_TRUE(collector.attempts()->empty());
  const auto seen = [](std::uint64_t ordinal, const char* id) {
    AttemptObservation o;
    o.ordinal = ordinal;
    o.request_id = id;
    return o;
  };
  // Feeding 3, 1, 2, then repeats of 1 and 3: the repeats "again" and "later" are dropped, and the
  // list comes back sorted as a, b, c.
  for (const auto& o : {seen(3, "c"), seen(1, "a"), seen(2, "b"), seen(1, "again"), seen(3, "later")}) {
    (*collector.sink())(o);
  }
  const send::Attempts list = collector.attempts();
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& o : *list) got.emplace_back(o.ordinal, *o.request_id);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a"}, {2, "b"}, {3, "c"}}));
}

}  // namespace
