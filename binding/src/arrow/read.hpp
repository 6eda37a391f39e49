// Reading one text column out of imported Arrow structures, checking every foreign table, buffer
// range and C string against a memory snapshot before a byte of it is read.
//
// The row texts are not copied: each points into the producer's buffers and stays valid while the
// `Imported` it came from is alive. Failures are message texts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/abi.hpp"
#include "arrow/imported.hpp"
#include "arrow/memory.hpp"

namespace corvantis::binding::arrow {

namespace read::text {
inline constexpr std::string_view kNoEnd =
    "an Arrow format, name, or error string has no end within 64 KiB of readable memory";
inline constexpr std::string_view kDictionary = "a dictionary-encoded column is not read; cast it to text first";
inline constexpr std::string_view kNoFormat = "an Arrow schema carries no format";
inline constexpr std::string_view kFrameNotColumn =
    "a data frame is not a column; pass df[\"name\"], or annotate with on=";
inline constexpr std::string_view kNested = "a nested column is not a column of text";
// With the format's bytes.
inline constexpr std::string_view kNotText = "the column's Arrow format is '{}', not text";
inline constexpr std::string_view kNegative =
    "the column's length or offset is negative; a malformed array is refused, not read";
inline constexpr std::string_view kTooManyBuffers =
    "the column's buffer table names more buffers than a text column carries";
inline constexpr std::string_view kNoBufferTable = "the column carries no buffer table";
inline constexpr std::string_view kUnreadable = "the column's buffers declare bytes this process cannot read";
inline constexpr std::string_view kTooManyRows = "the column claims more rows than any text column carries";
inline constexpr std::string_view kWindow = "the frame's struct root asks for rows its column does not carry";
inline constexpr std::string_view kNullCount = "the column carries an invalid null count";
inline constexpr std::string_view kNoValidity = "the column lacks a validity buffer";
inline constexpr std::string_view kNoOffsets = "the string array lacks its offsets or its values buffer";
inline constexpr std::string_view kReversed = "the column's offsets are reversed or negative";
inline constexpr std::string_view kOffsetsTooLarge = "the column's offsets name more bytes than a text column carries";
inline constexpr std::string_view kRowSize = "a row names a size no text column carries";
inline constexpr std::string_view kNoViews = "the string-view array lacks its views or its buffer-sizes buffer";
inline constexpr std::string_view kViewBuffer = "a string view points past its data buffers";
inline constexpr std::string_view kViewBufferSize =
    "a string view's data buffer declares more bytes than a text column carries";
inline constexpr std::string_view kViewPast = "a string view reaches past the length its data buffer declares";
inline constexpr std::string_view kNotUtf8 = "the column's buffer is not valid UTF-8";
inline constexpr std::string_view kNotFrame = "the stream is not a data frame";
inline constexpr std::string_view kNoColumns = "the frame has no columns";
inline constexpr std::string_view kNoColumnArrays = "the frame names columns but carries no column arrays";
// With the on= name.
inline constexpr std::string_view kNoSuchColumn = "the frame has no column named '{}'";
inline constexpr std::string_view kColumnCount = "a frame batch carried a different column count than its schema";
}  // namespace read::text

// The text layouts a column may have.
enum class Layout : std::uint8_t {
  Utf8,       // "u": 32-bit offsets
  LargeUtf8,  // "U": 64-bit offsets
  View,       // "vu": 16-byte views over variadic data buffers
};

// One row: absent for a null row, else a borrowed, checked, valid UTF-8 text. It reads as an
// optional text does, in 16 bytes: a present row never has a null address (an empty text with
// none points at a static empty text), so the null address marks the absent row.
class Row {
 public:
  constexpr Row() noexcept = default;
  constexpr Row(std::nullopt_t) noexcept {}
  // From anything that converts to a text (as an optional text takes it).
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  constexpr Row(const Text& text) noexcept
      : Row(std::in_place, std::string_view(text).data(), std::string_view(text).size()) {}
  constexpr explicit Row(std::in_place_t) noexcept : data_(kNothing) {}
  constexpr Row(std::in_place_t, const char* data, std::size_t size) noexcept : data_(address(data)), size_(size) {}
  // From an optional text (a template, so that a C string still converts as a text).
  template <class Optional>
    requires std::same_as<Optional, std::optional<std::string_view>>
  constexpr Row(const Optional& text) noexcept : Row(text ? Row(*text) : Row()) {}

  constexpr bool has_value() const noexcept { return data_ != nullptr; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // The text of a present row.
  constexpr std::string_view operator*() const noexcept { return {data_, size_}; }
  // Member access to the text of a present row, through a held copy.
  struct Arrow {
    std::string_view text;
    constexpr const std::string_view* operator->() const noexcept { return &text; }
  };
  constexpr Arrow operator->() const noexcept { return {**this}; }
  constexpr void emplace(std::string_view text) noexcept { *this = Row(std::in_place, text.data(), text.size()); }

  friend constexpr bool operator==(const Row& a, const Row& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend constexpr bool operator==(const Row& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  static constexpr const char* kNothing = "";
  static constexpr const char* address(const char* data) noexcept { return data != nullptr ? data : kNothing; }

  const char* data_ = nullptr;
  std::size_t size_ = 0;
};
static_assert(sizeof(Row) == 16);
using Rows = std::vector<Row>;

namespace read {

template <class T>
using Got = std::expected<T, std::string>;

// What `frame` gives.
struct Frame {
  // The chosen column's rows over all batches, batch after batch.
  Rows rows;
  // The addresses of the frame's child schemas, in column order.
  std::vector<const ArrowSchema*> fields;
  struct Batch {
    std::vector<ArrowArray> columns;  // copies, one per column
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };
  std::vector<Batch> batches;
};

// Bytes scanned for a C string's NUL (so a text has at most 65536 bytes).
inline constexpr std::uint64_t kCTextScan = 65537;
inline constexpr std::int64_t kMostBuffers = 64;
inline constexpr std::int64_t kRowsBelow = std::int64_t{1} << 32;
inline constexpr std::int64_t kMostBytes = 0x40000000;
inline constexpr std::int64_t kMostRowBytes = 0x400000;
inline constexpr std::int64_t kInline = 12;

// The text of a whole column.
Got<Rows> series(const Imported& imported, memory::Readable& readable);
// The `on` column of a frame.
Got<Frame> frame(const Imported& imported, std::string_view on, memory::Readable& readable);
// Absent for a null address, else the bytes before the terminating NUL.
Got<std::optional<std::string>> c_text(memory::Readable& readable, const char* address);
// The layout of a column's schema.
Got<Layout> text_layout(memory::Readable& readable, const ArrowSchema& schema);
// Appends the rows `start` to `start + count` of one array.
Got<void> borrow(memory::Readable& readable, const ArrowArray& array, Layout layout, std::int64_t start,
                 std::int64_t count, Rows& out);
// The copied children of a frame batch; `count` is the schema's column count.
Got<std::vector<ArrowArray>> children(memory::Readable& readable, const ArrowArray& batch, std::int64_t count);

// Which rows of a window are present: every row, or those whose bit is set in a (copied)
// validity bitmap.
struct Presence {
  // Null: every row is present.
  const std::uint8_t* bits = nullptr;
  // The bit of the window's first row.
  std::int64_t first = 0;

  bool all() const { return bits == nullptr; }
  bool operator()(std::int64_t row) const {
    if (bits == nullptr) return true;
    const std::int64_t bit = first + row;
    return ((bits[bit >> 3] >> (bit & 7)) & 1U) != 0;
  }
};

// The rows of an offsets layout. `buffers` is the copied buffer table, `present` says which
// window rows are present, `total` is length plus offset.
Got<void> offset_rows(memory::Readable& readable, std::span<const void* const> buffers, Layout layout,
                      std::int64_t start, std::int64_t count, std::int64_t total, const Presence& present, Rows& out);
// The rows of a string-view layout.
Got<void> view_rows(memory::Readable& readable, std::span<const void* const> buffers, std::int64_t start,
                    std::int64_t count, const Presence& present, Rows& out);

}  // namespace read

namespace ffi {
// The `length` bytes at `address` when they are readable (a zero length is always an empty range).
std::optional<std::span<const std::byte>> bytes(memory::Readable& readable, const void* address, std::uint64_t length);
// The same check, giving a copy.
std::optional<std::vector<std::byte>> copied(memory::Readable& readable, const void* address, std::uint64_t length);
}  // namespace ffi

}  // namespace corvantis::binding::arrow
