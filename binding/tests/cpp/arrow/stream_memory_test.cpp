// A stream imported through its capsule while memory runs out, at each allocation of the import in
// turn: whatever step fails, the producer's stream is released exactly once, and so is every
// structure it handed out.
#include "arrow/capsule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "embed/embed.hpp"
#include "embed/producer.hpp"
#include "support/arrow_builder.hpp"
#include "support/failing_new.hpp"

namespace corvantis::binding::arrow {
namespace {

namespace embed = testing::embed;
using testing::arrow::Builder;
using testing::arrow::StreamOptions;
using testing::failing_new::FailingAt;
using Labels = std::vector<std::string>;

// The builder's stream behind a layer that counts the structures it hands out (its schema, then
// its batches), so that a run knows what must have been released.
struct Counting {
  ArrowArrayStream producer;
  std::size_t handed = 0;

  static Counting& of(ArrowArrayStream* stream) { return *static_cast<Counting*>(stream->private_data); }
  static int schema(ArrowArrayStream* stream, ArrowSchema* out) {
    Counting& counting = of(stream);
    const int status = counting.producer.get_schema(&counting.producer, out);
    if (status == 0 && out->release != nullptr) ++counting.handed;
    return status;
  }
  static int next(ArrowArrayStream* stream, ArrowArray* out) {
    Counting& counting = of(stream);
    const int status = counting.producer.get_next(&counting.producer, out);
    if (status == 0 && out->release != nullptr) ++counting.handed;
    return status;
  }
  static const char* error(ArrowArrayStream* stream) {
    Counting& counting = of(stream);
    return counting.producer.get_last_error(&counting.producer);
  }
  static void release(ArrowArrayStream* stream) {
    Counting& counting = of(stream);
    counting.producer.release(&counting.producer);
    stream->release = nullptr;
  }

  ArrowArrayStream stream() {
    return {&Counting::schema, &Counting::next, producer.get_last_error != nullptr ? &Counting::error : nullptr,
            &Counting::release, this};
  }
};

// The capsule's destructor, as a producer's: it releases a stream no consumer took over.
void release_left(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream != nullptr && stream->release != nullptr) stream->release(stream);
}

class StreamMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    py::Result<py::Ref> made = embed::fresh_module();  // installs the release gate of gated imports
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = new py::Ref(std::move(*made));
  }

  inline static py::Ref* module_ = nullptr;
};

TEST_F(StreamMemory, EachFailedAllocationOfAnImportStillReleasesTheProducersStreamOnce) {
  struct Case {
    const char* name;
    bool gated;
    StreamOptions options;
    // The import's outcome when no allocation fails: whether it is a value.
    bool imports;
  };
  const Case cases[] = {
      {"column", true, {}, true},
      {"frame", false, {}, true},
      {"stops after a batch", true, {.fail_after = 1}, false},
      {"names no schema", false, {.schema_fails = true}, false},
  };
  // What the producer hands out, in order; "stream" is released besides.
  const Labels handed_out = {"schema", "chunk 0", "chunk 1"};
  for (const Case& c : cases) {
    // The allocation that fails counts up from the import's first until the import makes no more.
    bool ran_through = false;
    for (std::size_t failing_at = 1; !ran_through && failing_at < 1000; ++failing_at) {
      const std::string run = std::string(c.name) + ", allocation " + std::to_string(failing_at) + " failing";
      Builder b;
      // The producer's releases record without allocating (short labels, room kept), so none of
      // them is among the allocations counted.
      b.log.released.reserve(8);
      Counting counting{b.stream(b.schema("u"),
                                 {b.column(Layout::Utf8, {"a"}, {.label = "chunk 0"}),
                                  b.column(Layout::Utf8, {"b", "c"}, {.label = "chunk 1"})},
                                 c.options)};
      ArrowArrayStream stream = counting.stream();
      py::Ref object = embed::stream_producer(&stream, &release_left);
      std::optional<py::Result<Imported>> imported;
      bool ran_out = false;
      {
        FailingAt failing(failing_at);
        try {
          imported.emplace(capsule::stream(object.get(), c.gated));
        } catch (const std::bad_alloc&) {
          ran_out = true;
        }
        ran_through = !failing.fired();
      }
      if (ran_through) {
        EXPECT_FALSE(ran_out) << run;
        ASSERT_TRUE(imported) << run;
        EXPECT_EQ(imported->has_value(), c.imports) << run;
      } else {
        // Running out of memory is never some other failure of the import.
        EXPECT_TRUE(ran_out || (imported && !imported->has_value() && !c.imports)) << run;
      }
      imported.reset();
      object = py::Ref();
      Labels released = b.log.released;
      Labels expected(handed_out.begin(), handed_out.begin() + static_cast<std::ptrdiff_t>(counting.handed));
      expected.push_back("stream");
      std::sort(released.begin(), released.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(released, expected) << run;
    }
    EXPECT_TRUE(ran_through) << c.name << ": the import never ran through";
  }
}

}  // namespace
}  // namespace corvantis::binding::arrow
