// The column source over capsules of the guarded builder: what reaches Python as an error, and
// when, on which thread and under the GIL each foreign structure is released.
#include "frame/source.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "embed/embed.hpp"
#include "embed/producer.hpp"
#include "errors.hpp"
#include "support/arrow_builder.hpp"

namespace corvantis::binding::frame {
namespace {

namespace embed = testing::embed;
using arrow::ArrowArray;
using arrow::ArrowArrayStream;
using arrow::ArrowSchema;
using arrow::Layout;
using testing::arrow::Builder;
using testing::arrow::StreamOptions;
using Labels = std::vector<std::string>;

// The fixture hands back the same schema and array capsules from __arrow_c_array__ whatever schema
// is requested, so the source reads exactly the capsules a test built.
constexpr std::string_view kFixtures = R"(
class Arrays:
    def __init__(self, schema, array):
        self.pair = (schema, array)
    def __arrow_c_array__(self, requested_schema=None):
        return self.pair
)";

// Taken during static initialization, on the thread that runs the tests. A release made on that
// thread therefore notes nothing extra, while a release made on any other thread notes "
// elsewhere".
const std::thread::id kMain = std::this_thread::get_id();

class Source : public ::testing::Test {
 protected:
  // The module and fixture namespace are made once for the whole suite and kept on the heap, so
  // every test shares them.
  static void SetUpTestSuite() {
    py::Result<py::Ref> made = embed::fresh_module();  // installs the release gate
    ASSERT_TRUE(made) << embed::describe(made.error());
    // The module is held for the suite's lifetime because it installs the release gate the tests
    // rely on.
    module_ = new py::Ref(std::move(*made));
    py::Result<py::Ref> globals = embed::namespace_of(kFixtures);
    ASSERT_TRUE(globals) << embed::describe(globals.error());
    fixtures_ = new py::Ref(std::move(*globals));
  }

  // Each release notes whether it held the GIL and whether it ran on the test's thread.
  static void noting(Builder& b) {
    // Each release label gains this note. For example, "chunk 0" released on the test thread with
    // the GIL held is logged as "chunk 0 gil".
    b.log.note = [] {
      return std::string(PyGILState_Check() ? " gil" : " no gil") +
             (std::this_thread::get_id() == kMain ? "" : " elsewhere");
    };
  }
  static py::Ref capsule(void* pointer, const char* name) {
    // The capsules get no destructor, so dropping a capsule releases nothing. Any label in the log
    // comes from the source's own handling of the structure.
    return py::Ref::steal(PyCapsule_New(pointer, name, nullptr));
  }
  static py::Ref streams(Builder& b, const ArrowArrayStream& stream) {
    // The stream is placed in the builder's storage first, so the producer object points at
    // storage the builder keeps for the test.
    return embed::stream_producer(b.place_one(stream));
  }
  static py::Ref arrays(ArrowSchema* schema, ArrowArray* array) {
    py::Ref s = capsule(schema, "arrow_schema");
    py::Ref a = capsule(array, "arrow_array");
    // The pair goes through Python's Arrays fixture, so the source receives an object that offers
    // __arrow_c_array__ rather than bare capsules.
    return embed::evaluate("fx['Arrays'](s, a)", {{"fx", fixtures_->get()}, {"s", s.get()}, {"a", a.get()}}).value();
  }
  // "UsageError: message", or "" for no error.
  template <class T>
  static std::string failure(const py::Result<T>& result) {
    // An empty string means success, which is why a test expecting a plain value with no texts
    // also compares against "".
    if (result) return "";
    py::Result<py::Ref> usage = class_of(api::error::Kind::Usage);
    py::Result<py::Ref> text = py::str(result.error().get());
    // Only errors of the Usage kind's class get the "UsageError: " prefix. Anything else is marked
    // "other: ", so a wrong error class shows up in the compared text.
    return std::string(result.error().matches(usage->get()) ? "UsageError: " : "other: ") +
           std::string(py::utf8(text->get()).value());
  }
  // The present texts of the object's column, or its failure.
  static std::string read(PyObject* object) {
    // A failure while reading the source and a failure while collecting its texts both come back
    // as failure text, so a single string comparison covers either step.
    py::Result<frame::Source> source = frame::Source::read(object);
    if (!source) return failure(source);
    py::Result<std::vector<std::string>> texts = present_texts(*source);
    if (!texts) return failure(texts);
    std::string joined;
    // Present texts are wrapped in brackets and nulls are skipped. For example, chunks {"a", null}
    // and {"b"} give "[a][b]".
    for (const std::string& text : *texts) joined += "[" + text + "]";
    return joined;
  }

  inline static py::Ref* module_ = nullptr;
  inline static py::Ref* fixtures_ = nullptr;
};

TEST_F(Source, AStreamIsDrainedThenReleasedInOrderOnThePythonThread) {
  Builder b;
  noting(b);
  const ArrowArrayStream stream =
      b.stream(b.schema("u"), {b.column(Layout::Utf8, {"a", std::nullopt}, {.label = "chunk 0"}),
                               b.column(Layout::Utf8, {"b"}, {.label = "chunk 1"})});
  EXPECT_EQ(read(streams(b, stream).get()), "[a][b]");
  // Every chunk is released before the schema, and the schema before the stream. Each release
  // happens under the GIL and on the test thread.
  EXPECT_EQ(b.log.released, (Labels{"chunk 0 gil", "chunk 1 gil", "schema gil", "stream gil"}));
}

TEST_F(Source, ImportFailuresAreRaisedAndEverythingTakenIsReleasedOnce) {
  struct Case {
    const char* name;
    StreamOptions options;
    std::string outcome;
    Labels released;
  };
  Builder texts;
  // The texts are stored in one builder kept across all cases, so the last-error pointers stay
  // valid for every case's stream.
  const char* readable = texts.c_string("the producer ran out of disk");
  const char* not_utf8 = texts.c_string("bad \xFF");
  // The bytes are placed without a terminating NUL, so this error text has no end.
  const std::string endless(70000, 'e');
  const char* no_end = static_cast<const char*>(texts.place(endless.data(), endless.size()));
  const Case cases[] = {
      {"schema", {.schema_fails = true}, "UsageError: the Arrow stream would not name its schema", {"stream gil"}},
      {"schema with text",
       {.schema_fails = true, .last_error = readable, .has_last_error = true},
       "UsageError: the producer ran out of disk",
       {"stream gil"}},
      {"text not UTF-8",
       {.schema_fails = true, .last_error = not_utf8, .has_last_error = true},
       "UsageError: the Arrow stream would not name its schema",
       {"stream gil"}},
      {"text without an end",
       {.schema_fails = true, .last_error = no_end, .has_last_error = true},
       "UsageError: the Arrow stream would not name its schema",
       {"stream gil"}},
      {"next after one batch",
       {.fail_after = 1},
       "UsageError: the Arrow stream stopped mid-column",
       {"chunk 0 gil", "schema gil", "stream gil"}},
  };
  // Each case gets a fresh builder, so its release log holds only that case's releases.
  for (const Case& c : cases) {
    Builder b;
    noting(b);
    const ArrowArrayStream stream = b.stream(
        b.schema("u"),
        {b.column(Layout::Utf8, {"a"}, {.label = "chunk 0"}), b.column(Layout::Utf8, {"b"}, {.label = "chunk 1"})},
        c.options);
    // An unreadable last error, whether not UTF-8 or without an end, falls back to the generic
    // schema message. A readable one replaces the message.
    EXPECT_EQ(read(streams(b, stream).get()), c.outcome) << c.name;
    EXPECT_EQ(b.log.released, c.released) << c.name;
  }
}

TEST_F(Source, AnArrayPairIsMovedOutOfItsCapsulesAndAReadFailureIsAUsageError) {
  Builder b;
  noting(b);
  ArrowSchema* schema = b.place_one(b.schema("U"));
  ArrowArray* array = b.place_one(b.column(Layout::LargeUtf8, {"x", std::nullopt, "y"}));
  // The null in the LargeUtf8 column is skipped, leaving only the present texts.
  EXPECT_EQ(read(arrays(schema, array).get()), "[x][y]");
  // A nulled release callback shows the structure was moved out of its capsule, so the capsule no
  // longer owns it.
  EXPECT_EQ(schema->release, nullptr);
  EXPECT_EQ(array->release, nullptr);
  // The array is released before the schema.
  EXPECT_EQ(b.log.released, (Labels{"array gil", "schema gil"}));

  Builder bad;
  ArrowArray broken = bad.column(Layout::Utf8, {"x"});
  // A negative length makes the array malformed, and the source refuses it with a usage error.
  broken.length = -1;
  EXPECT_EQ(read(arrays(bad.place_one(bad.schema("u")), bad.place_one(broken)).get()),
            "UsageError: the column's length or offset is negative; a malformed array is refused, not read");
  // No note was installed on this builder, so its labels are bare. Both structures are still
  // released, array first.
  EXPECT_EQ(bad.log.released, (Labels{"array", "schema"}));

  Builder released;
  ArrowArray gone = released.column(Layout::Utf8, {"x"});
  gone.release = nullptr;
  // An array already marked released yields "": no error and no present texts.
  EXPECT_EQ(read(arrays(released.place_one(released.schema("u")), released.place_one(gone)).get()), "");
}

}  // namespace
}  // namespace corvantis::binding::frame
