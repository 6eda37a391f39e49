// The usage folder on disk: one JSON file of `Counts` per UTC month, the lock file whose `flock`
// serialises the writer and the readers, and the temporary file through which a month file is
// replaced. Every object opened here must be the private regular file (or, for the folder, the
// directory) that its path names: symbolic links are refused, folders are 0700, files 0600, and
// the device and inode of every opened object are compared with its path.
//
// Nothing else in the folder is read or touched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/usage/counts.hpp"

namespace corvantis::engine::usage {
struct Shared;
}  // namespace corvantis::engine::usage

namespace corvantis::engine::usage::storage {

// The fixed texts of the usage folder.
namespace text {
// Names inside the folder, and the month files' schema.
inline constexpr std::string_view kLockFile = ".lock";
inline constexpr std::string_view kTempFile = ".update.tmp";
inline constexpr std::string_view kMonthSuffix = ".json";
inline constexpr std::string_view kSchema = "corvantis.usage/1";
// The name a read failure of the folder itself carries.
inline constexpr std::string_view kFolderName = "usage directory";

// The texts of the failures made here (the operating system's own carry its text).
inline constexpr std::string_view kUsagePath = "usage path";
inline constexpr std::string_view kUnsafeMode = "unsafe usage mode";
inline constexpr std::string_view kUnsafeObject = "unsafe usage object";
inline constexpr std::string_view kIdentityChanged = "usage identity changed";
inline constexpr std::string_view kOverflow = "usage overflow";
inline constexpr std::string_view kLockBusy = "usage lock busy";
inline constexpr std::string_view kCounterLockPoisoned = "usage counter lock poisoned";
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";

// The display text of a read failure: its name, ": " and one of these.
inline constexpr std::string_view kInvalidContents = "invalid contents";
inline constexpr std::string_view kUnsafeState = "unsafe or unreadable state";

// The user-facing sentence of a read failure: the opening, the object and an ending.
inline constexpr std::string_view kSentenceOpening = "cannot read the usage totals";
inline constexpr std::string_view kFolderObject = "the usage folder that corvantis status names";
inline constexpr std::string_view kFolderInvalid = "has invalid contents. Move it aside, and counting starts again.";
inline constexpr std::string_view kFileInvalid =
    "has invalid contents. Move it out of the usage folder that corvantis status names, and "
    "counting starts again.";
inline constexpr std::string_view kFolderUnsafe =
    "has unsafe or unreadable state. Make it private to your user (folder 0700, files 0600), or "
    "move it aside.";
inline constexpr std::string_view kFileUnsafe =
    "has unsafe or unreadable state. Make it private to your user (folder 0700, files 0600), or "
    "move it out of the usage folder that corvantis status names.";
}  // namespace text

// The kind of a file-system failure.
enum class FsKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Other,
};

// The kind the operating system's error number stands for.
FsKind kind_of_errno(int code);

struct ReadFailure;

// A file-system failure: one the operating system reported (with its error number), one made
// here (with its fixed text), or a failed scan carried through an update.
class FsError {
 public:
  static FsError os(int code);
  static FsError own(FsKind kind, std::string_view text);
  // A scan failure handed on by an update: the kind of the failure's source, and the failure.
  static FsError carrying(ReadFailure failure);

  FsKind kind() const { return kind_; }
  // The operating system's error number; 0 for a failure made here.
  int code() const { return code_; }
  // The fixed text of a failure made here, else empty.
  std::string_view text() const { return text_; }
  // The scan failure an update carries, else null.
  const ReadFailure* read_failure() const { return read_.get(); }
  // For people: the fixed text, the carried failure's display text, or the system's text.
  std::string describe() const;

 private:
  FsKind kind_ = FsKind::Other;
  int code_ = 0;
  std::string_view text_;
  std::shared_ptr<const ReadFailure> read_;
};

// A failed read, named after the object at fault: `text::kFolderName` for the folder, ".lock"
// for the lock file, or a month file's name.
struct ReadFailure {
  std::string name;
  FsError source;

  static ReadFailure at(std::string_view name, FsError source);
  // "NAME: invalid contents" for invalid data, else "NAME: unsafe or unreadable state".
  std::string display() const;
  // The sentence the usage check refuses requests with.
  std::string sentence() const;
};

// A month text ("2026-05") built without allocating; long enough for any year.
struct MonthText {
  std::array<char, 32> bytes{};
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// The UTC month of a wall-clock instant: the year in at least four digits, a hyphen and the
// month in two. An instant before 1970 gives January 1970.
MonthText month_text(std::chrono::system_clock::time_point at);
std::string month_at(std::chrono::system_clock::time_point at);
// The current UTC month.
std::string month_now();
// Whether a folder entry is a month file's name: 12 bytes, a year from 1 to 65535 in bytes 0-3
// and a month from 1 to 12 in bytes 5-6 (each read as an unsigned number, so a leading `+`
// passes), a hyphen at byte 4 and ".json" after.
bool recognized_month(std::string_view name);

// The month file's text: the compact object and a line feed.
std::string month_file_text(const counts::Counts& counts);
// Reads a month file strictly: all six members exactly once in any order, no other member,
// the schema exactly, whole counts from 0 to 2^64 - 1, only white space after. Any fault is
// invalid data.
std::expected<counts::Counts, FsError> parse_month_file(std::string_view text);

// An open file descriptor, closed when dropped.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Opens a file for reading and writing (created 0600 when `create` is set and it is missing,
// never truncated), then checks it with `verify_identity` and its permission bits (exactly
// 0600, else "unsafe usage mode").
std::expected<Descriptor, FsError> open_private(const std::filesystem::path& path, bool create);
// Opens a file or folder read-only, then checks it with `verify_identity` and its permission
// bits (exactly `mode`, else "unsafe usage mode").
std::expected<Descriptor, FsError> open_verified(const std::filesystem::path& path, bool folder, unsigned mode);
// The path, examined without following links, is a directory (`folder`) or a regular file,
// else "unsafe usage object", and is the object open as `fd`, else "usage identity changed".
std::expected<void, FsError> verify_identity(const std::filesystem::path& path, int fd, bool folder);
// Opens the lock file for reading and writing, creating it (exclusively, 0600) when missing.
std::expected<Descriptor, FsError> open_stable_lock(const std::filesystem::path& path);

// A month's counts and the sum over all month files.
struct Totals {
  counts::Counts month;
  counts::Counts all;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// One month file read by a scan.
struct MonthFile {
  std::string name;
  counts::Counts counts;
  friend bool operator==(const MonthFile&, const MonthFile&) = default;
};

// The counts of `month` and of all month files, read under the shared lock (zeros when there
// is no folder).
std::expected<Totals, ReadFailure> read(const std::filesystem::path& folder, std::string_view month);
// Every month file of the folder, in ascending byte order of name.
std::expected<std::vector<MonthFile>, ReadFailure> scan(const std::filesystem::path& folder);
// Adds `increment` to the month's file under the exclusive lock, creating the folder (and its
// missing parents, 0700) and the lock file as needed. While waiting for the lock it sleeps on
// the counters' condition variable. On failure the month file keeps its previous content.
std::expected<void, FsError> update(const std::filesystem::path& folder, std::string_view month,
                                    const counts::Counts& increment, Shared& counters);
// Writes one month file through the temporary file, flushes it and moves it into place.
std::expected<void, FsError> replace(const std::filesystem::path& folder, int folder_fd, std::string_view name,
                                     const counts::Counts& counts);

}  // namespace corvantis::engine::usage::storage
