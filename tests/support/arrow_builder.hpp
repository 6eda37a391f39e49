// Builds Arrow C structures for tests and fuzz targets, with every buffer, table and C string at
// the very end of its own mapping, just before an inaccessible page: a read one byte past what a
// structure declares faults at once instead of passing unnoticed.
//
// The builder owns everything it makes; the structures stay valid while it lives. Release
// callbacks of the structures it makes record their label in the builder's log, so tests see
// what was released, in which order, and how often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "arrow/abi.hpp"
#include "arrow/read.hpp"

namespace corvantis::testing::arrow {

using binding::arrow::ArrowArray;
using binding::arrow::ArrowArrayStream;
using binding::arrow::ArrowSchema;
using binding::arrow::Layout;

// The page size of this machine (4 KiB on x86-64, up to 64 KiB on some arm64 kernels).
inline const std::size_t kSystemPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// One owned mapping, unmapped with the value.
class Mapping {
 public:
  // A fresh anonymous private mapping.
  Mapping(std::size_t length, int protection);
  // Takes over a mapping made elsewhere.
  Mapping(void* address, std::size_t length) : address_(static_cast<char*>(address)), length_(length) {}
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping();
  char* byte(std::size_t offset) const { return address_ + offset; }

 private:
  char* address_ = nullptr;
  std::size_t length_ = 0;
};

// The start of the kernel's "[vvar]" mapping, or null when the process has none.
const void* vvar_address();

using Texts = std::vector<std::optional<std::string>>;

// What a release callback of a built structure records.
struct ReleaseLog {
  std::vector<std::string> released;
  // When set, its text follows each label (say, the releasing thread and whether it held a lock).
  std::function<std::string()> note;
  void add(const std::string& label) { released.push_back(note ? label + note() : label); }
};

struct ColumnOptions {
  // Rows before the window, present and non-empty; the array's offset.
  std::int64_t offset = 0;
  // Data buffers of a string view (rows longer than 12 bytes go round them).
  std::size_t view_buffers = 2;
  // A validity buffer even when no row is null.
  bool validity = false;
  std::string label = "array";
};

struct StreamOptions {
  bool schema_fails = false;
  // Batches handed out before `get_next` fails; none: never fails.
  std::optional<std::size_t> fail_after;
  // What `get_last_error` returns; null: the callback is absent.
  const char* last_error = nullptr;
  bool has_last_error = false;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Copies bytes to the end of a fresh writable mapping before an inaccessible page.
  void* place(const void* bytes, std::size_t size);
  template <class T>
  T* place(std::span<const T> items) {
    return static_cast<T*>(place(items.data(), items.size_bytes()));
  }
  template <class T>
  T* place_one(const T& item) {
    return static_cast<T*>(place(&item, sizeof(T)));
  }
  // A NUL-terminated copy of the text.
  const char* c_string(std::string_view text);

  // Addresses no read may use: an unmapped page, an inaccessible page, a page of a memory file
  // past the file's end.
  const void* hole();
  const void* guard_page();
  const void* past_file_end();
  // Copies bytes to the end of a readable page that a guard region follows inside the same
  // mapping (which the memory map shows as one readable mapping); null when this kernel installs
  // no guard regions.
  void* before_guard_region(const void* bytes, std::size_t size);

  // A text column of the rows in `layout`, with a counting release callback.
  ArrowArray column(Layout layout, const Texts& rows, const ColumnOptions& options = {});
  // A schema; children are copied into placed memory and the table is placed.
  ArrowSchema schema(std::string_view format, std::optional<std::string_view> name = std::nullopt,
                     const std::vector<ArrowSchema>& children = {}, std::string label = "schema");
  // A struct batch over the columns, with the given window.
  ArrowArray batch(const std::vector<ArrowArray>& columns, std::int64_t length, std::int64_t offset = 0,
                   std::string label = "batch");
  // A stream handing out the schema and then the batches, with a counting release callback.
  ArrowArrayStream stream(ArrowSchema schema, std::vector<ArrowArray> batches, StreamOptions options = {},
                          std::string label = "stream");

  // The counting callbacks; `tag` labels the structure in the log.
  void count_release(ArrowArray& array, std::string label);
  void count_release(ArrowSchema& schema, std::string label);

  ReleaseLog log;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvantis::testing::arrow
