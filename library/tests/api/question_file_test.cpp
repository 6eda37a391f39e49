/*
 * Checks the size, encoding and file-type limits of question_file's two readers.
 * read_question_file yields the text or a QuestionFileReadError. load_text turns the same refusals
 * into a local, non-retryable error whose message names the file with the caller's word. Each test
 * writes its inputs into a TempFolder and reads them back through both calls.
 */
#include "api/question_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/usage_files.hpp"

namespace question_file = corvantis::api::question_file;
using corvantis::api::error::Kind;
using corvantis::testing::TempFolder;
using corvantis::testing::write_file;
using question_file::QuestionFileReadError;

namespace {

TEST(SpecFileRead, ReadsAWholeFileOfAtMostTheLimit) {
  TempFolder folder;
  const auto path = folder.path() / "limit.json";
  // kMostBytes - 3 spaces plus the three bytes below give exactly kMostBytes, which the assert
  // pins at 1,048,576, so a file right at the limit is still read whole.
  std::string bytes(question_file::kMostBytes - 3, ' ');
  bytes += "\xc3\xa9x";  // ends in a two-byte character
  ASSERT_EQ(bytes.size(), 1'048'576u);
  write_file(path, bytes);
  EXPECT_EQ(question_file::read_question_file(path).value(), bytes);
  EXPECT_EQ(question_file::load_text(path, "question set").value(), bytes);

  // An empty file is read as empty text, not refused.
  write_file(path, "");
  EXPECT_EQ(question_file::read_question_file(path).value(), "");
}

// One refused input, with the read error expected from read_question_file and the message expected
// from load_text.
struct Refused {
  std::string name;
  std::filesystem::path path;
  QuestionFileReadError error;
  std::string message;  // load_text's, with the word "question set"
};

TEST(SpecFileRead, RefusesEveryFileItCannotReadAtOnce) {
  TempFolder folder;
  const auto& root = folder.path();
  // One byte past the limit, so the size check is shown to be exact.
  write_file(root / "large.json", std::string(question_file::kMostBytes + 1, ' '));
  write_file(root / "latin1.json", "{\"decide\":\"caf\xe9\"}");
  write_file(root / "surrogate.json", "\"\xed\xa0\x80\"");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(root / "folder");
  // Every refusal other than size shares this one message, so bad encoding, a missing path and a
  // file that is not regular all read the same to a caller.
  const std::string unreadable = "the question set could not be read";
  const std::vector<Refused> cases = {
      {"too large", root / "large.json", QuestionFileReadError::TooLarge, "the question set is too large"},
      {"not UTF-8", root / "latin1.json", QuestionFileReadError::NotUtf8, unreadable},
      {"a surrogate", root / "surrogate.json", QuestionFileReadError::NotUtf8, unreadable},
      {"missing", root / "absent.json", QuestionFileReadError::Io, unreadable},
      // A pipe without a writer and a folder fail at once instead of holding the caller.
      {"a named pipe", root / "fifo", QuestionFileReadError::Io, unreadable},
      {"a folder", root / "folder", QuestionFileReadError::Io, unreadable},
      {"a device", "/dev/zero", QuestionFileReadError::Io, unreadable},
  };
  // Both readers run on each case, and SCOPED_TRACE names the case in any failure.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = question_file::read_question_file(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
    auto loaded = question_file::load_text(c.path, "question set");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), Kind::Local);
    EXPECT_EQ(loaded.error().message(), c.message);
    EXPECT_FALSE(loaded.error().retryable());
  }
}

// The word passed to load_text goes straight into both message forms, "is too large" and "could
// not be read".
TEST(SpecFileRead, NamesTheFileWithTheCallersWord) {
  TempFolder folder;
  write_file(folder.path() / "large.json", std::string(question_file::kMostBytes + 1, 'x'));
  EXPECT_EQ(question_file::load_text(folder.path() / "large.json", "relate file").error().message(),
            "the relate file is too large");
  EXPECT_EQ(question_file::load_text(folder.path() / "absent.json", "recognize file").error().message(),
            "the recognize file could not be read");
}

}  // namespace
