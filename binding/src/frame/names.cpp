/*
 * Flattens the names found in each input row into one table. Each name appends its fields to seven
 * parallel cell lists, tagged with the number of its input row. Each column is then laid out as a
 * schema and an array of the same length. These become the children of one struct root without
 * nulls, which is handed out as a single-batch stream.
 */
#include "frame/names.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/failure.hpp"

namespace corvantis::binding::frame::names {

namespace {

using arrow::write::ArrayNode;
using arrow::write::Cells;
using arrow::write::SchemaNode;

// Values above the largest signed 64-bit integer are clamped to it. For example, 2^63 becomes
// 9223372036854775807, and 42 stays 42.
std::int64_t capped(std::uint64_t value) {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMost));
}

}  // namespace

arrow::write::Got<arrow::write::Output> names(std::vector<Row> rows) {
  Cells::Integers row;
  Cells::Texts name_text;
  Cells::Integers start;
  Cells::Integers end;
  Cells::Integers length;
  Cells::Texts kind;
  Cells::Floats strength;
  std::int64_t number = 0;
  for (Row& entry : rows) {
    // The counter advances before a null row is skipped, so row numbers keep counting null rows.
    // For example, rows [a], null, [b, c] give the row column 1, 3, 3.
    ++number;
    if (!entry) continue;
    for (const api::recognize::RecognizedEntity& name : *entry) {
      row.values.push_back(number);
      name_text.push(name.text);
      start.values.push_back(capped(name.start));
      end.values.push_back(capped(name.end));
      length.values.push_back(capped(name.length));
      kind.push(name.kind);
      strength.values.emplace_back(name.strength);
    }
    // Each row's names are released once they have been copied into the cells.
    entry.reset();
  }
  // The count is taken before the cell lists are moved into `columns`, since all seven lists have
  // one entry per name.
  const std::uint64_t count = row.values.size();
  const std::array<std::pair<std::string_view, Cells>, 7> columns{{
      {text::kRow, Cells{std::move(row)}},
      {text::kText, Cells{std::move(name_text)}},
      {text::kStart, Cells{std::move(start)}},
      {text::kEnd, Cells{std::move(end)}},
      {text::kLength, Cells{std::move(length)}},
      {text::kKind, Cells{std::move(kind)}},
      {text::kStrength, Cells{std::move(strength)}},
  }};
  std::vector<SchemaNode> schemas;
  std::vector<ArrayNode> arrays;
  schemas.reserve(columns.size());
  arrays.reserve(columns.size());
  for (const auto& [column, cells] : columns) {
    arrow::write::Got<SchemaNode> schema = cells.schema(column);
    if (!schema) return core::failure(std::move(schema));
    // Every child array covers all `count` entries from offset 0, matching the root's length.
    arrow::write::Got<ArrayNode> array = cells.array(0, count);
    if (!array) return core::failure(std::move(array));
    schemas.push_back(std::move(*schema));
    arrays.push_back(std::move(*array));
  }
  arrow::write::Owned root;
  // The root has one empty buffer slot, for a validity buffer it does not carry; this agrees with
  // its null count of 0.
  root.buffers.emplace_back(std::nullopt);
  root.children = std::move(arrays);
  root.length = static_cast<std::int64_t>(count);
  root.null_count = 0;
  std::vector<ArrayNode> batches;
  batches.push_back(ArrayNode{std::move(root)});
  return arrow::write::Output(
      arrow::write::StreamForm{SchemaNode::frame(std::move(schemas), std::nullopt), std::move(batches)});
}

}  // namespace corvantis::binding::frame::names
