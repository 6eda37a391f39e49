// The recorded question events of a call: pushed from engine threads without the GIL, read on
// the Python thread as read-only mappings.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pack.hpp"
#include "embed/embed.hpp"
#include "result.hpp"

namespace corvantis::binding::result {

// Reaches the list's lock, so a test can hold it.
struct ObservationsPeer {
  // Reaches the mutex in the shared state behind `held_`, so a test can lock it and show that a
  // row push never waits on it.
  static std::mutex& mutex(const Observations& list) { return list.held_->mutex; }
};

namespace {

namespace embed = testing::embed;
using api::results::Judgment;
using api::results::Probabilities;
using api::results::observation::ObservedQuestion;
using api::results::observation::QuestionEvent;
using api::results::observation::RowEvent;
using core::answer::Value;
using core::json::Json;

// A fixed question with a 64-character digest, one request key parsed from 64 'e' characters
// (`value()` throws if parsing fails) and one request sent.
ObservedQuestion observed() {
  ObservedQuestion question;
  question.question_sha256 = std::string(64, 'd');
  question.model = "ozm-1.13.0";
  question.url = "http://127.0.0.1:9/ostrivel";
  question.requests = {core::pack::QuestionKey::parse(std::string(64, 'e')).value()};
  question.requests_sent = 1;
  return question;
}

// Reads an unsigned number member from the event's JSON form. A missing or non-numeric member
// gives ~0ULL, which no index or position in these tests reaches, so the later checks fail instead
// of matching by chance.
std::uint64_t count(const Event& event, std::string_view name) {
  const Json form = event.to_json();
  const Json* member = form.member(name);
  return member != nullptr && member->if_number() != nullptr ? member->if_number()->unsigned_value() : ~0ULL;
}

// Eight threads push ten thousand events each. Afterwards all 80,000 must be present, and the
// events of each thread index must show positions 0, 1, 2 and on in push order.
TEST(Observations, ConcurrentPushesLoseNothingAndKeepEachThreadsOrder) {
  // The test thread holds the GIL throughout: a push that needed it would never finish.
  ASSERT_TRUE(PyGILState_Check());
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kEach = 10'000;
  const Observations list;
  std::vector<std::thread> threads;
  for (std::uint64_t thread = 0; thread < kThreads; ++thread) {
    // Captures `list` by value; every copy of the handle pushes into the same underlying list.
    threads.emplace_back([list, thread] {
      const ObservedQuestion question = observed();
      for (std::uint64_t position = 0; position < kEach; ++position) {
        list.push(QuestionEvent{question, thread, std::nullopt, std::nullopt, position});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const Observations::Snapshot events = list.snapshot();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), kThreads * kEach);
  // The next position expected for each thread index, starting at zero.
  std::array<std::uint64_t, kThreads> next{};
  for (const Event& event : *events) {
    const std::uint64_t thread = count(event, "index");
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(count(event, "position"), next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

// A snapshot of an empty list is a successful empty vector. A snapshot is a copy, so clearing it
// leaves the list's two events in place.
TEST(Observations, SnapshotCopiesAndKeepsTheList) {
  const Observations list;
  const Observations::Snapshot empty = list.snapshot();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const ObservedQuestion question = observed();
  list.push(QuestionEvent{question, 0, std::nullopt, std::nullopt, 0});
  list.push(QuestionEvent{question, 1, std::nullopt, std::nullopt, 0});
  Observations::Snapshot first = list.snapshot();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  first->clear();
  const Observations::Snapshot second = list.snapshot();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ(count((*second)[1], "index"), 1u);
  // Copies of the handle share the list.
  const Observations shared = list;
  shared.push(QuestionEvent{question, 2, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(list.snapshot()->size(), 3u);
}

// `record(std::nullopt)` marks the list broken, and a later `record` of an object does not clear
// the mark. From then on every snapshot and take returns the error text instead of events, and a
// take does not repair the list.
TEST(Observations, OnceBrokenTheSnapshotIsTheTextForGood) {
  const Observations list;
  const ObservedQuestion question = observed();
  list.push(QuestionEvent{question, 0, std::nullopt, std::nullopt, 0});
  list.record(std::nullopt);
  list.push(QuestionEvent{question, 1, std::nullopt, std::nullopt, 0});
  list.record(Json(Json::Object{}));
  const Observations::Snapshot events = list.snapshot();
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "a question event could not be written");
  // Later events were still appended; the list stays broken.
  ASSERT_FALSE(list.snapshot());
  const Observations::Snapshot taken = list.take();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "a question event could not be written");
  ASSERT_FALSE(list.snapshot());
}

// `take` returns the same events as a snapshot, in push order, and empties the list for every
// handle; a second take then returns only the one event pushed after it.
TEST(Observations, TakeMovesTheEventsOutInOrderAndLeavesTheListEmpty) {
  const Observations list;
  const Observations shared = list;
  const ObservedQuestion question = observed();
  for (std::uint64_t index = 0; index < 3; ++index) {
    list.push(QuestionEvent{question, index, std::nullopt, std::nullopt, 0});
  }
  const Observations::Snapshot copied = list.snapshot();
  const Observations::Snapshot taken = shared.take();
  ASSERT_TRUE(copied && taken);
  EXPECT_EQ(*taken, *copied);
  ASSERT_EQ(taken->size(), 3u);
  EXPECT_EQ(count((*taken)[2], "index"), 2u);
  const Observations::Snapshot after = list.snapshot();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // The list goes on recording after a take.
  list.push(QuestionEvent{question, 3, std::nullopt, std::nullopt, 0});
  ASSERT_EQ(list.take()->size(), 1u);
}

// A row event is pushed while this thread holds the list's mutex. If the push locked it, the async
// task would block and `wait_for` would give up after 30 seconds. The snapshot afterwards shows
// that row events are not stored.
TEST(Observations, ARowEventTakesNoLockAndIsNotRecorded) {
  const Observations list;
  const Judgment judgment = Judgment::Decide{Judgment::Verdict::Yes};
  std::future<void> pushed;
  {
    const std::lock_guard held(ObservationsPeer::mutex(list));
    pushed = std::async(std::launch::async, [&list, &judgment] { list.push(RowEvent{&judgment, 3}); });
    // The push returns while this thread holds the lock.
    EXPECT_EQ(pushed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // Waits for the task even if the expectation above failed, so the lambda's references to `list`
  // and `judgment` are never used after those objects end.
  pushed.wait();
  const Observations::Snapshot events = list.snapshot();
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

// The events of one question (the same digest, model, address, member and stage) share one copy
// of its strings, also when a record's many questions take turns; any difference makes its own.
TEST(Observations, EventsOfOneQuestionShareItsStrings) {
  // Twenty questions cycle through six digests, so questions q and q+6 share a digest but differ
  // in member and each need their own copy. Three records repeat the same twenty pushes in turn.
  constexpr std::size_t kAsked = 20;
  std::vector<ObservedQuestion> questions(kAsked, observed());
  std::vector<std::string> members;
  for (std::size_t q = 0; q < kAsked; ++q) {
    // Only the digest's last character varies, from 'a' to 'f' by q mod 6.
    questions[q].question_sha256 = std::string(63, 'd') + static_cast<char>('a' + q % 6);
    members.push_back("member " + std::to_string(q));
  }
  const Observations list;
  for (std::uint64_t record = 0; record < 3; ++record) {
    for (std::size_t q = 0; q < kAsked; ++q)
      list.push(QuestionEvent{questions[q], record, members[q], std::nullopt, q});
  }
  ObservedQuestion other_url = observed();
  other_url.url = "http://127.0.0.1:10/ostrivel";
  // Three more events follow: an exact repeat of question 0, the same question with a stage, and a
  // question with another URL and no member; only the first may reuse question 0's copy.
  list.push(QuestionEvent{questions[0], 3, members[0], std::nullopt, 0});
  list.push(QuestionEvent{questions[0], 3, members[0], std::string_view("kind"), 0});
  list.push(QuestionEvent{other_url, 3, std::nullopt, std::nullopt, 0});
  const Observations::Snapshot events = list.snapshot();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3 * kAsked + 3);
  // Compares the address of the shared question strings, not their contents.
  const auto shared = [&](std::size_t at) { return (*events)[at].if_asked()->question.get(); };
  for (std::size_t at = 0; at < 3 * kAsked; ++at) {
    EXPECT_EQ(shared(at), shared(at % kAsked)) << "event " << at;
    // Within one record, each of the twenty members makes a distinct question even where digests
    // repeat.
    if (at > 0 && at < kAsked) EXPECT_NE(shared(at), shared(0)) << "question " << at;
  }
  EXPECT_EQ(shared(3 * kAsked), shared(0));
  EXPECT_NE(shared(3 * kAsked + 1), shared(0)) << "another stage";
  EXPECT_NE(shared(3 * kAsked + 2), shared(0)) << "another address";
  EXPECT_EQ((*events)[3 * kAsked + 1].if_asked()->question->stage, std::optional<std::string>("kind"));
  EXPECT_EQ((*events)[3 * kAsked + 2].if_asked()->question->url, other_url.url);
}

// Every list of request keys reads back as it was given, whichever form keeps it.
TEST(Observations, RequestKeysReadBackAsGiven) {
  using core::pack::QuestionKey;
  // Keys with every byte set to 0x01 or 0xfe, plus the default key; the lists cover empty, single,
  // duplicate and three-key cases.
  QuestionKey first;
  first.bytes.fill(0x01);
  QuestionKey second;
  second.bytes.fill(0xfe);
  const std::vector<std::vector<QuestionKey>> lists = {
      {}, {first}, {QuestionKey{}}, {first, second}, {second, first, second}, {first, first},
  };
  for (const auto& keys : lists) {
    SCOPED_TRACE(keys.size());
    const RequestKeys kept(keys);
    EXPECT_EQ(kept.keys(), keys);
    EXPECT_EQ(RequestKeys(kept).keys(), keys) << "a copy reads the same";
  }
}

// Probabilities read back as they were given. A list's labels are shared by the call's events that
// list the same labels, also when other lists come between and whatever their question (as every
// token's own question does in a recognize call); other labels, or the same in another order,
// make their own.
TEST(Observations, ProbabilitiesReadBackAsGivenAndShareTheirLabels) {
  using Pairs = Probabilities::Pairs;
  // Two questions that differ only in their digest.
  ObservedQuestion first = observed();
  ObservedQuestion second = observed();
  second.question_sha256 = std::string(64, 'e');
  // Entries 0 and 2 list the same labels, as do 1 and 3 with other lists between them. Entries 4
  // and 5 list entry 0's labels in the other order. Entry 6 is empty, 7 is a single number, 8 is
  // absent and 9 has four labels. Entry 10 lists entry 0's labels under the other question.
  const std::vector<std::pair<const ObservedQuestion*, std::optional<Probabilities>>> given = {
      {&first, Probabilities{Pairs{{"red", 0.7}, {"blue", 0.3}}}},
      {&second, Probabilities{Pairs{{"low", 0.1}, {"mid", 0.2}, {"high", 0.3}, {"top", 0.15}, {"max", 0.25}}}},
      {&first, Probabilities{Pairs{{"red", 0.2}, {"blue", 0.8}}}},
      {&second, Probabilities{Pairs{{"low", 0.5}, {"mid", 0.1}, {"high", 0.1}, {"top", 0.1}, {"max", 0.2}}}},
      {&first, Probabilities{Pairs{{"blue", 0.5}, {"red", 0.5}}}},
      {&first, Probabilities{Pairs{{"blue", 0.4}, {"red", 0.6}}}},
      {&first, Probabilities{Pairs{}}},
      {&first, Probabilities{0.75}},
      {&first, std::nullopt},
      {&first, Probabilities{Pairs{{"a", 0.1}, {"b", 0.2}, {"c", 0.3}, {"d", 0.4}}}},
      {&second, Probabilities{Pairs{{"red", 0.6}, {"blue", 0.4}}}},
  };
  const Observations list;
  for (std::size_t at = 0; at < given.size(); ++at) {
    ObservedQuestion question = *given[at].first;
    question.probabilities = given[at].second;
    list.push(QuestionEvent{question, at, std::nullopt, std::nullopt, 0});
  }
  const Observations::Snapshot events = list.snapshot();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), given.size());
  for (std::size_t at = 0; at < given.size(); ++at) {
    SCOPED_TRACE(at);
    const Event& event = (*events)[at];
    // The stored probabilities read back equal to the input, and the JSON form has a
    // `probabilities` member exactly when some were given, equal to their own JSON.
    EXPECT_EQ(event.if_asked()->probabilities.value(), given[at].second);
    const Json form = event.to_json();
    const Json* written = form.member("probabilities");
    if (given[at].second) {
      ASSERT_NE(written, nullptr);
      EXPECT_EQ(*written, given[at].second->to_json());
    } else {
      EXPECT_EQ(written, nullptr);
    }
  }
  // Address of the shared label storage; a single number or no probabilities gives null.
  const auto labels = [&](std::size_t at) { return (*events)[at].if_asked()->probabilities.labels().get(); };
  EXPECT_EQ(labels(0), labels(2));
  EXPECT_EQ(labels(1), labels(3));
  EXPECT_NE(labels(2), labels(4)) << "another order";
  EXPECT_EQ(labels(4), labels(5));
  EXPECT_NE(labels(5), labels(6));
  EXPECT_EQ(labels(7), nullptr);
  EXPECT_EQ(labels(8), nullptr);
  EXPECT_EQ(labels(10), labels(0)) << "another question listing the same labels";
}

// Events changed in place leave a copy of the list as it was, in every block; a walk that stops
// leaves the events after it unchanged.
TEST(Events, ChangedInPlaceLeaveTheirCopiesAsTheyWere) {
  // The events in this test are plain JSON numbers, read back as unsigned values.
  const auto index_of = [](const Event& event) { return event.if_json()->if_number()->unsigned_value(); };
  Events events;
  // Two full blocks plus five, so the changes span three blocks, the last of them partial.
  const std::size_t count = 2 * Events::kBlock + 5;
  for (std::uint64_t at = 0; at < count; ++at) events.push_back(Json(at));
  // The copy taken before any change must keep the numbers 0 to count-1 through both walks.
  const Events copy = events;
  // The first walk adds one to every event, and `change_each` returns true because every callback
  // did.
  EXPECT_TRUE(events.change_each([](Event& event) {
    Json& form = *event.if_json();
    form = Json(form.if_number()->unsigned_value() + 1);
    return true;
  }));
  // The second walk zeroes events until its callback returns false at the event of index `stop`,
  // inside the second block. `change_each` then returns false, and the events from `stop` on keep
  // their +1 values.
  const std::size_t stop = Events::kBlock + 3;
  std::size_t seen = 0;
  EXPECT_FALSE(events.change_each([&](Event& event) {
    if (seen++ == stop) return false;
    *event.if_json() = Json(std::uint64_t{0});
    return true;
  }));
  // The callback ran once more than the number of zeroed events; the extra run is the one that
  // returned false.
  EXPECT_EQ(seen, stop + 1);
  ASSERT_EQ(events.size(), count);
  ASSERT_EQ(copy.size(), count);
  for (std::uint64_t at = 0; at < count; ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(index_of(copy[at]), at);
    EXPECT_EQ(index_of(events[at]), at < stop ? 0 : at + 1);
  }
}

// The Python mapping of each kind of question event, from the core's own events.
TEST(Observations, EventMappings) {
  struct Case {
    const char* name;
    std::optional<Value> answer;
    std::optional<Probabilities> probabilities;
    std::optional<double> confidence;
    std::optional<core::reply::BackendFailureCause> failed;
    std::optional<core::reply::Usage> usage;
    std::optional<std::string_view> member;
    std::optional<std::string_view> stage;
    // The expected mapping as a Python dict in the expected key order; `D` is the question
    // digest and `K` the request.
    const char* expected;
  };
  using Pairs = Probabilities::Pairs;
  // Fields common to every case: index 4 and position 2 from the push, plus the model. They
  // replace `IDX` at their sorted place among the keys.
  const char* const tail = "'index': 4, 'model': 'ozm-1.13.0', 'position': 2";
  // Each case sets answer, probabilities, confidence, failure and usage on the question, and the
  // expected keys come in sorted order. `confidence` and `usage` appear only when set. A failure
  // gives `failed` with `failed_questions` 1 and no answer or probabilities. `member` and `stage`
  // appear when the push supplies them.
  const Case cases[] = {
      {"decision yes", Value::Decision{true}, Probabilities{0.75}, std::nullopt, std::nullopt,
       core::reply::Usage{120, 1}, std::nullopt, std::nullopt,
       "{'answer': True, 'cached': False, 'failed_questions': 0, IDX, 'probabilities': 0.75, "
       "'question_sha256': D, 'requests': (K,), 'requests_sent': 1, 'url': URL, "
       "'usage': {'input_tokens': 120, 'output_tokens': 1}}"},
      {"decision no", Value::Decision{false}, Probabilities{0.25}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt,
       "{'answer': False, 'cached': False, 'failed_questions': 0, IDX, 'probabilities': 0.25, "
       "'question_sha256': D, 'requests': (K,), 'requests_sent': 1, 'url': URL}"},
      {"decision undecided", Value::Decision{std::nullopt}, Probabilities{0.5}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt,
       "{'answer': None, 'cached': False, 'failed_questions': 0, IDX, 'probabilities': 0.5, "
       "'question_sha256': D, 'requests': (K,), 'requests_sent': 1, 'url': URL}"},
      {"choice with confidence", Value::Choice{"red"}, Probabilities{Pairs{{"red", 0.7}, {"blue", 0.3}}}, 0.9,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "{'answer': 'red', 'cached': False, 'confidence': 0.9, 'failed_questions': 0, IDX, "
       "'probabilities': (('red', 0.7), ('blue', 0.3)), 'question_sha256': D, 'requests': (K,), "
       "'requests_sent': 1, 'url': URL}"},
      {"choice of none", Value::Choice{std::nullopt}, Probabilities{Pairs{{"red", 0.5}, {"blue", 0.5}}}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "{'answer': None, 'cached': False, 'failed_questions': 0, IDX, "
       "'probabilities': (('red', 0.5), ('blue', 0.5)), 'question_sha256': D, 'requests': (K,), "
       "'requests_sent': 1, 'url': URL}"},
      {"score", Value::Score{1.0}, Probabilities{Pairs{{"low", 0.25}, {"high", 0.75}}}, 0.6, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt,
       "{'answer': 1.0, 'cached': False, 'confidence': 0.6, 'failed_questions': 0, IDX, "
       "'probabilities': (('low', 0.25), ('high', 0.75)), 'question_sha256': D, 'requests': (K,), "
       "'requests_sent': 1, 'url': URL}"},
      {"tags", Value::Tags{{"billing", "refund"}}, Probabilities{Pairs{{"billing", 0.8}, {"refund", 0.6}}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "{'answer': ('billing', 'refund'), 'cached': False, 'failed_questions': 0, IDX, "
       "'probabilities': (('billing', 0.8), ('refund', 0.6)), 'question_sha256': D, 'requests': (K,), "
       "'requests_sent': 1, 'url': URL}"},
      {"failed", std::nullopt, std::nullopt, std::nullopt, core::reply::BackendFailureCause::InvalidProbability,
       core::reply::Usage{7, 0}, std::nullopt, std::nullopt,
       "{'cached': False, 'failed': {'cause': 'invalid_probability', 'kind': 'backend'}, 'failed_questions': 1, "
       "IDX, 'question_sha256': D, 'requests': (K,), 'requests_sent': 1, 'url': URL, "
       "'usage': {'input_tokens': 7, 'output_tokens': 0}}"},
      {"member and stage", Value::Decision{true}, Probabilities{0.75}, std::nullopt, std::nullopt, std::nullopt,
       "topic", "kind",
       "{'answer': True, 'cached': False, 'failed_questions': 0, 'index': 4, 'member': 'topic', "
       "'model': 'ozm-1.13.0', 'position': 2, 'probabilities': 0.75, 'question_sha256': D, 'requests': (K,), "
       "'requests_sent': 1, 'stage': 'kind', 'url': URL}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedQuestion question = observed();
    question.answer = c.answer;
    question.probabilities = c.probabilities;
    question.confidence = c.confidence;
    question.failed = c.failed;
    question.usage = c.usage;
    const Observations list;
    list.push(QuestionEvent{question, 4, c.member, c.stage, 2});
    const Observations::Snapshot events = list.snapshot();
    ASSERT_TRUE(events);
    // `python_details` turns the snapshot into a tuple of mappings, one per event.
    py::Result<py::Ref> details = python_details(*events);
    ASSERT_TRUE(details) << embed::describe(details.error());
    std::string expected = c.expected;
    // Replaces only the first `IDX`; the member-and-stage case spells its index fields out because
    // `member` sorts between them.
    if (const auto at = expected.find("IDX"); at != std::string::npos) expected.replace(at, 3, tail);
    // `same` compares recursively: dicts must arrive as mapping proxies with the same keys in the
    // same order, tuples as tuples, and leaves by exact type and value, so True is told apart from
    // 1 and 1.0 from 1.
    EXPECT_EQ(embed::run("import types\n"
                         "D, K, URL = 'd' * 64, 'e' * 64, 'http://127.0.0.1:9/ostrivel'\n"
                         "def same(a, b):\n"
                         "    if isinstance(b, dict):\n"
                         "        return (type(a) is types.MappingProxyType and list(a) == list(b)\n"
                         "                and all(same(a[k], b[k]) for k in b))\n"
                         "    if isinstance(b, tuple):\n"
                         "        return type(a) is tuple and len(a) == len(b) and all(map(same, a, b))\n"
                         "    return type(a) is type(b) and a == b\n"
                         "assert type(d) is tuple and len(d) == 1\n"
                         "expected = " +
                             expected +
                             "\n"
                             "assert same(d[0], expected), (dict(d[0]), expected)\n",
                         {{"d", details->get()}}),
              "");
  }
}

}  // namespace
}  // namespace corvantis::binding::result
