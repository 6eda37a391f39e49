// What the system hands out as Arrow data, built in memory before any structure is laid out:
// answer columns (`Cells`), schema nodes and array nodes with exact buffers, input columns carried
// over unchanged as aliases of their imported arrays, and the assembled `Output`.
//
// Everything here is a plain owned value built on the call thread; nothing touches Python.
// Failures are message texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/annotated.hpp"
#include "arrow/abi.hpp"
#include "arrow/imported.hpp"
#include "arrow/memory.hpp"
#include "arrow/read.hpp"

namespace corvantis::binding::arrow::write {

template <class T>
using Got = std::expected<T, std::string>;

namespace text {
inline constexpr std::string_view kTooLong =
    "an answer column's text passes the 2 GiB a text column's offsets can name";
// With the name's bytes.
inline constexpr std::string_view kNul = "the name '{}' holds a NUL byte";
// With the clashing name.
inline constexpr std::string_view kClash = "the frame already has a column named '{}'; rename it first";
inline constexpr std::string_view kTooDeep = "a column's schema nests deeper than 64 levels";
inline constexpr std::string_view kMetadata =
    "a column's Arrow metadata names lengths past its readable bytes or past 16 MiB";
}  // namespace text

// The most bytes a text column, and the most items a list column, can name with 32-bit offsets.
inline constexpr std::uint64_t kMostOffset = 0x7fffffff;
// Schema copies: levels below a top-level column, metadata pairs and bytes.
inline constexpr int kMostDepth = 64;
inline constexpr std::int32_t kMostPairs = 0x200000;
inline constexpr std::uint64_t kMostMetadata = 0x1000000;

// Adds `more` to a running offset total; fails once the total passes what 32-bit offsets name.
Got<void> advance(std::uint64_t& total, std::uint64_t more);

// One Arrow buffer; absent becomes a null address.
using Buffer = std::optional<std::vector<std::byte>>;

namespace schema {

// One schema, owned; laid out as `ArrowSchema` structures when it is handed out.
struct SchemaNode {
  std::vector<SchemaNode> children;
  // In the C data interface's metadata encoding.
  std::optional<std::string> metadata;
  std::string format;
  std::optional<std::string> name;
  std::int64_t flags = 0;
  std::unique_ptr<SchemaNode> dictionary;

  // A nullable node (flags 2) without metadata or dictionary.
  static SchemaNode leaf(std::string name, std::string format, std::vector<SchemaNode> children = {});
  // A frame's struct root: "+s", no name, flags 0.
  static SchemaNode frame(std::vector<SchemaNode> children, std::optional<std::string> metadata);
  // A field-by-field copy of a foreign schema; a top-level column is depth 0.
  static Got<SchemaNode> copy(memory::Readable& readable, const ArrowSchema* address, int depth);
};

// Absent for a null address, else the copied blob.
Got<std::optional<std::string>> metadata(memory::Readable& readable, const char* address);

}  // namespace schema

using schema::SchemaNode;

struct ArrayNode;

// An input column's imported array, handed back as it is: every field points into the
// producer's memory, which the shared import keeps alive.
struct Alias {
  std::shared_ptr<const Imported> imported;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;
  std::int64_t n_buffers = 0;
  std::int64_t n_children = 0;
  const void** buffers = nullptr;
  ArrowArray** children = nullptr;
  ArrowArray* dictionary = nullptr;
};

// An array built here; always offset 0 and without a dictionary.
struct Owned {
  std::vector<Buffer> buffers;
  std::vector<ArrayNode> children;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
};

struct ArrayNode {
  std::variant<Alias, Owned> node;
};

// A single column: one schema and one array.
struct ColumnForm {
  SchemaNode schema;
  ArrayNode array;
};

// A frame: the struct root's schema and one struct array per input batch, in batch order.
struct StreamForm {
  SchemaNode schema;
  std::vector<ArrayNode> batches;
};

using Output = std::variant<ColumnForm, StreamForm>;

// One failed row of one question.
struct FailureMarker {
  std::string kind;
  std::string cause;
};

// One answer column, one entry per row.
struct Cells {
  // 0 false, 1 true, 2 null.
  struct Booleans {
    std::vector<std::uint8_t> values;
  };
  struct Floats {
    std::vector<std::optional<double>> values;
  };
  struct Integers {
    std::vector<std::int64_t> values;
  };
  // Every row's text, or none for a null row; rows are read through `text`.
  class Texts {
   public:
    void push(const Row& row);
    // Appends every row; the bytes of rows that lie back to back in memory are copied at once.
    void append(std::span<const Row> rows);
    std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() / 4 - 1; }
    // The text of row `row` (< `size()`), none when the row is null.
    std::optional<std::string_view> text(std::size_t row) const;
    // The end of row `row` among the bytes of every row back to back.
    std::uint64_t end(std::size_t row) const;

   private:
    // The rows [from, to) as an Arrow text array (see write.cpp).
    friend Got<Owned> texts_array(const Texts& cells, std::size_t from, std::size_t to, bool with_validity,
                                  Texts* given);
    // The tests of write.*, which look at the representation and set it by hand.
    friend struct TextsInside;

    // Entry `entry` of `offsets_`: 0 is the leading zero, `row + 1` the low 32 bits of the end of
    // `row`.
    std::uint32_t kept_offset(std::size_t entry) const {
      std::uint32_t value;
      std::memcpy(&value, offsets_.data() + entry * 4, 4);
      return value;
    }

    // Every row's bytes back to back, and whether each row is present. The end of each row in
    // `data_` is kept as an Arrow text column keeps it, so that a whole column hands its offsets
    // over as they are: `offsets_` holds a zero and then each row's end, 4 bytes a row, as its low
    // 32 bits (empty while there is no row). Past 4 GiB the high bits are kept apart: `carries_`
    // names, for each 4 GiB the ends pass, the row whose end passed it (ascending).
    std::vector<std::byte> data_;
    std::vector<std::byte> offsets_;
    std::vector<std::uint8_t> present_;
    std::vector<std::size_t> carries_;
  };
  struct TextLists {
    std::vector<std::optional<std::vector<std::string>>> values;
  };
  // Per row, by question index, the marker of a failed question. A row's list may end early:
  // the questions past its end have no marker.
  struct Failures {
    std::vector<std::string> questions;
    std::vector<std::vector<std::optional<FailureMarker>>> rows;
  };

  std::variant<Booleans, Floats, Integers, Texts, TextLists, Failures> kind;

  std::size_t size() const;
  Got<SchemaNode> schema(std::string_view name) const;
  // The rows [min(start, n), min(start + count, n)).
  Got<ArrayNode> array(std::uint64_t start, std::uint64_t count) const;
};

// The validity bitmap of one presence byte per row (1 present), absent when no row is null, and
// the null count.
std::pair<Buffer, std::int64_t> validity(std::span<const std::uint8_t> present);
Owned struct_node(std::span<const std::uint8_t> present, std::vector<ArrayNode> children);

// Question kinds as `annotated` takes them.
enum class Kind : std::uint8_t { Decide = 0, Choose = 1, Tag = 2, Score = 3 };
// The cells of one question's answers; a value of another kind, and an absent value, are null.
Cells annotated(Kind kind, std::span<const std::optional<api::annotated::Annotated>> values);

// The failure column of question `question`; sets `marked[row]` to 1 where it failed.
Got<ArrayNode> failure_field(std::span<const std::vector<std::optional<FailureMarker>>> rows, std::size_t count,
                             std::size_t question, std::vector<std::uint8_t>& marked);

Got<Output> column(std::string_view name, const Cells& cells);
// The same output; text cells hand their bytes over instead of being copied.
Got<Output> column(std::string_view name, Cells&& cells);

// The copied schemas of an input frame's columns and of its root's metadata.
struct Kept {
  std::vector<SchemaNode> columns;
  std::optional<std::string> metadata;
};
Got<Kept> kept(memory::Readable& readable, const Imported& imported, const read::Frame& frame,
               std::span<const std::string> answer_names, std::string_view extra);

Got<Output> frame(const std::shared_ptr<const Imported>& imported, Kept kept, const read::Frame& frame,
                  std::span<const std::pair<std::string, Cells>> answers);

}  // namespace corvantis::binding::arrow::write
