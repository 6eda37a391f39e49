#include "arrow/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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

bool is_present(const std::vector<bool>& present, std::size_t row) { return present.empty() || present[row]; }

bool any_present(const std::vector<bool>& present, std::int64_t count) {
  if (present.empty()) return count > 0;
  return std::find(present.begin(), present.end(), true) != present.end();
}

Got<void> all_utf8(const Rows& rows, std::size_t from) {
  for (std::size_t at = from; at < rows.size(); ++at) {
    if (rows[at] && !core::unicode::is_utf8(*rows[at])) return fail(text::kNotUtf8);
  }
  return {};
}

// Reads one offset of an offsets layout, widened to 64 bits.
std::int64_t offset_at(std::uint64_t address, Layout layout) {
  return layout == Layout::Utf8 ? std::int64_t{load<std::int32_t>(address)} : load<std::int64_t>(address);
}

}  // namespace

namespace ffi {

std::optional<std::span<const std::byte>> bytes(memory::Readable& readable, const void* address,
                                                std::uint64_t length) {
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
  if (!format) return std::unexpected(std::move(format.error()));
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
                      std::int64_t start, std::int64_t count, std::int64_t total, const std::vector<bool>& present,
                      Rows& out) {
  const bool some = any_present(present, count);
  if (buffers.size() < 3 || buffers[1] == nullptr || (buffers[2] == nullptr && some)) return fail(text::kNoOffsets);
  const std::uint64_t width = layout == Layout::Utf8 ? 4 : 8;
  const auto entries = static_cast<std::uint64_t>(total - start) + 1;
  const std::optional<std::uint64_t> first = element(buffers[1], static_cast<std::uint64_t>(start), width);
  if (!first || !readable_table(readable, *first, entries, width)) return fail(text::kUnreadable);
  std::int64_t previous = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::int64_t offset = offset_at(*first + i * width, layout);
    if (offset < previous) return fail(text::kReversed);
    if (offset > kMostBytes) return fail(text::kOffsetsTooLarge);
    previous = offset;
  }
  const std::size_t from = out.size();
  if (!some) {
    out.resize(from + static_cast<std::size_t>(count));
    return {};
  }
  const std::uint64_t values = address_of(buffers[2]);
  auto offset = [&](std::int64_t row) { return offset_at(*first + static_cast<std::uint64_t>(row) * width, layout); };
  out.reserve(from + static_cast<std::size_t>(count));
  if (present.empty()) {
    for (std::int64_t row = 0; row < count; ++row) {
      if (offset(row + 1) - offset(row) > kMostRowBytes) return fail(text::kRowSize);
    }
    const std::int64_t low = offset(0);
    const std::int64_t high = offset(count);
    if (values > UINT64_MAX - static_cast<std::uint64_t>(high) ||
        !readable.readable(values + static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high - low))) {
      return fail(text::kUnreadable);
    }
    const auto* base = reinterpret_cast<const char*>(values);
    for (std::int64_t row = 0; row < count; ++row) {
      const std::int64_t begin = offset(row);
      out.emplace_back(std::string_view(base + begin, static_cast<std::size_t>(offset(row + 1) - begin)));
    }
    // One check over the whole range, then no row may start inside a character: together this
    // is the same as checking each row on its own.
    const std::string_view whole(base + low, static_cast<std::size_t>(high - low));
    if (!core::unicode::is_utf8(whole)) return fail(text::kNotUtf8);
    for (std::size_t at = from; at < out.size(); ++at) {
      const std::string_view row = *out[at];
      if (!row.empty() && (static_cast<unsigned char>(row.front()) & 0xC0) == 0x80) return fail(text::kNotUtf8);
    }
    return {};
  }
  // The bytes from the first present row's start to the last one's end: when they are readable
  // as a whole, so is every present row, and one range check stands for one per row.
  std::int64_t low = -1;
  std::int64_t high = -1;
  bool too_long = false;
  for (std::int64_t row = 0; row < count; ++row) {
    if (!present[static_cast<std::size_t>(row)]) continue;
    const std::int64_t begin = offset(row);
    const std::int64_t length = offset(row + 1) - begin;
    too_long = too_long || length > kMostRowBytes;
    if (length == 0) continue;
    if (low < 0) low = begin;
    high = begin + length;
  }
  const bool whole = low >= 0 && values <= UINT64_MAX - static_cast<std::uint64_t>(high) &&
                     readable.readable(values + static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high - low));
  if (whole && too_long) return fail(text::kRowSize);
  const auto* base = reinterpret_cast<const char*>(values);
  out.resize(from + static_cast<std::size_t>(count));
  for (std::int64_t row = 0; row < count; ++row) {
    if (!present[static_cast<std::size_t>(row)]) continue;
    Row& slot = out[from + static_cast<std::size_t>(row)];
    const std::int64_t begin = offset(row);
    const std::int64_t length = offset(row + 1) - begin;
    if (length == 0) {
      slot.emplace();
      continue;
    }
    if (!whole) {
      // Each row in order: its size, then its own bytes.
      if (length > kMostRowBytes) return fail(text::kRowSize);
      const std::uint64_t at = values + static_cast<std::uint64_t>(begin);
      if (at < values || !readable.readable(at, static_cast<std::uint64_t>(length))) return fail(text::kUnreadable);
    }
    slot.emplace(base + begin, static_cast<std::size_t>(length));
  }
  if (low >= 0 && whole && core::unicode::is_utf8(std::string_view(base + low, static_cast<std::size_t>(high - low)))) {
    // The span is valid UTF-8: a row is valid on its own when it starts and ends on a character
    // boundary (where no continuation byte stands, or at the span's end).
    auto boundary = [&](std::int64_t at) {
      return at == high || (static_cast<unsigned char>(base[at]) & 0xC0) != 0x80;
    };
    for (std::int64_t row = 0; row < count; ++row) {
      if (!present[static_cast<std::size_t>(row)]) continue;
      const std::int64_t begin = offset(row);
      const std::int64_t end = offset(row + 1);
      if (end > begin && (!boundary(begin) || !boundary(end))) return fail(text::kNotUtf8);
    }
    return {};
  }
  return all_utf8(out, from);
}

Got<void> view_rows(memory::Readable& readable, std::span<const void* const> buffers, std::int64_t start,
                    std::int64_t count, const std::vector<bool>& present, Rows& out) {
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
    if (!is_present(present, static_cast<std::size_t>(row))) continue;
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
  for (std::size_t index = 0; index < data_count; ++index) {
    const Span& span = used[index];
    if (span.high < 0) continue;
    const std::uint64_t at = address_of(buffers[2 + index]) + static_cast<std::uint64_t>(span.low);
    if (at < address_of(buffers[2 + index]) || !readable.readable(at, static_cast<std::uint64_t>(span.high - span.low))) {
      return fail(text::kUnreadable);
    }
  }
  const std::size_t from = out.size();
  out.reserve(from + static_cast<std::size_t>(count));
  for (std::int64_t row = 0; row < count; ++row) {
    if (!is_present(present, static_cast<std::size_t>(row))) {
      out.emplace_back();
      continue;
    }
    const std::uint64_t view = *views + static_cast<std::uint64_t>(row) * kView;
    const std::int32_t length = load<std::int32_t>(view);
    const char* data = nullptr;
    if (length <= kInline) {
      data = reinterpret_cast<const char*>(view + 4);
    } else {
      const std::int32_t index = load<std::int32_t>(view + 8);
      data = static_cast<const char*>(buffers[2 + static_cast<std::size_t>(index)]) + load<std::int32_t>(view + 12);
    }
    out.emplace_back(std::string_view(data, static_cast<std::size_t>(length)));
  }
  return all_utf8(out, from);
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

  // An empty flag list stands for every row present.
  std::vector<bool> present;
  if (array.null_count != 0) {
    if (buffers.empty()) return fail(text::kNoValidity);
    if (buffers[0] == nullptr) {
      if (array.null_count != -1) return fail(text::kNoValidity);
    } else {
      const auto first_byte = static_cast<std::uint64_t>(start / 8);
      const auto end_byte = static_cast<std::uint64_t>((end + 7) / 8);
      const auto bitmap =
          ffi::copied(readable, static_cast<const std::byte*>(buffers[0]) + first_byte, end_byte - first_byte);
      if (!bitmap) return fail(text::kUnreadable);
      present.resize(static_cast<std::size_t>(count));
      bool all = true;
      for (std::int64_t row = 0; row < count; ++row) {
        const std::int64_t bit = start + row;
        const auto byte = std::to_integer<unsigned>((*bitmap)[static_cast<std::size_t>(bit / 8) - first_byte]);
        const bool set = ((byte >> (bit % 8)) & 1U) != 0;
        present[static_cast<std::size_t>(row)] = set;
        all = all && set;
      }
      if (all) present.clear();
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
  if (!layout) return std::unexpected(layout.error());
  Rows rows;
  for (const ArrowArray& chunk : imported.chunks) {
    auto done = borrow(readable, chunk, *layout, std::max<std::int64_t>(chunk.offset, 0),
                       std::max<std::int64_t>(chunk.length, 0), rows);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return rows;
}

Got<Frame> frame(const Imported& imported, std::string_view on, memory::Readable& readable) {
  const ArrowSchema& root = imported.schema;
  if (root.release == nullptr) return fail(text::kNoFormat);
  const auto format = c_text(readable, root.format);
  if (!format) return std::unexpected(format.error());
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
    if (!name) return std::unexpected(name.error());
    if (*name && **name == on) chosen = at;
  }
  if (!chosen) return std::unexpected(fmt::format(fmt::runtime(text::kNoSuchColumn), on));
  const auto layout = text_layout(readable, schemas[*chosen]);
  if (!layout) return std::unexpected(layout.error());

  for (const ArrowArray& chunk : imported.chunks) {
    if (chunk.n_children != count) return fail(text::kColumnCount);
    auto columns = children(readable, chunk, count);
    if (!columns) return std::unexpected(std::move(columns.error()));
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
    if (!done) return std::unexpected(std::move(done.error()));
    frame.batches.push_back({std::move(*columns), chunk.offset, chunk.length});
  }
  return frame;
}

}  // namespace read

}  // namespace corvantis::binding::arrow
