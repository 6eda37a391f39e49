// Decodes arbitrary bytes into Arrow structures through the guarded test builder (text columns of
// every layout, frames, dictionaries and nested types), bends their fields and pointers (null, a
// hole, an inaccessible page, a memory file past its end, the kernel's variable pages), and reads
// them with the column or frame reader. Nothing may crash; a read that passes gives one row per
// window row, each present row valid UTF-8; an unbent input reads back exactly the builder's
// rows; every failure is one of the reader's own messages.
//
// Input: kind, offset, view buffers, row count, then per row a length byte (255: null) and its
// bytes, then three-byte changes: what, and two arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/read.hpp"
#include "core/unicode.hpp"
#include "support/arrow_builder.hpp"

namespace {

using namespace corvantis::binding::arrow;
using corvantis::testing::arrow::Builder;
using corvantis::testing::arrow::Texts;

// Any broken property aborts, which the fuzzer records as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// A cursor over the input; past the end `next` yields 0, so a short input reads as if padded with
// zeros (kind 0, offset 0, no rows, no changes).
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// The reader's fixed failure messages; `known` also accepts its two messages that embed a format
// or column name.
constexpr std::string_view kMessages[] = {
    read::text::kNoEnd,          read::text::kDictionary,  read::text::kNoFormat,       read::text::kFrameNotColumn,
    read::text::kNested,         read::text::kNegative,    read::text::kTooManyBuffers, read::text::kNoBufferTable,
    read::text::kUnreadable,     read::text::kTooManyRows, read::text::kWindow,         read::text::kNullCount,
    read::text::kNoValidity,     read::text::kNoOffsets,   read::text::kReversed,       read::text::kOffsetsTooLarge,
    read::text::kRowSize,        read::text::kNoViews,     read::text::kViewBuffer,     read::text::kViewBufferSize,
    read::text::kViewPast,       read::text::kNotUtf8,     read::text::kNotFrame,       read::text::kNoColumns,
    read::text::kNoColumnArrays, read::text::kColumnCount,
};

bool known(const std::string& message) {
  for (std::string_view fixed : kMessages) {
    if (message == fixed) return true;
  }
  return (message.starts_with("the column's Arrow format is '") && message.ends_with("', not text")) ||
         (message.starts_with("the frame has no column named '") && message.ends_with("'"));
}

// A pointer no read may follow, or null.
const void* bad_pointer(Builder& b, std::uint8_t which) {
  // Each choice is either null or an address the reader must refuse, not follow: a hole, a guard
  // page, past a mapped file's end, the kernel's variable pages, or text placed with no
  // terminator.
  switch (which % 6) {
    case 0:
      return nullptr;
    case 1:
      return b.hole();
    case 2:
      return b.guard_page();
    case 3:
      return b.past_file_end();
    case 4:
      return corvantis::testing::arrow::vvar_address();
    default:
      return b.place("unterminated", 12);
  }
}

// Reads the byte as signed, so 200 gives -56 and bent lengths, offsets and counts span -128 to
// 127, negatives included.
std::int64_t small(std::uint8_t value) { return static_cast<std::int8_t>(value); }

constexpr std::int64_t kValues[] = {-1, 0, 1, 12, 13, 0x400000, 0x400001, 0x40000000, 0x40000001, INT32_MAX};
// Bytes 0 to 9 pick a fixed boundary value from the table, and all others fall back to `small`.
std::int64_t chosen_value(std::uint8_t value) { return value < 10 ? kValues[value] : small(value); }

// Format strings for bending the schema, mixing text formats the reader takes with other and
// malformed ones.
constexpr const char* kFormats[] = {"u", "U", "vu", "g", "+s", "+l", "", "z\xFF"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  // Kinds: 0 utf8 column, 1 large, 2 view, 3 a two-column frame, 4 a column with a dictionary, 5 a
  // list schema. Kinds 3 to 5 use the utf8 layout.
  const unsigned kind = in.next() % 6;
  const Layout layout = kind == 1 ? Layout::LargeUtf8 : kind == 2 ? Layout::View : Layout::Utf8;
  const std::int64_t offset = in.next() % 4;
  const std::size_t view_buffers = 1 + in.next() % 3;
  const std::size_t count = in.next() % 16;
  Texts rows;
  for (std::size_t row = 0; row < count; ++row) {
    const std::uint8_t length = in.next();
    if (length == 255) {
      rows.emplace_back();
      continue;
    }
    std::string text;
    // Length 255 means null; any other length is taken modulo 24, so each text holds 0 to 23
    // bytes.
    for (unsigned i = 0; i < length % 24u; ++i) text.push_back(static_cast<char>(in.next()));
    rows.emplace_back(std::move(text));
  }

  Builder b;
  const bool frame = kind == 3;
  const char* format = layout == Layout::LargeUtf8 ? "U" : layout == Layout::View ? "vu" : "u";
  ArrowArray column = b.column(layout, rows, {.offset = offset, .view_buffers = view_buffers});
  const std::int64_t window_length = static_cast<std::int64_t>(rows.size());
  Imported imported;
  if (frame) {
    imported.schema = b.schema("+s", std::nullopt, {b.schema(format, "t"), b.schema("u", "k")});
    // The frame adds a second column, "k", with one fixed text per row; the read asks for column
    // "t".
    imported.chunks.push_back(b.batch({column, b.column(Layout::Utf8, Texts(rows.size(), "k"))}, window_length));
  } else {
    std::vector<ArrowSchema> children;
    if (kind == 5) children.push_back(b.schema("u"));
    imported.schema = b.schema(kind == 5 ? "+l" : format, std::nullopt, children);
    if (kind == 4) imported.schema.dictionary = b.place_one(b.schema("u"));
    imported.chunks.push_back(column);
  }
  // The array the changes bend: the column itself, or the frame's copy of it.
  ArrowArray& target = frame ? *imported.chunks[0].children[0] : imported.chunks[0];
  const void** const table = target.buffers;
  // Keeps the original buffer pointers, so cases 6 and 7 still write into the real buffers after
  // case 4 or 5 has replaced the table or its entries.
  const std::vector<const void*> buffers(table, table + target.n_buffers);
  // Slots the builder lays out, counting the leading `offset` slots.
  const auto total = static_cast<std::size_t>(offset) + rows.size();

  bool bent = false;
  while (in.more()) {
    const std::uint8_t what = in.next() % 16;
    const std::uint8_t first = in.next();
    const std::uint8_t second = in.next();
    bent = true;
    switch (what) {
      case 0:
        target.length = small(first);
        break;
      case 1:
        target.offset = small(first);
        break;
      case 2:
        target.null_count = small(first);
        break;
      case 3:
        target.n_buffers = small(first);
        break;
      case 4:
        table[first % buffers.size()] = bad_pointer(b, second);
        break;
      case 5:
        target.buffers = static_cast<const void**>(const_cast<void*>(bad_pointer(b, second)));
        break;
      case 6: {  // an offset or a view word
        // Counts 4-byte words in buffer 1: utf8 has total+1 32-bit offsets, large has total+1
        // 64-bit offsets (two words each), and view has one 16-byte view per slot. With offset 2
        // and 3 rows that is 6, 12 or 20 words.
        const std::size_t words = layout == Layout::View ? total * 4 : (total + 1) * (layout == Layout::Utf8 ? 1 : 2);
        if (words == 0 || buffers[1] == nullptr) break;
        const auto value = static_cast<std::int32_t>(chosen_value(second));
        std::memcpy(static_cast<char*>(const_cast<void*>(buffers[1])) + (first % words) * 4, &value, 4);
        break;
      }
      case 7: {  // a view data buffer's declared size
        if (layout != Layout::View) break;
        const std::int64_t value = chosen_value(second);
        // A view array's last buffer holds one 8-byte declared size per data buffer; `first %
        // view_buffers` picks which size to overwrite.
        std::memcpy(static_cast<char*>(const_cast<void*>(buffers.back())) + (first % view_buffers) * 8, &value, 8);
        break;
      }
      case 8:
        imported.schema.format =
            first % 2 == 0 ? static_cast<const char*>(bad_pointer(b, second)) : b.c_string(kFormats[second % 8]);
        break;
      case 9:
        imported.schema.dictionary = b.place_one(b.schema("u"));
        break;
      case 10:
        imported.schema.n_children = small(first);
        break;
      case 11:
        imported.chunks[0].offset = small(first);
        break;
      case 12:
        imported.chunks[0].length = small(first);
        break;
      case 13:
        imported.chunks[0].n_children = small(first);
        break;
      case 14:
        // Only a frame has children, so this and case 15 bend the frame alone.
        if (frame) imported.chunks[0].children[first % 2]->length = small(second);
        break;
      case 15:
        if (frame) imported.schema.children[first % 2]->name = static_cast<const char*>(bad_pointer(b, second));
        break;
    }
  }

  // The snapshot is taken after every change, so the hole, guard page and past-end addresses
  // already exist when the readable ranges are captured.
  auto readable = memory::Readable::snapshot();
  check(readable.has_value());
  Rows got;
  std::int64_t expected_rows = 0;
  std::string failure;
  if (frame) {
    auto read = read::frame(imported, "t", *readable);
    if (read) {
      got = std::move(read->rows);
      // Uses the chunk's possibly bent length, since a passing read must give one row per window
      // row.
      expected_rows = imported.chunks[0].length;
    } else {
      failure = read.error();
    }
  } else {
    auto read = read::series(imported, *readable);
    if (read) {
      got = std::move(*read);
      expected_rows = imported.chunks[0].length;
    } else {
      failure = read.error();
    }
  }
  if (!failure.empty()) {
    check(known(failure));
  } else {
    check(static_cast<std::int64_t>(got.size()) == expected_rows);
    for (const Row& row : got) check(!row || corvantis::core::unicode::is_utf8(*row));
  }
  // Only unbent kinds 0 to 3 must read: rows that are all UTF-8 must come back exactly, and any
  // non-UTF-8 row must fail with exactly the UTF-8 message. Kinds 4 and 5 are left out because
  // their schemas are not plain text columns.
  if (!bent && kind <= 3) {
    bool valid = true;
    for (const auto& row : rows) valid = valid && (!row || corvantis::core::unicode::is_utf8(*row));
    if (valid) {
      check(failure.empty() && got.size() == rows.size());
      for (std::size_t at = 0; at < rows.size(); ++at) {
        check(got[at].has_value() == rows[at].has_value());
        if (rows[at]) check(*got[at] == *rows[at]);
      }
    } else {
      check(failure == read::text::kNotUtf8);
    }
  }
  return 0;
}
