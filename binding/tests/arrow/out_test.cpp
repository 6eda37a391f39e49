/*
 * Tests the exporter that turns owned nodes, nodes that alias an imported producer, and schema
 * trees into C Arrow structures, and that wraps a schema and a queue of batches as a stream. A
 * producer frame is drained into a shared Imported, and each batch's text column is aliased inside
 * an owned struct beside an owned integer column. The builder's log records every producer
 * release, so the tests can check that the producer is freed exactly once. That happens only after
 * the last structure that aliases it is released, whether that is a root, a moved-out child, a
 * pulled batch or the stream, and on any thread.
 */
#include "arrow/out.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/arrow_builder.hpp"

namespace corvantis::binding::arrow::out {
namespace {

using testing::arrow::Builder;
using Labels = std::vector<std::string>;
using write::Alias;
using write::ArrayNode;
using write::Owned;
using write::SchemaNode;

// The labels the builder logs when the drained producer is freed, in the order the tests compare
// them; a log equal to this vector means each was released once.
const Labels kProducer = {"batch 0", "batch 1", "schema", "stream"};

// A producer frame of one text column "t" in two batches, drained as a frame import.
std::shared_ptr<const Imported> frame(Builder& b) {
  auto imported = std::make_shared<Imported>(false);
  const auto stream = b.stream(b.schema("+s", std::nullopt, {b.schema("u", "t")}),
                               {b.batch({b.column(Layout::Utf8, {"a", std::nullopt, "bc"})}, 3, 0, "batch 0"),
                                b.batch({b.column(Layout::Utf8, {"d", "e"})}, 2, 0, "batch 1")});
  // The returned Imported owns the producer's batches and schema; the tests rely on the drain
  // succeeding before any alias is taken.
  EXPECT_TRUE(imported->drain(stream));
  return imported;
}

// The alias of batch `i`'s column.
ArrayNode alias(const std::shared_ptr<const Imported>& imported, std::size_t i) {
  // Child 0 is the text column "t"; at() throws on a batch index past the two drained batches.
  const ArrowArray& column = *imported->chunks.at(i).children[0];
  // Every field but release and private_data is copied, so the alias points at the producer's own
  // buffers, and the shared Imported keeps the producer alive while the alias is.
  return {Alias{imported, column.length, column.null_count, column.offset, column.n_buffers, column.n_children,
                column.buffers, column.children, column.dictionary}};
}

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// A struct of the alias and an owned integer column of the same rows.
ArrayNode batch(const std::shared_ptr<const Imported>& imported, std::size_t i) {
  // Batch 0 has 3 rows and batch 1 has 2, so the owned column matches the alias row for row.
  const std::int64_t rows = imported->chunks.at(i).length;
  // No validity buffer and 8 bytes of 7 per row: for batch 0 that is 24 bytes, which the first
  // test compares.
  Owned numbers{{std::nullopt, std::vector<std::byte>(8 * rows, std::byte{7})}, {}, rows, 0};
  // The struct root carries only an absent validity buffer and two children: the alias first, the
  // owned numbers second.
  return {Owned{{std::nullopt}, {alias(imported, i), {std::move(numbers)}}, rows, 0}};
}

// A frame of a nullable text column "t" and a column "c" of format "i", which carries metadata and
// a dictionary "d" of format "u".
SchemaNode schema_tree() {
  std::vector<SchemaNode> columns;
  columns.push_back(SchemaNode::leaf("t", "u"));
  SchemaNode coded = SchemaNode::leaf("c", "i");
  // The metadata holds NUL bytes, so it is built with an explicit length of 14 rather than from a
  // C string.
  coded.metadata = std::string("\1\0\0\0\1\0\0\0k\1\0\0\0v", 14);
  coded.dictionary = std::make_unique<SchemaNode>(SchemaNode::leaf("d", "u"));
  columns.push_back(std::move(coded));
  return SchemaNode::frame(std::move(columns), std::nullopt);
}

TEST(Out, AnArrayTreeIsLaidOutFieldByFieldWithAliasesPointingIntoTheProducer) {
  Builder b;
  const auto imported = frame(b);
  ArrowArray root{};
  emit(batch(imported, 0), root);
  const ArrowArray& column = *imported->chunks[0].children[0];
  EXPECT_EQ(root.length, 3);
  EXPECT_EQ(root.null_count, 0);
  EXPECT_EQ(root.offset, 0);
  EXPECT_EQ(root.n_buffers, 1);
  EXPECT_EQ(root.buffers[0], nullptr);
  ASSERT_EQ(root.n_children, 2);
  EXPECT_EQ(root.dictionary, nullptr);
  // Owned nodes and aliases are told apart by their release callback.
  EXPECT_EQ(root.release, &owned_release);
  const ArrowArray& aliased = *root.children[0];
  EXPECT_EQ(aliased.release, &alias_release);
  // The alias shares the producer's buffer table pointer rather than copying it.
  EXPECT_EQ(aliased.buffers, column.buffers);
  EXPECT_EQ(aliased.null_count, column.null_count);
  EXPECT_EQ(aliased.length, 3);
  const ArrowArray& numbers = *root.children[1];
  EXPECT_EQ(numbers.release, &owned_release);
  EXPECT_EQ(numbers.buffers[0], nullptr);
  // 24 bytes is 8 bytes per row over batch 0's 3 rows.
  EXPECT_EQ(std::memcmp(numbers.buffers[1], std::vector<std::byte>(24, std::byte{7}).data(), 24), 0);
  EXPECT_EQ(numbers.children, nullptr);
  // The root and the alias each carry their own private state, so either can be released without
  // the other.
  EXPECT_NE(root.private_data, aliased.private_data);
  root.release(&root);
  EXPECT_EQ(root.release, nullptr);
  EXPECT_EQ(root.private_data, nullptr);
}

TEST(Out, AnEmptyPresentBufferPointsSomewhere) {
  ArrowArray root{};
  // Three buffers: absent validity, four zero bytes, and a present but empty buffer.
  emit({Owned{{std::nullopt, bytes({0, 0, 0, 0}), std::vector<std::byte>{}}, {}, 0, 0}}, root);
  EXPECT_EQ(root.buffers[0], nullptr);
  // A present buffer of no bytes still gets a non-null address, unlike the absent one in slot 0.
  EXPECT_NE(root.buffers[2], nullptr);
  root.release(&root);
}

TEST(Out, ASchemaTreeCopiesEveryFieldAndReleasesChildrenAndDictionary) {
  const SchemaNode node = schema_tree();
  ArrowSchema root{};
  hand_schema(node, root);
  EXPECT_STREQ(root.format, "+s");
  EXPECT_EQ(root.name, nullptr);
  EXPECT_EQ(root.metadata, nullptr);
  EXPECT_EQ(root.flags, 0);
  ASSERT_EQ(root.n_children, 2);
  EXPECT_EQ(root.release, &schema_release);
  const ArrowSchema& text = *root.children[0];
  EXPECT_STREQ(text.format, "u");
  EXPECT_STREQ(text.name, "t");
  // 2 is the C data interface's nullable flag, set on the leaf and left clear on the frame root.
  EXPECT_EQ(text.flags, 2);
  EXPECT_EQ(text.children, nullptr);
  const ArrowSchema& coded = *root.children[1];
  ASSERT_NE(coded.metadata, nullptr);
  EXPECT_EQ(std::string(coded.metadata, 14), *node.children[1].metadata);
  ASSERT_NE(coded.dictionary, nullptr);
  EXPECT_STREQ(coded.dictionary->format, "u");
  // A child moved out outlives the root.
  ArrowSchema moved = *root.children[1];
  // Moving a child out follows the C data interface convention: copy the struct, then null the
  // original's release so the parent's release skips it.
  root.children[1]->release = nullptr;
  root.release(&root);
  // The moved child's dictionary and name remain readable after the root is released.
  EXPECT_STREQ(moved.dictionary->format, "u");
  EXPECT_STREQ(moved.name, "c");
  moved.release(&moved);
  EXPECT_EQ(moved.release, nullptr);
}

TEST(Out, ReleasingOnlyTheRootReleasesTheProducerOnce) {
  Builder b;
  ArrowArray root{};
  {
    auto imported = frame(b);
    emit(batch(imported, 0), root);
  }
  // The Imported's last local reference is gone, yet the emitted tree still holds the producer.
  EXPECT_TRUE(b.log.released.empty());
  root.release(&root);
  EXPECT_EQ(b.log.released, kProducer);
}

TEST(Out, AChildMovedOutKeepsTheProducerUntilItIsReleasedOnAnotherThread) {
  Builder b;
  ArrowArray root{};
  // The emitted tree holds the only reference to the temporary frame.
  emit(batch(frame(b), 1), root);
  ArrowArray child = *root.children[0];
  root.children[0]->release = nullptr;
  root.release(&root);
  // Releasing the root without its moved child leaves the producer alive.
  EXPECT_TRUE(b.log.released.empty());
  EXPECT_EQ(child.length, 2);
  // The release callback may run on a thread other than the one that emitted the tree.
  std::thread([&] { child.release(&child); }).join();
  EXPECT_EQ(child.release, nullptr);
  EXPECT_EQ(b.log.released, kProducer);
}

TEST(Out, ManyTreesReleasedFromEightThreadsInAnyOrderReleaseTheProducerOnceAtTheEnd) {
  Builder b;
  std::vector<std::unique_ptr<ArrowArray>> structures;
  {
    const auto imported = frame(b);
    // Forty trees alternate between batch 0 and batch 1; each even tree yields three structures
    // and each odd tree one, so 80 in all.
    for (int tree = 0; tree < 40; ++tree) {
      auto root = std::make_unique<ArrowArray>();
      emit(batch(imported, tree % 2), *root);
      // Every other tree has its children moved out, each released on its own.
      if (tree % 2 == 0) {
        for (std::int64_t i = 0; i < root->n_children; ++i) {
          structures.push_back(std::make_unique<ArrowArray>(*root->children[i]));
          root->children[i]->release = nullptr;
        }
      }
      structures.push_back(std::move(root));
    }
  }
  // A fixed seed keeps the shuffled release order the same on every run.
  std::shuffle(structures.begin(), structures.end(), std::mt19937(43));
  // One structure is held back so the producer must survive the other 79 releases.
  std::unique_ptr<ArrowArray> last = std::move(structures.back());
  structures.pop_back();
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Thread t releases indices t, t+8, t+16 and so on, so each structure is released exactly
        // once.
        for (std::size_t i = t; i < structures.size(); i += 8) structures[i]->release(structures[i].get());
      });
    }
  }
  // The jthreads joined at the end of the block above, so every release but the last has finished
  // here.
  EXPECT_TRUE(b.log.released.empty());
  for (const auto& s : structures) EXPECT_EQ(s->release, nullptr);
  last->release(last.get());
  EXPECT_EQ(b.log.released, kProducer);
}

struct StreamDeleter {
  // Releases the stream only if no one has done so yet, then frees the structure export_stream
  // returned.
  void operator()(ArrowArrayStream* stream) const {
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
  }
};
using Stream = std::unique_ptr<ArrowArrayStream, StreamDeleter>;

Stream two_batch_stream(const std::shared_ptr<const Imported>& imported) {
  std::deque<ArrayNode> queue;
  queue.push_back(batch(imported, 0));
  queue.push_back(batch(imported, 1));
  return Stream(export_stream(schema_tree(), std::move(queue)));
}

TEST(Out, AStreamGivesEachBatchThenTheEndOnEveryLaterPull) {
  Builder b;
  Stream stream = two_batch_stream(frame(b));
  EXPECT_EQ(stream->get_last_error(stream.get()), nullptr);
  std::vector<ArrowArray> pulled;
  for (int i = 0; i < 5; ++i) {
    ArrowArray next;
    // Filling the struct with junk checks that the end-of-stream case writes every field, not just
    // release.
    std::memset(&next, 0xAB, sizeof next);
    ASSERT_EQ(stream->get_next(stream.get(), &next), 0);
    if (i < 2) {
      ASSERT_NE(next.release, nullptr);
      pulled.push_back(next);
    } else {
      // A null release marks the end, and every pull after the two batches returns it.
      EXPECT_EQ(next.release, nullptr);
      EXPECT_EQ(next.length, 0);
      EXPECT_EQ(next.buffers, nullptr);
    }
  }
  EXPECT_EQ(pulled[0].length, 3);
  EXPECT_EQ(pulled[1].length, 2);
  // Destroying the stream does not free the producer, since each pulled batch still aliases it.
  stream.reset();
  EXPECT_TRUE(b.log.released.empty());
  pulled[1].release(&pulled[1]);
  // The producer survives until the last pulled batch is released, in whichever order they go.
  EXPECT_TRUE(b.log.released.empty());
  pulled[0].release(&pulled[0]);
  EXPECT_EQ(b.log.released, kProducer);
}

TEST(Out, GetSchemaTwiceGivesTwoIndependentTrees) {
  // A stream of no batches still answers get_schema.
  Stream stream(export_stream(schema_tree(), {}));
  ArrowSchema first{};
  ArrowSchema second{};
  ASSERT_EQ(stream->get_schema(stream.get(), &first), 0);
  ASSERT_EQ(stream->get_schema(stream.get(), &second), 0);
  // Distinct format pointers show that each call builds its own tree.
  EXPECT_NE(first.format, second.format);
  EXPECT_NE(first.children[0], second.children[0]);
  stream.reset();
  first.release(&first);
  // The second tree outlives both the first tree and the stream.
  EXPECT_STREQ(second.children[1]->dictionary->format, "u");
  EXPECT_STREQ(second.children[0]->name, "t");
  second.release(&second);
}

TEST(Out, ReleasingTheStreamBeforeAnyPullFreesTheBatchesAndTheProducer) {
  Builder b;
  Stream stream = two_batch_stream(frame(b));
  EXPECT_TRUE(b.log.released.empty());
  // With its release nulled, the deleter skips releasing the stream a second time and only deletes
  // it.
  stream->release(stream.get());
  EXPECT_EQ(stream->release, nullptr);
  EXPECT_EQ(stream->private_data, nullptr);
  // The queued batches, which are never pulled, are freed with the stream, and with them the
  // producer.
  EXPECT_EQ(b.log.released, kProducer);
}

}  // namespace
}  // namespace corvantis::binding::arrow::out
