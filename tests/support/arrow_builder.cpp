/*
 * Lays out Arrow C structures so that reading past what they declare faults at once. `place` puts
 * each byte run, C string and pointer table at the very end of its own mapping, just before a page
 * that cannot be read. `column`, `schema` and `batch` build their buffers, child tables and the
 * structures' own pointer arrays through `place`. `stream` wraps a schema and batches in callbacks
 * that read a per-stream state. The deques in `Builder::State` own every mapping, tag and stream
 * state, and deque growth does not move elements. So the `private_data` pointers stay valid while
 * the builder lives, and each release callback appends its label to the builder's `log`.
 */
#include "support/arrow_builder.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

namespace corvantis::testing::arrow {

namespace {

// The `private_data` of a built array or schema: the builder's log and the label that a release
// records.
struct Tag {
  ReleaseLog* log;
  std::string label;
};

// Records the label and nulls `release`, which the Arrow C interface uses to mark a structure as
// released. Nothing is freed here, because the builder owns the memory.
template <class T>
void counted_release(T* structure) {
  auto* tag = static_cast<Tag*>(structure->private_data);
  tag->log->add(tag->label);
  structure->release = nullptr;
}

// Owned by the builder's deque; a stream's `private_data` points at this.
struct StreamState {
  Tag tag;
  ArrowSchema schema;
  std::vector<ArrowArray> batches;
  std::size_t next = 0;
  StreamOptions options;
};

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  if (state->options.schema_fails) return EIO;
  *out = state->schema;
  return 0;
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  // `fail_after` counts batches handed out before the failure. For example, with 1 the first call
  // gives batch 0 and the second call returns EIO.
  if (state->options.fail_after && state->next == *state->options.fail_after) return EIO;
  if (state->next < state->batches.size()) {
    *out = state->batches[state->next++];
  } else {
    *out = ArrowArray{};
  }
  return 0;
}

const char* stream_error(ArrowArrayStream* stream) {
  return static_cast<StreamState*>(stream->private_data)->options.last_error;
}

void stream_release(ArrowArrayStream* stream) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  state->tag.log->add(state->tag.label);
  stream->release = nullptr;
}

// An anonymous private mapping with the given protection, or an exception, so callers never see
// MAP_FAILED.
void* map_or_throw(std::size_t length, int protection) {
  void* address = mmap(nullptr, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::runtime_error("mmap failed");
  return address;
}

}  // namespace

Mapping::Mapping(std::size_t length, int protection)
    : address_(static_cast<char*>(map_or_throw(length, protection))), length_(length) {}

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Mapping::~Mapping() {
  if (address_ != nullptr) munmap(address_, length_);
}

const void* vvar_address() {
  FILE* in = std::fopen("/proc/self/maps", "re");
  if (in == nullptr) return nullptr;
  char line[512];
  const void* found = nullptr;
  // Stops at the first line that names "[vvar]".
  while (found == nullptr && std::fgets(line, sizeof line, in) != nullptr) {
    const std::string_view text(line);
    if (text.find("[vvar]") == std::string_view::npos) continue;
    std::uint64_t start = 0;
    // A maps line begins with the hex start address; `from_chars` stops at the '-' that follows
    // it.
    std::from_chars(text.data(), text.data() + text.size(), start, 16);
    found = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(start));
  }
  std::fclose(in);
  return found;
}

// Deques, so adding an element leaves earlier elements at their addresses for the pointers held in
// `private_data` and in returned structures.
struct Builder::State {
  std::deque<Mapping> mappings;
  std::deque<Tag> tags;
  std::deque<StreamState> streams;
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;

void* Builder::place(const void* bytes, std::size_t size) {
  // Rounds up to whole pages. For example, with a 4096-byte page, 10 bytes need 1 page, and the
  // mapping is 2 pages with the second one inaccessible.
  const std::size_t pages = (size + kSystemPage - 1) / kSystemPage;
  Mapping& mapping = state_->mappings.emplace_back((pages + 1) * kSystemPage, PROT_READ | PROT_WRITE);
  if (mprotect(mapping.byte(pages * kSystemPage), kSystemPage, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  // The bytes end exactly at the inaccessible page. The 10-byte example starts at offset 4086.
  // With size 0 there are no pages, and the returned address is the inaccessible page itself.
  char* at = mapping.byte(pages * kSystemPage - size);
  if (size > 0) std::memcpy(at, bytes, size);
  return at;
}

const char* Builder::c_string(std::string_view text) {
  // The string copy supplies the terminating NUL, which is placed as the last byte.
  std::string copy(text);
  return static_cast<const char*>(place(copy.c_str(), copy.size() + 1));
}

const void* Builder::hole() {
  Mapping& mapping = state_->mappings.emplace_back(3 * kSystemPage, PROT_READ);
  // Unmaps the middle page, leaving readable pages on both sides of the hole. The destructor's
  // later munmap of the whole range still succeeds over the gap.
  munmap(mapping.byte(kSystemPage), kSystemPage);
  return mapping.byte(kSystemPage);
}

const void* Builder::guard_page() { return state_->mappings.emplace_back(kSystemPage, PROT_NONE).byte(0); }

void* Builder::before_guard_region(const void* bytes, std::size_t size) {
  constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL, Linux 6.13 on
  const std::size_t pages = (size + kSystemPage - 1) / kSystemPage;
  // Data pages, then the guard page, then one more readable page, so the guard sits inside a
  // single mapping.
  Mapping& mapping = state_->mappings.emplace_back((pages + 2) * kSystemPage, PROT_READ | PROT_WRITE);
  // Returns null rather than throwing, so callers can skip when the kernel refuses the advice.
  if (madvise(mapping.byte(pages * kSystemPage), kSystemPage, kGuardInstall) != 0) return nullptr;
  char* at = mapping.byte(pages * kSystemPage - size);
  if (size > 0) std::memcpy(at, bytes, size);
  return at;
}

const void* Builder::past_file_end() {
  // A 100-byte memory file mapped over two pages: reading the second page, which lies wholly past
  // the file's end, raises SIGBUS.
  const int fd = memfd_create("corvantis-arrow", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 100) != 0) throw std::runtime_error("memfd");
  void* address = mmap(nullptr, 2 * kSystemPage, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping keeps the file alive, so the descriptor can be closed at once.
  close(fd);
  if (address == MAP_FAILED) throw std::runtime_error("mmap memfd");
  return state_->mappings.emplace_back(address, 2 * kSystemPage).byte(kSystemPage);
}

void Builder::count_release(ArrowArray& array, std::string label) {
  // The tag lives in the deque, so the pointer outlives this call.
  array.private_data = &state_->tags.emplace_back(Tag{&log, std::move(label)});
  array.release = counted_release<ArrowArray>;
}

void Builder::count_release(ArrowSchema& schema, std::string label) {
  schema.private_data = &state_->tags.emplace_back(Tag{&log, std::move(label)});
  schema.release = counted_release<ArrowSchema>;
}

ArrowArray Builder::column(Layout layout, const Texts& rows, const ColumnOptions& options) {
  // The offset rows are non-null padding longer than 12 bytes, so a view layout stores them out of
  // line as well.
  Texts all(static_cast<std::size_t>(options.offset), std::string("pad row text, longer than twelve"));
  all.insert(all.end(), rows.begin(), rows.end());
  std::int64_t nulls = 0;
  // One validity bit per row, padding included; a set bit means present.
  std::vector<std::uint8_t> bitmap((all.size() + 7) / 8);
  for (std::size_t row = 0; row < all.size(); ++row) {
    if (all[row]) {
      bitmap[row / 8] |= static_cast<std::uint8_t>(1U << (row % 8));
    } else {
      ++nulls;
    }
  }
  std::vector<const void*> buffers;
  // The validity buffer is null only when no row is null and none was asked for.
  buffers.push_back(nulls > 0 || options.validity ? place(bitmap.data(), bitmap.size()) : nullptr);
  if (layout == Layout::View) {
    const std::size_t data_count = options.view_buffers;
    std::vector<std::string> data(data_count);
    // Each view takes 16 bytes: a 32-bit length, then either the text inline (at most 12 bytes) or
    // a 4-byte prefix, a buffer index and an offset.
    std::vector<std::uint8_t> views(all.size() * 16);
    for (std::size_t row = 0; row < all.size(); ++row) {
      if (!all[row]) continue;
      const std::string& text = *all[row];
      std::uint8_t* view = views.data() + row * 16;
      const auto length = static_cast<std::int32_t>(text.size());
      std::memcpy(view, &length, 4);
      if (text.size() <= 12) {
        std::memcpy(view + 4, text.data(), text.size());
        continue;
      }
      if (data_count == 0) throw std::invalid_argument("a long view row needs a data buffer");
      // Long rows go round the data buffers by row number. For example, with 2 buffers, row 3 goes
      // to buffer 1 at that buffer's current length.
      const auto index = static_cast<std::int32_t>(row % data_count);
      const auto offset = static_cast<std::int32_t>(data[static_cast<std::size_t>(index)].size());
      std::memcpy(view + 4, text.data(), 4);
      std::memcpy(view + 8, &index, 4);
      std::memcpy(view + 12, &offset, 4);
      data[static_cast<std::size_t>(index)] += text;
    }
    buffers.push_back(place(views.data(), views.size()));
    std::vector<std::int64_t> sizes;
    for (const std::string& buffer : data) {
      buffers.push_back(place(buffer.data(), buffer.size()));
      sizes.push_back(static_cast<std::int64_t>(buffer.size()));
    }
    // The last buffer lists each data buffer's byte size as 64-bit values, the trailing buffer
    // that Arrow's view layouts carry.
    buffers.push_back(place(sizes.data(), sizes.size() * 8));
  } else {
    std::string values;
    std::vector<std::int64_t> offsets{0};
    for (const auto& row : all) {
      if (row) values += *row;
      // A null row repeats the previous offset. For example, the rows "ab", null and "c" give the
      // offsets 0, 2, 2, 3.
      offsets.push_back(static_cast<std::int64_t>(values.size()));
    }
    if (layout == Layout::Utf8) {
      // Utf8 uses 32-bit offsets; the other layout keeps them 64-bit.
      std::vector<std::int32_t> narrow(offsets.begin(), offsets.end());
      buffers.push_back(place(narrow.data(), narrow.size() * 4));
    } else {
      buffers.push_back(place(offsets.data(), offsets.size() * 8));
    }
    buffers.push_back(place(values.data(), values.size()));
  }
  ArrowArray array{};
  // The length counts only the caller's rows; the padding is reached only through `offset`.
  array.length = static_cast<std::int64_t>(rows.size());
  array.offset = options.offset;
  array.null_count = nulls;
  array.n_buffers = static_cast<std::int64_t>(buffers.size());
  // The buffer pointer table is placed too, so reading past `n_buffers` faults as well.
  array.buffers = static_cast<const void**>(place(buffers.data(), buffers.size() * sizeof(void*)));
  count_release(array, options.label);
  return array;
}

ArrowSchema Builder::schema(std::string_view format, std::optional<std::string_view> name,
                            const std::vector<ArrowSchema>& children, std::string label) {
  ArrowSchema schema{};
  schema.format = c_string(format);
  schema.name = name ? c_string(*name) : nullptr;
  schema.flags = 2;  // nullable
  schema.n_children = static_cast<std::int64_t>(children.size());
  if (!children.empty()) {
    std::vector<ArrowSchema*> table;
    // Children are copied into placed memory; the table points at those copies, not at the
    // caller's originals.
    for (const ArrowSchema& child : children) table.push_back(place_one(child));
    schema.children = static_cast<ArrowSchema**>(place(table.data(), table.size() * sizeof(void*)));
  }
  count_release(schema, std::move(label));
  return schema;
}

ArrowArray Builder::batch(const std::vector<ArrowArray>& columns, std::int64_t length, std::int64_t offset,
                          std::string label) {
  ArrowArray batch{};
  batch.length = length;
  batch.offset = offset;
  batch.n_buffers = 1;
  // A struct batch with a single null validity buffer.
  const void* validity[] = {nullptr};
  batch.buffers = static_cast<const void**>(place(validity, sizeof validity));
  batch.n_children = static_cast<std::int64_t>(columns.size());
  std::vector<ArrowArray*> table;
  for (const ArrowArray& column : columns) table.push_back(place_one(column));
  batch.children = static_cast<ArrowArray**>(place(table.data(), table.size() * sizeof(void*)));
  count_release(batch, std::move(label));
  return batch;
}

ArrowArrayStream Builder::stream(ArrowSchema schema, std::vector<ArrowArray> batches, StreamOptions options,
                                 std::string label) {
  StreamState& state =
      state_->streams.emplace_back(StreamState{Tag{&log, std::move(label)}, schema, std::move(batches), 0, options});
  ArrowArrayStream stream{};
  stream.get_schema = stream_schema;
  stream.get_next = stream_next;
  // Without `has_last_error` the callback is absent, whatever `last_error` holds.
  stream.get_last_error = options.has_last_error ? stream_error : nullptr;
  stream.release = stream_release;
  stream.private_data = &state;
  return stream;
}

}  // namespace corvantis::testing::arrow
