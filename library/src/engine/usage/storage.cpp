/*
 * Keeps the usage counts on disk, one JSON file per UTC month inside a private folder, read by
 * `read` and rewritten by `update`. Every open goes through `open_private`, `open_verified` or
 * `open_stable_lock`, which refuse links and wrong modes and compare device and inode with the
 * path through `verify_identity`; these checks are repeated after any wait for the lock. `read`
 * takes the shared lock on `.lock` when that file exists and sums every month file that `scan`
 * finds. `update` creates the folder and lock file, takes the exclusive lock through
 * `lock::acquire`, scans, checks for overflow and hands the new counts to `replace`, which writes
 * a temporary file, flushes it and renames it over the month file. Failures travel as `FsError`;
 * when reading, they are wrapped in a `ReadFailure` that names the object at fault, and a failed
 * scan during an update is carried back inside an `FsError`.
 */
#include "engine/usage/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "engine/usage/lock.hpp"

namespace corvantis::engine::usage::storage {

namespace fs = std::filesystem;
using counts::Counts;

// Any error number not listed here becomes `Other`; `FsError::os` keeps the number itself, so
// nothing is lost for `describe`.
FsKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return FsKind::NotFound;
    case EACCES:
    case EPERM:
      return FsKind::PermissionDenied;
    case EEXIST:
      return FsKind::AlreadyExists;
    case EWOULDBLOCK:
      return FsKind::WouldBlock;
    case EINVAL:
      return FsKind::InvalidInput;
    case ETIMEDOUT:
      return FsKind::TimedOut;
    case EINTR:
      return FsKind::Interrupted;
    default:
      return FsKind::Other;
  }
}

FsError FsError::os(int code) {
  FsError e;
  e.kind_ = kind_of_errno(code);
  e.code_ = code;
  return e;
}

FsError FsError::own(FsKind kind, std::string_view text) {
  FsError e;
  e.kind_ = kind;
  e.text_ = text;
  return e;
}

// The carried failure is shared, not copied, so copying the error stays cheap; its kind is the
// kind of the scan's own source failure.
FsError FsError::carrying(ReadFailure failure) {
  FsError e;
  e.kind_ = failure.source.kind();
  e.read_ = std::make_shared<const ReadFailure>(std::move(failure));
  return e;
}

// A carried scan failure takes precedence, then a failure made here (code 0, fixed text), then the
// system's message with its number, for example "No such file or directory (os error 2)".
std::string FsError::describe() const {
  if (read_) return read_->display();
  if (code_ == 0) return std::string(text_);
  return fmt::format("{} (os error {})", std::generic_category().message(code_), code_);
}

ReadFailure ReadFailure::at(std::string_view name, FsError source) {
  return ReadFailure{std::string(name), std::move(source)};
}

std::string ReadFailure::display() const {
  return fmt::format("{}: {}", name,
                     source.kind() == FsKind::InvalidData ? text::kInvalidContents : text::kUnsafeState);
}

// The folder is recognised only by its fixed name `kFolderName`, and is then spoken of as
// `kFolderObject` instead of by that name; every other name is printed as it stands.
std::string ReadFailure::sentence() const {
  const bool folder = name == text::kFolderName;
  const bool invalid = source.kind() == FsKind::InvalidData;
  std::string_view ending;
  if (invalid) {
    ending = folder ? text::kFolderInvalid : text::kFileInvalid;
  } else {
    ending = folder ? text::kFolderUnsafe : text::kFileUnsafe;
  }
  return fmt::format("{}: {} {}", text::kSentenceOpening, folder ? text::kFolderObject : std::string_view(name),
                     ending);
}

// ---- month names ----

namespace {

// Appends `value` in decimal, zero-padded to `width` digits.
char* put_padded(char* out, char* end, std::uint64_t value, int width) {
  // Twenty-four bytes hold any 64-bit decimal (at most 20 digits), so `to_chars` cannot fail here;
  // padding and digits both stop at `end` rather than overrun.
  char digits[24];
  auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<int>(stop - digits);
  for (int i = length; i < width && out < end; ++i) *out++ = '0';
  for (char* d = digits; d < stop && out < end; ++d) *out++ = *d;
  return out;
}

// An unsigned number as ordinary parsing reads it: an optional `+`, then one or more digits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t most) {
  // Stops as soon as the value passes `most`, so a long run of digits can never wrap around the
  // 64-bit value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > most) return std::nullopt;
  }
  return value;
}

}  // namespace

MonthText month_text(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Days since 1970-01-01 to a proleptic Gregorian date (civil from days).
  const std::uint64_t days = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 86400;
  // Worked through for the epoch (days 0): z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10,
  // so month 1 and year 369 + 1600 + 1 = 1970, giving "1970-01". Years run from March, so January
  // and February add one to the year.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  // With years padded to four digits and the month to two, the text is 7 bytes for any year below
  // 10000, well inside the 32-byte buffer.
  MonthText text;
  char* const begin = text.bytes.data();
  char* const end = begin + text.bytes.size();
  char* out = put_padded(begin, end, year, 4);
  *out++ = '-';
  out = put_padded(out, end, month, 2);
  text.size = static_cast<std::size_t>(out - begin);
  return text;
}

std::string month_at(std::chrono::system_clock::time_point at) { return std::string(month_text(at).view()); }

std::string month_now() { return month_at(std::chrono::system_clock::now()); }

bool recognized_month(std::string_view name) {
  // The size and fixed positions alone pin the layout: "2026-05.json" is 12 bytes, with '-' at
  // index 4 and ".json" from index 7.
  if (name.size() != 12 || name[4] != '-' || name.substr(7) != text::kMonthSuffix) return false;
  const auto year = parse_unsigned(name.substr(0, 4), std::numeric_limits<std::uint16_t>::max());
  // Year 0 is refused; the `uint16_t` and `uint8_t` ceilings only bound parsing, and the month
  // range is checked afterwards.
  if (!year || *year == 0) return false;
  const auto month = parse_unsigned(name.substr(5, 2), std::numeric_limits<std::uint8_t>::max());
  return month && *month >= 1 && *month <= 12;
}

// ---- the month file ----

namespace {

// The order here is both the order of members written by `month_file_text` and the bit order in
// `parse_month_file`; the indexes must match `count_field`.
constexpr std::string_view kCountNames[] = {"requests_sent", "retries", "input_tokens", "output_tokens",
                                            "cache_answers"};

// Any index from 4 up maps to `cache_answers`, so callers must stay within the five names.
std::uint64_t* count_field(Counts& counts, std::size_t index) {
  switch (index) {
    case 0:
      return &counts.requests_sent;
    case 1:
      return &counts.retries;
    case 2:
      return &counts.input_tokens;
    case 3:
      return &counts.output_tokens;
    default:
      return &counts.cache_answers;
  }
}

FsError invalid_data() { return FsError::own(FsKind::InvalidData, text::kInvalidContents); }

}  // namespace

std::string month_file_text(const Counts& counts) {
  std::string out;
  core::json::Writer w(out);
  // `count_field` needs a mutable `Counts`, so the writer reads from a copy rather than the
  // caller's const object.
  Counts copy = counts;
  w.begin_object().key("schema").string(text::kSchema);
  for (std::size_t i = 0; i < std::size(kCountNames); ++i)
    w.key(kCountNames[i]).unsigned_integer(*count_field(copy, i));
  w.end_object();
  out.push_back('\n');
  return out;
}

std::expected<Counts, FsError> parse_month_file(std::string_view text) {
  core::json::Reader reader(text);
  if (!reader.enter_object()) return std::unexpected(invalid_data());
  Counts counts;
  // All six bits set gives 0x3f, which is checked at the end, so a missing member is invalid just
  // like an unknown one.
  unsigned seen = 0;  // bit 0: schema; bits 1-5: the counts in order
  for (;;) {
    auto name = reader.next_member();
    // An empty outer result is a parse fault; an empty inner one is the end of the object.
    if (!name) return std::unexpected(invalid_data());
    if (!*name) break;
    std::size_t bit = 0;
    if (**name != "schema") {
      const auto* found = std::find(std::begin(kCountNames), std::end(kCountNames), **name);
      if (found == std::end(kCountNames)) return std::unexpected(invalid_data());
      bit = static_cast<std::size_t>(found - std::begin(kCountNames)) + 1;
    }
    // A member seen twice is refused instead of letting the later value win.
    if ((seen & (1u << bit)) != 0) return std::unexpected(invalid_data());
    seen |= 1u << bit;
    if (bit == 0) {
      auto schema = reader.read_string();
      if (!schema || *schema != text::kSchema) return std::unexpected(invalid_data());
    } else {
      auto number = reader.read_number();
      if (!number || !number->is_unsigned()) return std::unexpected(invalid_data());
      *count_field(counts, bit - 1) = number->unsigned_value();
    }
  }
  // `finish` must succeed too, so trailing text after the object makes the whole file invalid.
  if (!reader.finish() || seen != 0x3f) return std::unexpected(invalid_data());
  return counts;
}

// ---- descriptors and checks ----

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // The self check keeps `a = std::move(a)` from closing the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() { close(); }

void Descriptor::close() {
  if (fd_ >= 0) {
    // A lock belongs to the open file, which a child forked meanwhile shares through its copy of
    // the descriptor: closing ours alone would leave the lock held until that child exits.
    // Unlocking first lets it go for every copy (and does nothing where no lock was taken).
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  fd_ = -1;
}

namespace {

// Every open in the usage folder refuses a symbolic link and keeps the descriptor from exec.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC;

std::unexpected<FsError> os_failure(int code) { return std::unexpected(FsError::os(code)); }
std::unexpected<FsError> own_failure(FsKind kind, std::string_view text) {
  return std::unexpected(FsError::own(kind, text));
}

// The failure of an open: a link refused by O_NOFOLLOW is an unsafe object, like a link found
// by `verify_identity`.
std::unexpected<FsError> open_failure(const fs::path& path, int code) {
  // ELOOP also has other causes, so it is only reported as an unsafe object when `lstat` confirms
  // that the final name is itself a link.
  if (code == ELOOP) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return own_failure(FsKind::InvalidData, text::kUnsafeObject);
    }
  }
  return os_failure(code);
}

std::expected<void, FsError> check_mode(int fd, unsigned mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  // Only the nine permission bits are compared, and exactly: 0400 is refused as readily as 0644.
  if ((st.st_mode & 0777) != mode) return own_failure(FsKind::PermissionDenied, text::kUnsafeMode);
  return {};
}

// The checks of a freshly opened private file.
std::expected<Descriptor, FsError> checked_private(const fs::path& path, Descriptor file) {
  if (auto same = verify_identity(path, file.get(), false); !same) return core::failure(same);
  if (auto mode = check_mode(file.get(), 0600); !mode) return core::failure(mode);
  return file;
}

// Examines the folder without following links: a directory with permissions exactly 0700.
std::expected<void, FsError> examine_folder(const fs::path& folder, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return own_failure(FsKind::InvalidData, text::kUsagePath);
  if ((st.st_mode & 0777) != 0700) return own_failure(FsKind::PermissionDenied, text::kUnsafeMode);
  return {};
}

std::expected<std::string, FsError> read_whole(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, FsError> sync(int fd) {
  if (::fsync(fd) != 0) return os_failure(errno);
  return {};
}

// Creates the folder and every missing parent with mode 0700; what already exists is left as
// it is (and examined afterwards).
std::expected<void, FsError> create_folders(const fs::path& folder) {
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    // The root part is skipped, and so is the empty last part that a trailing slash yields; for
    // "/a/b" the folders made are "/a" and then "/a/b".
    if (part == at.root_path() || part.empty()) continue;
    // EEXIST is accepted even when the name is not a directory; callers catch that afterwards with
    // `examine_folder`.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
  }
  return {};
}

std::string month_file_name(std::string_view month) { return fmt::format("{}{}", month, text::kMonthSuffix); }

// The pointer aims into `files` and is valid only while that vector is neither changed nor
// destroyed.
const Counts* find_month(const std::vector<MonthFile>& files, std::string_view name) {
  for (const MonthFile& file : files) {
    if (file.name == name) return &file.counts;
  }
  return nullptr;
}

}  // namespace

std::expected<void, FsError> verify_identity(const fs::path& path, int fd, bool folder) {
  struct stat named {};
  // `lstat` reads the name without following it, while `fstat` reads what was opened, so a name
  // swapped after the open shows up as a different device or inode.
  if (::lstat(path.c_str(), &named) != 0) return os_failure(errno);
  const bool right_type = folder ? S_ISDIR(named.st_mode) : S_ISREG(named.st_mode);
  if (S_ISLNK(named.st_mode) || !right_type) return own_failure(FsKind::InvalidData, text::kUnsafeObject);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return os_failure(errno);
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return own_failure(FsKind::InvalidData, text::kIdentityChanged);
  }
  return {};
}

std::expected<Descriptor, FsError> open_private(const fs::path& path, bool create) {
  // There is no O_TRUNC, so an existing file keeps its contents until the caller truncates it.
  const int fd = ::open(path.c_str(), O_RDWR | kOpenFlags | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return open_failure(path, errno);
  return checked_private(path, Descriptor(fd));
}

std::expected<Descriptor, FsError> open_verified(const fs::path& path, bool folder, unsigned mode) {
  // Non-blocking, so that a planted FIFO is refused by the checks instead of hanging the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | kOpenFlags);
  if (fd < 0) return open_failure(path, errno);
  Descriptor opened(fd);
  if (auto same = verify_identity(path, fd, folder); !same) return core::failure(same);
  if (auto checked = check_mode(fd, mode); !checked) return core::failure(checked);
  return opened;
}

std::expected<Descriptor, FsError> open_stable_lock(const fs::path& path) {
  // O_EXCL makes the create fail on an existing name rather than open it; that name is then opened
  // without creating and passes the same checks.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600);
  if (fd >= 0) return checked_private(path, Descriptor(fd));
  if (errno != EEXIST) return open_failure(path, errno);
  return open_private(path, false);
}

// ---- reading ----

std::expected<std::vector<MonthFile>, ReadFailure> scan(const fs::path& folder) {
  const auto folder_failure = [](FsError e) {
    return std::unexpected(ReadFailure::at(text::kFolderName, std::move(e)));
  };
  std::vector<std::string> names;
  {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags);
    // This `open_failure` never succeeds; `.error()` takes the FsError out of it to be renamed as
    // a folder failure.
    if (fd < 0) return folder_failure(open_failure(folder, errno).error());
    // On success the DIR owns `fd`, and `closedir` closes it; on failure `fd` must be closed by
    // hand.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      const int code = errno;
      ::close(fd);
      return folder_failure(FsError::os(code));
    }
    for (;;) {
      // `readdir` signals both the end and an error with null, so errno is cleared first to tell
      // them apart.
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        const int code = errno;
        ::closedir(listing);
        if (code != 0) return folder_failure(FsError::os(code));
        break;
      }
      // A name that is not ASCII is never a month name, so reading the bytes as they are
      // recognizes exactly the names a UTF-8 reading would.
      if (recognized_month(entry->d_name)) names.emplace_back(entry->d_name);
    }
  }
  // Sorting the plain strings gives byte order, as the header promises.
  std::sort(names.begin(), names.end());

  std::vector<MonthFile> files;
  files.reserve(names.size());
  for (std::string& name : names) {
    const fs::path path = folder / name;
    const auto fail = [&](FsError e) { return std::unexpected(ReadFailure::at(name, std::move(e))); };
    auto file = open_verified(path, false, 0600);
    if (!file) return fail(file.error());
    auto text = read_whole(file->get());
    if (!text) return fail(text.error());
    auto counts = parse_month_file(*text);
    if (!counts) return fail(counts.error());
    // A second check after reading catches a file swapped or replaced while its contents were
    // read.
    if (auto same = verify_identity(path, file->get(), false); !same) return fail(same.error());
    files.push_back(MonthFile{std::move(name), *counts});
  }
  return files;
}

std::expected<Totals, ReadFailure> read(const fs::path& folder, std::string_view month) {
  const auto folder_failure = [](FsError e) {
    return std::unexpected(ReadFailure::at(text::kFolderName, std::move(e)));
  };
  const auto lock_failure = [](FsError e) { return std::unexpected(ReadFailure::at(text::kLockFile, std::move(e))); };
  const fs::path lock_path = folder / text::kLockFile;
  for (;;) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      // A missing folder means nothing has been counted yet, so the result is all zeros rather
      // than a failure.
      if (errno == ENOENT) return Totals{};
      return folder_failure(FsError::os(errno));
    }
    if (auto examined = examine_folder(folder, st); !examined) return folder_failure(examined.error());
    auto dir = open_verified(folder, true, 0700);
    if (!dir) return folder_failure(dir.error());

    Descriptor lock;
    struct stat lock_st {};
    // Without a lock file no writer has run, so the scan goes ahead without a lock; a failure in
    // that case is retried below.
    if (::lstat(lock_path.c_str(), &lock_st) != 0) {
      if (errno != ENOENT) return lock_failure(FsError::os(errno));
    } else {
      auto opened = open_verified(lock_path, false, 0600);
      if (!opened) return lock_failure(opened.error());
      if (auto held = lock::shared(opened->get()); !held) return lock_failure(held.error());
      // The lock may have been waited on for up to a second, so the name is checked again to still
      // be the file that was locked.
      if (auto same = verify_identity(lock_path, opened->get(), false); !same) return lock_failure(same.error());
      lock = std::move(*opened);
    }
    // This also runs after the wait for the lock, so it confirms the folder still names the
    // directory opened above.
    if (auto same = verify_identity(folder, dir->get(), true); !same) return folder_failure(same.error());

    auto files = scan(folder);
    if (!files) {
      // A writer may have begun meanwhile; the second pass reads under its lock.
      if (lock.get() < 0 && ::lstat(lock_path.c_str(), &lock_st) == 0) continue;
      return core::failure(std::move(files));
    }
    Totals totals;
    const std::string name = month_file_name(month);
    for (const MonthFile& file : *files) {
      // The sum runs in name order, so an overflow is blamed on the first file whose counts carry
      // the total past 2^64 - 1.
      auto sum = totals.all.checked_add(file.counts);
      if (!sum) return std::unexpected(ReadFailure::at(file.name, FsError::own(FsKind::InvalidData, text::kOverflow)));
      totals.all = *sum;
      if (file.name == name) totals.month = file.counts;
    }
    return totals;
  }
}

// ---- writing ----

std::expected<void, FsError> replace(const fs::path& folder, int folder_fd, std::string_view name,
                                     const Counts& counts) {
  const fs::path temp = folder / text::kTempFile;
  auto file = open_private(temp, true);
  if (!file) return core::failure(file);
  // The temporary file may be left over from an earlier write that failed, and may be longer than
  // the new body, so it is emptied first.
  if (::ftruncate(file->get(), 0) != 0) return os_failure(errno);
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return os_failure(errno);
  const std::string body = month_file_text(counts);
  std::string_view rest = body;
  // `write` may take only part of the buffer, so it is called again with the rest; EINTR retries
  // and a zero return stops with WriteZero.
  while (!rest.empty()) {
    const ssize_t n = ::write(file->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return own_failure(FsKind::WriteZero, text::kWriteZero);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushing before the rename means the month file's name is never moved onto contents that are
  // not yet on disk.
  if (auto synced = sync(file->get()); !synced) return synced;
  // The name is checked once more because the rename below works by name, not by descriptor.
  if (auto same = verify_identity(temp, file->get(), false); !same) return same;
  file->close();
  const std::string target(name);
  // Both names are taken relative to the folder descriptor checked by the caller, so the rename
  // happens in that directory even if the path now leads elsewhere; until it succeeds, the month
  // file keeps its old contents.
  if (::renameat(folder_fd, std::string(text::kTempFile).c_str(), folder_fd, target.c_str()) != 0) {
    return os_failure(errno);
  }
  // Flushing the folder makes the rename itself durable.
  return sync(folder_fd);
}

std::expected<void, FsError> update(const fs::path& folder, std::string_view month, const Counts& increment,
                                    Shared& counters) {
  if (auto made = create_folders(folder); !made) return made;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return os_failure(errno);
  if (auto examined = examine_folder(folder, st); !examined) return examined;
  auto dir = open_verified(folder, true, 0700);
  if (!dir) return core::failure(dir);

  const fs::path lock_path = folder / text::kLockFile;
  auto lock = open_stable_lock(lock_path);
  if (!lock) return core::failure(lock);
  if (auto held = lock::acquire(lock->get(), counters); !held) return held;
  // Checked again after the wait in `acquire`, because the folder or the lock file may have been
  // replaced while this process waited.
  if (auto same = verify_identity(folder, dir->get(), true); !same) return same;
  if (auto same = verify_identity(lock_path, lock->get(), false); !same) return same;

  auto files = scan(folder);
  // The scan's `ReadFailure` is kept whole inside the `FsError`, so the caller can still name the
  // file at fault.
  if (!files) return std::unexpected(FsError::carrying(std::move(files).error()));
  Counts all;
  for (const MonthFile& file : *files) {
    auto sum = all.checked_add(file.counts);
    if (!sum) return own_failure(FsKind::InvalidData, text::kOverflow);
    all = *sum;
  }
  const std::string name = month_file_name(month);
  const Counts* current = find_month(*files, name);
  auto next = (current != nullptr ? *current : Counts{}).checked_add(increment);
  // The grand total plus the increment must also fit, so later reads never overflow; for example,
  // if other months already hold 2^64 - 1 requests, adding 1 fails even when this month alone
  // would have room.
  if (!next || !all.checked_add(increment)) return own_failure(FsKind::InvalidData, text::kOverflow);

  // When the month has no file yet, the lock file and the folder are flushed first, so entries
  // made so far, such as a freshly created lock file, are on disk before the new month file is
  // renamed in.
  if (current == nullptr) {
    if (auto synced = sync(lock->get()); !synced) return synced;
    if (auto synced = sync(dir->get()); !synced) return synced;
  }
  return replace(folder, dir->get(), name, *next);
  // The lock file closes here, releasing the lock, and then the folder.
}

}  // namespace corvantis::engine::usage::storage
