/*
 * Tests the packer that groups records of asks into request bodies sharing one state. The main
 * check is that the byte size it counts while a request is open equals the body it writes on
 * close. Helpers build states and questions of exact byte sizes so every size can be traced by
 * hand: a 100-byte state with the 10-byte model JSON gives a 144-byte empty body, and each
 * question adds its text, 4 bytes, the digits of its number and a comma after the first. The tests
 * cover where requests close, strict and profile refusals, all-or-nothing adds and overflow. A
 * seeded property test runs the same checks over generated plans.
 */
#include "core/pack/packer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/pack/ask.hpp"
#include "core/plan.hpp"
#include "core/question.hpp"
#include "core/text.hpp"
#include "engine/pack_errors.hpp"

namespace corvantis::core::pack::packer {
namespace {

// Stands for no byte cap in hard_cap, and is the largest 64-bit value the overflow cases count up
// to.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Which record and which of its asks an entry is.
struct Item {
  int record = 0;
  int ask = 0;
  // Defaulted equality lets tests compare a request's items against expected vectors.
  friend bool operator==(const Item&, const Item&) = default;
};

// A JSON text of exactly `size` bytes: a string of filler letters.
std::string json_of_size(std::size_t size, char fill = 'x') { return "\"" + std::string(size - 2, fill) + "\""; }

// The state text is a JSON string of exactly `size` bytes, so body sizes add up by hand;
// `evidence` is the evidence byte count the state reports to evidence limits.
SharedState state_of(std::size_t size, char fill = 's', std::uint64_t evidence = 0) {
  return State::make(json_of_size(size, fill), evidence);
}

// One ask: its question JSON is `question` bytes of 'q' in a shared string, and `options` is the
// count checked against a profile's option cap, 0 for asks offering none.
Entry<Item> entry(const SharedState& state, std::size_t question, Item item = {}, std::uint64_t options = 0) {
  return Entry<Item>{item, state, std::make_shared<const std::string>(json_of_size(question, 'q')), options};
}

// One record of `asks` entries over one state, with items {number, 0}, {number, 1} and so on; with
// the default 50-byte questions, one ask over a 100-byte state makes a 199-byte request.
std::vector<Entry<Item>> record(const SharedState& state, int number, int asks, std::size_t question = 50) {
  std::vector<Entry<Item>> out;
  for (int i = 0; i < asks; ++i) out.push_back(entry(state, question, Item{number, i}));
  return out;
}

// A profile with the given name and its remaining four members brace-initialised empty; tests set
// limits on it afterwards.
backend_profile::BackendProfile profile_named(std::string_view name) {
  return backend_profile::BackendProfile{*backend_profile::ProfileName::make(name), {}, {}, {}, {}};
}

// Model JSON of 10 bytes; with a 100-byte state it gives the 144-byte empty body used in the
// traces below.
const std::string kModel = json_of_size(10, 'm');

// Number of asks in each closed request, in closing order.
std::vector<std::size_t> question_counts(const std::vector<Packed<Item>>& packed) {
  std::vector<std::size_t> out;
  for (const auto& p : packed) out.push_back(p.entries.size());
  return out;
}

// The example of the size rule: a 100-byte state, a 10-byte model JSON and 50-byte questions.
TEST(Packer, CountsTheBodyItWrites) {
  const SharedState state = state_of(100);
  // 144 bytes are the 100-byte state, the 10-byte model and 34 fixed bytes of the body.
  EXPECT_EQ(empty_size(*state, kModel.size()), 144u);
  // The first question adds 1 digit, 4 bytes and its 50 bytes with no comma: 144 + 55 = 199.
  EXPECT_EQ(grown(144, 0, 50), 199u);
  struct Step {
    std::uint64_t n;
    std::uint64_t added;
  };
  // Question 2 adds a comma, 1 digit, 4 and 50; question 10 two digits; question 100 three.
  for (const Step& s : {Step{1, 56}, Step{8, 56}, Step{9, 57}, Step{98, 57}, Step{99, 58}}) {
    // The second argument counts the questions already written, so n = 9 numbers the new question
    // 10: 1 + 2 + 4 + 50 = 57.
    EXPECT_EQ(grown(1000, s.n, 50), 1000 + s.added) << s.n;
  }

  // These counts sit on both sides of the points where question numbers gain a digit, so the
  // counted size is compared with real bodies there.
  for (int asks : {1, 2, 9, 10, 11, 100, 101}) {
    Packer<Item> packer(Limits{}, kModel);
    std::vector<Packed<Item>> closed;
    ASSERT_TRUE(packer.add(record(state, 0, asks), closed));
    ASSERT_TRUE(closed.empty());
    // Read before close, which leaves no open request behind.
    const std::uint64_t counted = packer.open()->size;
    auto packed = packer.close();
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->body.size(), counted) << asks;
    if (asks == 1) {
      EXPECT_EQ(counted, 199u);
    }
    // The counted body must also parse as JSON, including with two- and three-digit question
    // numbers.
    ASSERT_TRUE(json::Json::parse(packed->body)) << packed->body;
    EXPECT_FALSE(packer.open());
    EXPECT_FALSE(packer.close());  // closing twice gives nothing
  }
}

TEST(Packer, SplitsWhereTheByteCapEnds) {
  const SharedState state = state_of(100);
  Limits limits;
  // 199 bytes fit exactly one 50-byte ask over the 144-byte empty body; a second would make 255,
  // so the next record closes the first request instead of joining it.
  limits.hard_cap = 199;
  Packer<Item> packer(limits, kModel);
  std::vector<Packed<Item>> closed;
  ASSERT_TRUE(packer.add(record(state, 0, 1), closed));
  EXPECT_TRUE(closed.empty());
  ASSERT_TRUE(packer.add(record(state, 1, 1), closed));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].body.size(), 199u);
  EXPECT_EQ(closed[0].entries, (std::vector<Item>{{0, 0}}));
  auto last = packer.close();
  ASSERT_TRUE(last);
  // The second record opened a request of its own, also 199 bytes.
  EXPECT_EQ(last->body.size(), 199u);

  // A profile's smaller request cap is the one that holds.
  limits.hard_cap = 10'000;
  limits.profile = profile_named("p");
  limits.profile->max_request_bytes = 199;
  // byte_cap is the smaller of hard_cap and the profile's max_request_bytes.
  EXPECT_EQ(limits.byte_cap(), 199u);
  limits.profile->max_request_bytes = 20'000;
  EXPECT_EQ(limits.byte_cap(), 10'000u);
}

TEST(Packer, ClosesWhereTheRecordsAndQuestionsEnd) {
  const SharedState state = state_of(100);
  const SharedState other = state_of(100, 't');

  {  // One record per request: each record with asks closes its own; an empty one is not counted.
    Limits limits;
    limits.records_per_request = 1;
    Packer<Item> packer(limits, kModel);
    std::vector<Packed<Item>> closed;
    ASSERT_TRUE(packer.add(record(state, 0, 2), closed));
    ASSERT_TRUE(packer.add({}, closed));
    ASSERT_TRUE(packer.add(record(state, 2, 1), closed));
    // A request closes inside add as soon as it holds records_per_request records, so no request
    // is left open here.
    EXPECT_EQ(question_counts(closed), (std::vector<std::size_t>{2, 1}));
    EXPECT_FALSE(packer.open());
  }
  {  // Two per request: an empty record between two leaves the open request as it was.
    Limits limits;
    limits.records_per_request = 2;
    Packer<Item> packer(limits, kModel);
    std::vector<Packed<Item>> closed;
    ASSERT_TRUE(packer.add(record(state, 0, 1), closed));
    ASSERT_TRUE(packer.add({}, closed));
    // The empty record left the record count at one.
    EXPECT_EQ(packer.open()->records, 1u);
    ASSERT_TRUE(packer.add(record(state, 2, 1), closed));
    // Reaching two records closed the request at once, during add.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].entries, (std::vector<Item>{{0, 0}, {2, 0}}));
  }
  {  // A question cap of 10 with 9 open: a record of 3 goes whole into a new request.
    Limits limits;
    limits.question_cap = 10;
    Packer<Item> packer(limits, kModel);
    std::vector<Packed<Item>> closed;
    ASSERT_TRUE(packer.add(record(state, 0, 9), closed));
    ASSERT_TRUE(packer.add(record(state, 1, 3), closed));
    EXPECT_EQ(question_counts(closed), (std::vector<std::size_t>{9}));
    EXPECT_EQ(packer.open()->entries, (std::vector<Item>{{1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(packer.open()->records, 1u);
  }
  {  // A question cap of 2 and 5 asks: two requests close during `add`, the fifth ask stays open
     // and that request alone counts the record.
    Limits limits;
    limits.question_cap = 2;
    Packer<Item> packer(limits, kModel);
    std::vector<Packed<Item>> closed;
    ASSERT_TRUE(packer.add(record(state, 0, 5), closed));
    EXPECT_EQ(question_counts(closed), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(closed[1].entries, (std::vector<Item>{{0, 2}, {0, 3}}));
    EXPECT_EQ(packer.open()->entries, (std::vector<Item>{{0, 4}}));
    EXPECT_EQ(packer.open()->records, 1u);
  }
  {  // Records of two states never share a request; a record whose asks change state spreads.
    Packer<Item> packer(Limits{}, kModel);
    std::vector<Packed<Item>> closed;
    // Questions of 3 bytes keep every body far under the caps, so only the state decides where
    // requests split.
    ASSERT_TRUE(packer.add(record(state, 0, 1, 3), closed));
    ASSERT_TRUE(packer.add(record(other, 1, 1, 3), closed));
    ASSERT_EQ(closed.size(), 1u);
    // A closed request keeps the state it was built from.
    EXPECT_EQ(closed[0].state, state);
    std::vector<Entry<Item>> mixed = record(other, 2, 1, 3);
    mixed.push_back(entry(state, 3, Item{2, 1}));
    ASSERT_TRUE(packer.add(std::move(mixed), closed));
    // The record does not fit whole (its states differ), so the open request closes first.
    ASSERT_EQ(closed.size(), 3u);
    EXPECT_EQ(closed[1].entries, (std::vector<Item>{{1, 0}}));
    EXPECT_EQ(closed[2].entries, (std::vector<Item>{{2, 0}}));
    EXPECT_EQ(closed[2].state, other);
    EXPECT_EQ(packer.open()->entries, (std::vector<Item>{{2, 1}}));
  }
  {  // Equal texts in two state values are one request state.
    Packer<Item> packer(Limits{}, kModel);
    std::vector<Packed<Item>> closed;
    ASSERT_TRUE(packer.add(record(state, 0, 1), closed));
    ASSERT_TRUE(packer.add(record(state_of(100), 1, 1), closed));
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(packer.open()->questions.size(), 2u);
  }
}

TEST(Packer, SendsAnOversizedAskAloneUnlessStrict) {
  const SharedState state = state_of(100);
  // A 4,856-byte question alone makes 144 + 1 + 4 + 4,856 = 5,005 bytes, five times the 1,000-byte
  // cap.
  const std::uint64_t alone = *grown(*empty_size(*state, kModel.size()), 0, 4'856);
  ASSERT_EQ(alone, 5'005u);
  Limits limits;
  limits.hard_cap = 1'000;

  Packer<Item> lenient(limits, kModel);
  std::vector<Packed<Item>> closed;
  ASSERT_TRUE(lenient.add(record(state, 0, 1), closed));
  ASSERT_TRUE(lenient.add({entry(state, 4'856, Item{1, 0})}, closed));
  ASSERT_TRUE(lenient.add(record(state, 2, 1), closed));
  // Record 1 closed record 0's request and went alone; record 2 cannot join a request already past
  // the cap, so the lone ask's 5,005-byte request closes.
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1].body.size(), alone);
  EXPECT_EQ(closed[1].entries, (std::vector<Item>{{1, 0}}));

  limits.strict = true;
  Packer<Item> strict(limits, kModel);
  auto refused = strict.add({entry(state, 4'856)}, closed);
  ASSERT_FALSE(refused);
  // add's error is a variant, and a packing refusal is its PackRefusal alternative.
  const auto* refusal = std::get_if<PackRefusal>(&refused.error());
  ASSERT_NE(refusal, nullptr);
  // The refusal carries the cap and the size the lone ask would have needed.
  EXPECT_EQ(*refusal, PackRefusal(PackRefusal::Limit{1'000, alone, Unit::RequestBytes}));
  EXPECT_EQ(refusal->unit_word(), "request bytes");
}

// The refusals of one ask, in the order the checks run.
TEST(Packer, RefusesByTheFirstBrokenLimit) {
  const SharedState state = state_of(100, 's', 700);  // alone: 199 bytes
  struct Case {
    const char* name;
    bool strict;
    std::optional<std::uint64_t> question_cap;
    std::uint64_t hard_cap;
    std::optional<std::uint64_t> evidence, request, questions, options;  // the profile's
    std::uint64_t ask_options;
    std::optional<PackRefusal> refusal;
  };
  using P = PackRefusal::Profile;
  using L = PackRefusal::Limit;
  // Under strict, a broken evidence, byte or question limit is reported as a Limit, even when the
  // value comes from the profile, as the three strict rows with profile values show. Without
  // strict, the profile's own checks report a Profile with its name, in the order evidence,
  // options, bytes, questions; each "profile" row breaks several of them at once to fix that
  // order.
  const Case cases[] = {
      {"nothing set", false, {}, kNone, {}, {}, {}, {}, 9, {}},
      {"strict, within every cap", true, 5, 199, 700, 199, 1, 9, 9, {}},
      {"strict: evidence before bytes", true, {}, 198, 699, {}, {}, {}, 0, L{699, 700, Unit::EvidenceBytes}},
      {"strict: bytes", true, {}, 198, {}, {}, {}, {}, 0, L{198, 199, Unit::RequestBytes}},
      {"strict: the profile's bytes are the cap", true, {}, kNone, {}, 150, {}, {}, 0, L{150, 199, Unit::RequestBytes}},
      {"strict: a question cap of 0", true, 0, kNone, {}, {}, {}, {}, 0, L{0, 1, Unit::Questions}},
      {"strict: the profile's 0 questions", true, 7, kNone, {}, {}, 0, {}, 0, L{0, 1, Unit::Questions}},
      {"lenient: the own caps pass alone", false, 0, 10, {}, {}, {}, {}, 0, {}},
      {"profile evidence", false, {}, kNone, 699, 10, 0, 1, 9, P{"p", 699, 700, Unit::EvidenceBytes}},
      {"profile options", false, {}, kNone, {}, 10, 0, 4, 5, P{"p", 4, 5, Unit::Options}},
      {"options of a yes/no ask", false, {}, kNone, {}, {}, {}, 4, 0, {}},
      {"profile bytes", false, {}, kNone, {}, 198, 0, {}, 0, P{"p", 198, 199, Unit::RequestBytes}},
      {"profile questions", false, {}, kNone, {}, {}, 0, {}, 0, P{"p", 0, 1, Unit::Questions}},
      {"strict, profile options", true, 9, kNone, 700, 199, 9, 4, 5, P{"p", 4, 5, Unit::Options}},
  };
  for (const Case& c : cases) {
    Limits limits;
    limits.strict = c.strict;
    limits.question_cap = c.question_cap;
    limits.hard_cap = c.hard_cap;
    // A profile exists only in rows that set at least one of its limits.
    if (c.evidence || c.request || c.questions || c.options) {
      limits.profile = profile_named("p");
      limits.profile->max_evidence_bytes = c.evidence;
      limits.profile->max_request_bytes = c.request;
      limits.profile->max_questions = c.questions;
      limits.profile->max_options = c.options;
    }
    Packer<Item> packer(limits, kModel);
    std::vector<Packed<Item>> closed;
    // One 50-byte ask over the 700-evidence-byte state, with the row's option count.
    auto added = packer.add({entry(state, 50, Item{}, c.ask_options)}, closed);
    if (!c.refusal) {
      EXPECT_TRUE(added) << c.name;
      continue;
    }
    ASSERT_FALSE(added) << c.name;
    ASSERT_TRUE(std::holds_alternative<PackRefusal>(added.error())) << c.name;
    EXPECT_EQ(std::get<PackRefusal>(added.error()), *c.refusal) << c.name;
    // A refused first ask leaves no open request.
    EXPECT_FALSE(packer.open()) << c.name;
  }
}

TEST(Packer, ReportsRefusalsInTheirWords) {
  struct Case {
    PackRefusal refusal;
    std::string_view word;
  };
  const Case cases[] = {
      {PackRefusal::Limit{1, 2, Unit::EvidenceBytes}, "evidence bytes"},
      {PackRefusal::Limit{1, 2, Unit::RequestBytes}, "request bytes"},
      {PackRefusal::Profile{"p", 1, 2, Unit::Questions}, "questions"},
      {PackRefusal::Profile{"p", 4, 5, Unit::Options}, "options"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.refusal.unit_word(), c.word);
    // limit() gives the limit of whichever alternative the refusal holds.
    EXPECT_EQ(c.refusal.limit(), c.refusal.if_profile() ? c.refusal.if_profile()->limit : c.refusal.if_limit()->limit);
  }
  const PackRefusal::Profile options{"p", 4, 5, Unit::Options};
  EXPECT_EQ(engine::error::message(engine::pack_errors::of(options)),
            "profile p allows at most 4 options; this request has 5");
  // A profile refusal is a usage error, unlike an overflow, which is a Defect.
  EXPECT_EQ(engine::error::public_kind(engine::pack_errors::of(options)), engine::error::PublicKind::Usage);
}

// A refused record changes nothing, even when earlier asks of it would have closed requests.
TEST(Packer, AddsAllOrNothing) {
  const SharedState state = state_of(100);
  Limits limits;
  limits.question_cap = 2;
  limits.profile = profile_named("p");
  limits.profile->max_options = 4;
  Packer<Item> packer(limits, kModel);
  std::vector<Packed<Item>> closed;
  // The open request holds {0,0}; with a question cap of 2, accepting record 1 would close
  // requests before its fifth ask is reached.
  ASSERT_TRUE(packer.add(record(state, 0, 1), closed));
  const Open<Item> before = *packer.open();

  std::vector<Entry<Item>> refused = record(state, 1, 4);
  // The fifth ask offers 5 options against the profile's 4.
  refused.push_back(entry(state, 50, Item{1, 4}, 5));
  auto added = packer.add(std::move(refused), closed);
  ASSERT_FALSE(added);
  EXPECT_EQ(std::get<PackRefusal>(added.error()), PackRefusal(PackRefusal::Profile{"p", 4, 5, Unit::Options}));
  EXPECT_TRUE(closed.empty());
  ASSERT_TRUE(packer.open());
  // The open request keeps its entries, counted size and record count.
  EXPECT_EQ(packer.open()->entries, before.entries);
  EXPECT_EQ(packer.open()->size, before.size);
  EXPECT_EQ(packer.open()->records, before.records);

  // The packer stays usable: record 2 joins the untouched open request.
  ASSERT_TRUE(packer.add(record(state, 2, 1), closed));
  EXPECT_EQ(packer.open()->entries, (std::vector<Item>{{0, 0}, {2, 0}}));
}

TEST(Packer, ChecksAStateOnlyWhenStrict) {
  const SharedState small = state_of(100, 's', 10);
  const SharedState large = state_of(1'000, 's', 10);  // 1,044 bytes with no question
  // Evidence of 5,000 bytes, above the profile's 4,096.
  const SharedState wide = state_of(100, 's', 5'000);
  struct Case {
    const SharedState* state;
    bool strict;
    std::optional<PackRefusal> refusal;
  };
  // Strict refuses a state whose empty body passes the 1,000-byte hard cap (1,000 + 44 = 1,044
  // bytes) or whose evidence passes the profile's 4,096, both as a Limit; without strict,
  // check_state refuses neither.
  const Case cases[] = {
      {&small, true, {}},
      {&large, false, {}},
      {&wide, false, {}},
      {&large, true, PackRefusal::Limit{1'000, 1'044, Unit::RequestBytes}},
      {&wide, true, PackRefusal::Limit{4'096, 5'000, Unit::EvidenceBytes}},
  };
  for (const Case& c : cases) {
    Limits limits;
    limits.strict = c.strict;
    limits.hard_cap = 1'000;
    limits.profile = profile_named("p");
    limits.profile->max_evidence_bytes = 4'096;
    // The item type plays no part in checking a state.
    Packer<std::monostate> packer(limits, kModel);
    // check_state opens no request, as the check after each case confirms.
    auto checked = packer.check_state(**c.state);
    if (!c.refusal) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(std::get<PackRefusal>(checked.error()), *c.refusal);
    }
    EXPECT_FALSE(packer.open());
  }
}

TEST(Packer, FailsAsADefectPastSixtyFourBits) {
  struct Case {
    std::uint64_t size, n, item;
    bool fits;
  };
  const Case cases[] = {
      {kNone - 5, 0, 0, true},  // 1 digit and 4: exactly the largest value
      {kNone - 4, 0, 0, false},
      {kNone - 25, kNone - 1, 0, true},  // the 20 digits of 2^64 - 1, 4 and a comma
      {kNone - 24, kNone - 1, 0, false},
      {kNone - 25, kNone, 0, true},  // 2^64, one past the largest value, has 20 digits too
      {0, 0, kNone, false},
  };
  for (const Case& c : cases) {
    // grown fails instead of wrapping when the size plus comma, digits, 4 bytes and item passes
    // 2^64 - 1; reaching exactly that value still fits.
    auto next = grown(c.size, c.n, c.item);
    EXPECT_EQ(next.has_value(), c.fits) << c.size << " " << c.n;
    if (!next) {
      // An overflow is reported as a defect, not as a usage error.
      EXPECT_EQ(engine::error::message(engine::pack_errors::of(next.error())), "defect: a request size overflowed");
      EXPECT_EQ(engine::error::public_kind(engine::pack_errors::of(next.error())), engine::error::PublicKind::Defect);
    }
  }
}

// Generated asks for the property below: plans of every question kind over texts short and long,
// with escapes and characters of every UTF-8 length.
class Generator {
 public:
  // A fixed seed makes every generated round repeatable.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Uniform over the closed range [lo, hi].
  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }

  std::string text() {
    static const char* const pieces[] = {"a", "Z", " ", "é", "東", "🙂", "\"", "\\", "\n", "\t", "\u2028", "\x01"};
    // One text in five is long (200 to 1,500 pieces) and the rest have 1 to 12, so both short and
    // long question texts occur.
    const std::uint64_t n = pick(0, 4) == 0 ? pick(200, 1'500) : pick(1, 12);
    std::string out = "t";
    for (std::uint64_t i = 0; i < n; ++i) out += pieces[pick(0, std::size(pieces) - 1)];
    return out;
  }

  question::Labels labels(question::LabelKind kind, std::uint64_t count) {
    std::vector<question::Label> list;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::optional<text::Description> description;
      // About a third of labels get a description; value() throws, failing the test, if a
      // generated text is rejected.
      if (pick(0, 2) == 0) description = text::Description::make(json::Json(text())).value();
      // Labels are numbered by index, some with a two-byte character, so names stay distinct
      // within one list.
      list.push_back({"l" + std::to_string(i) + (pick(0, 1) ? "ü" : ""), std::move(description)});
    }
    return question::Labels::checked(std::move(list), kind).value();
  }

  question::Question question() {
    auto asked = text::QuestionText::make(std::string_view(text())).value();
    // Each question kind is equally likely; choose asks get 2 to 9 labels, so they can exceed a
    // drawn max_options of 2 to 8.
    switch (pick(0, 3)) {
      case 0:
        return question::Question::Decide{asked, std::nullopt, std::nullopt};
      case 1:
        return question::Question::Choose{asked, labels(question::LabelKind::Choose, pick(2, 9))};
      case 2:
        return question::Question::Tag{asked, labels(question::LabelKind::Tag, pick(1, 4))};
      default:
        return question::Question::Score{asked, labels(question::LabelKind::Score, pick(2, 5))};
    }
  }

  // The asks of one plan over the given evidence.
  std::vector<Ask> plan(const text::Evidence& evidence) {
    std::vector<question::Question> questions;
    // Each plan has one to three questions.
    for (std::uint64_t i = pick(1, 3); i > 0; --i) questions.push_back(question());
    auto made = plan::Plan::make(evidence, "ozm-1.13.0", pick(0, 1) == 0, std::move(questions));
    return asks("https://api.example.test/v1", *made).value();
  }

 private:
  std::mt19937_64 rng_;
};

// The option count a choose ask offers to the profile.
std::uint64_t options_of(const Ask& ask) {
  // Only choose questions count options; decide, tag and score asks give 0, which no option cap
  // refuses.
  return ask.question->kind() == question::Kind::Choose ? ask.question->labels()->size() : 0;
}

// Records of generated asks under generated limits: the size counted for the open request is
// always the length of the body it becomes, and every closed request keeps the byte cap, the
// question cap, the records per request and one state, unless it holds one ask that passes the
// caps alone (never under `strict`).
TEST(Packer, KeepsEveryLimitOverGeneratedAsks) {
  Generator gen(20240611);
  // The model JSON the bodies are built with, also used below to recompute sizes.
  const std::string model = *model_json("ozm-1.13.0");
  for (int round = 0; round < 150; ++round) {
    std::vector<text::Evidence> evidence;
    for (int i = 0; i < 3; ++i) {
      // Each evidence piece is either plain text or a JSON document holding a generated text.
      evidence.push_back(gen.pick(0, 1)
                             ? text::Evidence::text(gen.text()).value()
                             : text::Evidence::document(json::Json(json::Json::Object{{"e", json::Json(gen.text())}})));
    }
    Limits limits;
    // Limits are drawn per round: each own cap is present or absent, records per request is 1 to
    // 6, and one round in four is strict.
    if (gen.pick(0, 1)) limits.question_cap = gen.pick(0, 12);
    if (gen.pick(0, 1)) limits.hard_cap = gen.pick(200, 6'000);
    limits.records_per_request = gen.pick(1, 6);
    limits.strict = gen.pick(0, 3) == 0;
    // One round in three has a profile, and each of its limits is set independently.
    if (gen.pick(0, 2) == 0) {
      limits.profile = profile_named("p");
      if (gen.pick(0, 1)) limits.profile->max_request_bytes = gen.pick(300, 8'000);
      if (gen.pick(0, 3) == 0) limits.profile->max_options = gen.pick(2, 8);
      if (gen.pick(0, 3) == 0) limits.profile->max_questions = gen.pick(1, 12);
      if (gen.pick(0, 3) == 0) limits.profile->max_evidence_bytes = gen.pick(10, 1'000);
    }
    // The caps as the packer applies them, combining its own limits with the profile's, kept for
    // the checks after packing.
    const std::uint64_t cap = limits.byte_cap();
    const std::optional<std::uint64_t> question_cap = limits.questions();

    Packer<Item> packer(limits, model);
    std::vector<Packed<Item>> closed;
    std::vector<Item> accepted;
    // For each accepted ask, its state, its question size and its option count, keyed by (record,
    // ask), so each closed body's size can be recomputed.
    std::map<std::pair<int, int>, SharedState> states;
    std::map<std::pair<int, int>, std::pair<std::uint64_t, std::uint64_t>> sizes;  // question bytes, options
    std::uint64_t refused = 0;
    for (int r = 0; r < 30; ++r) {
      std::vector<Ask> asked;
      // Five records in six get one plan; with the second plan drawn separately, a record can also
      // end up empty.
      if (gen.pick(0, 5) != 0) asked = gen.plan(evidence[gen.pick(0, 2)]);
      if (gen.pick(0, 5) == 0) {  // a record of two plans over other evidence
        for (Ask& a : gen.plan(evidence[gen.pick(0, 2)])) asked.push_back(std::move(a));
      }
      std::vector<Entry<Item>> entries;
      for (int a = 0; a < static_cast<int>(asked.size()); ++a) {
        // Items number records by r and asks by their index within the record, so the packed order
        // can be compared with the order of acceptance.
        entries.push_back(Entry<Item>{Item{r, a}, asked[a].state, asked[a].json, options_of(asked[a])});
      }

      // Snapshots for checking that a refused record changes nothing.
      const std::size_t closed_before = closed.size();
      const std::optional<Open<Item>> open_before = packer.open();
      auto added = packer.add(entries, closed);
      if (!added) {
        ++refused;
        ASSERT_TRUE(std::holds_alternative<PackRefusal>(added.error()));
        // A refusal neither closes requests nor touches the open one.
        ASSERT_EQ(closed.size(), closed_before);
        ASSERT_EQ(packer.open().has_value(), open_before.has_value());
        if (open_before) {
          ASSERT_EQ(packer.open()->entries, open_before->entries);
          ASSERT_EQ(packer.open()->size, open_before->size);
          ASSERT_EQ(packer.open()->records, open_before->records);
        }
        continue;
      }
      for (const auto& e : entries) {
        accepted.push_back(e.item);
        states[{e.item.record, e.item.ask}] = e.state;
        sizes[{e.item.record, e.item.ask}] = {e.question->size(), e.options};
      }
      if (packer.open()) {
        const Open<Item>& o = *packer.open();
        // The counted size of the open request must equal the body the request join builds from
        // its state text, the model and its question JSONs at this moment.
        const std::string body = adapters::ostrivel::request::join(
            o.state->text(), model, o.questions, [](const SharedText& t) -> const std::string& { return *t; });
        ASSERT_EQ(o.size, body.size()) << "round " << round << " record " << r;
      }
      // About once in ten records, the open request is closed by hand, testing close at arbitrary
      // points.
      if (gen.pick(0, 9) == 0 && packer.open()) {
        const std::uint64_t counted = packer.open()->size;
        closed.push_back(*packer.close());
        ASSERT_EQ(closed.back().body.size(), counted);
      }
    }
    // Close the last open request so that every accepted ask appears in `closed`.
    if (packer.open()) {
      const std::uint64_t counted = packer.open()->size;
      closed.push_back(*packer.close());
      ASSERT_EQ(closed.back().body.size(), counted);
    }
    if (limits.strict || limits.profile) {
      // Refusals happen in some rounds; none are expected without limits that refuse.
    } else {
      // Without strict or a profile, nothing may refuse, since lone oversized asks still pass.
      ASSERT_EQ(refused, 0u);
    }

    std::vector<Item> packed_order;
    for (const Packed<Item>& p : closed) {
      ASSERT_FALSE(p.entries.empty());
      ASSERT_TRUE(json::Json::parse(p.body)) << p.body;
      std::set<int> records;
      // The size rule over the request's own questions, also for requests closed in the middle
      // of a record, whose counted size was never seen open.
      std::uint64_t counted = *empty_size(*p.state, model.size());
      std::uint64_t n = 0;
      for (const Item& item : p.entries) {
        packed_order.push_back(item);
        records.insert(item.record);
        // States are compared by hash, matching the rule that equal texts are one request state.
        ASSERT_EQ(states.at({item.record, item.ask})->sha256(), p.state->sha256());
        const auto [question, options] = sizes.at({item.record, item.ask});
        counted = *grown(counted, n++, question);
        // The profile's limits hold for every request, a lone ask's included.
        if (limits.profile && limits.profile->max_options) {
          ASSERT_LE(options, *limits.profile->max_options);
        }
      }
      ASSERT_EQ(p.body.size(), counted) << "round " << round;
      // Distinct record numbers are counted, so a record spread over several requests counts once
      // in each.
      ASSERT_LE(records.size(), limits.records_per_request);
      // Profile limits bind every request, a lone oversized ask's included.
      if (limits.profile) {
        const auto& profile = *limits.profile;
        if (profile.max_request_bytes) {
          ASSERT_LE(p.body.size(), *profile.max_request_bytes) << "round " << round;
        }
        if (profile.max_questions) {
          ASSERT_LE(p.entries.size(), *profile.max_questions);
        }
        if (profile.max_evidence_bytes) {
          ASSERT_LE(p.state->evidence_bytes(), *profile.max_evidence_bytes);
        }
      }
      // Outside strict, only a request holding a single ask may break the own byte and question
      // caps.
      if (p.entries.size() > 1 || limits.strict) {
        ASSERT_LE(p.body.size(), cap) << "round " << round;
        if (question_cap) {
          ASSERT_LE(p.entries.size(), *question_cap);
        }
      }
    }
    // Every accepted ask lands in exactly one request, in the order it was added; refused records
    // contribute none.
    ASSERT_EQ(packed_order, accepted) << "round " << round;
  }
}

}  // namespace
}  // namespace corvantis::core::pack::packer
