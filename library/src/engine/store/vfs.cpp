#include "engine/store/vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace corvantis::engine::store::vfs {

namespace {

constexpr char kName[] = "corvantis-gathered";
// The most journal bytes held before they are written: fifteen journaled pages of 4 KiB with
// their numbers and checksums.
constexpr int kHeld = 64 * 1024;

// What SQLite sees of an open file; the platform's own file follows it in the same block.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  // The bytes held for [start, start + size), in a block taken on the first gathered write.
  char* held;
  sqlite3_int64 start;
  int size;
  // True for a rollback journal, whose writes are gathered.
  bool gathers;
  // The failure of a write of held bytes, SQLITE_OK before one: from then on the journal answers
  // every read, write, size, sync, truncate, fetch and file control with it.
  int failed;
};

constexpr int kRealAt = static_cast<int>((sizeof(File) + alignof(std::max_align_t) - 1) /
                                         alignof(std::max_align_t) * alignof(std::max_align_t));

File* self(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
const sqlite3_io_methods& real_methods(const File* f) { return *f->real->pMethods; }
sqlite3_vfs* root_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Writes what is held; the write's own result. A failed write leaves the journal failed for
// good (see vfs.hpp): the bytes it held were reported written, and the file now lacks them.
int flush(File* f) {
  if (f->failed != SQLITE_OK) return f->failed;
  if (f->size == 0) return SQLITE_OK;
  const int size = f->size;
  f->size = 0;
  const int code = real_methods(f).xWrite(f->real, f->held, size, f->start);
  if (code != SQLITE_OK) f->failed = code;
  return code;
}

int x_close(sqlite3_file* file) {
  File* f = self(file);
  // A failed journal is closed as it stands: what is still held is dropped, and SQLite, which
  // saw the failure, treats the journal as incomplete.
  const int flushed = flush(f);
  const int closed = real_methods(f).xClose(f->real);
  std::free(f->held);
  f->held = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File* f = self(file);
  if (const int code = flush(f); code != SQLITE_OK) return code;
  return real_methods(f).xRead(f->real, out, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = self(file);
  if (!f->gathers) return real_methods(f).xWrite(f->real, data, amount, offset);
  if (f->failed != SQLITE_OK) return f->failed;
  if (f->size > 0 && (offset != f->start + f->size || f->size + amount > kHeld)) {
    if (const int code = flush(f); code != SQLITE_OK) return code;
  }
  if (amount > kHeld) return real_methods(f).xWrite(f->real, data, amount, offset);
  if (f->held == nullptr) {
    f->held = static_cast<char*>(std::malloc(kHeld));
    if (f->held == nullptr) return real_methods(f).xWrite(f->real, data, amount, offset);
  }
  if (f->size == 0) f->start = offset;
  std::memcpy(f->held + f->size, data, static_cast<std::size_t>(amount));
  f->size += amount;
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = self(file);
  if (const int code = flush(f); code != SQLITE_OK) return code;
  return real_methods(f).xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  File* f = self(file);
  if (const int code = flush(f); code != SQLITE_OK) return code;
  return real_methods(f).xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = self(file);
  if (const int code = flush(f); code != SQLITE_OK) return code;
  return real_methods(f).xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return real_methods(self(file)).xLock(self(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) { return real_methods(self(file)).xUnlock(self(file)->real, level); }
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_methods(self(file)).xCheckReservedLock(self(file)->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  File* f = self(file);
  if (const int code = flush(f); code != SQLITE_OK) return code;
  return real_methods(f).xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return real_methods(self(file)).xSectorSize(self(file)->real); }
int x_device_characteristics(sqlite3_file* file) {
  return real_methods(self(file)).xDeviceCharacteristics(self(file)->real);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_methods(self(file)).xShmMap(self(file)->real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_methods(self(file)).xShmLock(self(file)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { real_methods(self(file)).xShmBarrier(self(file)->real); }
int x_shm_unmap(sqlite3_file* file, int remove) {
  return real_methods(self(file)).xShmUnmap(self(file)->real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = self(file);
  if (const int code = flush(f); code != SQLITE_OK) return code;
  return real_methods(f).xFetch(f->real, offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_methods(self(file)).xUnfetch(self(file)->real, offset, page);
}

// The methods of a file whose platform methods are of version 1, 2 or 3: the same version, so
// that SQLite never calls one the platform file lacks.
constexpr sqlite3_io_methods methods_of(int version) {
  return sqlite3_io_methods{
      version,        x_close,         x_read,      x_write,       x_truncate,
      x_sync,         x_file_size,     x_lock,      x_unlock,      x_check_reserved_lock,
      x_file_control, x_sector_size,   x_device_characteristics,
      version >= 2 ? x_shm_map : nullptr,
      version >= 2 ? x_shm_lock : nullptr,
      version >= 2 ? x_shm_barrier : nullptr,
      version >= 2 ? x_shm_unmap : nullptr,
      version >= 3 ? x_fetch : nullptr,
      version >= 3 ? x_unfetch : nullptr,
  };
}
constexpr sqlite3_io_methods kMethods[3] = {methods_of(1), methods_of(2), methods_of(3)};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* root = root_of(vfs);
  File* f = self(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealAt);
  std::memset(static_cast<void*>(f->real), 0, static_cast<std::size_t>(root->szOsFile));
  f->held = nullptr;
  f->start = 0;
  f->size = 0;
  f->gathers = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
  f->failed = SQLITE_OK;
  const int code = root->xOpen(root, name, f->real, flags, out_flags);
  // A platform file that was set up is closed through this one, even when the open failed.
  if (f->real->pMethods != nullptr) {
    const int version = f->real->pMethods->iVersion;
    f->base.pMethods = &kMethods[version <= 1 ? 0 : version >= 3 ? 2 : 1];
  }
  return code;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return root_of(vfs)->xDelete(root_of(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return root_of(vfs)->xAccess(root_of(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return root_of(vfs)->xFullPathname(root_of(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return root_of(vfs)->xDlOpen(root_of(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) { root_of(vfs)->xDlError(root_of(vfs), size, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return root_of(vfs)->xDlSym(root_of(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { root_of(vfs)->xDlClose(root_of(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return root_of(vfs)->xRandomness(root_of(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int microseconds) { return root_of(vfs)->xSleep(root_of(vfs), microseconds); }
int x_current_time(sqlite3_vfs* vfs, double* out) { return root_of(vfs)->xCurrentTime(root_of(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return root_of(vfs)->xGetLastError(root_of(vfs), size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return root_of(vfs)->xCurrentTimeInt64(root_of(vfs), out);
}
int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return root_of(vfs)->xSetSystemCall(root_of(vfs), name, call);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return root_of(vfs)->xGetSystemCall(root_of(vfs), name);
}
const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return root_of(vfs)->xNextSystemCall(root_of(vfs), name);
}

const char* registered() noexcept {
  sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
  if (root == nullptr || root->xOpen == nullptr) return nullptr;
  // Immortal: SQLite keeps a pointer to it for the life of the process.
  static sqlite3_vfs vfs{};
  vfs.iVersion = root->iVersion < 3 ? root->iVersion : 3;
  vfs.szOsFile = kRealAt + root->szOsFile;
  vfs.mxPathname = root->mxPathname;
  vfs.zName = kName;
  vfs.pAppData = root;
  vfs.xOpen = x_open;
  vfs.xDelete = x_delete;
  vfs.xAccess = x_access;
  vfs.xFullPathname = x_full_pathname;
  vfs.xDlOpen = root->xDlOpen ? x_dl_open : nullptr;
  vfs.xDlError = root->xDlError ? x_dl_error : nullptr;
  vfs.xDlSym = root->xDlSym ? x_dl_sym : nullptr;
  vfs.xDlClose = root->xDlClose ? x_dl_close : nullptr;
  vfs.xRandomness = x_randomness;
  vfs.xSleep = x_sleep;
  vfs.xCurrentTime = x_current_time;
  vfs.xGetLastError = x_get_last_error;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = root->xCurrentTimeInt64 ? x_current_time_int64 : nullptr;
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = root->xSetSystemCall ? x_set_system_call : nullptr;
    vfs.xGetSystemCall = root->xGetSystemCall ? x_get_system_call : nullptr;
    vfs.xNextSystemCall = root->xNextSystemCall ? x_next_system_call : nullptr;
  }
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return kName;
}

}  // namespace

const char* name() noexcept {
  static const char* const once = registered();
  return once;
}

}  // namespace corvantis::engine::store::vfs
