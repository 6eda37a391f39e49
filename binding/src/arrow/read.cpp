#include "arrow/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/failure.hpp"
#include "core/unicode.hpp"

namespace corvantis::binding::arrow {

namespace {

using read::Got;
namespace text = read::text;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::uint64_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// `base + index * width` as an address, or none when it passes the top of the address space.
std::optional<std::uint64_t> element(const void* base, std::uint64_t index, std::uint64_t width) {
  std::uint64_t step = 0;
  std::uint64_t at = 0;
  if (__builtin_mul_overflow(index, width, &step) || __builtin_add_overflow(address_of(base), step, &at)) {
    return std::nullopt;
  }
  return at;
}

// Whether `count` items of `width` bytes from `address` are readable; an overflowing size is not.
bool readable_table(memory::Readable& readable, std::uint64_t address, std::uint64_t count, std::uint64_t width) {
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(count, width, &size)) return false;
  return readable.readable(address, size);
}

template <class T>
T load(std::uint64_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
  return value;
}

// The text with each byte that starts no well-formed sequence shown as U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = core::unicode::utf8_length(bytes, at);
    if (length == 0) {
      core::unicode::append_utf8(out, U'\uFFFD');
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

// Whether any row of the window is present.
bool any_present(const read::Presence& present, std::int64_t count) {
  if (present.all()) return count > 0;
  for (std::int64_t row = 0; row < count; ++row) {
    if (present(row)) return true;
  }
  return false;
}

bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

Got<void> all_utf8(const Rows& rows, std::size_t from) {
  for (std::size_t at = from; at < rows.size(); ++at) {
    if (rows[at] && !core::unicode::is_utf8(*rows[at])) return fail(text::kNotUtf8);
  }
  return {};
}

// One offset of an offsets layout, widened to 64 bits; `table` is read unaligned.
template <class Offset>
std::int64_t offset_at(const char* table, std::int64_t index) {
  Offset value;
  std::memcpy(&value, table + index * static_cast<std::int64_t>(sizeof(Offset)), sizeof(Offset));
  return value;
}

// The rows of an offsets layout over the `entries` readable offsets at `table` (the window's
// `count + 1` and those up to the array's end).
template <class Offset>
Got<void> offset_rows_of(memory::Readable& readable, const char* table, std::int64_t entries, const void* values_buffer,
                         std::int64_t count, const read::Presence& present, bool some, Rows& out) {
  const auto offset = [table](std::int64_t index) { return offset_at<Offset>(table, index); };
  // Every offset from the window's first to the array's end, in order, before any row is looked
  // at; the size of the window's longest row is noted on the way.
  std::int64_t previous = 0;
  std::int64_t longest = 0;
  for (std::int64_t index = 0; index < entries; ++index) {
    const std::int64_t value = offset(index);
    if (value < previous) return fail(text::kReversed);
    if (value > read::kMostBytes) return fail(text::kOffsetsTooLarge);
    if (index > 0 && index <= count) longest = std::max(longest, value - previous);
    previous = value;
  }
  const std::size_t from = out.size();
  if (!some) {
    out.resize(from + static_cast<std::size_t>(count));
    return {};
  }
  const std::uint64_t values = address_of(values_buffer);
  const auto* base = static_cast<const char*>(values_buffer);
  // Chunk after chunk the rows grow geometrically: a reserve of the exact size per chunk would
  // copy every row of the earlier chunks again for each chunk.
  const std::size_t needed = from + static_cast<std::size_t>(count);
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
  memory::large_pages(out.data() + from, static_cast<std::uint64_t>(count) * sizeof(Row));
  // Rows are taken a block at a time, and the block's bytes are checked while they are at hand.
  constexpr std::int64_t kBlock = 4096;
  if (present.all()) {
    if (longest > read::kMostRowBytes) return fail(text::kRowSize);
    const std::int64_t low = offset(0);
    const std::int64_t high = offset(count);
    if (values > UINT64_MAX - static_cast<std::uint64_t>(high) ||
        !readable.readable(values + static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high - low))) {
      return fail(text::kUnreadable);
    }
    // Each block's bytes are valid UTF-8 and no row starts inside a character: together this is
    // the same as checking each row on its own. A row that starts before `high` starts where the
    // next non-empty row does, so its first byte is looked at even when it is empty.
    for (std::int64_t block = 0; block < count; block += kBlock) {
      const std::int64_t last = std::min(count, block + kBlock);
      const std::int64_t first_byte = offset(block);
      bool inside = false;
      std::int64_t begin = first_byte;
      for (std::int64_t row = block; row < last; ++row) {
        const std::int64_t end = offset(row + 1);
        out.emplace_back(std::in_place, base + begin, static_cast<std::size_t>(end - begin));
        inside = inside || (begin < high && continuation(base[begin]));
        begin = end;
      }
      if (inside ||
          !core::unicode::is_utf8(std::string_view(base + first_byte, static_cast<std::size_t>(begin - first_byte)))) {
        return fail(text::kNotUtf8);
      }
    }
    return {};
  }
  // The bytes from the first present row's start to the last one's end: when they are readable
  // as a whole, so is every present row, and one range check stands for one per row.
  auto spans = [&](std::int64_t row) { return present(row) && offset(row + 1) > offset(row); };
  std::int64_t low = -1;
  std::int64_t high = -1;
  for (std::int64_t row = 0; row < count; ++row) {
    if (spans(row)) {
      low = offset(row);
      break;
    }
  }
  for (std::int64_t row = count - 1; low >= 0 && row >= 0; --row) {
    if (spans(row)) {
      high = offset(row + 1);
      break;
    }
  }
  bool too_long = false;
  for (std::int64_t row = 0; longest > read::kMostRowBytes && row < count && !too_long; ++row) {
    too_long = present(row) && offset(row + 1) - offset(row) > read::kMostRowBytes;
  }
  const bool whole =
      low >= 0 && values <= UINT64_MAX - static_cast<std::uint64_t>(high) &&
      readable.readable(values + static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high - low));
  if (whole && too_long) return fail(text::kRowSize);
  // With the span readable: whether it is valid UTF-8, block by block, and whether some present
  // row starts or ends inside a character.
  bool valid = whole;
  bool inside = false;
  for (std::int64_t block = 0; block < count; block += kBlock) {
    const std::int64_t last = std::min(count, block + kBlock);
    for (std::int64_t row = block; row < last; ++row) {
      if (!present(row)) {
        out.emplace_back();
        continue;
      }
      const std::int64_t begin = offset(row);
      const std::int64_t length = offset(row + 1) - begin;
      if (length == 0) {
        out.emplace_back(std::in_place);
        continue;
      }
      if (!whole) {
        // Each row in order: its size, then its own bytes.
        if (length > read::kMostRowBytes) return fail(text::kRowSize);
        const std::uint64_t at = values + static_cast<std::uint64_t>(begin);
        if (at < values || !readable.readable(at, static_cast<std::uint64_t>(length))) return fail(text::kUnreadable);
      } else {
        const std::int64_t end = begin + length;
        inside = inside || continuation(base[begin]) || (end < high && continuation(base[end]));
      }
      out.emplace_back(std::in_place, base + begin, static_cast<std::size_t>(length));
    }
    if (valid) {
      const std::int64_t piece_low = std::clamp(offset(block), low, high);
      const std::int64_t piece_high = std::clamp(offset(last), low, high);
      valid =
          core::unicode::is_utf8(std::string_view(base + piece_low, static_cast<std::size_t>(piece_high - piece_low)));
    }
  }
  // The span is valid UTF-8: a row is valid on its own when it starts and ends on a character
  // boundary (where no continuation byte stands, or at the span's end). Otherwise the span may
  // hold bytes of null rows (or a block was cut inside a character), and each row is checked on
  // its own.
  if (valid) return inside ? fail(text::kNotUtf8) : Got<void>();
  return all_utf8(out, from);
}

}  // namespace

namespace ffi {

std::optional<std::span<const std::byte>> bytes(memory::Readable& readable, const void* address, std::uint64_t length) {
  if (length == 0) return std::span<const std::byte>();
  if (!readable.readable(address, length)) return std::nullopt;
  return std::span<const std::byte>(static_cast<const std::byte*>(address), length);
}

std::optional<std::vector<std::byte>> copied(memory::Readable& readable, const void* address, std::uint64_t length) {
  const auto range = bytes(readable, address, length);
  if (!range) return std::nullopt;
  return std::vector<std::byte>(range->begin(), range->end());
}

}  // namespace ffi

namespace read {

Got<std::optional<std::string>> c_text(memory::Readable& readable, const char* address) {
  if (address == nullptr) return std::optional<std::string>();
  const std::uint64_t start = address_of(address);
  const std::uint64_t limit = start > UINT64_MAX - kCTextScan ? UINT64_MAX : start + kCTextScan;
  const std::uint64_t run = readable.readable_until(start, limit);
  if (run == start) return fail(text::kNoEnd);
  // The run was found readable: the NUL is looked for in place, and only the text is copied.
  const void* nul = std::memchr(address, 0, run - start);
  if (nul == nullptr) return fail(text::kNoEnd);
  return std::optional<std::string>(std::string(address, static_cast<const char*>(nul)));
}

Got<Layout> text_layout(memory::Readable& readable, const ArrowSchema& schema) {
  if (schema.dictionary != nullptr) return fail(text::kDictionary);
  auto format = c_text(readable, schema.format);
  if (!format) return core::failure(std::move(format));
  if (!*format) return fail(text::kNoFormat);
  const std::string& name = **format;
  if (schema.n_children == 0) {
    if (name == "u") return Layout::Utf8;
    if (name == "U") return Layout::LargeUtf8;
    if (name == "vu") return Layout::View;
    if (name == "+s") return fail(text::kFrameNotColumn);
    return std::unexpected(fmt::format(fmt::runtime(text::kNotText), lossy(name)));
  }
  if (name == "+s") return fail(text::kFrameNotColumn);
  return fail(text::kNested);
}

Got<void> offset_rows(memory::Readable& readable, std::span<const void* const> buffers, Layout layout,
                      std::int64_t start, std::int64_t count, std::int64_t total, const Presence& present, Rows& out) {
  const bool some = any_present(present, count);
  if (buffers.size() < 3 || buffers[1] == nullptr || (buffers[2] == nullptr && some)) return fail(text::kNoOffsets);
  const std::uint64_t width = layout == Layout::Utf8 ? 4 : 8;
  const auto entries = static_cast<std::uint64_t>(total - start) + 1;
  const std::optional<std::uint64_t> first = element(buffers[1], static_cast<std::uint64_t>(start), width);
  if (!first || !readable_table(readable, *first, entries, width)) return fail(text::kUnreadable);
  const auto* table = reinterpret_cast<const char*>(*first);
  const auto checked = static_cast<std::int64_t>(entries);
  if (layout == Layout::Utf8) {
    return offset_rows_of<std::int32_t>(readable, table, checked, buffers[2], count, present, some, out);
  }
  return offset_rows_of<std::int64_t>(readable, table, checked, buffers[2], count, present, some, out);
}

Got<void> view_rows(memory::Readable& readable, std::span<const void* const> buffers, std::int64_t start,
                    std::int64_t count, const Presence& present, Rows& out) {
  constexpr std::uint64_t kView = 16;
  const std::size_t n = buffers.size();
  if (n < 3 || buffers[1] == nullptr) return fail(text::kNoViews);
  const std::size_t data_count = n - 3;
  const void* const sizes_address = buffers[n - 1];
  if (data_count > 0 && sizes_address == nullptr) return fail(text::kNoViews);
  const std::optional<std::uint64_t> views = element(buffers[1], static_cast<std::uint64_t>(start), kView);
  if (!views || !readable_table(readable, *views, static_cast<std::uint64_t>(count), kView)) {
    return fail(text::kUnreadable);
  }
  const auto sizes = ffi::copied(readable, sizes_address, data_count * 8);
  if (!sizes) return fail(text::kUnreadable);
  auto size_of = [&](std::size_t index) {
    std::int64_t size;
    std::memcpy(&size, sizes->data() + index * 8, 8);
    return size;
  };

  // The span of each data buffer that present rows use: smallest offset, largest end.
  struct Span {
    std::int64_t low = INT64_MAX;
    std::int64_t high = -1;
  };
  std::vector<Span> used(data_count);
  for (std::int64_t row = 0; row < count; ++row) {
    if (!present(row)) continue;
    const std::uint64_t view = *views + static_cast<std::uint64_t>(row) * kView;
    const std::int32_t length = load<std::int32_t>(view);
    if (length < 0 || length > kMostRowBytes) return fail(text::kRowSize);
    if (length <= kInline) continue;
    const std::int32_t index = load<std::int32_t>(view + 8);
    const std::int32_t offset = load<std::int32_t>(view + 12);
    if (index < 0 || static_cast<std::size_t>(index) >= data_count) return fail(text::kViewBuffer);
    const std::int64_t size = size_of(static_cast<std::size_t>(index));
    if (size < 0 || size > kMostBytes) return fail(text::kViewBufferSize);
    const std::int64_t end = std::int64_t{offset} + length;
    if (offset < 0 || end > size || buffers[2 + static_cast<std::size_t>(index)] == nullptr) {
      return fail(text::kViewPast);
    }
    Span& span = used[static_cast<std::size_t>(index)];
    span.low = std::min<std::int64_t>(span.low, offset);
    span.high = std::max(span.high, end);
  }
  // Each used span of a data buffer is checked once; where it is valid UTF-8, a row in it is
  // valid on its own when it starts and ends on a character boundary. A span that is not may
  // hold bytes no present row names, and its rows are then checked one by one.
  std::vector<char> whole(data_count, 0);
  for (std::size_t index = 0; index < data_count; ++index) {
    const Span& span = used[index];
    if (span.high < 0) continue;
    const std::uint64_t at = address_of(buffers[2 + index]) + static_cast<std::uint64_t>(span.low);
    if (at < address_of(buffers[2 + index]) ||
        !readable.readable(at, static_cast<std::uint64_t>(span.high - span.low))) {
      return fail(text::kUnreadable);
    }
    whole[index] = core::unicode::is_utf8(std::string_view(reinterpret_cast<const char*>(at),
                                                           static_cast<std::size_t>(span.high - span.low)))
                       ? 1
                       : 0;
  }
  const std::size_t from = out.size();
  out.resize(from + static_cast<std::size_t>(count));
  Row* const rows = out.data() + from;
  bool bad = false;
  for (std::int64_t row = 0; row < count; ++row) {
    if (!present(row)) continue;
    const std::uint64_t view = *views + static_cast<std::uint64_t>(row) * kView;
    const std::int32_t length = load<std::int32_t>(view);
    std::string_view text;
    if (length <= kInline) {
      text = std::string_view(reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length));
      bad = bad || !core::unicode::is_utf8(text);
    } else {
      const auto index = static_cast<std::size_t>(load<std::int32_t>(view + 8));
      const std::int32_t offset = load<std::int32_t>(view + 12);
      text = std::string_view(static_cast<const char*>(buffers[2 + index]) + offset, static_cast<std::size_t>(length));
      if (whole[index] != 0) {
        const std::int64_t end = std::int64_t{offset} + length;
        bad = bad || continuation(text.front()) || (end < used[index].high && continuation(text.data()[length]));
      } else {
        bad = bad || !core::unicode::is_utf8(text);
      }
    }
    rows[row].emplace(text);
  }
  if (bad) return fail(text::kNotUtf8);
  return {};
}

Got<void> borrow(memory::Readable& readable, const ArrowArray& array, Layout layout, std::int64_t start,
                 std::int64_t count, Rows& out) {
  if (array.length < 0 || array.offset < 0 || start < 0 || count < 0) return fail(text::kNegative);
  if (static_cast<std::uint64_t>(array.n_buffers) > static_cast<std::uint64_t>(kMostBuffers)) {
    return fail(text::kTooManyBuffers);
  }
  if (array.buffers == nullptr) return fail(text::kNoBufferTable);
  const auto buffer_count = static_cast<std::size_t>(array.n_buffers);
  std::vector<const void*> buffers(buffer_count);
  {
    const auto table = ffi::bytes(readable, array.buffers, buffer_count * sizeof(void*));
    if (!table) return fail(text::kUnreadable);
    if (buffer_count > 0) std::memcpy(buffers.data(), table->data(), table->size());
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(array.length, array.offset, &total) || total >= kRowsBelow) {
    return fail(text::kTooManyRows);
  }
  std::int64_t end = 0;
  if (__builtin_add_overflow(start, count, &end)) end = INT64_MAX;
  if (end > total) return fail(text::kWindow);
  if (array.null_count < -1 || array.null_count > array.length) return fail(text::kNullCount);

  Presence present;
  std::optional<std::vector<std::byte>> bitmap;
  if (array.null_count != 0) {
    if (buffers.empty()) return fail(text::kNoValidity);
    if (buffers[0] == nullptr) {
      if (array.null_count != -1) return fail(text::kNoValidity);
    } else {
      const auto first_byte = static_cast<std::uint64_t>(start / 8);
      const auto end_byte = static_cast<std::uint64_t>((end + 7) / 8);
      bitmap = ffi::copied(readable, static_cast<const std::byte*>(buffers[0]) + first_byte, end_byte - first_byte);
      if (!bitmap) return fail(text::kUnreadable);
      present = {reinterpret_cast<const std::uint8_t*>(bitmap->data()), start % 8};
      // A bitmap with every window row set stands for no bitmap.
      std::int64_t row = 0;
      while (row < count && present(row)) ++row;
      if (row == count) present = {};
    }
  }
  if (layout == Layout::View) {
    if (!any_present(present, count)) {
      out.resize(out.size() + static_cast<std::size_t>(count));
      return {};
    }
    return view_rows(readable, buffers, start, count, present, out);
  }
  return offset_rows(readable, buffers, layout, start, count, total, present, out);
}

Got<std::vector<ArrowArray>> children(memory::Readable& readable, const ArrowArray& batch, std::int64_t count) {
  if (batch.children == nullptr) return fail(text::kNoColumnArrays);
  if (count < 0 || !readable_table(readable, address_of(batch.children), static_cast<std::uint64_t>(count), 8)) {
    return fail(text::kUnreadable);
  }
  std::vector<ArrowArray*> table(static_cast<std::size_t>(count));
  std::memcpy(table.data(), batch.children, table.size() * sizeof(ArrowArray*));
  std::vector<ArrowArray> copies(table.size());
  for (std::size_t at = 0; at < table.size(); ++at) {
    if (table[at] == nullptr || !readable.readable(table[at], sizeof(ArrowArray))) return fail(text::kUnreadable);
    std::memcpy(&copies[at], table[at], sizeof(ArrowArray));
  }
  return copies;
}

Got<Rows> series(const Imported& imported, memory::Readable& readable) {
  // A released schema is not looked into.
  if (imported.schema.release == nullptr) return fail(text::kNoFormat);
  const auto layout = text_layout(readable, imported.schema);
  if (!layout) return core::failure(layout);
  Rows rows;
  for (const ArrowArray& chunk : imported.chunks) {
    auto done = borrow(readable, chunk, *layout, std::max<std::int64_t>(chunk.offset, 0),
                       std::max<std::int64_t>(chunk.length, 0), rows);
    if (!done) return core::failure(std::move(done));
  }
  return rows;
}

Got<Frame> frame(const Imported& imported, std::string_view on, memory::Readable& readable) {
  const ArrowSchema& root = imported.schema;
  if (root.release == nullptr) return fail(text::kNoFormat);
  const auto format = c_text(readable, root.format);
  if (!format) return core::failure(format);
  if (!*format) return fail(text::kNoFormat);
  if (**format != "+s") return fail(text::kNotFrame);
  const std::int64_t count = root.n_children;
  if (count < 1) return fail(text::kNoColumns);
  if (root.children == nullptr) return fail(text::kNoColumnArrays);
  if (!readable_table(readable, address_of(root.children), static_cast<std::uint64_t>(count), 8)) {
    return fail(text::kUnreadable);
  }
  Frame frame;
  frame.fields.resize(static_cast<std::size_t>(count));
  std::memcpy(frame.fields.data(), root.children, frame.fields.size() * sizeof(ArrowSchema*));
  std::vector<ArrowSchema> schemas(frame.fields.size());
  for (std::size_t at = 0; at < schemas.size(); ++at) {
    if (frame.fields[at] == nullptr || !readable.readable(frame.fields[at], sizeof(ArrowSchema))) {
      return fail(text::kUnreadable);
    }
    std::memcpy(&schemas[at], frame.fields[at], sizeof(ArrowSchema));
  }
  std::optional<std::size_t> chosen;
  for (std::size_t at = 0; at < schemas.size(); ++at) {
    const auto name = c_text(readable, schemas[at].name);
    if (!name) return core::failure(name);
    if (*name && **name == on) chosen = at;
  }
  if (!chosen) return std::unexpected(fmt::format(fmt::runtime(text::kNoSuchColumn), on));
  const auto layout = text_layout(readable, schemas[*chosen]);
  if (!layout) return core::failure(layout);

  for (const ArrowArray& chunk : imported.chunks) {
    if (chunk.n_children != count) return fail(text::kColumnCount);
    auto columns = children(readable, chunk, count);
    if (!columns) return core::failure(std::move(columns));
    if (chunk.offset < 0 || chunk.length < 0) return fail(text::kNegative);
    // Every column is handed back later over the batch's window, so each must cover it.
    for (const ArrowArray& column : *columns) {
      if (column.length < 0 || column.offset < 0 || column.length - chunk.offset < chunk.length) {
        return fail(text::kWindow);
      }
    }
    const ArrowArray& column = (*columns)[*chosen];
    std::int64_t start = chunk.offset;
    if (column.offset > 0 && __builtin_add_overflow(start, column.offset, &start)) start = INT64_MAX;
    auto done = borrow(readable, column, *layout, start, chunk.length, frame.rows);
    if (!done) return core::failure(std::move(done));
    frame.batches.push_back({std::move(*columns), chunk.offset, chunk.length});
  }
  return frame;
}

}  // namespace read

}  // namespace corvantis::binding::arrow
