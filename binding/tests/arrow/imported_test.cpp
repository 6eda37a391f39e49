/*
 * Tests how `Imported` drains an Arrow C stream and releases what it took. `two_batches` builds a
 * two-chunk stream through the test builder, whose log records each release by label, and
 * `drained` runs a drain the way the capsule import does. The tests check three things: the order
 * of releases after a good drain, the message and releases after each kind of failure, and how
 * destruction skips released parts and sends gated values through the release hook.
 */
#include "arrow/imported.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/arrow_builder.hpp"

namespace corvantis::binding::arrow {
namespace {

using testing::arrow::Builder;
using testing::arrow::StreamOptions;
using Labels = std::vector<std::string>;

// A stream of a "u" column in two batches, and the log of what it released.
ArrowArrayStream two_batches(Builder& b, StreamOptions options = {}) {
  return b.stream(
      b.schema("u"),
      {b.column(Layout::Utf8, {"a"}, {.label = "chunk 0"}), b.column(Layout::Utf8, {"b", "c"}, {.label = "chunk 1"})},
      options);
}

// Drains a copy of the stream, as the capsule import does; gives the failure text, or "" on success.
std::string drained(ArrowArrayStream stream, std::size_t* chunks = nullptr) {
  // `true` marks the value as gated, as in the capsule import; with no hook set it is still
  // released directly on destruction.
  Imported imported(true);
  const auto done = imported.drain(stream);
  if (chunks != nullptr) *chunks = imported.chunks.size();
  return done ? std::string() : done.error();
}

TEST(Imported, AStreamDrainsAndReleasesChunksThenSchemaThenStream) {
  Builder b;
  std::size_t chunks = 0;
  // The empty string means success, so a drain that fails with an empty message would be
  // indistinguishable here.
  EXPECT_EQ(drained(two_batches(b), &chunks), "");
  EXPECT_EQ(chunks, 2u);
  // Chunks go first, in the order they arrived, then the schema, then the stream itself.
  EXPECT_EQ(b.log.released, (Labels{"chunk 0", "chunk 1", "schema", "stream"}));
}

TEST(Imported, AFailedDrainReportsTheStreamsTextOrTheFallbackAndStillReleasesOnce) {
  struct Case {
    const char* name;
    StreamOptions options;
    std::string message;
    Labels released;
  };
  Builder texts;
  const char* readable_error = texts.c_string("the producer ran out of disk");
  const char* bad_utf8 = texts.c_string("bad \xFF text");
  // This is 70000 bytes with no terminator, so the text has no end that the drain could find.
  const std::string long_text(70000, 'e');
  const char* no_end = static_cast<const char*>(texts.place(long_text.data(), long_text.size()));
  // This address points into a guard page, so any read of it would fault; the drain must check
  // readability before it reads.
  const char* unreadable = static_cast<const char*>(texts.guard_page());
  // Each case expects one of two results: the stream's own text when it is present and readable,
  // or the fallback for its stage. A failed schema step releases only the stream.
  const Case cases[] = {
      {"schema fails without error text",
       {.schema_fails = true},
       "the Arrow stream would not name its schema",
       {"stream"}},
      {"schema fails with error text",
       {.schema_fails = true, .last_error = readable_error, .has_last_error = true},
       "the producer ran out of disk",
       {"stream"}},
      {"null error text",
       {.schema_fails = true, .last_error = nullptr, .has_last_error = true},
       "the Arrow stream would not name its schema",
       {"stream"}},
      {"error text not UTF-8",
       {.schema_fails = true, .last_error = bad_utf8, .has_last_error = true},
       "the Arrow stream would not name its schema",
       {"stream"}},
      {"error text without an end",
       {.schema_fails = true, .last_error = no_end, .has_last_error = true},
       "the Arrow stream would not name its schema",
       {"stream"}},
      {"error text unreadable",
       {.schema_fails = true, .last_error = unreadable, .has_last_error = true},
       "the Arrow stream would not name its schema",
       {"stream"}},
      {"next fails after one batch",
       {.fail_after = 1},
       "the Arrow stream stopped mid-column",
       {"chunk 0", "schema", "stream"}},
      {"next fails with error text",
       {.fail_after = 0, .last_error = readable_error, .has_last_error = true},
       "the producer ran out of disk",
       {"schema", "stream"}},
  };
  // A fresh builder per case keeps each release log separate.
  for (const Case& c : cases) {
    Builder b;
    EXPECT_EQ(drained(two_batches(b, c.options)), c.message) << c.name;
    EXPECT_EQ(b.log.released, c.released) << c.name;
  }
}

TEST(Imported, ReleaseSkipsWhatIsAlreadyReleasedAndGatedValuesUseTheHook) {
  Builder b;
  {
    Imported imported(false);
    imported.chunks = {b.column(Layout::Utf8, {"a"}, {.label = "first"}), b.column(Layout::Utf8, {"b"})};
    // A chunk whose `release` is null counts as already released and is skipped.
    imported.chunks[1].release = nullptr;
    imported.schema = b.schema("u");
    imported.schema.release = nullptr;  // a released schema is not looked at
    imported.schema.format = nullptr;
    // The move leaves nothing to release in the source, so "first" appears only once in the log.
    Imported moved(std::move(imported));
  }
  EXPECT_EQ(b.log.released, Labels{"first"});

  // The variable is static so the captureless hook lambda can reach it.
  static int hooked = 0;
  set_release_hook([](Imported& imported) noexcept {
    ++hooked;
    // The hook has to release the value itself, otherwise "gated" would never be logged.
    release_all(imported);
  });
  {
    Imported gated(true);
    gated.chunks = {b.column(Layout::Utf8, {"a"}, {.label = "gated"})};
    // The ungated value is released directly, and it goes first because locals are destroyed in
    // reverse order.
    Imported frame(false);
    frame.chunks = {b.column(Layout::Utf8, {"a"}, {.label = "frame"})};
  }
  // Clearing the hook keeps later gated values on direct release.
  set_release_hook(nullptr);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(b.log.released, (Labels{"first", "frame", "gated"}));
}

}  // namespace
}  // namespace corvantis::binding::arrow
