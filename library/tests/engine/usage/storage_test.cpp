/*
 * Tests the on-disk side of usage counting: the month file's text and strict parser, which names
 * count as month files, the UTC month of an instant, the wording of read failures, and how read,
 * scan and update behave on folders that are missing, hold foreign names, are damaged, hold
 * planted links or overflowing sums, or have their lock held elsewhere. Most tests make a folder
 * through one update, change it by hand, then check what read and update return and that the month
 * file keeps its bytes. Forked processes check that two updaters lose nothing and that a lock let
 * go is free at once.
 */
#include "engine/usage/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/usage.hpp"
#include "engine/usage/lock.hpp"
#include "support/timing.hpp"
#include "support/usage_files.hpp"

namespace fs = std::filesystem;
namespace storage = corvantis::engine::usage::storage;
namespace text = corvantis::engine::usage::storage::text;
using corvantis::engine::usage::Shared;
using corvantis::engine::usage::counts::Counts;
using corvantis::testing::LockHolder;
using corvantis::testing::slurp;
using corvantis::testing::TempFolder;
using corvantis::testing::write_file;
using storage::FsKind;

namespace {

// The largest count; any sum that would pass it is reported as an overflow.
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Returns only the permission bits; lstat does not follow a link, so a link is judged itself. A
// failed lstat fails the test and leaves the zeroed stat, giving 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Expected file contents come from the writer's own text form, so tests compare whole files rather
// than single members.
std::string month_json(const Counts& counts) { return storage::month_file_text(counts); }

// A usage folder made by the writer, holding one month file.
struct Folder {
  // Declared before path so that it exists when path is built from it.
  TempFolder temp;
  fs::path path = temp.path() / "usage";
  Shared counters;

  // Every test that starts from Folder sees 2026-05 holding {1, 0, 2, 3, 0} plus the .lock file
  // the update makes; later expectations such as {2, 0, 2, 3, 0} are these numbers plus an
  // increment.
  Folder() { EXPECT_TRUE(storage::update(path, "2026-05", Counts{1, 0, 2, 3, 0}, counters).has_value()); }
};

TEST(MonthFile, WrittenCompactlyInItsOrderAndReadBack) {
  const Counts counts{3, 1, 120, 15, 2};
  // The written form is compact, keeps this fixed member order and ends with one line feed.
  EXPECT_EQ(storage::month_file_text(counts),
            "{\"schema\":\"corvantis.usage/1\",\"requests_sent\":3,\"retries\":1,\"input_tokens\":120,"
            "\"output_tokens\":15,\"cache_answers\":2}\n");
  EXPECT_EQ(storage::parse_month_file(storage::month_file_text(counts)), counts);
  // All five members at 2^64 - 1 survive the round trip, so the whole unsigned 64-bit range is
  // accepted.
  const Counts most{kMost, kMost, kMost, kMost, kMost};
  EXPECT_EQ(storage::parse_month_file(storage::month_file_text(most)), most);
  // Any order, white space around, no line feed at the end.
  EXPECT_EQ(storage::parse_month_file(" {\"cache_answers\": 5, \"output_tokens\": 4, \"input_tokens\": 3,\n"
                                      "\"retries\": 2, \"requests_sent\": 1, \"schema\": \"corvantis.usage/1\"}\r\n\t"),
            (Counts{1, 2, 3, 4, 5}));
}

TEST(MonthFile, StrictReaderRefusesEveryFlawAsInvalidData) {
  const std::string head =
      "{\"schema\":\"corvantis.usage/1\",\"requests_sent\":1,\"retries\":1,\"input_tokens\":1,"
      "\"output_tokens\":1";
  // Each entry breaks a valid document in one way; every one must fail, and with InvalidData
  // rather than another kind.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "null",
      head + "}",                                          // a member missing
      head + ",\"cache_answers\":1,\"cache_answers\":1}",  // repeated
      head + ",\"cache_answers\":1,\"extra\":1}",          // a seventh member
      head + ",\"cache_answers\":-1}",                     // negative
      head + ",\"cache_answers\":1.0}",                    // fractional form
      head + ",\"cache_answers\":1e2}",                    // exponent form
      head + ",\"cache_answers\":18446744073709551616}",   // past 2^64 - 1
      head + ",\"cache_answers\":\"1\"}",                  // a string
      head + ",\"cache_answers\":1}x",                     // trailing text
      head + ",\"cache_answers\":1}{}",                    // a second document
      "{\"schema\":\"corvantis.usage/2\",\"requests_sent\":1,\"retries\":1,\"input_tokens\":1,"
      "\"output_tokens\":1,\"cache_answers\":1}",  // another schema
      "{\"schema\":1,\"requests_sent\":1,\"retries\":1,\"input_tokens\":1,\"output_tokens\":1,"
      "\"cache_answers\":1}",  // schema not a string
      "{\"Schema\":\"corvantis.usage/1\",\"requests_sent\":1,\"retries\":1,\"input_tokens\":1,"
      "\"output_tokens\":1,\"cache_answers\":1}",  // names are exact
  };
  for (const std::string& text : bad) {
    const auto read = storage::parse_month_file(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().kind(), FsKind::InvalidData) << text;
  }
}

TEST(MonthNames, RecognizedNames) {
  // A plus sign in the place of the year's or month's first digit is accepted; a month of 00 or
  // 13, year 0000, a one-digit month, other case, extra suffixes, other separators, a minus or
  // space, a first byte that is no digit or plus, and the folder's own .lock and .update.tmp names
  // are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2026-05.json", true},
      {"0001-01.json", true},
      {"9999-12.json", true},
      {"+026-05.json", true},
      {"2026-+5.json", true},
      {"2026-00.json", false},
      {"2026-13.json", false},
      {"0000-05.json", false},
      {"2026-5.json", false},
      {"2026-05.JSON", false},
      {"2026-05.json.bak", false},
      {"2026_05.json", false},
      {"-026-05.json", false},
      {" 026-05.json", false},
      {"+-26-05.json", false},
      {"2026-+0.json", false},
      {"20x6-05.json", false},
      {"2026-05.jsonx", false},
      {"\xff"
       "026-05.json",
       false},
      {".lock", false},
      {".update.tmp", false},
  };
  for (const auto& [name, recognized] : cases) EXPECT_EQ(storage::recognized_month(name), recognized) << name;
}

TEST(MonthNames, UtcMonthOfAnInstant) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Instants before the epoch give 1970-01 in these cases; the rest sit one second either side of
  // a month or year boundary, including a leap day.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01"},          {-1, "1970-01"},
      {-100000000, "1970-01"}, {951782400, "2000-02"},  // 2000-02-29 00:00:00
      {951868800, "2000-03"},                           // 2000-03-01 00:00:00
      {1798761599, "2026-12"},                          // 2026-12-31 23:59:59
      {1798761600, "2027-01"},                          // 2027-01-01 00:00:00
      {7258118399, "2199-12"}, {7258118400, "2200-01"},
  };
  for (const auto& [at, month] : cases) {
    EXPECT_EQ(storage::month_at(system_clock::time_point(seconds(at))), month) << at;
  }
  // Ties the clock to the naming rules: the current month's file name must be one that scans
  // recognize.
  EXPECT_TRUE(storage::recognized_month(storage::month_now() + ".json"));
}

TEST(ReadFailure, DisplayAndSentence) {
  // own builds an error from a kind and fixed text; the .lock case below uses os(EACCES), a system
  // error, which displays the same words as the fixed unsafe-mode text.
  const auto invalid = storage::FsError::own(FsKind::InvalidData, text::kUnsafeObject);
  const auto unsafe = storage::FsError::own(FsKind::PermissionDenied, text::kUnsafeMode);
  struct Case {
    std::string name;
    storage::FsError source;
    std::string display;
    std::string sentence;
  };
  // The folder case is worded as the folder that corvantis status names and told to move it aside;
  // a file is named and told to move out of that folder. Invalid contents promise that counting
  // starts again; unsafe state asks for modes 0700 and 0600.
  const std::vector<Case> cases = {
      {"usage directory", invalid, "usage directory: invalid contents",
       "cannot read the usage totals: the usage folder that corvantis status names has invalid contents. Move "
       "it aside, and counting starts again."},
      {"2026-05.json", invalid, "2026-05.json: invalid contents",
       "cannot read the usage totals: 2026-05.json has invalid contents. Move it out of the usage folder that "
       "corvantis status names, and counting starts again."},
      {"usage directory", unsafe, "usage directory: unsafe or unreadable state",
       "cannot read the usage totals: the usage folder that corvantis status names has unsafe or unreadable "
       "state. Make it private to your user (folder 0700, files 0600), or move it aside."},
      {".lock", storage::FsError::os(EACCES), ".lock: unsafe or unreadable state",
       "cannot read the usage totals: .lock has unsafe or unreadable state. Make it private to your user "
       "(folder 0700, files 0600), or move it out of the usage folder that corvantis status names."},
  };
  for (const Case& c : cases) {
    const auto failure = storage::ReadFailure::at(c.name, c.source);
    EXPECT_EQ(failure.display(), c.display);
    EXPECT_EQ(failure.sentence(), c.sentence);
  }
}

TEST(Storage, MissingFolderReadsZeroAndTheFirstUpdateMakesItPrivate) {
  const TempFolder temp;
  const fs::path folder = temp.path() / "state" / "corvantis";
  // A read of a missing folder gives zero totals and creates nothing.
  EXPECT_EQ(storage::read(folder, "2026-05"), storage::Totals{});
  EXPECT_FALSE(fs::exists(folder));

  Shared counters;
  // The two updates to 2026-05 add up: {1, 0, 2, 3, 0} plus {1, 1, 0, 0, 4} is {2, 1, 2, 3, 4}.
  ASSERT_TRUE(storage::update(folder, "2026-05", Counts{1, 0, 2, 3, 0}, counters).has_value());
  ASSERT_TRUE(storage::update(folder, "2026-05", Counts{1, 1, 0, 0, 4}, counters).has_value());
  ASSERT_TRUE(storage::update(folder, "2026-06", Counts{5, 0, 0, 0, 0}, counters).has_value());
  // The parent folder made on the way is private too, not only the usage folder itself.
  EXPECT_EQ(mode_of(temp.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / ".lock"), 0600u);
  EXPECT_EQ(mode_of(folder / "2026-05.json"), 0600u);
  // The lock file stays empty; it is only there to be locked.
  EXPECT_EQ(slurp(folder / ".lock"), "");
  EXPECT_EQ(slurp(folder / "2026-05.json"), month_json(Counts{2, 1, 2, 3, 4}));
  // Totals pair the asked month with the sum of all months: {2, 1, 2, 3, 4} plus 2026-06's {5, 0,
  // 0, 0, 0} is {7, 1, 2, 3, 4}.
  EXPECT_EQ(storage::read(folder, "2026-05"), (storage::Totals{Counts{2, 1, 2, 3, 4}, Counts{7, 1, 2, 3, 4}}));
  // A month without a file reads as zero while the all-months sum is unchanged.
  EXPECT_EQ(storage::read(folder, "2027-01"), (storage::Totals{Counts{}, Counts{7, 1, 2, 3, 4}}));
}

TEST(Storage, OtherNamesAreIgnoredAndAPlusYearIsAMonth) {
  Folder f;
  for (const char* name :
       {"2026-00.json", "0000-05.json", "2026-5.json", "2026-05.JSON", "2026-05.json.bak", "notes.txt"}) {
    // These names are not months, so neither their text nor their 0644 mode is checked by scan,
    // read or update.
    write_file(f.path / name, "not json", 0644);
  }
  write_file(f.path / "+026-05.json", month_json(Counts{10, 0, 0, 0, 0}));
  const auto scanned = storage::scan(f.path);
  ASSERT_TRUE(scanned.has_value());
  // The plus-year file is scanned as a month; the expected list has it before 2026-05.json, as '+'
  // sorts before '2' byte by byte.
  EXPECT_EQ(*scanned, (std::vector<storage::MonthFile>{{"+026-05.json", Counts{10, 0, 0, 0, 0}},
                                                       {"2026-05.json", Counts{1, 0, 2, 3, 0}}}));
  // The all-months sum includes the plus-year file: {1, 0, 2, 3, 0} plus {10, 0, 0, 0, 0} is {11,
  // 0, 2, 3, 0}.
  EXPECT_EQ(storage::read(f.path, "2026-05"), (storage::Totals{Counts{1, 0, 2, 3, 0}, Counts{11, 0, 2, 3, 0}}));
  ASSERT_TRUE(storage::update(f.path, "2026-05", Counts{1, 0, 0, 0, 0}, f.counters).has_value());
  // An update leaves foreign files as they were.
  EXPECT_EQ(slurp(f.path / "notes.txt"), "not json");
}

TEST(Storage, LeftoverTemporaryFileIsReused) {
  Folder f;
  // The leftover is longer than any month text written here, so an exact match below shows that no
  // old bytes survive in the new file.
  write_file(f.path / ".update.tmp", std::string(500, 'x'));
  ASSERT_TRUE(storage::update(f.path, "2026-05", Counts{1, 0, 0, 0, 0}, f.counters).has_value());
  EXPECT_EQ(slurp(f.path / "2026-05.json"), month_json(Counts{2, 0, 2, 3, 0}));
  // The temporary name is gone once the update returns.
  EXPECT_FALSE(fs::exists(f.path / ".update.tmp"));
}

// How one damaged folder fails a read and an update.
struct Damage {
  const char* what;
  // Gets the usage folder and a sibling folder for link targets, so a link never points inside the
  // usage folder.
  void (*apply)(const fs::path& folder, const fs::path& outside);
  std::string read_name;      // the read failure's name
  FsKind kind;                // the source's kind, for read and update
  std::string_view own_text;  // the source's fixed text ("" for a system failure)
};

TEST(Storage, DamagedFoldersFailReadAndUpdateAndStayAsTheyWere) {
  const std::vector<Damage> damages = {
      {"folder 0755", [](const fs::path& d, const fs::path&) { ::chmod(d.c_str(), 0755); }, "usage directory",
       FsKind::PermissionDenied, text::kUnsafeMode},
      {"month file 0644", [](const fs::path& d, const fs::path&) { ::chmod((d / "2026-05.json").c_str(), 0644); },
       "2026-05.json", FsKind::PermissionDenied, text::kUnsafeMode},
      {".lock 0640", [](const fs::path& d, const fs::path&) { ::chmod((d / ".lock").c_str(), 0640); }, ".lock",
       FsKind::PermissionDenied, text::kUnsafeMode},
      {"month file is a link",
       [](const fs::path& d, const fs::path& outside) {
         // The target holds a valid month, so the refusal comes from the link itself, not from
         // what it points to.
         write_file(outside / "real.json", month_json(Counts{}));
         fs::create_symlink(outside / "real.json", d / "2026-04.json");
       },
       "2026-04.json", FsKind::InvalidData, text::kUnsafeObject},
      {"month file is a FIFO", [](const fs::path& d, const fs::path&) { ::mkfifo((d / "2026-04.json").c_str(), 0600); },
       "2026-04.json", FsKind::InvalidData, text::kUnsafeObject},
      {"month file is a folder", [](const fs::path& d, const fs::path&) { fs::create_directory(d / "2026-04.json"); },
       "2026-04.json", FsKind::InvalidData, text::kUnsafeObject},
      {"retries -1",
       [](const fs::path& d, const fs::path&) {
         write_file(d / "2026-04.json",
                    "{\"schema\":\"corvantis.usage/1\",\"requests_sent\":1,\"retries\":-1,\"input_tokens\":1,"
                    "\"output_tokens\":1,\"cache_answers\":1}\n");
       },
       "2026-04.json", FsKind::InvalidData, text::kInvalidContents},
      {"a seventh member",
       [](const fs::path& d, const fs::path&) {
         std::string json = month_json(Counts{});
         // Position 1 is just after the opening brace, so the document stays well formed but gains
         // a member.
         json.insert(1, "\"note\":\"x\",");
         write_file(d / "2026-04.json", json);
       },
       "2026-04.json", FsKind::InvalidData, text::kInvalidContents},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    Folder f;
    const fs::path outside = f.temp.path() / "outside";
    fs::create_directory(outside);
    damage.apply(f.path, outside);
    // Kept to show that neither failing read nor failing update rewrote the good month file.
    const std::string before = slurp(f.path / "2026-05.json");

    const auto read = storage::read(f.path, "2026-05");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().name, damage.read_name);
    EXPECT_EQ(read.error().source.kind(), damage.kind);
    EXPECT_EQ(read.error().source.text(), damage.own_text);

    const auto updated = storage::update(f.path, "2026-05", Counts{1, 0, 0, 0, 0}, f.counters);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().kind(), damage.kind);
    // A scan failure carries the read failure, with the name of the file at fault.
    if (const auto* carried = updated.error().read_failure()) {
      EXPECT_EQ(carried->name, damage.read_name);
      EXPECT_EQ(carried->source.text(), damage.own_text);
    } else {
      EXPECT_EQ(updated.error().text(), damage.own_text);
    }
    EXPECT_EQ(slurp(f.path / "2026-05.json"), before);
    // An update must not repair the folder's mode on its way to failing.
    if (damage.read_name == "usage directory") {
      EXPECT_EQ(mode_of(f.path), 0755u);
    }
  }
}

TEST(Storage, FolderThatIsNoDirectoryIsAUsagePath) {
  const TempFolder temp;
  Shared counters;
  const fs::path target = temp.path() / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  // Both a plain file and a link to a folder in the folder's place are refused with the usage-path
  // text, for read and update.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a folder" : "a file");
    const fs::path folder = temp.path() / (link ? "linked" : "file");
    if (link) {
      fs::create_directory_symlink(target, folder);
    } else {
      write_file(folder, "");
    }
    const auto read = storage::read(folder, "2026-05");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().name, "usage directory");
    EXPECT_EQ(read.error().source.text(), text::kUsagePath);
    EXPECT_EQ(read.error().source.kind(), FsKind::InvalidData);
    const auto updated = storage::update(folder, "2026-05", Counts{1, 0, 0, 0, 0}, counters);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().text(), text::kUsagePath);
  }
  // Nothing was written into the real folder through the link.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(Storage, PlantedLinksAreRefusedBeforeAnythingIsWrittenThroughThem) {
  for (const char* planted : {".lock", ".update.tmp"}) {
    SCOPED_TRACE(planted);
    Folder f;
    const fs::path outside = f.temp.path() / "outside";
    fs::create_directory(outside);
    // .lock is removed so that the link stands where the lock file would be made; .update.tmp does
    // not exist in a fresh Folder.
    if (std::string_view(planted) == ".lock") fs::remove(f.path / ".lock");
    // One link to a file that does not exist, one to a file that does.
    fs::create_symlink(outside / "created", f.path / planted);
    auto updated = storage::update(f.path, "2026-05", Counts{1, 0, 0, 0, 0}, f.counters);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().text(), text::kUnsafeObject);
    // The update refused the link without creating the file it points to.
    EXPECT_FALSE(fs::exists(outside / "created"));

    fs::remove(f.path / planted);
    // Second round: a link to a file that exists, whose contents must stay untouched.
    write_file(outside / "victim", "keep");
    fs::create_symlink(outside / "victim", f.path / planted);
    updated = storage::update(f.path, "2026-05", Counts{1, 0, 0, 0, 0}, f.counters);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().text(), text::kUnsafeObject);
    EXPECT_EQ(slurp(outside / "victim"), "keep");
    // The month file keeps the numbers Folder wrote, so the refusal came before any write.
    EXPECT_EQ(slurp(f.path / "2026-05.json"), month_json(Counts{1, 0, 2, 3, 0}));
  }
}

TEST(Storage, SumsPastTheLargestCountAreOverflows) {
  Folder f;
  // March's kMost input tokens plus April's 2 pass the largest count; the failure names
  // 2026-04.json, the file whose addition overflowed.
  write_file(f.path / "2026-03.json", month_json(Counts{0, 0, kMost, 0, 0}));
  write_file(f.path / "2026-04.json", month_json(Counts{0, 0, 2, 0, 0}));
  const auto read = storage::read(f.path, "2026-05");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().name, "2026-04.json");
  EXPECT_EQ(read.error().source.kind(), FsKind::InvalidData);
  EXPECT_EQ(read.error().source.text(), text::kOverflow);
  // An update of another month, even with a zero increment, fails too, as it sums every month
  // file.
  const auto updated = storage::update(f.path, "2026-06", Counts{}, f.counters);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().text(), text::kOverflow);

  // The increment overflows the month, or only the sum of all months.
  Folder g;
  // cache_answers at kMost - 1: adding 2 overflows the April month itself, and for 2026-06 it
  // overflows only the sum of all months.
  write_file(g.path / "2026-04.json", month_json(Counts{0, 0, 0, 0, kMost - 1}));
  for (const char* month : {"2026-04", "2026-06"}) {
    const auto overflow = storage::update(g.path, month, Counts{0, 0, 0, 0, 2}, g.counters);
    ASSERT_FALSE(overflow.has_value()) << month;
    EXPECT_EQ(overflow.error().text(), text::kOverflow) << month;
  }
  // Neither failed update made a file or changed April.
  EXPECT_FALSE(fs::exists(g.path / "2026-06.json"));
  EXPECT_EQ(slurp(g.path / "2026-04.json"), month_json(Counts{0, 0, 0, 0, kMost - 1}));
}

TEST(Storage, ReaderGivesUpOnALockHeldElsewhereAfterOneSecond) {
  Folder f;
  // Holds the lock for three seconds, well past the reader's one-second limit.
  const LockHolder holder(f.path / ".lock", std::chrono::seconds(3));
  ASSERT_TRUE(holder.holding());
  const auto start = std::chrono::steady_clock::now();
  const auto read = storage::read(f.path, "2026-05");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().name, ".lock");
  EXPECT_EQ(read.error().source.kind(), FsKind::TimedOut);
  EXPECT_EQ(read.error().source.text(), text::kLockBusy);
  // About one second of waiting, with 50 ms spare for timer granularity, before giving up with
  // TimedOut and the busy-lock text naming .lock.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(1) + corvantis::testing::kSlack);  // long before the lock is let go
}

// A process forked while the lock is held keeps a copy of the lock file's descriptor. Letting go
// of the lock in the parent must free it for other processes at once, not when that child exits.
TEST(Storage, ALockLetGoIsFreeAlthoughAForkedChildKeepsACopyOfItsDescriptor) {
  TempFolder folder;
  const fs::path path = folder.path() / ".lock";
  auto held = storage::open_private(path, true);
  ASSERT_TRUE(held.has_value());
  // Takes a shared lock through the opened descriptor before the fork, so the child inherits a
  // descriptor for the same open file.
  ASSERT_TRUE(corvantis::engine::usage::lock::shared(held->get()).has_value());
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Lives, holding its copy, until the parent closes the gate.
    ::close(gate[1]);
    char byte;
    // Retries reads that fail; a return of 0 when the parent closes its end ends the wait.
    while (::read(gate[0], &byte, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  held->close();
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // flock locks belong to the open file the child still shares, so this only succeeds if close let
  // go of the lock itself rather than waiting for the last descriptor to close.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock is still held through the child's copy";
  ::close(other);
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(Storage, TwoProcessesUpdatingOneMonthLoseNothing) {
  Folder f;
  // Parent and child raise different members, parent requests_sent and child input_tokens, 60
  // times each; the expected {61, 0, 62, 3, 0} shows no update overwrote another's.
  constexpr int kEach = 60;
  const pid_t child = ::fork();
  if (child == 0) {
    // The child uses its own Shared rather than the copy of the parent's.
    Shared mine;
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      // Failures are counted and reported through the exit status, since gtest assertions in the
      // child do not reach the parent.
      if (!storage::update(f.path, "2026-05", Counts{0, 0, 1, 0, 0}, mine)) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(storage::update(f.path, "2026-05", Counts{1, 0, 0, 0, 0}, f.counters).has_value());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(f.path / "2026-05.json"), month_json(Counts{1 + kEach, 0, 2 + kEach, 3, 0}));
}

}  // namespace
