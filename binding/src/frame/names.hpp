// The output table of a frame's recognition: one row per recognized name, with the number of
// the input row that holds it. Runs on the call thread and touches no Python object.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/recognize.hpp"
#include "arrow/write.hpp"

namespace corvantis::binding::frame::names {

namespace text {
// The table's columns, in order.
inline constexpr std::string_view kRow = "row";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kLength = "length";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kStrength = "strength";
}  // namespace text

// One input row: none for a null row, else the names recognized in it.
using Row = std::optional<std::vector<api::recognize::RecognizedEntity>>;

// The table "row" (counting from 1), "text", "start", "end", "length", "kind", "strength", in
// the stream form of one batch; positions past the largest signed 64-bit integer are written as
// that integer, and no cell is null. A column that cannot be laid out gives its message.
arrow::write::Got<arrow::write::Output> names(std::vector<Row> rows);

}  // namespace corvantis::binding::frame::names
