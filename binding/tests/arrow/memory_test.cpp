#include "arrow/memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/arrow_builder.hpp"

namespace corvantis::binding::arrow::memory {
namespace {

namespace fs = std::filesystem;
using testing::arrow::kSystemPage;
using testing::arrow::Mapping;

std::uint64_t at(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

Readable snapshot() {
  auto readable = Readable::snapshot();
  EXPECT_TRUE(readable.has_value());
  return std::move(*readable);
}

// A temporary file of `size` bytes, removed with the value.
struct File {
  explicit File(std::size_t size) {
    path = (fs::temp_directory_path() / "corvantis-map-XXXXXX").string();
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  }
  ~File() { std::remove(path.c_str()); }
  // Maps `length` bytes of the file from offset 0, read-only.
  Mapping map(std::size_t length) const {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    void* address = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(address, MAP_FAILED);
    return Mapping(address, length);
  }
  std::string path;
};

// This process's memory map as text.
std::string maps_text() {
  std::string maps;
  FILE* in = std::fopen("/proc/self/maps", "re");
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return maps;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) maps.append(chunk, got);
  std::fclose(in);
  return maps;
}

// Installs a guard region over whole pages (MADV_GUARD_INSTALL); false where the kernel refuses.
bool install_guard(char* address, std::size_t length) { return madvise(address, length, 102) == 0; }

TEST(Memory, AdjacentMappingsJoinAndAGapEndsTheRun) {
  // Two pages of one reservation with different protections are two adjacent map lines.
  Mapping two(2 * kSystemPage, PROT_READ | PROT_WRITE);
  ASSERT_EQ(mprotect(two.byte(kSystemPage), kSystemPage, PROT_READ), 0);
  Mapping three(3 * kSystemPage, PROT_READ | PROT_WRITE);
  ASSERT_EQ(munmap(three.byte(kSystemPage), kSystemPage), 0);

  Readable readable = snapshot();
  ASSERT_EQ(readable.readable_until(at(two.byte(100)), at(two.byte(2 * kSystemPage))), at(two.byte(2 * kSystemPage)));
  EXPECT_TRUE(readable.readable(two.byte(kSystemPage - 8), 16));
  EXPECT_EQ(readable.readable_until(at(three.byte(0)), at(three.byte(3 * kSystemPage))), at(three.byte(kSystemPage)));
  EXPECT_FALSE(readable.readable(three.byte(kSystemPage - 1), 2));
  EXPECT_TRUE(readable.readable(three.byte(2 * kSystemPage), kSystemPage));
}

TEST(Memory, AnInaccessiblePageIsUnreadableAndAnEmptyRangeIsReadableAnywhere) {
  Mapping guarded(2 * kSystemPage, PROT_READ | PROT_WRITE);
  ASSERT_EQ(mprotect(guarded.byte(kSystemPage), kSystemPage, PROT_NONE), 0);
  Readable readable = snapshot();
  EXPECT_EQ(readable.readable_until(at(guarded.byte(10)), at(guarded.byte(2 * kSystemPage))),
            at(guarded.byte(kSystemPage)));
  EXPECT_FALSE(readable.readable(guarded.byte(kSystemPage), 1));
  for (std::uint64_t start : {std::uint64_t{0}, at(guarded.byte(kSystemPage)), UINT64_MAX}) {
    EXPECT_EQ(readable.readable_until(start, start), start);
    EXPECT_EQ(readable.readable_until(start, start / 2), start);
    EXPECT_TRUE(readable.readable(start, 0));
  }
  EXPECT_FALSE(readable.readable(UINT64_MAX - 4, 16));
}

TEST(Memory, AFileMappingIsReadableToThePageOfItsLastByte) {
  File file(5000);
  Mapping mapped = file.map(16 * 1024);
  Readable readable = snapshot();
  EXPECT_EQ(readable.readable_until(at(mapped.byte(0)), at(mapped.byte(16 * 1024))), at(mapped.byte(8192)));
  EXPECT_EQ(readable.readable_until(at(mapped.byte(9000)), at(mapped.byte(16 * 1024))), at(mapped.byte(9000)));
}

TEST(Memory, DeletedOrReplacedFilesAreProbedPageByPage) {
  File deleted(5000);
  Mapping gone = deleted.map(16 * 1024);
  std::remove(deleted.path.c_str());

  File replaced(5000);
  Mapping renamed = replaced.map(16 * 1024);
  File other(64 * 1024);
  ASSERT_EQ(std::rename(other.path.c_str(), replaced.path.c_str()), 0);

  Readable readable = snapshot();
  // The file that now stands at the path is 64 KiB long: only the probe finds the real end.
  for (const Mapping* mapping : {&gone, &renamed}) {
    EXPECT_EQ(readable.readable_until(at(mapping->byte(100)), at(mapping->byte(16 * 1024))), at(mapping->byte(8192)));
  }
  // Without the memory file, a range that needs a probe is unreadable from where it starts.
  Mapping anonymous(kSystemPage, PROT_READ);
  Readable blind = Readable::parse(maps_text(), "/nonexistent-corvantis/mem");
  EXPECT_EQ(blind.readable_until(at(gone.byte(100)), at(gone.byte(200))), at(gone.byte(100)));
  EXPECT_TRUE(blind.readable(anonymous.byte(0), kSystemPage)) << "anonymous memory needs no probe";
}

TEST(Memory, AGuardRegionInsideAReadableMappingIsUnreadable) {
  const std::size_t page = kSystemPage;
  // Pages 0-1 readable, page 2 a guard region, pages 3-4 readable: the map lists one mapping.
  Mapping anonymous(5 * page, PROT_READ | PROT_WRITE);
  if (!install_guard(anonymous.byte(2 * page), page)) GTEST_SKIP() << "this kernel installs no guard regions";
  File file(5 * page);
  Mapping mapped = file.map(5 * page);
  std::vector<const Mapping*> guarded{&anonymous};
  if (install_guard(mapped.byte(2 * page), page)) guarded.push_back(&mapped);
  const std::string maps = maps_text();

  // Asking the page tables, and probing through the memory file where they cannot be asked.
  for (const char* pagemap : {"/proc/self/pagemap", "/nonexistent-corvantis/pagemap"}) {
    Readable readable = Readable::parse(maps, "/proc/self/mem", pagemap);
    for (const Mapping* m : guarded) {
      SCOPED_TRACE(std::string(pagemap) + (m == &anonymous ? ", anonymous" : ", file"));
      // A range before the guard first, then ranges that run into it or start in it: pages found
      // free of guards on the way hide no guard from a later range.
      EXPECT_TRUE(readable.readable(m->byte(0), 16));
      EXPECT_EQ(readable.readable_until(at(m->byte(100)), at(m->byte(5 * page))), at(m->byte(2 * page)));
      EXPECT_FALSE(readable.readable(m->byte(2 * page - 8), 9));
      EXPECT_TRUE(readable.readable(m->byte(2 * page - 8), 8));
      EXPECT_FALSE(readable.readable(m->byte(2 * page + 100), 1));
      EXPECT_EQ(readable.readable_until(at(m->byte(3 * page)), at(m->byte(5 * page))), at(m->byte(5 * page)));
      EXPECT_TRUE(readable.readable(m->byte(page), page));
    }
  }
  // With neither the page tables nor the memory file, memory that may hold a guard counts as
  // unreadable.
  Readable blind = Readable::parse(maps, "/nonexistent-corvantis/mem", "/nonexistent-corvantis/pagemap");
  EXPECT_FALSE(blind.readable(anonymous.byte(0), 16));
}

TEST(Memory, KernelVariablePagesAreUnreadable) {
  const void* vvar = testing::arrow::vvar_address();
  if (vvar == nullptr) GTEST_SKIP() << "no [vvar] mapping";
  Readable readable = snapshot();
  EXPECT_FALSE(readable.readable(vvar, 1));
}

TEST(Memory, MapLinesTheParserSkipsOrReads) {
  struct Case {
    const char* line;
    bool kept;
    std::uint64_t start = 0, end = 0;
    const char* path = nullptr;  // null: no path
  };
  const Case cases[] = {
      {"1000-2000 r--p 00000000 00:00 0", true, 0x1000, 0x2000},
      {"1000-2000 ---p 00000000 00:00 0", false},
      {"1000-2000 -w-p 00000000 00:00 0", false},
      {"10g0-2000 r--p 00000000 00:00 0", false},
      {"1000-20x0 r--p 00000000 00:00 0", false},
      {"1000-2000 r--p 0000z000 00:00 0", false},
      {"1000-2000 r--p 00000000 00:00", false},
      {"+1000-+2000 r--p +0 00:00 +0", true, 0x1000, 0x2000},
      {"++1000-2000 r--p 0 00:00 0", false},
      {"10002000 r--p 00000000 00:00 0", false},
      {"1000- r--p 00000000 00:00 0", false},
      {"ABCDEF000-abcdef001 r-xp 00000000 08:01 42   /opt/a b/lib x.so", true, 0xABCDEF000, 0xabcdef001,
       "/opt/a b/lib x.so"},
      {"1000-2000 r--s 00000000 00:01 7 /memfd:x (deleted)", true, 0x1000, 0x2000, "/memfd:x (deleted)"},
      {"1000-2000 r--p 00000000 00:00 0 [stack]", true, 0x1000, 0x2000},
      {"1000-2000 r--p 00000000 00:00 0 [vvar]", false},
      {"1000-2000 r--p 00000000 00:00 0 [vvar_vclock]", false},
      {"1000-2000 r--p 00000000 00:00 0\r", true, 0x1000, 0x2000},
      {" \t1000-2000 r--p 00000000 00:00 0", true, 0x1000, 0x2000},
      {"10000000000000000-10000000000000001 r--p 0 00:00 0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const Readable parsed = Readable::parse(std::string(c.line) + "\n");
    ASSERT_EQ(parsed.segments().size(), c.kept ? 1u : 0u) << c.line;
    if (!c.kept) continue;
    const Segment& segment = parsed.segments()[0];
    EXPECT_EQ(segment.start, c.start) << c.line;
    EXPECT_EQ(segment.end, c.end) << c.line;
    EXPECT_EQ(segment.path.has_value(), c.path != nullptr) << c.line;
    if (c.path != nullptr && segment.path) {
      EXPECT_EQ(*segment.path, c.path);
    }
  }
  // CRLF line ends and a last line without its newline.
  const Readable several = Readable::parse("1000-2000 r--p 0 00:00 0\r\n3000-4000 r--p 0 00:00 0");
  ASSERT_EQ(several.segments().size(), 2u);
  EXPECT_EQ(several.segments()[1].start, 0x3000u);
}

}  // namespace
}  // namespace corvantis::binding::arrow::memory
