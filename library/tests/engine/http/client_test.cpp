// The HTTP client end to end against the loopback backend: what goes on the wire, when, how
// often, and what comes back.
#include "engine/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <mutex>
#include <thread>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/http/retry.hpp"
#include "engine/limits.hpp"
#include "engine/process.hpp"
#include "engine/roots.hpp"
#include "engine/usage.hpp"
#include "support/attempt_log.hpp"
#include "support/loopback.hpp"
#include "support/pki.hpp"
#include "support/timing.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvantis::core::result::attempt::AttemptObservation;
using corvantis::core::result::attempt::Outcome;
using corvantis::engine::Cancel;
using corvantis::engine::http::Client;
using corvantis::engine::http::HttpAnswer;
using corvantis::engine::http::Request;
using corvantis::engine::usage::Counters;
using corvantis::testing::Action;
using corvantis::testing::kSlack;
using corvantis::testing::Loopback;
using corvantis::testing::Reply;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
namespace error = corvantis::engine::error;
namespace http = corvantis::engine::http;
namespace limits = corvantis::engine::limits;
namespace send_budget = corvantis::engine::send_budget;

constexpr std::string_view kBody =
    R"({"state":"The invoice was charged twice.","model":"ozm-1.13.0","questions":{"q1":{"type":"noul","instructions":"Is this a billing problem?"}}})";

std::shared_ptr<limits::Limits> shared_limits() {
  Cancel cancel;
  return *limits::current(corvantis::engine::process::current(), cancel);
}

// The process keeps its limits for its whole life.
limits::Limits& process_limits() { return *shared_limits(); }

Client client(nanoseconds timeout = 30s, bool https = false,
              std::shared_ptr<const corvantis::engine::roots::Roots> roots = {}) {
  return Client::with_roots(timeout, https, shared_limits(), std::move(roots));
}

struct Sent {
  std::expected<HttpAnswer, error::Error> result;
  std::uint64_t attempts = 0;
  nanoseconds took{0};
};

Sent send(const Client& c, const Request& request, const Cancel& cancel = Cancel(), Counters* counters = nullptr) {
  Counters own(std::nullopt);
  std::atomic<std::uint64_t> attempts{0};
  auto start = Clock::now();
  auto result = c.post_with_reservation_check(request, cancel, counters != nullptr ? *counters : own, attempts);
  return Sent{std::move(result), attempts.load(), Clock::now() - start};
}

Request to(const Loopback& server, std::string_view key = "", nanoseconds backoff = 20ms, std::uint32_t retries = 3) {
  static thread_local std::string url;
  url = server.url();
  return Request{.initial_backoff = backoff, .url = url, .body = kBody, .key = key, .max_retries = retries};
}

// When the recorded requests arrived, earliest first.
std::vector<Clock::time_point> arrivals(const Loopback& server) {
  std::vector<Clock::time_point> out;
  for (const auto& seen : server.requests()) out.push_back(seen.at);
  std::sort(out.begin(), out.end());
  return out;
}

// Gaps between the arrivals of consecutive recorded requests.
std::vector<milliseconds> gaps(const Loopback& server) {
  auto seen = server.requests();
  std::vector<milliseconds> out;
  for (std::size_t i = 1; i < seen.size(); ++i)
    out.push_back(std::chrono::duration_cast<milliseconds>(seen[i].at - seen[i - 1].at));
  return out;
}

Cancel with_deadline(nanoseconds in) {
  Cancel cancel;
  cancel.deadline = Clock::now() + in;
  cancel.budget = error::Budget{static_cast<std::uint64_t>(in / 1s), static_cast<std::uint32_t>((in % 1s).count())};
  return cancel;
}

TEST(Client, SendsJsonWithTheKeyOnlyWhenThereIsOneAndRefusesControlCharacters) {
  Loopback server;
  Client c = client();
  ASSERT_TRUE(send(c, to(server, "sk-1")).result);
  ASSERT_TRUE(send(c, to(server, "")).result);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].body, kBody);
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);

  for (std::string_view key : {"sk\t1", "sk\x7f", "sk\xc2\x85", "sk\n"}) {
    Counters counters(std::nullopt);
    auto sent = send(c, to(server, key), Cancel(), &counters);
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error(), error::Error(error::Usage{http::messages::kKeyControl}));
    EXPECT_EQ(counters.totals().requests_sent, 0u);
  }
  // U+00A0 and other text beyond the C1 range are fine.
  EXPECT_TRUE(send(c, to(server, "sk-\xc2\xa0\xc3\xa9")).result);
  EXPECT_EQ(server.count(), 3u);
}

TEST(Client, RetriesA503MaxRetriesTimesWithJitteredDoublingWaits) {
  Loopback server;
  server.push(Reply{.status = 503, .times = 4});
  Client c = client();
  Counters usage(std::nullopt);
  auto sent = send(c, to(server, "", 40ms), Cancel(), &usage);
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(sent.result.error(), error::Error(error::Status{503}));
  EXPECT_EQ(sent.attempts, 4u);
  EXPECT_EQ(server.count(), 4u);
  EXPECT_EQ(usage.totals().requests_sent, 4u);
  EXPECT_EQ(usage.totals().retries, 3u);
  auto g = gaps(server);
  ASSERT_EQ(g.size(), 3u);
  // Waits drawn from [20, 40), [40, 80) and [80, 160) ms (the draws themselves are checked in
  // the retry tests); the arrival gaps add the round trip.
  const milliseconds low[] = {20ms, 40ms, 80ms}, high[] = {40ms, 80ms, 160ms};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(g[i], low[i]) << i;
    EXPECT_LT(g[i], high[i] + kSlack) << i;
  }

  // The success after retries comes back; the retry budget is per request.
  server.push(Reply{.status = 502, .times = 2});
  auto later = send(c, to(server, "", 10ms));
  ASSERT_TRUE(later.result);
  EXPECT_EQ(later.attempts, 3u);

  // max_retries 0: one attempt only.
  server.push(Reply{.status = 503});
  auto once = send(c, to(server, "", 10ms, 0));
  EXPECT_EQ(once.attempts, 1u);
  EXPECT_EQ(once.result.error(), error::Error(error::Status{503}));
}

TEST(Client, TheBackoffBaseIsCappedByTheTimeout) {
  Loopback server;
  server.push(Reply{.status = 500, .times = 4});
  Client c = client(120ms);
  auto sent = send(c, to(server, "", 10s));
  EXPECT_EQ(sent.result.error(), error::Error(error::Status{500}));
  for (auto gap : gaps(server)) {  // every wait lies in [60, 120) ms, not in [5, 10) s
    EXPECT_GE(gap, 60ms);
    EXPECT_LT(gap, 120ms + kSlack);
  }
}

TEST(Client, HonoursRetryAfterAndFallsBackToBackoffOnAnUnreadableOne) {
  Loopback server;
  Client c = client();
  // The upper bounds leave room for a loaded machine and still tell the readings apart: a
  // Retry-After read is at least a second longer than the one meant, one honoured by mistake
  // at least a second longer than the 20 ms backoff.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    milliseconds low, high;
  } cases[] = {
      {{{"retry-after-ms", "300"}}, 300ms, 300ms + kSlack},
      {{{"retry-after-ms", "soon"}, {"retry-after", "1"}}, 1000ms, 1000ms + kSlack},
      {{{"retry-after-ms", "0"}}, 1000ms, 1000ms + kSlack},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 10ms, 20ms + kSlack},  // backoff from 20 ms
      {{{"retry-after", "-1"}}, 10ms, 20ms + kSlack},
  };
  for (const auto& c2 : cases) {
    Loopback fresh;  // a new address: no cooldown left from the case before
    fresh.push(Reply{.status = 429, .headers = c2.headers});
    auto sent = send(c, to(fresh));
    ASSERT_TRUE(sent.result) << c2.headers[0].second;
    auto g = gaps(fresh);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_GE(g[0], c2.low) << c2.headers[0].second;
    EXPECT_LT(g[0], c2.high) << c2.headers[0].second;
  }
}

TEST(Client, ARetryAfterBeyondTheCapFailsFastForEveryRequestToThatAddress) {
  Loopback server, other;
  server.push(Reply{.status = 429, .headers = {{"retry-after", "120"}}});
  Client c = client(30s);
  auto first = send(c, to(server));
  EXPECT_EQ(first.result.error(), error::Error(error::Status{429}));
  EXPECT_EQ(first.attempts, 1u);
  for (int i = 0; i < 3; ++i) {
    Counters usage(std::nullopt);
    auto blocked = send(c, to(server), Cancel(), &usage);
    EXPECT_EQ(blocked.result.error(), error::Error(error::Status{429}));
    EXPECT_EQ(blocked.attempts, 0u);
    EXPECT_EQ(usage.totals().requests_sent, 0u);
    EXPECT_LT(blocked.took, kSlack);  // at once, not after the cap of 30 s
  }
  EXPECT_EQ(server.count(), 1u);
  EXPECT_TRUE(send(c, to(other)).result);  // another address is not held back
}

TEST(Client, TheFailFastEndsOnceTheServersInstantComesWithinTheCap) {
  Loopback server;
  server.push(Reply{.status = 429, .headers = {{"retry-after-ms", "1200"}}});
  Client c = client(500ms);  // cap 500 ms
  const auto start = Clock::now();
  EXPECT_EQ(send(c, to(server)).result.error(), error::Error(error::Status{429}));
  const auto answered = Clock::now();  // the instant is 1200 ms after the answer came
  // Until about 700 ms have passed the instant lies beyond the cap: every request fails at once.
  auto blocked = send(c, to(server));
  EXPECT_EQ(blocked.result.error(), error::Error(error::Status{429}));
  EXPECT_LT(blocked.took, kSlack);  // at once, not after the 1200 ms
  // After that a request waits for the instant and goes out.
  std::this_thread::sleep_until(answered + 800ms);
  auto waited = send(c, to(server));
  ASSERT_TRUE(waited.result);
  EXPECT_GE(Clock::now() - start, 1200ms);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].at - seen[0].at, 1150ms);
}

TEST(Client, AConcurrentRequestWaitsOutTheCooldownOfItsAddress) {
  Loopback server;
  server.push(Reply{.status = 503, .headers = {{"retry-after-ms", "400"}}});
  server.push(Reply{.delay = 0ms});
  Client c = client();
  std::thread retrying([&] { EXPECT_TRUE(send(c, to(server)).result); });
  ASSERT_TRUE(server.wait_for(1, 2s));
  std::this_thread::sleep_for(50ms);
  auto second = send(c, to(server));  // starts inside the cooldown
  retrying.join();
  ASSERT_TRUE(second.result);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(seen[i].at - seen[0].at, 400ms);
}

TEST(Client, StatusesThatAreNotRetried) {
  Loopback server;
  Client c = client();
  const std::string big_detail =
      R"({"detail":{"error_type":"max_tokens_exceeded","pad":")" + std::string(4096, 'x') + "\"}}";
  struct Case {
    Reply reply;
    error::Error want;
  } cases[] = {
      {Reply{.status = 302, .headers = {{"location", "/elsewhere/ostrivel"}}}, error::Status{302}},
      {Reply{.status = 413}, error::Status{413}},
      {Reply{.status = 400, .body = R"({"detail":{"error_type":"max_tokens_exceeded"}})"}, error::BadRequest{}},
      {Reply{.status = 400, .body = R"({"detail":{"error_type":"invalid_request"}})"}, error::Status{400}},
      {Reply{.status = 400, .body = R"({"detail":"max_tokens_exceeded"})"}, error::Status{400}},
      {Reply{.status = 400, .body = R"({"detail":{"error_type":"max_tokens_exceeded","x":1,"x":2}})"},
       error::Status{400}},
      {Reply{.status = 400, .body = big_detail}, error::Status{400}},
      {Reply{.status = 400, .body = "max_tokens_exceeded"}, error::Status{400}},
      {Reply{.status = 501}, error::Status{501}},
      {Reply{.status = 404, .headers = {{"retry-after", "1"}}}, error::Status{404}},
  };
  for (const auto& k : cases) {
    server.push(k.reply);
    std::size_t before = server.count();
    auto sent = send(c, to(server));
    ASSERT_FALSE(sent.result) << k.reply.status;
    EXPECT_EQ(sent.result.error(), k.want) << k.reply.status << " " << k.reply.body.value_or("");
    EXPECT_EQ(server.count(), before + 1) << k.reply.status;
  }
}

TEST(Client, TheReplyLimitIsEightBytesPerRequestByteAndOneMebibyte) {
  Loopback server;
  Client c = client();
  const std::uint64_t limit = 8 * kBody.size() + 1'048'576;
  EXPECT_EQ(http::reply_limit(kBody.size()), limit);
  EXPECT_EQ(http::reply_limit(UINT64_MAX / 4), UINT64_MAX);
  server.push(Reply{.pad_to = limit});
  auto exact = send(c, to(server));
  ASSERT_TRUE(exact.result);
  EXPECT_EQ(exact.result->body.size(), limit);
  for (bool chunked : {false, true}) {
    server.push(Reply{.pad_to = limit + 1, .chunked = chunked});
    auto over = send(c, to(server));
    EXPECT_EQ(over.result.error(), error::Error(error::ReplyTooLarge{limit}));
    EXPECT_EQ(over.attempts, 1u);
  }
  EXPECT_EQ(server.count(), 3u);
}

TEST(Client, TransportFailuresAreClassifiedAndNeverSentAgain) {
  int closed_port;
  {
    Loopback gone;
    closed_port = gone.port();
  }
  Client c = client();
  std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/ostrivel";
  auto refused = send(c, Request{.initial_backoff = 10ms, .url = refused_url, .body = kBody});
  EXPECT_EQ(refused.result.error(), error::Error(error::Transport{error::TransportKind::ConnectionRefused}));
  EXPECT_EQ(refused.attempts, 1u);

  Loopback server;
  ASSERT_TRUE(send(c, to(server)).result);  // a connection to reuse: a dead one is not replayed
  // Reset or closed after the request was read, or a 2xx reply cut short in its body.
  for (Action action : {Action::Reset, Action::Close, Action::Cut}) {
    server.push(Reply{.action = action});
    std::size_t before = server.count();
    auto sent = send(c, to(server));
    EXPECT_EQ(sent.result.error(), error::Error(error::Transport{error::TransportKind::ClosedBeforeReply}));
    EXPECT_EQ(server.count(), before + 1);
  }

  // A time-out without a deadline stays a time-out.
  Client quick = client(200ms);
  server.push(Reply{.action = Action::Hang});
  auto hung = send(quick, to(server));
  EXPECT_EQ(hung.result.error(), error::Error(error::Transport{error::TransportKind::TimedOut}));
  EXPECT_LT(hung.took, 1s);
}

TEST(Client, ATimeOutCutShortByTheDeadlineIsTheDeadline) {
  Loopback server;
  server.push(Reply{.action = Action::Hang});
  Client c = client(30s);
  Cancel cancel = with_deadline(300ms);
  auto sent = send(c, to(server), cancel);
  EXPECT_EQ(sent.result.error(), error::Error(error::Deadline{cancel.budget}));
  EXPECT_GE(sent.took, 290ms);
  EXPECT_LT(sent.took, 1s);
  // A deadline already passed sends nothing.
  auto late = send(c, to(server), with_deadline(0ns));
  EXPECT_TRUE(late.result.error().is<error::Deadline>());
  EXPECT_EQ(server.count(), 1u);
}

TEST(Client, ACancelledCallSendsNothingAndLeavesACooldownWaitPromptly) {
  Loopback server;
  Client c = client();
  Cancel stopped;
  stopped.stopped->store(true);
  EXPECT_EQ(send(c, to(server), stopped).result.error(), error::Error(error::Cancelled{}));
  Cancel tokened;
  tokened.token = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(send(c, to(server), tokened).result.error(), error::Error(error::Cancelled{}));
  EXPECT_EQ(server.count(), 0u);

  server.push(Reply{.status = 503, .headers = {{"retry-after", "20"}}});
  Cancel cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.stopped->store(true);
  });
  auto sent = send(c, to(server), cancel);  // retries after 20 s unless stopped
  stopper.join();
  EXPECT_EQ(sent.result.error(), error::Error(error::Cancelled{}));
  EXPECT_LT(sent.took, 200ms + kSlack);  // not the 20 s
  EXPECT_EQ(server.count(), 1u);
}

TEST(Client, PacingSpacesRequestStartsAndRefusesASlotBeyondTheDeadline) {
  Loopback server;
  Client c = client();
  c.pacing = 1s;  // 60 per minute
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) senders.emplace_back([&] { EXPECT_TRUE(send(c, to(server)).result); });
  for (auto& t : senders) t.join();
  const auto at = arrivals(server);
  ASSERT_EQ(at.size(), 3u);
  for (std::size_t k = 0; k < at.size(); ++k) {
    EXPECT_GE(at[k] - start, k * 1s) << k;           // the k-th slot lies k paces after the first
    EXPECT_LT(at[k] - start, k * 1s + kSlack) << k;  // and the request leaves at its slot
  }

  // Slots at 0, 1 and 2 s against a deadline 1.9 s away: the request that draws the third slot
  // (whichever thread comes last) is refused at once; the other two are sent.
  Loopback paced;
  std::vector<Sent> results(3);
  senders.clear();
  Cancel cancel = with_deadline(1900ms);
  for (int i = 0; i < 3; ++i) senders.emplace_back([&, i] { results[i] = send(c, to(paced), cancel); });
  for (auto& t : senders) t.join();
  std::size_t sent = 0;
  for (const Sent& r : results) {
    if (r.result) {
      ++sent;
      continue;
    }
    EXPECT_EQ(r.result.error(), error::Error(error::Deadline{cancel.budget}));
    EXPECT_LT(r.took, kSlack);  // refused before it waits (a wait would last until the deadline)
  }
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(paced.count(), 2u);
}

// Pacing holds while another engine keeps every permit of the process busy: the paced
// requests queue on the permits and still leave one slot apart once permits come free.
TEST(Client, PacingHoldsWhileAnotherEngineHoldsEveryPermit) {
  const std::size_t width = process_limits().widths.select(std::nullopt).width;
  Loopback slow, paced;
  slow.set_default(Reply{.delay = 1s});
  Client busy = client();
  Client spaced = client();
  spaced.pacing = 250ms;  // 240 per minute
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < width; ++i) senders.emplace_back([&] { EXPECT_TRUE(send(busy, to(slow)).result); });
  ASSERT_TRUE(slow.wait_for(width, 5s));
  constexpr std::size_t kPaced = 4;
  for (std::size_t i = 0; i < kPaced; ++i) senders.emplace_back([&] { EXPECT_TRUE(send(spaced, to(paced)).result); });
  for (auto& t : senders) t.join();
  // No paced request took its slot before a busy one had its reply and gave its permit back;
  // then the k-th lies k slots later (a burst would put them all a few milliseconds apart).
  const auto first_free = arrivals(slow).front() + 1s;
  const auto at = arrivals(paced);
  ASSERT_EQ(at.size(), kPaced);
  for (std::size_t k = 0; k < kPaced; ++k) EXPECT_GE(at[k] - first_free, k * 250ms) << k;
}

TEST(Client, PermitsBoundTheRequestsInFlightInTheProcess) {
  auto& lim = process_limits();
  const std::size_t width = lim.widths.select(std::nullopt).width;
  Loopback server;
  server.set_default(Reply{.delay = 150ms});
  Client c = client();
  // Counted on the client side: the backend's own count lags the client under load.
  corvantis::testing::AttemptLog log;
  Cancel cancel;
  log.watch(cancel);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < 3 * width; ++i)
    senders.emplace_back([&, mine = cancel] { EXPECT_TRUE(send(c, to(server), mine).result); });
  for (auto& t : senders) t.join();
  EXPECT_EQ(server.count(), 3 * width);
  EXPECT_EQ(log.count(), 3 * width);
  EXPECT_EQ(log.most_at_once(), width);
  EXPECT_EQ(lim.widths.state().in_flight, 0u);
}

TEST(Client, BudgetsAreReservedBeforeTheWireAndNeverExceededUnderConcurrency) {
  Loopback server;
  server.set_default(Reply{.delay = 5ms});
  // Every first attempt fails with 503 once, so retries reserve too.
  server.push(Reply{.status = 503, .times = 8});
  Client c = client();
  auto slot = std::make_shared<send_budget::BudgetSlot>();
  Cancel cancel;
  cancel.requests = 12;
  cancel.process_budget = send_budget::ProcessBudget{.kind = send_budget::ProcessBudgetKind::CallBound, .slot = slot};
  std::vector<std::thread> senders;
  std::mutex mutex;
  std::vector<std::expected<HttpAnswer, error::Error>> results;
  Counters usage(std::nullopt);
  for (int i = 0; i < 16; ++i)
    senders.emplace_back([&] {
      // More retries than scripted 503s: no request can run out of retries, so every failure
      // is the budget's.
      auto sent = send(c, to(server, "", 5ms, 8), cancel, &usage);
      std::lock_guard lock(mutex);
      results.push_back(std::move(sent.result));
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(server.count(), 12u);
  EXPECT_EQ(send_budget::counts(*slot)->requests.load(), 12u);
  EXPECT_EQ(usage.totals().requests_sent, 12u);
  for (const auto& r : results)
    if (!r) {
      EXPECT_TRUE(r.error().is<error::BudgetSpent>() || r.error().is<error::BudgetSpentInCall>() ||
                  r.error() == error::Error(error::BudgetSpentBeforeRetry{503}))
          << corvantis::engine::error::message(r.error());
    }

  // The estimated input is reserved from the body length: 908 tokens per 1000 bytes, rounded up.
  Loopback second;
  auto tokens = std::make_shared<send_budget::BudgetSlot>();
  const std::uint64_t units = (kBody.size() * 908 + 999) / 1000;
  Cancel estimated;
  estimated.process_budget = send_budget::ProcessBudget{.kind = send_budget::ProcessBudgetKind::ProcessBound,
                                                        .bound = 1000,
                                                        .estimated_input = 5 * units,
                                                        .slot = tokens};
  senders.clear();
  std::atomic<int> denied{0};
  for (int i = 0; i < 16; ++i)
    senders.emplace_back([&] {
      auto sent = send(c, to(second), estimated);
      if (!sent.result && sent.result.error().is<error::EstimatedInputDenied>()) ++denied;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(second.count(), 5u);
  EXPECT_EQ(denied, 11);
  EXPECT_EQ(send_budget::counts(*tokens)->estimated_input.load(), 5 * units);
}

TEST(Client, AFailureBeforeThePostCountsNothing) {
  Loopback server;
  Client c = client();
  // Usage files that cannot be read refuse every attempt.
  std::string folder = (std::filesystem::temp_directory_path() / "corvantis-usage-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char month[16];
    std::strftime(month, sizeof month, "%Y-%m.json", &utc);
    std::ofstream(std::filesystem::path(folder) / month) << "not json";
    std::filesystem::permissions(std::filesystem::path(folder) / month, std::filesystem::perms(0600));
  }
  Counters unreadable(folder);
  auto refused = send(c, to(server), Cancel(), &unreadable);
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().is<error::StoreFailure>());
  EXPECT_EQ(server.count(), 0u);
  std::filesystem::remove_all(folder);

  // A refused send reservation gives the usage attempt back uncounted, and the permit.
  auto slot = std::make_shared<send_budget::BudgetSlot>();
  Cancel spent;
  spent.requests = 0;
  spent.process_budget = send_budget::ProcessBudget{.kind = send_budget::ProcessBudgetKind::CallBound, .slot = slot};
  Counters usage(std::nullopt);
  auto none = send(c, to(server), spent, &usage);
  EXPECT_TRUE(none.result.error().is<error::BudgetSpent>());
  EXPECT_EQ(usage.totals().requests_sent, 0u);
  EXPECT_FALSE(spent.has_sent->load());
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(process_limits().widths.state().in_flight, 0u);
  // The counters' lock was released: the next request of the engine goes out and counts.
  EXPECT_TRUE(send(c, to(server), Cancel(), &usage).result);
  EXPECT_EQ(usage.totals().requests_sent, 1u);
}

TEST(Client, ObservesEveryAttemptWithItsOutcome) {
  Loopback server;
  server.push(
      Reply{.status = 503, .headers = {{"x-envoy-upstream-service-time", "17"}, {"x-quandrel-request-id", "req-42"}}});
  server.push(Reply{.status = 503, .headers = {{"x-quandrel-request-id", "invoice"}}});  // a body fragment
  server.push(Reply{.headers = {{"x-quandrel-request-id", std::string(129, 'r')}}, .delay = 120ms});
  Client c = client();
  std::vector<AttemptObservation> seen;
  std::mutex mutex;
  Cancel cancel;
  cancel.observer = std::make_shared<corvantis::engine::AttemptObserver>([&](const AttemptObservation& o) {
    std::lock_guard lock(mutex);
    seen.push_back(o);
  });
  cancel.observer_text = std::make_shared<const std::string>("digest-1");
  auto call = corvantis::engine::call_facts::CallFacts();
  cancel.facts = call;
  ASSERT_TRUE(send(c, to(server, "", 10ms), cancel).result);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ordinal, 1u);
  EXPECT_EQ(seen[0].request_sha256, "digest-1");
  EXPECT_EQ(seen[0].outcome, Outcome::Status);
  EXPECT_EQ(seen[0].status, 503);
  EXPECT_EQ(seen[0].server_ms, 17u);
  EXPECT_EQ(seen[0].request_id, "req-42");
  EXPECT_GE(seen[0].wall_ms, 1u);
  EXPECT_EQ(seen[1].ordinal, 2u);
  EXPECT_EQ(seen[1].request_id, std::nullopt);
  EXPECT_EQ(seen[2].ordinal, 3u);
  EXPECT_EQ(seen[2].outcome, Outcome::Ok);
  EXPECT_EQ(seen[2].status, 200);
  EXPECT_EQ(seen[2].request_id, std::nullopt);
  EXPECT_EQ(seen[2].server_ms, std::nullopt);
  EXPECT_GE(seen[2].wall_ms, 120u);
  EXPECT_LT(seen[2].wall_ms, static_cast<std::uint64_t>((120ms + kSlack).count()));
  EXPECT_EQ(call.snapshot().sent, 3u);
  EXPECT_TRUE(cancel.has_sent->load());
  EXPECT_EQ(cancel.in_flight->load(), 0u);

  // A transport failure is observed without a status; a later request of the call goes on
  // numbering.
  server.push(Reply{.action = Action::Reset});
  EXPECT_FALSE(send(c, to(server), cancel).result);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].ordinal, 4u);
  EXPECT_EQ(seen[3].outcome, Outcome::Transport);
  EXPECT_EQ(seen[3].status, std::nullopt);
  // A 2xx whose body breaks off is a transport failure of an answer that did arrive.
  server.push(Reply{.headers = {{"x-quandrel-request-id", "req-43"}}, .action = Action::Cut});
  EXPECT_EQ(send(c, to(server), cancel).result.error(),
            error::Error(error::Transport{error::TransportKind::ClosedBeforeReply}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].ordinal, 5u);
  EXPECT_EQ(seen[4].outcome, Outcome::Transport);
  EXPECT_EQ(seen[4].status, 200);
  EXPECT_EQ(seen[4].request_id, "req-43");

  // Without the text nothing is observed.
  cancel.observer_text.reset();
  EXPECT_TRUE(send(c, to(server), cancel).result);
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Client, TrustsTheBundleInPlaceOfTheSystemRoots) {
  const auto& pki = corvantis::testing::test_pki();
  Loopback server(Loopback::Options{.tls = Loopback::Tls{pki.cert, pki.key}});
  auto roots_of = [](const std::filesystem::path& file) {
    namespace roots = corvantis::engine::roots;
    auto bundle = roots::read(file.string());
    EXPECT_TRUE(bundle);
    auto decoded = roots::decode(*bundle);
    EXPECT_TRUE(decoded);
    return *decoded;
  };
  EXPECT_TRUE(send(client(30s, true, roots_of(pki.ca)), to(server)).result);
  const error::Error tls = error::Transport{error::TransportKind::Tls};
  EXPECT_EQ(send(client(30s, true, roots_of(pki.other_ca)), to(server)).result.error(), tls);
  EXPECT_EQ(send(client(30s, true), to(server)).result.error(), tls);
  EXPECT_EQ(server.count(), 1u);
}

}  // namespace
