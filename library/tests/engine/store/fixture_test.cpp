/*
 * Checks the reader of the replay file, a JSON-lines text of state entries and answer entries.
 * `parse` turns text into maps of states by digest and answers by key, `read` loads a path, and
 * `Replayed::of` finds the file in a folder. Each check confirms either what was read or the exact
 * `StoreMalformed` or `RecordingUnwritable` error. The helpers build every line from known parts:
 * `state_line` writes a digest-and-text object, `answer_line` writes an answer object whose
 * members a check can change through `AnswerFields`, and `array_answer_line` writes the same entry
 * as an array. An answer names its state by digest, so files put the state line before the answers
 * that use it.
 */
#include "engine/store/fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/pack.hpp"
#include "error_print.hpp"
#include "support/usage_files.hpp"

namespace corvantis::engine::store::fixture {
namespace {

using core::json::Json;

// These are the parts of every default entry. `key_of` hashes all four of them, so a check that
// changes the address, model, state or question must recompute the key, or the reader takes the
// entry for another question.
constexpr std::string_view URL = "http://127.0.0.1:9/ostrivel";
constexpr std::string_view MODEL = "ozm-1.13.0";
constexpr std::string_view STATE = R"("a short text")";
constexpr std::string_view QUESTION = R"({"kind":"decide","text":"Is it short?"})";

std::string sha(std::string_view text) { return core::digest::bytes_sha256(text); }

// Gives the lowercase hex key that the reader compares against each answer's key member.
// `model_json`'s result is dereferenced without a check, so `MODEL` must be a name it accepts.
std::string key_of(std::string_view url, std::string_view model, std::string_view state, std::string_view question) {
  return core::pack::QuestionKey::of(url, *core::pack::model_json(model), state, question).hex();
}

// A state entry holds the SHA-256 digest of the text beside the text itself, and an answer's state
// member refers to that digest.
std::string state_line(std::string_view state) {
  Json line(Json::Object{{"sha256", Json(sha(state))}, {"state", Json(state)}});
  return line.to_text();
}

// The members of a recorded answer, as a test changes them.
struct AnswerFields {
  // The default key is computed from the default parts below, so an untouched `AnswerFields` names
  // its own question.
  std::string key = key_of(URL, MODEL, STATE, QUESTION);
  std::string url = std::string(URL);
  std::string model = std::string(MODEL);
  // This field holds the digest of the state, not its text, because an answer entry refers to its
  // state line by digest.
  std::string state = sha(STATE);
  std::string question = std::string(QUESTION);
  std::string answer = R"({"yes":0.9})";
  // Leaving a count empty drops its member from the line. Holding a `Json` rather than a number
  // lets a check write a negative count or a count as text.
  std::optional<Json> input_tokens = Json(12u);
  std::optional<Json> output_tokens = Json(3u);
  // This raw JSON text is spliced in unquoted, so a check can write an exponent or a number past
  // the signed 64-bit range, which a `Json` value would not produce.
  std::string taken_at = "1700000000";
  std::string origin = "live";
  // Because the comma comes first, the text can be appended straight after the origin member; an
  // empty string adds nothing.
  std::string extra;  // raw text of extra members, with its leading comma
};

// Builds the members that are always present through `Json`, then reopens the object so that the
// optional token counts, the raw seconds and any extra text follow in a fixed order.
std::string answer_line(const AnswerFields& f) {
  std::string text = Json(Json::Object{{"key", Json(f.key)},
                                       {"url", Json(f.url)},
                                       {"model", Json(f.model)},
                                       {"state", Json(f.state)},
                                       {"question", Json(f.question)},
                                       {"answer", Json(f.answer)},
                                       {"answered_by", Json(std::string(MODEL))}})
                         .to_text();
  // Drops the closing brace that ends the object's text; the last line of the function puts it
  // back after the appended members.
  text.pop_back();
  if (f.input_tokens) text += ",\"input_tokens\":" + f.input_tokens->to_text();
  if (f.output_tokens) text += ",\"output_tokens\":" + f.output_tokens->to_text();
  // `extra` comes after `origin`, so a check that appends another `"origin"` member produces a
  // line that repeats a member.
  text += ",\"taken_at\":" + f.taken_at + ",\"origin\":" + Json(f.origin).to_text() + f.extra + "}";
  return text;
}

std::string answer_line() { return answer_line(AnswerFields{}); }

// The array form lists the members by position: key, address, model, state digest, question,
// answer, answered_by, input count, output count, seconds, origin. Here the input count is null
// and the output count is 7, which the first check reads back as no input count and 7.
std::string array_answer_line(const AnswerFields& f) {
  return Json(Json::Array{Json(f.key), Json(f.url), Json(f.model), Json(f.state), Json(f.question), Json(f.answer),
                          Json(std::string(MODEL)), Json(nullptr), Json(7u), Json(1700000000), Json(f.origin)})
      .to_text();
}

TEST(ReplayFile, ReadsWellFormedFiles) {
  // `second` differs from the default only in its question, so its key is recomputed so that the
  // line stays well formed and adds a second answer.
  AnswerFields second;
  second.question = R"({"kind":"decide","text":"Is it long?"})";
  second.key = key_of(URL, MODEL, STATE, second.question);
  AnswerFields in_array = second;
  in_array.question = R"({"kind":"decide","text":"Is it kind?"})";
  in_array.key = key_of(URL, MODEL, STATE, in_array.question);
  // The array form of a state line puts the digest first, then the text.
  const std::string state_array = Json(Json::Array{Json(sha(STATE)), Json(STATE)}).to_text();

  struct Case {
    std::string name;
    std::string text;
    std::size_t states;
    std::size_t answers;
  };
  // Each case gives the numbers of states and answers that `parse` should find. The states are a
  // map by digest and the answers a map by key, so a repeated state line counts once.
  const std::vector<Case> cases = {
      {"empty file", "", 0, 0},
      {"last line without a line feed", state_line(STATE) + "\n" + answer_line(), 1, 1},
      {"every line ended", state_line(STATE) + "\n" + answer_line() + "\n", 1, 1},
      {"carriage returns and line feeds", state_line(STATE) + "\r\n" + answer_line() + "\r\n", 1, 1},
      {"array forms", state_array + "\n" + array_answer_line(in_array) + "\n", 1, 1},
      {"white space around the value", "  " + state_line(STATE) + "\t\n " + answer_line(second) + " \n", 1, 1},
      {"a state repeated", state_line(STATE) + "\n" + state_line(STATE) + "\n" + answer_line() + "\n", 1, 1},
      {"two answers", state_line(STATE) + "\n" + answer_line() + "\n" + answer_line(second), 1, 2},
  };
  for (const auto& c : cases) {
    auto entries = parse(c.text);
    ASSERT_TRUE(entries.has_value()) << c.name;
    EXPECT_EQ(entries->states.size(), c.states) << c.name;
    EXPECT_EQ(entries->answers.size(), c.answers) << c.name;
  }

  // Reads the array forms back member by member: null becomes an absent count, and the seconds
  // come back as an integer.
  auto entries = parse(state_array + "\n" + array_answer_line(in_array));
  ASSERT_TRUE(entries.has_value());
  const auto& read = entries->answers.at(in_array.key);
  EXPECT_EQ(read.question, in_array.question);
  EXPECT_EQ(read.input_tokens, std::nullopt);
  EXPECT_EQ(read.output_tokens, std::optional<std::uint64_t>(7));
  EXPECT_EQ(read.taken_at, 1700000000);
  EXPECT_EQ(entries->states.at(sha(STATE)), STATE);
}

TEST(ReplayFile, RefusesBadLinesWithTheirNumber) {
  const std::string state = state_line(STATE);
  auto with = [](auto change) {
    AnswerFields f;
    change(f);
    return answer_line(f);
  };
  // A state line whose digest is correct except in capitals. It must be refused as a state under
  // another digest, so the digest comparison is exact text and not a parse failure.
  const std::string upper_digest = [&] {
    std::string digest = sha(STATE);
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Json(Json::Object{{"sha256", Json(digest)}, {"state", Json(STATE)}}).to_text();
  }();
  // The reason texts come from the reader's own constants, so these expectations follow any
  // rewording of them.
  const std::string not_entry(reason::NOT_ENTRY);
  const std::string other_question(reason::OTHER_QUESTION);

  struct Case {
    std::string name;
    std::string text;
    std::string detail;
  };
  // Line numbers count from 1. An empty line is itself a bad line, even at the end. A carriage
  // return ends a line only when a line feed follows it, so a lone one leaves a single line with
  // content after the value.
  const std::vector<Case> cases = {
      {"an empty line at the end", state + "\n" + answer_line() + "\n\n", "line 3 is not a question entry"},
      {"an empty line inside", state + "\n\n" + answer_line(), "line 2 is not a question entry"},
      {"not JSON", "{", "line 1 is not a question entry"},
      {"another value", "[1,2]", "line 1 is not a question entry"},
      {"trailing content", state + " x", "line 1 is not a question entry"},
      {"a lone carriage return", state + "\r" + answer_line(), "line 1 is not a question entry"},
      {"an unknown member", state + "\n" + with([](auto& f) { f.extra = R"(,"note":"x")"; }),
       "line 2 is not a question entry"},
      {"a repeated member", state + "\n" + with([](auto& f) { f.extra = R"(,"origin":"live")"; }),
       "line 2 is not a question entry"},
      {"a missing member", R"({"sha256":")" + sha(STATE) + R"("})", "line 1 is not a question entry"},
      {"a seconds value with an exponent", state + "\n" + with([](auto& f) { f.taken_at = "1.5e9"; }),
       "line 2 is not a question entry"},
      {"seconds beyond the signed range", state + "\n" + with([](auto& f) { f.taken_at = "9223372036854775808"; }),
       "line 2 is not a question entry"},
      {"a negative token count", state + "\n" + with([](auto& f) { f.input_tokens = Json(-1); }),
       "line 2 is not a question entry"},
      {"a token count as text", state + "\n" + with([](auto& f) { f.output_tokens = Json("3"); }),
       "line 2 is not a question entry"},
      {"an array one value short", Json(Json::Array{Json(sha(STATE))}).to_text(), "line 1 is not a question entry"},
      {"a digest in capitals", upper_digest, "line 1 records a state under another digest"},
      {"a digest of another text", R"({"sha256":")" + sha("x") + R"(","state":"y"})",
       "line 1 records a state under another digest"},
      {"an answer before its state", answer_line() + "\n" + state, "line 1 names a state no earlier line holds"},
      {"a key in capitals", state + "\n" + with([](auto& f) {
                              // A key that is right except in capitals is refused as another
                              // question, so keys are compared as lowercase hex text.
                              for (auto& c : f.key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                            }),
       "line 2 " + other_question},
      {"a damaged question", state + "\n" + with([](auto& f) { f.question = R"({"kind":"decide","text":"Is it?"})"; }),
       "line 2 " + other_question},
      {"another model", state + "\n" + with([](auto& f) { f.model = "ozm-1.13.1"; }), "line 2 " + other_question},
      {"a blank address", state + "\n" + with([](auto& f) {
                            // The address is made only of blank characters, and its key is
                            // recomputed for that very address, yet the line is still refused as
                            // another question.
                            f.url = "\u00a0 ";
                            f.key = key_of(f.url, MODEL, STATE, QUESTION);
                          }),
       "line 2 " + other_question},
      {"a later bad line after good ones", state + "\n" + answer_line() + "\n" + state + "\nnull",
       "line 4 is not a question entry"},
  };
  for (const auto& c : cases) {
    auto entries = parse(c.text);
    ASSERT_FALSE(entries.has_value()) << c.name;
    // Every error names the file `corvantis.jsonl`, even though `parse` is given only text.
    EXPECT_EQ(entries.error(), error::Error(error::StoreMalformed{"corvantis.jsonl", c.detail})) << c.name;
  }
}

TEST(ReplayFile, ServesTheLaterOfTwoAnswersWithOneKey) {
  testing::TempFolder folder;
  AnswerFields first;
  // `first` and `later` keep the default question and so share one key; the line written later
  // must be the one served.
  first.answer = R"({"yes":0.1})";
  AnswerFields later;
  later.answer = R"({"yes":0.8})";
  // `later` has an output count but no input count, so its tokens are served as none.
  later.input_tokens.reset();  // only one count known: no tokens
  AnswerFields other;
  other.question = R"({"kind":"decide","text":"Other?"})";
  other.key = key_of(URL, MODEL, STATE, other.question);
  // The largest 64-bit count and zero must both come back unchanged.
  other.input_tokens = Json(18446744073709551615u);
  other.output_tokens = Json(0u);
  std::ofstream(folder.path() / "corvantis.jsonl") << state_line(STATE) << "\n"
                                                   << answer_line(first) << "\n"
                                                   << answer_line(later) << "\n"
                                                   << answer_line(other) << "\n";

  auto replayed = Replayed::of(folder.path());
  ASSERT_TRUE(replayed.has_value());
  ASSERT_NE(*replayed, nullptr);
  // The count is two because the two lines with one key collapse into one entry.
  EXPECT_EQ((*replayed)->size(), 2u);
  EXPECT_EQ((*replayed)->get(*core::pack::QuestionKey::parse(first.key)),
            std::optional(Found{R"({"yes":0.8})", std::string(MODEL), std::nullopt}));
  EXPECT_EQ((*replayed)->get(*core::pack::QuestionKey::parse(other.key)),
            std::optional(Found{R"({"yes":0.9})", std::string(MODEL),
                                std::pair<std::uint64_t, std::uint64_t>{18446744073709551615u, 0}}));
  // A default-constructed key matches no entry and gives an empty result, not an error.
  EXPECT_EQ((*replayed)->get(core::pack::QuestionKey{}), std::nullopt);
}

TEST(ReplayFile, FindsTheFileOnlyInAFolderWithoutADatabase) {
  testing::TempFolder folder;
  // A folder that does not exist gives a null `Replayed`, not an error.
  EXPECT_EQ(Replayed::of(folder.path() / "missing").value(), nullptr);
  EXPECT_EQ(Replayed::of(folder.path()).value(), nullptr);

  std::ofstream(folder.path() / "corvantis.jsonl") << state_line(STATE) << "\n" << answer_line() << "\n";
  EXPECT_NE(Replayed::of(folder.path()).value(), nullptr);
  // The path of the file itself is not a folder, so it is not read as one.
  EXPECT_EQ(Replayed::of(folder.path() / "corvantis.jsonl").value(), nullptr);  // not a folder

  // A database file beside the replay file makes `of` give null, even when the database is empty.
  std::ofstream(folder.path() / "corvantis.sqlite") << "";
  EXPECT_EQ(Replayed::of(folder.path()).value(), nullptr);
  std::filesystem::remove(folder.path() / "corvantis.sqlite");

  // A bad line appended to a file that was good makes `of` fail, with the line counted as the
  // third.
  std::ofstream(folder.path() / "corvantis.jsonl", std::ios::app) << "oops\n";
  auto failed = Replayed::of(folder.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), error::Error(error::StoreMalformed{"corvantis.jsonl", "line 3 is not a question entry"}));
}

TEST(ReplayFile, UnreadableFilesCannotBeRecorded) {
  testing::TempFolder folder;
  // A state text holding a lone high byte makes the file unreadable as a recording.
  std::ofstream(folder.path() / "latin1.jsonl") << state_line("caf\xe9");
  // A directory that carries the file's name is refused like a missing file.
  std::filesystem::create_directory(folder.path() / "folder.jsonl");
  for (const auto* name : {"latin1.jsonl", "folder.jsonl", "missing.jsonl"}) {
    auto entries = read(folder.path() / name);
    ASSERT_FALSE(entries.has_value()) << name;
    EXPECT_EQ(entries.error(), error::Error(error::RecordingUnwritable{})) << name;
  }
}

// A named pipe in the file's place has no end: reading it must neither wait for a writer nor
// take whatever a writer sends as the file.
TEST(ReplayFile, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  testing::TempFolder folder;
  const auto pipe = folder.path() / "corvantis.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The read runs on another thread, so a blocking open cannot hang this check and can be let go
  // below.
  auto reading = std::async(std::launch::async, [&] { return Replayed::of(folder.path()); });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the stuck reader go: a writer that opens and closes the pipe ends its read.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "reading a named pipe waited for a writer";
  }
  // By this point the reader has either finished or been released by the writer that opened and
  // closed the pipe, so `get` returns.
  auto read = reading.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), error::Error(error::RecordingUnwritable{}));
}

}  // namespace
}  // namespace corvantis::engine::store::fixture
