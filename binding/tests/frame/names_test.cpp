/*
 * Tests `names`, which turns per-row lists of recognized entities into one Arrow struct batch with
 * one output row per entity. `values_of` and `texts_of` read the raw column buffers back into
 * vectors so the tests can compare them. The first test checks the schema, the 1-based row numbers
 * and how unsigned values above the int64 range are stored. The second test checks that rows with
 * no entities still give a one-batch table with all seven columns, each of length zero.
 */
#include "frame/names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace corvantis::binding::frame::names {
namespace {

using api::recognize::RecognizedEntity;
using arrow::write::ArrayNode;
using arrow::write::Owned;

// Copies `length` elements of type T, not bytes, out of a fixed-width data buffer. If the buffer
// is absent, the expectation fails and the zero-filled vector is returned.
template <class T>
std::vector<T> values_of(const arrow::write::Buffer& buffer, std::int64_t length) {
  EXPECT_TRUE(buffer.has_value());
  std::vector<T> out(static_cast<std::size_t>(length));
  // The copy is skipped for an absent buffer or a zero length, so an empty column never reads from
  // `data()`.
  if (buffer && !out.empty()) std::memcpy(out.data(), buffer->data(), out.size() * sizeof(T));
  return out;
}

std::vector<std::string> texts_of(const Owned& column) {
  // An Arrow utf8 column holds validity in buffers[0], `length + 1` int32 offsets in buffers[1]
  // and the bytes in buffers[2]. Text i spans offsets[i] up to offsets[i+1].
  const std::vector<std::int32_t> offsets = values_of<std::int32_t>(column.buffers[1], column.length + 1);
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < column.length; ++i) {
    out.emplace_back(reinterpret_cast<const char*>(column.buffers[2]->data()) + offsets[i],
                     offsets[i + 1] - offsets[i]);
  }
  return out;
}

TEST(Names, OneRowPerNameNumberedFromOneWithNoNullCell) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  std::vector<Row> rows;
  rows.emplace_back(std::nullopt);
  // The entity fields are given in the order of the asserted columns: text, start, end, length,
  // kind, strength.
  rows.emplace_back(std::vector<RecognizedEntity>{{"Ada", 0, 3, 3, "PERSON", 0.9}, {"Acme", 8, 12, 4, "ORG", 0.75}});
  // Start, end and length are all above the int64 maximum. Columns 2 to 4 expect `kMost`, so these
  // values are clamped rather than wrapped to negative numbers.
  rows.emplace_back(std::vector<RecognizedEntity>{{"London", kTop, kTop, 1ULL << 63, "PLACE", 0.5}});
  rows.emplace_back(std::vector<RecognizedEntity>{});
  // Neither the null row 0 nor the empty row 3 adds output rows, so three entities give three
  // rows.
  auto output = names(std::move(rows));
  ASSERT_TRUE(output) << output.error();
  const auto& stream = std::get<arrow::write::StreamForm>(*output);

  EXPECT_EQ(stream.schema.format, "+s");
  EXPECT_FALSE(stream.schema.metadata);
  std::vector<std::string> columns;
  std::vector<std::string> formats;
  for (const auto& child : stream.schema.children) {
    columns.push_back(child.name.value_or("?"));
    formats.push_back(child.format);
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"row", "text", "start", "end", "length", "kind", "strength"}));
  // These are Arrow C data interface format strings: l is int64, u is utf8 text and g is float64.
  EXPECT_EQ(formats, (std::vector<std::string>{"l", "u", "l", "l", "l", "u", "g"}));

  ASSERT_EQ(stream.batches.size(), 1u);
  const auto& root = std::get<Owned>(stream.batches[0].node);
  EXPECT_EQ(root.length, 3);
  EXPECT_EQ(root.null_count, 0);
  ASSERT_EQ(root.buffers.size(), 1u);
  // The struct root carries only a validity buffer. It is absent because no row is null.
  EXPECT_FALSE(root.buffers[0]);
  ASSERT_EQ(root.children.size(), 7u);
  std::vector<const Owned*> column(7);
  for (std::size_t c = 0; c < 7; ++c) {
    column[c] = &std::get<Owned>(root.children[c].node);
    EXPECT_EQ(column[c]->length, 3) << columns[c];
    EXPECT_EQ(column[c]->null_count, 0) << columns[c];
    EXPECT_FALSE(column[c]->buffers[0]) << columns[c];
  }
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  // Row numbers are positions counted from one. Ada and Acme come from rows[1], giving 2, and
  // London from rows[2], giving 3.
  EXPECT_EQ(values_of<std::int64_t>(column[0]->buffers[1], 3), (std::vector<std::int64_t>{2, 2, 3}));
  EXPECT_EQ(texts_of(*column[1]), (std::vector<std::string>{"Ada", "Acme", "London"}));
  EXPECT_EQ(values_of<std::int64_t>(column[2]->buffers[1], 3), (std::vector<std::int64_t>{0, 8, kMost}));
  EXPECT_EQ(values_of<std::int64_t>(column[3]->buffers[1], 3), (std::vector<std::int64_t>{3, 12, kMost}));
  EXPECT_EQ(values_of<std::int64_t>(column[4]->buffers[1], 3), (std::vector<std::int64_t>{3, 4, kMost}));
  EXPECT_EQ(texts_of(*column[5]), (std::vector<std::string>{"PERSON", "ORG", "PLACE"}));
  EXPECT_EQ(values_of<double>(column[6]->buffers[1], 3), (std::vector<double>{0.9, 0.75, 0.5}));
}

TEST(Names, NoNameGivesAnEmptyTableOfTheSameColumns) {
  std::vector<Row> rows;
  rows.emplace_back(std::nullopt);
  rows.emplace_back(std::vector<RecognizedEntity>{});
  auto output = names(std::move(rows));
  ASSERT_TRUE(output) << output.error();
  const auto& stream = std::get<arrow::write::StreamForm>(*output);
  EXPECT_EQ(stream.schema.children.size(), 7u);
  ASSERT_EQ(stream.batches.size(), 1u);
  const auto& root = std::get<Owned>(stream.batches[0].node);
  EXPECT_EQ(root.length, 0);
  ASSERT_EQ(root.children.size(), 7u);
  // Every child column exists but has zero length.
  for (const ArrayNode& child : root.children) EXPECT_EQ(std::get<Owned>(child.node).length, 0);
}

}  // namespace
}  // namespace corvantis::binding::frame::names
