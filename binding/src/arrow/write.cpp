/*
 * Builds owned Arrow output from answer cells and a read frame. Each Cells kind yields a schema
 * node and, for any row window, an array node of owned buffers. Text cells keep only the low 32
 * bits of each row end, plus a sorted list of rows where the running byte end passed another 4
 * GiB; `texts_array` rebuilds window-relative 32-bit offsets from that pair, and can take the
 * cells' own buffers over when handed the whole column. `kept` deep-copies the frame's column
 * schemas through `memory::Readable` checks and refuses answer names that clash with them. `frame`
 * then emits one struct batch per read batch, aliasing the imported columns and slicing each
 * answer's cells by a running row count.
 */
#include "arrow/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/failure.hpp"

namespace corvantis::binding::arrow::write {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

template <class T>
void put(std::vector<std::byte>& out, std::size_t at, T value) {
  // The memcpy copies the value's bytes in native order; the assertion pins that order to
  // little-endian, so a big-endian build fails here instead of writing swapped values.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// A name with an embedded NUL is refused with the kNul text formatted with the name; every other
// name passes, the empty one included.
Got<void> plain_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(fmt::format(fmt::runtime(text::kNul), name));
  return {};
}

// A zeroed bitmap holding one bit per row, rounded up to whole bytes: 9 rows take 2 bytes, and 0
// rows take none.
std::vector<std::byte> bitmap(std::size_t rows) { return std::vector<std::byte>((rows + 7) / 8); }

// Bits go least significant first within each byte, so row 10 sets bit 2 of byte 1.
void set_bit(std::vector<std::byte>& bits, std::size_t i) { bits[i / 8] |= std::byte{1} << (i % 8); }

}  // namespace

// The rows [from, to) of text cells; `with_validity` false leaves the validity buffer absent.
// With `given` (the cells themselves, to be consumed; else null) and the window the whole
// column, the offsets and data buffers are taken over instead of copied.
Got<Owned> texts_array(const Cells::Texts& cells, std::size_t from, std::size_t to, bool with_validity,
                       Cells::Texts* given) {
  // The window must satisfy from ≤ to ≤ the cell count; Cells::array clamps it this way before
  // calling in.
  const std::size_t m = to - from;
  // Read before anything is taken over.
  const std::size_t all_rows = cells.size();
  constexpr std::uint64_t kCarry = std::uint64_t{1} << 32;
  // The 64-bit ends: the kept low bits and 4 GiB for each carry passed by then.
  auto carry = std::ranges::lower_bound(cells.carries_, from);
  // `carry` is the first carry entry at a row ≥ from, so its index counts the carries of earlier
  // rows. With carries {5} and from 7, high is 4 GiB, and base is 4 GiB plus kept_offset(7), which
  // is what end(6) gives.
  std::uint64_t high = static_cast<std::uint64_t>(carry - cells.carries_.begin()) * kCarry;
  const std::uint64_t base = from == 0 ? 0 : high | cells.kept_offset(from);
  // Ends only grow in well-formed cells, so the running total is the last end less the base and
  // is checked once; an end below its predecessor is noted on the way and refused as the row
  // whose size passes the limit.
  std::uint64_t previous = base;
  bool reversed = false;
  // Only a whole, non-empty column whose ends never pass 4 GiB and start at zero can hand over its
  // stored offsets unchanged, because those words are then already valid Arrow offsets.
  const bool whole = given != nullptr && from == 0 && to == all_rows && m > 0 && cells.carries_.empty() &&
                     cells.kept_offset(0) == 0;
  std::vector<std::byte> offsets;
  if (whole) {
    // The kept offsets are the column's own: they are only checked.
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t end = cells.kept_offset(i + 1);
      reversed |= end < previous;
      previous = end;
    }
  } else {
    offsets.reserve((m + 1) * 4);
    memory::large_pages(offsets.data(), (m + 1) * 4);
    // The first four bytes stay zero after the resize, which gives the window its leading offset
    // of 0.
    offsets.resize((m + 1) * 4);
    std::byte* const written = offsets.data() + 4;
    // `next` is the row of the pending carry, or SIZE_MAX once no carries are left.
    std::size_t next = carry == cells.carries_.end() ? SIZE_MAX : *carry;
    for (std::size_t i = 0; i < m; ++i) {
      // This is a while and not an if because a row that passed several 4 GiB boundaries appears
      // in carries_ once per boundary.
      while (from + i == next) {
        high += kCarry;
        next = ++carry == cells.carries_.end() ? SIZE_MAX : *carry;
      }
      const std::uint64_t end = high | cells.kept_offset(from + i + 1);
      reversed |= end < previous;
      previous = end;
      // The cast can truncate when the window exceeds the limit, but such a window is refused
      // below, before this buffer is used.
      const auto offset = static_cast<std::int32_t>(end - base);
      std::memcpy(written + i * 4, &offset, 4);
    }
  }
  // `total` is the window's byte length; it decides both the limit check and whether the data
  // buffer is taken whole.
  const std::uint64_t total = previous - base;
  if (reversed || total > kMostOffset) return fail(text::kTooLong);
  Owned out;
  auto [valid, nulls] = validity(std::span(cells.present_).subspan(from, m));
  out.buffers.push_back(with_validity ? std::move(valid) : Buffer());
  out.length = static_cast<std::int64_t>(m);
  // Without validity the null count is reported as zero, whatever present_ says.
  out.null_count = with_validity ? nulls : 0;
  if (whole) {
    // `given` is the same object as `cells` here, so this move empties that member; this is why
    // all_rows was read first, for the test below.
    out.buffers.emplace_back(std::move(given->offsets_));
  } else {
    out.buffers.emplace_back(std::move(offsets));
  }
  // The data buffer is taken only when the window covers every byte of it. Otherwise the bytes
  // [base, base + total) are copied, which also covers a given column whose offsets could not be
  // taken.
  if (given != nullptr && from == 0 && to == all_rows && total == cells.data_.size()) {
    out.buffers.emplace_back(std::move(given->data_));
  } else {
    const auto* data = cells.data_.data() + base;
    out.buffers.emplace_back(std::vector<std::byte>(data, data + total));
  }
  return out;
}

namespace {


// Mirrors failure_field. The column is a struct holding one struct per question, and each of those
// holds a single struct named failed with utf8 kind and cause fields. A question name containing a
// NUL fails the whole schema.
Got<SchemaNode> failures_schema(std::string name, const Cells::Failures& failures) {
  std::vector<SchemaNode> questions;
  for (const std::string& question : failures.questions) {
    if (auto ok = plain_name(question); !ok) return core::failure(std::move(ok));
    std::vector<SchemaNode> fields;
    fields.push_back(SchemaNode::leaf("kind", "u"));
    fields.push_back(SchemaNode::leaf("cause", "u"));
    std::vector<SchemaNode> failed;
    failed.push_back(SchemaNode::leaf("failed", "+s", std::move(fields)));
    questions.push_back(SchemaNode::leaf(question, "+s", std::move(failed)));
  }
  return SchemaNode::leaf(std::move(name), "+s", std::move(questions));
}

// Visitor that builds the array for rows [from, to) of whichever cell kind is held; callers pass a
// window that is already clamped.
struct ArrayOf {
  std::size_t from;
  std::size_t to;

  Got<ArrayNode> operator()(const Cells::Booleans& cells) const {
    std::vector<std::uint8_t> present(to - from);
    std::vector<std::byte> bits = bitmap(to - from);
    for (std::size_t i = from; i < to; ++i) {
      // Value 2 marks a null row. Only value 1 sets the value bit, so a null row's value bit stays
      // clear.
      present[i - from] = cells.values[i] != 2;
      if (cells.values[i] == 1) set_bit(bits, i - from);
    }
    auto [valid, nulls] = validity(present);
    return ArrayNode{Owned{{std::move(valid), std::move(bits)}, {}, std::ssize(present), nulls}};
  }

  Got<ArrayNode> operator()(const Cells::Floats& cells) const {
    std::vector<std::uint8_t> present(to - from);
    std::vector<std::byte> values((to - from) * 8);
    for (std::size_t i = from; i < to; ++i) {
      present[i - from] = cells.values[i].has_value();
      // An absent row leaves its eight value bytes zero; its cleared validity bit hides them.
      if (cells.values[i]) put(values, (i - from) * 8, *cells.values[i]);
    }
    auto [valid, nulls] = validity(present);
    return ArrayNode{Owned{{std::move(valid), std::move(values)}, {}, std::ssize(present), nulls}};
  }

  Got<ArrayNode> operator()(const Cells::Integers& cells) const {
    std::vector<std::byte> values((to - from) * 8);
    // Integer cells carry no nulls, so the validity buffer is absent and the null count is zero.
    // The guard skips memcpy for an empty window.
    if (to > from) std::memcpy(values.data(), cells.values.data() + from, (to - from) * 8);
    return ArrayNode{Owned{{Buffer(), std::move(values)}, {}, static_cast<std::int64_t>(to - from), 0}};
  }

  Got<ArrayNode> operator()(const Cells::Texts& cells) const {
    // Const cells cannot be taken over, so this path always copies the window's offsets and bytes.
    auto out = texts_array(cells, from, to, true, nullptr);
    if (!out) return core::failure(std::move(out));
    return ArrayNode{std::move(*out)};
  }

  Got<ArrayNode> operator()(const Cells::TextLists& cells) const {
    const std::size_t m = to - from;
    std::vector<std::uint8_t> present(m);
    std::vector<std::byte> offsets((m + 1) * 4);
    // The items of present rows are flattened into one text column, and the list offsets index
    // into it. For [["a","b"], null, ["c"]] the offsets are 0, 2, 2, 3 and the validity bits are
    // 1, 0, 1.
    Cells::Texts items;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const auto& row = cells.values[from + i];
      present[i] = row.has_value();
      if (row) {
        // advance keeps the running item count inside the offset limit before that count is
        // written as a 32-bit offset.
        if (auto ok = advance(total, row->size()); !ok) return core::failure(std::move(ok));
        for (const std::string& item : *row) items.push(item);
      }
      put(offsets, (i + 1) * 4, static_cast<std::int32_t>(total));
    }
    // Every item is pushed as a present text, so the child needs no validity buffer.
    auto child = texts_array(items, 0, items.size(), false, nullptr);
    if (!child) return core::failure(std::move(child));
    auto [valid, nulls] = validity(present);
    Owned out{{std::move(valid), std::move(offsets)}, {}, static_cast<std::int64_t>(m), nulls};
    out.children.push_back(ArrayNode{std::move(*child)});
    return ArrayNode{std::move(out)};
  }

  Got<ArrayNode> operator()(const Cells::Failures& cells) const {
    // `marked` collects, across all questions, the rows that carry any failure. It becomes the
    // outer struct's validity, so a row with no failure is null at the top level.
    const auto rows = std::span(cells.rows).subspan(from, to - from);
    std::vector<std::uint8_t> marked(to - from, 0);
    std::vector<ArrayNode> children;
    for (std::size_t q = 0; q < cells.questions.size(); ++q) {
      auto field = failure_field(rows, rows.size(), q, marked);
      if (!field) return core::failure(std::move(field));
      children.push_back(std::move(*field));
    }
    return ArrayNode{struct_node(marked, std::move(children))};
  }
};

}  // namespace

Got<void> advance(std::uint64_t& total, std::uint64_t more) {
  // Refuses when the step alone or the new total would pass kMostOffset; on failure `total` is
  // left unchanged.
  if (more > kMostOffset || total + more > kMostOffset) return fail(text::kTooLong);
  total += more;
  return {};
}

namespace schema {

SchemaNode SchemaNode::leaf(std::string name, std::string format, std::vector<SchemaNode> children) {
  SchemaNode node;
  node.children = std::move(children);
  node.format = std::move(format);
  node.name = std::move(name);
  // Flag value 2 is the Arrow C interface's nullable flag, so every leaf is declared nullable.
  node.flags = 2;
  return node;
}

SchemaNode SchemaNode::frame(std::vector<SchemaNode> children, std::optional<std::string> metadata) {
  SchemaNode node;
  node.children = std::move(children);
  node.metadata = std::move(metadata);
  // The frame root gets the struct format, no name, no leaf flag and whatever metadata it is
  // given.
  node.format = "+s";
  return node;
}

Got<SchemaNode> SchemaNode::copy(memory::Readable& readable, const ArrowSchema* address, int depth) {
  // Recursion through children and dictionaries is capped at kMostDepth, so a cyclic or overly
  // deep foreign tree ends in failure instead of running on.
  if (depth > kMostDepth) return fail(text::kTooDeep);
  if (address == nullptr || !readable.readable(address, sizeof(ArrowSchema))) return fail(read::text::kUnreadable);
  ArrowSchema copied;
  // The struct is checked readable and then copied; only the copy's fields are used after this
  // point.
  std::memcpy(&copied, address, sizeof copied);
  SchemaNode node;
  if (copied.n_children < 0) return fail(read::text::kUnreadable);
  if (copied.n_children > 0) {
    const auto count = static_cast<std::uint64_t>(copied.n_children);
    // The division check keeps count times the pointer size from wrapping before the table's
    // readability is tested.
    if (copied.children == nullptr || count > UINT64_MAX / sizeof(void*) ||
        !readable.readable(copied.children, count * sizeof(void*))) {
      return fail(read::text::kUnreadable);
    }
    std::vector<ArrowSchema*> table(count);
    // The child pointer table is copied before recursing, so each child address comes from that
    // snapshot.
    std::memcpy(table.data(), copied.children, count * sizeof(void*));
    for (ArrowSchema* child : table) {
      auto got = copy(readable, child, depth + 1);
      if (!got) return got;
      node.children.push_back(std::move(*got));
    }
  }
  if (copied.dictionary != nullptr) {
    auto got = copy(readable, copied.dictionary, depth + 1);
    if (!got) return got;
    node.dictionary = std::make_unique<SchemaNode>(std::move(*got));
  }
  auto format = read::c_text(readable, copied.format);
  if (!format) return core::failure(std::move(format));
  // A format is required, so a null format address is refused; a null name, by contrast, is kept
  // as absent.
  if (!*format) return fail(read::text::kNoFormat);
  node.format = std::move(**format);
  auto name = read::c_text(readable, copied.name);
  if (!name) return core::failure(std::move(name));
  node.name = std::move(*name);
  auto blob = schema::metadata(readable, copied.metadata);
  if (!blob) return core::failure(std::move(blob));
  node.metadata = std::move(*blob);
  node.flags = copied.flags;
  return node;
}

// Copies an Arrow C metadata blob whole: an int32 pair count, then for each key and value an int32
// length followed by its bytes. With one pair, key "k" and value "vv", the size is 4 + 5 + 6 = 15
// bytes.
Got<std::optional<std::string>> metadata(memory::Readable& readable, const char* address) {
  if (address == nullptr) return std::optional<std::string>();
  const auto base = reinterpret_cast<std::uintptr_t>(address);
  // The 32-bit value at `size` bytes in, when readable.
  const auto length_at = [&](std::uint64_t size) -> std::optional<std::int32_t> {
    // Guards against address wrap-around and against unreadable bytes before each 4-byte length is
    // read.
    if (base > UINTPTR_MAX - size || !readable.readable(base + size, 4)) return std::nullopt;
    std::int32_t value;
    std::memcpy(&value, address + size, 4);
    return value;
  };
  const auto count = length_at(0);
  if (!count || *count < 0 || *count > kMostPairs) return fail(text::kMetadata);
  std::uint64_t size = 4;
  // Each pass steps over one length-prefixed key or value, so 2 * count passes walk every pair.
  // The running size is capped at kMostMetadata on each step.
  for (std::int32_t pair = 0; pair < 2 * *count; ++pair) {
    const auto length = length_at(size);
    if (!length || *length < 0) return fail(text::kMetadata);
    size += 4 + static_cast<std::uint64_t>(*length);
    if (size > kMostMetadata) return fail(text::kMetadata);
  }
  // The length words were checked one at a time; this checks the whole span, including the string
  // bytes between them, before the copy.
  if (!readable.readable(base, size)) return fail(text::kMetadata);
  return std::optional<std::string>(std::string(address, size));
}

}  // namespace schema

namespace {

// Notes the carries of a row whose end moves from `before` to `after`.
void carried(std::vector<std::size_t>& carries, std::size_t row, std::uint64_t before, std::uint64_t after) {
  // Adds one entry per 4 GiB boundary crossed. An end moving from 4 GiB - 10 to 4 GiB + 5 adds the
  // row once; a row crossing two boundaries adds it twice.
  for (std::uint64_t passed = before >> 32; passed < after >> 32; ++passed) carries.push_back(row);
}

}  // namespace

void Cells::Texts::push(const Row& row) {
  // The first push writes the leading zero offset.
  if (offsets_.empty()) offsets_.resize(4);
  const std::uint64_t before = data_.size();
  if (row) {
    const auto* bytes = reinterpret_cast<const std::byte*>(row->data());
    data_.insert(data_.end(), bytes, bytes + row->size());
  }
  // size() still counts the rows before this one, so it is this row's index.
  carried(carries_, size(), before, data_.size());
  // Only the low 32 bits are kept; carries_ supplies the high part, as end() shows.
  const auto end = static_cast<std::uint32_t>(data_.size());
  const std::size_t at = offsets_.size();
  offsets_.resize(at + 4);
  std::memcpy(offsets_.data() + at, &end, 4);
  present_.push_back(row.has_value());
}

void Cells::Texts::append(std::span<const Row> rows) {
  if (rows.empty()) return;
  if (offsets_.empty()) offsets_.resize(4);
  const std::size_t old = size();
  const std::size_t at = offsets_.size();
  const std::size_t more = rows.size() * 4;
  // When capacity falls short, the offsets buffer grows at least twofold, like the data buffer
  // below.
  if (offsets_.capacity() < at + more) {
    offsets_.reserve(std::max(at + more, 2 * offsets_.capacity()));
    memory::large_pages(offsets_.data() + at, more);
  }
  offsets_.resize(at + more);
  present_.resize(old + rows.size());
  std::byte* const end_of = offsets_.data() + at;
  std::uint8_t* const present_of = present_.data() + old;
  // One pass writes the ends and presence and notes the runs of bytes that lie back to back in
  // memory (usually one, for rows read out of one Arrow buffer); the bytes are then copied a run
  // at a time into a buffer sized once.
  struct Run {
    const char* first;
    const char* last;
  };
  std::vector<Run> runs;
  std::uint64_t end = data_.size();
  // The next end that passes 4 GiB more.
  std::uint64_t next_carry = ((end >> 32) + 1) << 32;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row && !row->empty()) {
      // A new run starts whenever a row's bytes do not begin where the previous run ended. Empty
      // rows join no run, since they copy no bytes.
      if (runs.empty() || row->data() != runs.back().last) runs.push_back({row->data(), row->data()});
      runs.back().last = row->data() + row->size();
      const std::uint64_t before = end;
      end += row->size();
      // For end = 4 GiB - 1 and a 3-byte row, end becomes 4 GiB + 2, which reaches next_carry of 4
      // GiB, so row old + i is noted once.
      if (end >= next_carry) {
        carried(carries_, old + i, before, end);
        next_carry = ((end >> 32) + 1) << 32;
      }
    }
    const auto low = static_cast<std::uint32_t>(end);
    std::memcpy(end_of + i * 4, &low, 4);
    present_of[i] = row.has_value() ? 1 : 0;
  }
  // `bytes` is the sum of the new rows' sizes, which equals the total length of the runs.
  const std::size_t bytes = end - data_.size();
  // A capacity that falls short grows at least twofold, so repeated appends stay linear.
  if (data_.capacity() - data_.size() < bytes) data_.reserve(std::max(data_.size() + bytes, 2 * data_.capacity()));
  memory::large_pages(data_.data() + data_.size(), bytes);
  // These inserts fit in the capacity reserved above, so the runs are copied without a further
  // reallocation.
  for (const Run& run : runs) {
    const auto* first = reinterpret_cast<const std::byte*>(run.first);
    data_.insert(data_.end(), first, first + (run.last - run.first));
  }
}

std::uint64_t Cells::Texts::end(std::size_t row) const {
  // Carries at rows up to and including `row` give the high part: with carries {3}, end(3) is 4
  // GiB plus the kept low word.
  const auto passed = static_cast<std::uint64_t>(std::ranges::upper_bound(carries_, row) - carries_.begin());
  return passed << 32 | kept_offset(row + 1);
}

std::optional<std::string_view> Cells::Texts::text(std::size_t row) const {
  if (present_[row] == 0) return std::nullopt;
  const std::uint64_t begin = row == 0 ? 0 : end(row - 1);
  // The view points into data_, so a later push or append that reallocates the buffer can
  // invalidate it.
  return std::string_view(reinterpret_cast<const char*>(data_.data()) + begin, end(row) - begin);
}

std::size_t Cells::size() const {
  return std::visit(
      [](const auto& cells) -> std::size_t {
        using T = std::decay_t<decltype(cells)>;
        if constexpr (std::is_same_v<T, Texts>) {
          return cells.size();
        } else if constexpr (std::is_same_v<T, Failures>) {
          return cells.rows.size();
        } else {
          return cells.values.size();
        }
      },
      kind);
}

Got<SchemaNode> Cells::schema(std::string_view name) const {
  if (auto ok = plain_name(name); !ok) return core::failure(std::move(ok));
  std::string own(name);
  // The cases rely on the variant's alternative order. Indices 0 to 4 give bool, float64, int64,
  // utf8 and a list of utf8, and any other index must hold Failures for std::get to succeed.
  switch (kind.index()) {
    case 0:
      return SchemaNode::leaf(std::move(own), "b");
    case 1:
      return SchemaNode::leaf(std::move(own), "g");
    case 2:
      return SchemaNode::leaf(std::move(own), "l");
    case 3:
      return SchemaNode::leaf(std::move(own), "u");
    case 4: {
      std::vector<SchemaNode> item;
      item.push_back(SchemaNode::leaf("item", "u"));
      return SchemaNode::leaf(std::move(own), "+l", std::move(item));
    }
    default:
      return failures_schema(std::move(own), std::get<Failures>(kind));
  }
}

Got<ArrayNode> Cells::array(std::uint64_t start, std::uint64_t count) const {
  const std::uint64_t n = size();
  const std::uint64_t from = std::min(start, n);
  // The window is clamped to the cells: with 10 rows, start 8 and count 5 give [8, 10), and a
  // start past the end gives an empty window at 10. Comparing count against n - from avoids
  // overflowing from + count.
  const std::uint64_t to = count > n - from ? n : from + count;
  return std::visit(ArrayOf{from, to}, kind);
}

std::pair<Buffer, std::int64_t> validity(std::span<const std::uint8_t> present) {
  // Any entry other than 1 counts as null. When there are no nulls, the buffer is left absent and
  // the count is zero.
  const auto nulls = static_cast<std::int64_t>(std::ranges::count_if(present, [](std::uint8_t p) { return p != 1; }));
  if (nulls == 0) return {Buffer(), 0};
  std::vector<std::byte> bits = bitmap(present.size());
  // Eight rows to a byte, then the last partial byte.
  const std::size_t whole = present.size() / 8;
  for (std::size_t byte = 0; byte < whole; ++byte) {
    unsigned value = 0;
    for (unsigned bit = 0; bit < 8; ++bit) value |= static_cast<unsigned>(present[byte * 8 + bit] == 1) << bit;
    bits[byte] = static_cast<std::byte>(value);
  }
  for (std::size_t i = whole * 8; i < present.size(); ++i) {
    if (present[i] == 1) set_bit(bits, i);
  }
  return {std::move(bits), nulls};
}

// A struct array's only buffer is its validity, and its length is the length of the presence span.
Owned struct_node(std::span<const std::uint8_t> present, std::vector<ArrayNode> children) {
  auto [valid, nulls] = validity(present);
  Owned out;
  out.buffers.push_back(std::move(valid));
  out.children = std::move(children);
  out.length = static_cast<std::int64_t>(present.size());
  out.null_count = nulls;
  return out;
}

Cells annotated(Kind kind, std::span<const std::optional<api::annotated::Annotated>> values) {
  using A = api::annotated::Annotated;
  // The value when present and of type T.
  const auto as = [&]<class T>(std::size_t row) -> const T* {
    // A null row, or one holding a different alternative, reads as absent.
    return values[row] ? std::get_if<T>(&values[row]->v) : nullptr;
  };
  const std::size_t n = values.size();
  switch (kind) {
    case Kind::Decide: {
      Cells::Booleans out;
      out.values.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const A::Decision* d = as.template operator()<A::Decision>(i);
        // Decision 0 becomes 1 (true) and 1 becomes 0 (false); a missing decision or any value
        // above 1 becomes 2, the null marker that Booleans expect.
        out.values.push_back(d == nullptr || d->value > 1 ? 2 : d->value == 0 ? 1 : 0);
      }
      return {std::move(out)};
    }
    case Kind::Choose: {
      Cells::Texts out;
      for (std::size_t i = 0; i < n; ++i) {
        const A::Choice* c = as.template operator()<A::Choice>(i);
        out.push(c != nullptr && c->option ? std::optional<std::string_view>(*c->option) : std::nullopt);
      }
      return {std::move(out)};
    }
    case Kind::Tag: {
      Cells::TextLists out;
      out.values.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const A::Tags* t = as.template operator()<A::Tags>(i);
        out.values.push_back(t != nullptr ? std::optional(t->labels) : std::nullopt);
      }
      return {std::move(out)};
    }
    // Scores, and any kind not listed above, become float cells.
    case Kind::Score:
    default: {
      Cells::Floats out;
      out.values.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const A::Score* s = as.template operator()<A::Score>(i);
        out.values.push_back(s != nullptr ? std::optional(s->value) : std::nullopt);
      }
      return {std::move(out)};
    }
  }
}

Got<ArrayNode> failure_field(std::span<const std::vector<std::optional<FailureMarker>>> rows, std::size_t count,
                             std::size_t question, std::vector<std::uint8_t>& marked) {
  Cells kinds{Cells::Texts{}};
  Cells causes{Cells::Texts{}};
  auto& kind_texts = std::get<Cells::Texts>(kinds.kind);
  auto& cause_texts = std::get<Cells::Texts>(causes.kind);
  std::vector<std::uint8_t> failed(count, 0);
  for (std::size_t row = 0; row < count; ++row) {
    const auto& markers = rows[row];
    // A row has no failure for this question when its marker list is shorter than the question
    // index or its entry for the question is empty.
    const FailureMarker* marker = question < markers.size() && markers[question] ? &*markers[question] : nullptr;
    kind_texts.push(marker ? std::optional<std::string_view>(marker->kind) : std::nullopt);
    cause_texts.push(marker ? std::optional<std::string_view>(marker->cause) : std::nullopt);
    if (marker != nullptr) {
      failed[row] = 1;
      // `marked` is shared across questions and is only ever set here, never cleared.
      marked[row] = 1;
    }
  }
  auto kind_array = kinds.array(0, count);
  if (!kind_array) return kind_array;
  auto cause_array = causes.array(0, count);
  if (!cause_array) return cause_array;
  std::vector<ArrayNode> fields;
  fields.push_back(std::move(*kind_array));
  fields.push_back(std::move(*cause_array));
  std::vector<ArrayNode> inner;
  // Both struct levels use the same presence, so a row without a marker is null both at the
  // question level and at failed.
  inner.push_back(ArrayNode{struct_node(failed, std::move(fields))});
  return ArrayNode{struct_node(failed, std::move(inner))};
}

Got<Output> column(std::string_view name, const Cells& cells) {
  auto schema = cells.schema(name);
  if (!schema) return core::failure(std::move(schema));
  auto array = cells.array(0, cells.size());
  if (!array) return core::failure(std::move(array));
  return Output{ColumnForm{std::move(*schema), std::move(*array)}};
}

Got<Output> column(std::string_view name, Cells&& cells) {
  auto* texts = std::get_if<Cells::Texts>(&cells.kind);
  // Only text cells can be taken over; every other kind goes through the copying overload.
  if (texts == nullptr) return column(name, std::as_const(cells));
  auto schema = cells.schema(name);
  if (!schema) return core::failure(std::move(schema));
  // Passing texts as `given` lets texts_array move its offsets and data out, so the cells are
  // spent after this call.
  auto array = texts_array(*texts, 0, texts->size(), true, texts);
  if (!array) return core::failure(std::move(array));
  return Output{ColumnForm{std::move(*schema), ArrayNode{std::move(*array)}}};
}

Got<Kept> kept(memory::Readable& readable, const Imported& imported, const read::Frame& frame,
               std::span<const std::string> answer_names, std::string_view extra) {
  Kept out;
  // Each column schema is deep-copied through the readability checks, so the kept schemas hold no
  // pointer into the foreign schema tree.
  for (const ArrowSchema* field : frame.fields) {
    auto copied = SchemaNode::copy(readable, field, 0);
    if (!copied) return core::failure(std::move(copied));
    out.columns.push_back(std::move(*copied));
  }
  const auto clash = [&](std::string_view name) {
    // A column without a name never clashes.
    return std::ranges::any_of(out.columns, [&](const SchemaNode& c) { return c.name && *c.name == name; });
  };
  for (const std::string& name : answer_names) {
    // Each answer name, and then `extra`, is checked only against the frame's existing columns.
    if (clash(name)) return std::unexpected(fmt::format(fmt::runtime(text::kClash), name));
  }
  if (clash(extra)) return std::unexpected(fmt::format(fmt::runtime(text::kClash), extra));
  // The output keeps the imported root schema's metadata blob.
  auto blob = schema::metadata(readable, imported.schema.metadata);
  if (!blob) return core::failure(std::move(blob));
  out.metadata = std::move(*blob);
  return out;
}

Got<Output> frame(const std::shared_ptr<const Imported>& imported, Kept kept, const read::Frame& frame,
                  std::span<const std::pair<std::string, Cells>> answers) {
  std::vector<SchemaNode> columns = std::move(kept.columns);
  for (const auto& [name, cells] : answers) {
    auto schema = cells.schema(name);
    if (!schema) return core::failure(std::move(schema));
    columns.push_back(std::move(*schema));
  }
  StreamForm out{SchemaNode::frame(std::move(columns), std::move(kept.metadata)), {}};
  std::uint64_t start = 0;
  for (const read::Frame::Batch& batch : frame.batches) {
    std::vector<ArrayNode> children;
    for (const ArrowArray& column : batch.columns) {
      // A window that is not the column's own makes its null count unknown.
      const bool own_window = batch.offset == 0 && batch.length == column.length;
      // Outside its own window a column's null count is unknown and is reported as -1. A column
      // with no nulls at all still reports 0, since it has none in any window.
      const std::int64_t nulls = own_window || column.null_count == 0 ? column.null_count : -1;
      // The alias window is the frame's struct window shifted by the column's own offset, and the
      // alias carries the shared Imported alongside the borrowed buffer and child tables.
      children.push_back(ArrayNode{Alias{imported, batch.length, nulls, batch.offset + column.offset, column.n_buffers,
                                         column.n_children, column.buffers, column.children, column.dictionary}});
    }
    const auto length = static_cast<std::uint64_t>(batch.length);
    for (const auto& answer : answers) {
      // `start` advances by each batch length, so each answer's cells are sliced batch after
      // batch, in the same order in which read::Frame gathered its rows.
      auto array = answer.second.array(start, length);
      if (!array) return core::failure(std::move(array));
      children.push_back(std::move(*array));
    }
    // The batch root has no validity buffer and a null count of zero.
    out.batches.push_back(ArrayNode{Owned{{Buffer()}, std::move(children), batch.length, 0}});
    start += length;
  }
  return Output{std::move(out)};
}

}  // namespace corvantis::binding::arrow::write
