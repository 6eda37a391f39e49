#include "arrow/memory.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "core/file_read.hpp"
#include "core/unicode.hpp"

namespace corvantis::binding::arrow::memory {

namespace {

constexpr std::string_view kMaps = "/proc/self/maps";
constexpr std::string_view kDeleted = " (deleted)";
// A map listing is a few hundred kilobytes even for a process with many thousand mappings.
constexpr std::size_t kMostMapBytes = std::size_t{256} << 20;

// The text without its leading white space (any Unicode White_Space character).
std::string_view without_leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const core::unicode::Decoded d = core::unicode::decode(text, at);
    if (!core::unicode::is_white_space(d.c)) break;
    at += d.length;
  }
  return text.substr(at);
}

// Takes the next field: leading white space goes, then the text up to the next single space.
std::string_view next_field(std::string_view& rest) {
  rest = without_leading_space(rest);
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) {
    return std::exchange(rest, std::string_view{});
  }
  const std::string_view field = rest.substr(0, blank);
  rest.remove_prefix(blank + 1);
  return field;
}

// An unsigned 64-bit number in `base` with one optional leading '+', the whole text.
std::optional<std::uint64_t> number(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line of the map as a readable segment, or none for a line that is skipped.
std::optional<Segment> segment_of(std::string_view line) {
  std::string_view rest = line;
  const std::string_view range = next_field(rest);
  const std::string_view permissions = next_field(rest);
  const std::string_view offset_text = next_field(rest);
  (void)next_field(rest);  // the device
  const std::string_view inode_text = next_field(rest);
  const std::string_view path_text = without_leading_space(rest);

  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> end = number(range.substr(dash + 1), 16);
  const std::optional<std::uint64_t> start = number(range.substr(0, dash), 16);
  if (!end || !start) return std::nullopt;
  if (permissions.empty() || permissions.front() != 'r') return std::nullopt;
  const std::optional<std::uint64_t> offset = number(offset_text, 16);
  const std::optional<std::uint64_t> inode = number(inode_text, 10);
  if (!offset || !inode) return std::nullopt;
  // The kernel's variable-data pages read as "r--p" but fault on some pages: they count as
  // unreadable, like a mapping without read permission.
  if (path_text.starts_with("[vvar")) return std::nullopt;

  Segment segment;
  if (*inode != 0) segment.path = std::string(path_text);
  segment.offset = *offset;
  segment.inode = *inode;
  segment.start = *start;
  segment.end = *end;
  return segment;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The madvise advice that installs guard pages, and the page-table scan of the pagemap file that
// finds them (Linux 6.13 and 6.15 on; older system headers lack the names).
constexpr int kGuardInstall = 102;
constexpr std::uint64_t kPageIsGuard = std::uint64_t{1} << 8;
struct PageRegion {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t categories;
};
struct ScanArguments {
  std::uint64_t size;
  std::uint64_t flags;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t walk_end;
  std::uint64_t vec;
  std::uint64_t vec_len;
  std::uint64_t max_pages;
  std::uint64_t category_inverted;
  std::uint64_t category_mask;
  std::uint64_t category_anyof_mask;
  std::uint64_t return_mask;
};
constexpr unsigned long kPagemapScan = _IOWR('f', 16, ScanArguments);

// How far past a range its guard scan looks on: the ranges of one column's buffers tend to lie
// close together, and a page-table walk costs little next to the system call.
constexpr std::uint64_t kLookAhead = std::uint64_t{256} << 10;

// The page size of the page tables (the scan takes page-aligned starts).
std::uint64_t system_page() {
  static const std::uint64_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : kPage;
  }();
  return page;
}

// Whether this kernel can install guard regions at all: it is tried once, on a page of its own.
// Only a kernel that does not know the advice says no; any other refusal counts as yes.
bool guard_regions_possible() {
  static const bool possible = [] {
    const std::uint64_t page = system_page();
    void* trial = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (trial == MAP_FAILED) return true;
    const bool unknown = ::madvise(trial, page, kGuardInstall) != 0 && errno == EINVAL;
    ::munmap(trial, page);
    return !unknown;
  }();
  return possible;
}

}  // namespace

void large_pages(const void* address, std::uint64_t size) noexcept {
  constexpr std::uint64_t kHuge = std::uint64_t{2} << 20;
  // Below two huge pages the saving is small and the edges are most of the buffer.
  if (address == nullptr || size < 2 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  if (start > UINTPTR_MAX - size) return;
  const std::uint64_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uint64_t last = (start + size) & ~(kHuge - 1);
  if (last <= first) return;
  // A refusal (no such advice on this system) changes nothing but the speed.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::optional<std::uint64_t> file_end(const Segment& segment) {
  if (!segment.path) return std::nullopt;
  const std::string& path = *segment.path;
  if (path.empty() || path.front() != '/' || path.ends_with(kDeleted)) return std::nullopt;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(status.st_ino) != segment.inode) return std::nullopt;
  if (!S_ISREG(status.st_mode)) return segment.end;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t bytes = size > segment.offset ? size - segment.offset : 0;
  const std::uint64_t pages = bytes / kPage + (bytes % kPage != 0 ? 1 : 0);
  std::uint64_t span = 0;
  if (__builtin_mul_overflow(pages, kPage, &span)) span = UINT64_MAX;
  return std::min(segment.end, saturating_add(segment.start, span));
}

std::expected<Readable, std::string> Readable::snapshot() {
  auto contents = core::file_read::read(std::string(kMaps), kMostMapBytes);
  if (!contents) return std::unexpected(std::string(text::kNoMap));
  return parse(contents->bytes);
}

Readable Readable::parse(std::string_view maps, std::string memory_file, std::string pagemap_file) {
  Readable readable;
  readable.memory_file_ = std::move(memory_file);
  readable.pagemap_file_ = std::move(pagemap_file);
  while (!maps.empty()) {
    const std::size_t newline = maps.find('\n');
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::optional<Segment> segment = segment_of(line)) readable.segments_.push_back(std::move(*segment));
  }
  return readable;
}

Readable::Readable(Readable&& other) noexcept
    : segments_(std::move(other.segments_)),
      memory_file_(std::move(other.memory_file_)),
      memory_fd_(std::exchange(other.memory_fd_, -2)),
      pagemap_file_(std::move(other.pagemap_file_)),
      pagemap_fd_(std::exchange(other.pagemap_fd_, -2)),
      unguarded_(std::move(other.unguarded_)) {}

Readable& Readable::operator=(Readable&& other) noexcept {
  if (this != &other) {
    if (memory_fd_ >= 0) ::close(memory_fd_);
    if (pagemap_fd_ >= 0) ::close(pagemap_fd_);
    segments_ = std::move(other.segments_);
    memory_file_ = std::move(other.memory_file_);
    memory_fd_ = std::exchange(other.memory_fd_, -2);
    pagemap_file_ = std::move(other.pagemap_file_);
    pagemap_fd_ = std::exchange(other.pagemap_fd_, -2);
    unguarded_ = std::move(other.unguarded_);
  }
  return *this;
}

Readable::~Readable() {
  if (memory_fd_ >= 0) ::close(memory_fd_);
  if (pagemap_fd_ >= 0) ::close(pagemap_fd_);
}

std::optional<std::uint64_t> Readable::end_of(Segment& segment) {
  if (segment.end_state == Segment::End::NotYet) {
    const std::optional<std::uint64_t> end = file_end(segment);
    segment.end_state = end ? Segment::End::Known : Segment::End::Unknown;
    segment.file_end_address = end.value_or(0);
  }
  if (segment.end_state == Segment::End::Known) return segment.file_end_address;
  return std::nullopt;
}

std::uint64_t Readable::probe(std::uint64_t from, std::uint64_t cut) {
  if (memory_fd_ == -2) {
    memory_fd_ = ::open(memory_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (memory_fd_ < 0) memory_fd_ = -1;
  }
  if (memory_fd_ < 0) return from;
  for (std::uint64_t page = from - from % kPage; page < cut; page += kPage) {
    const std::uint64_t at = std::max(page, from);
    unsigned char byte = 0;
    if (at > static_cast<std::uint64_t>(INT64_MAX) || ::pread(memory_fd_, &byte, 1, static_cast<off_t>(at)) != 1) {
      return at;
    }
    if (page > UINT64_MAX - kPage) break;
  }
  return cut;
}

std::optional<std::uint64_t> Readable::first_guard(std::uint64_t first, std::uint64_t end) {
  if (pagemap_fd_ == -2) {
    pagemap_fd_ = ::open(pagemap_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap_fd_ < 0) pagemap_fd_ = -1;
  }
  if (pagemap_fd_ < 0) return std::nullopt;
  std::uint64_t position = first;
  while (position < end) {
    PageRegion found{};
    ScanArguments scan{};
    scan.size = sizeof scan;
    scan.start = position;
    scan.end = end;
    scan.vec = reinterpret_cast<std::uintptr_t>(&found);
    scan.vec_len = 1;
    scan.max_pages = 1;
    scan.category_mask = kPageIsGuard;
    scan.return_mask = kPageIsGuard;
    const int regions = ::ioctl(pagemap_fd_, kPagemapScan, &scan);
    if (regions < 0) {
      // A kernel without the scan, or without guard pages in it, will not answer later either.
      if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP) {
        ::close(pagemap_fd_);
        pagemap_fd_ = -1;
      }
      return std::nullopt;
    }
    if (regions > 0) return std::max(found.start, position);
    // The walk ends early only when it is told to; a walk that makes no headway is not trusted.
    if (scan.walk_end <= position) return std::nullopt;
    position = scan.walk_end;
  }
  return end;
}

std::uint64_t Readable::unguarded_until(std::uint64_t start, std::uint64_t end, std::uint64_t mapped) {
  if (start >= end || !guard_regions_possible()) return end;
  const auto after = std::partition_point(unguarded_.begin(), unguarded_.end(),
                                          [start](const auto& range) { return range.first <= start; });
  if (after != unguarded_.begin() && std::prev(after)->second >= end) return end;

  const std::uint64_t page = system_page();
  const auto page_end = [page](std::uint64_t address) {
    return address % page == 0 ? address : saturating_add(address - address % page, page);
  };
  const std::uint64_t first = start - start % page;
  // The pages from `first` to `clear` hold no guard; `until` is where the range stops being readable.
  std::uint64_t clear = 0;
  std::uint64_t until = end;
  const std::uint64_t ahead = std::max(end, std::min(mapped, saturating_add(first, kLookAhead)));
  if (const std::optional<std::uint64_t> guard = first_guard(first, ahead)) {
    clear = *guard == ahead ? page_end(ahead) : *guard;
    until = std::clamp(*guard, start, end);
  } else {
    // Without the page tables, a read of a guard page through the memory file fails as it
    // does for any page that cannot be read.
    until = probe(start, end);
    clear = until == end ? page_end(end) : until - until % page;
  }
  // The pages found free of guards join the ranges known so, merged with those they touch.
  if (clear > first) {
    auto low = std::partition_point(unguarded_.begin(), unguarded_.end(),
                                    [first](const auto& range) { return range.second < first; });
    auto high =
        std::partition_point(low, unguarded_.end(), [clear](const auto& range) { return range.first <= clear; });
    std::pair<std::uint64_t, std::uint64_t> merged{first, clear};
    if (low != high) {
      merged.first = std::min(merged.first, low->first);
      merged.second = std::max(merged.second, std::prev(high)->second);
      low = unguarded_.erase(low, high);
    }
    unguarded_.insert(low, merged);
  }
  return until;
}

std::uint64_t Readable::readable_until(std::uint64_t start, std::uint64_t limit) {
  auto at = std::partition_point(segments_.begin(), segments_.end(),
                                 [start](const Segment& segment) { return segment.end <= start; });
  if (start >= limit) return start;
  // How far the map calls the range readable, and the end of the last mapping on the way.
  std::uint64_t position = start;
  std::uint64_t mapped = start;
  for (; at != segments_.end(); ++at) {
    Segment& segment = *at;
    if (segment.start > position) break;
    mapped = segment.end;
    const std::uint64_t cut = std::min(segment.end, limit);
    std::uint64_t good = cut;
    if (segment.path) {
      if (const std::optional<std::uint64_t> end = end_of(segment)) {
        good = std::clamp(*end, position, cut);
      } else {
        good = probe(position, cut);
      }
    }
    if (good < cut || segment.end >= limit) {
      position = good;
      break;
    }
    position = segment.end;
  }
  return unguarded_until(start, position, mapped);
}

bool Readable::readable(std::uint64_t address, std::uint64_t size) {
  if (size == 0) return true;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(address, size, &end)) return false;
  return readable_until(address, end) == end;
}

}  // namespace corvantis::binding::arrow::memory
