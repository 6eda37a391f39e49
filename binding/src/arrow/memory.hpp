// A snapshot of the process memory map that answers "is this whole byte range readable?" before
// any byte a foreign producer handed over is read.
//
// The map lists readable mappings by ascending address. A mapping of a file is readable only
// up to the page that holds the file's last byte (past it a read raises SIGBUS); when the file's
// end cannot be known (a deleted file, a path that now names another file), the mapping is
// probed one byte per page through /proc/self/mem, where a read of a bad page fails instead of
// faulting.
//
// The map does not show guard regions a program installed inside a mapping (madvise
// MADV_GUARD_INSTALL): a range the map calls readable is also asked of the page tables
// (/proc/self/pagemap) whether a guard page lies in it, once per range and not again for pages
// already found free of guards. Where the kernel cannot be asked that, the range is probed page
// by page as above; where the kernel installs no guard regions at all, nothing is asked.
//
// A snapshot belongs to the thread that took it and lives for one read; memory mapped after it
// counts as unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::binding::arrow::memory {

namespace text {
inline constexpr std::string_view kNoMap =
    "this process cannot read its memory map (/proc/self/maps), so the Arrow door cannot check a column before "
    "it reads it";
}  // namespace text

// The page size the file-end and probe rules count in (fixed, not asked of the system).
inline constexpr std::uint64_t kPage = 4096;

// One readable mapping.
struct Segment {
  // Absent for a mapping whose inode is 0 (anonymous memory, heap, stack).
  std::optional<std::string> path;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  // The file end, computed at the first question that needs it: not yet, unknown, or known.
  enum class End : std::uint8_t { NotYet, Unknown, Known };
  End end_state = End::NotYet;
  std::uint64_t file_end_address = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

// The end address up to which reads in a file-backed mapping are safe, or none when it cannot be
// known (then the mapping is probed).
std::optional<std::uint64_t> file_end(const Segment& segment);

// Asks the kernel to back the whole 2 MiB pages inside a buffer that is about to be written with
// huge pages: a buffer of many megabytes then takes one page fault per 2 MiB instead of one per
// 4 KiB. Only a hint: smaller buffers, and systems that refuse it, are left as they are.
void large_pages(const void* address, std::uint64_t size) noexcept;

class Readable {
 public:
  // The snapshot of this process's map, or the message that it cannot be read.
  static std::expected<Readable, std::string> snapshot();
  // A snapshot parsed from map text, probing through `memory_file` and asking `pagemap_file` for
  // guard pages (tests point them elsewhere).
  static Readable parse(std::string_view maps, std::string memory_file = "/proc/self/mem",
                        std::string pagemap_file = "/proc/self/pagemap");

  Readable(Readable&& other) noexcept;
  Readable& operator=(Readable&& other) noexcept;
  Readable(const Readable&) = delete;
  Readable& operator=(const Readable&) = delete;
  ~Readable();

  // The first address at or after `start`, and at most `limit`, up to which every byte from
  // `start` is readable; `start` itself when `start >= limit`.
  std::uint64_t readable_until(std::uint64_t start, std::uint64_t limit);

  // Whether the `size` bytes at `address` are readable; an empty range always is, a range that
  // passes the top of the address space never is.
  bool readable(std::uint64_t address, std::uint64_t size);
  bool readable(const void* address, std::uint64_t size) {
    return readable(reinterpret_cast<std::uintptr_t>(address), size);
  }

  const std::vector<Segment>& segments() const { return segments_; }

 private:
  Readable() = default;
  // The known end of a segment's file, computed once.
  std::optional<std::uint64_t> end_of(Segment& segment);
  // The first page-probed address from `from` up to `cut` that cannot be read, or `cut`.
  std::uint64_t probe(std::uint64_t from, std::uint64_t cut);
  // The first address from `start` up to `end` (a range the map calls readable) that lies in a
  // guard region, or `end`; the page tables may be read on up to `mapped`, the end of the mapping
  // that holds `end`, so that ranges that follow need not ask again.
  std::uint64_t unguarded_until(std::uint64_t start, std::uint64_t end, std::uint64_t mapped);
  // The first guard page from `first` (a page start) up to `end` as the page tables tell it, or
  // `end` when there is none; none when the page tables cannot be asked.
  std::optional<std::uint64_t> first_guard(std::uint64_t first, std::uint64_t end);

  std::vector<Segment> segments_;
  std::string memory_file_;
  // -2: not opened yet; -1: the open failed; else the descriptor.
  int memory_fd_ = -2;
  std::string pagemap_file_;
  // As `memory_fd_`; also -1 once the kernel turned the question down.
  int pagemap_fd_ = -2;
  // Page ranges [start, end) found free of guard pages, in address order, none touching another.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unguarded_;
};

}  // namespace corvantis::binding::arrow::memory
