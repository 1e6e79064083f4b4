#include "platform/sqlite_vfs.h"

#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/sqlite_library.h"

namespace zel::platform {

namespace {

constexpr char kName[] = "zelimgio";

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

// The file as SQLite sees it; the base VFS's file follows it in memory.
struct File {
  sqlite3_file file;     // pMethods: one of kMethods
  const char* name;      // the database's full path (valid until xClose)
  std::uint64_t filled;  // bit r: shared-memory region r is known to have its blocks
};

sqlite3_file* Base(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1);
}

const sqlite3_io_methods& M(sqlite3_file* f) { return *Base(f)->pMethods; }

// Faults in [p, p + size) writable so that every page has its blocks; false
// where a store would raise SIGBUS (no space). A kernel without the advice
// (before 5.14) is asked for free space instead.
bool Fill(volatile void* p, int size, const char* name) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(size);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the mapping's own address, page aligned
  if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0) return true;
  if (errno != EINVAL) return false;  // EFAULT: no space for a page; ENOMEM, EIO
  struct statvfs fs {};
  return name && statvfs(name, &fs) == 0 &&
         static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize >=
             static_cast<std::uint64_t>(size) * 2;
}

int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  errno = 0;
  int rc = M(f).xShmMap(Base(f), region, size, extend, pp);
  // The base extends the file with writes: out of space is SQLITE_FULL, as
  // for every other file.
  if (rc == SQLITE_IOERR_SHMSIZE && (errno == ENOSPC || errno == EDQUOT)) return SQLITE_FULL;
  if (rc != SQLITE_OK || !*pp)
    return rc;  // SQLITE_READONLY: a read-only mapping is never stored to
  auto* file = reinterpret_cast<File*>(f);
  const std::uint64_t bit = region < 64 ? std::uint64_t{1} << region : 0;
  if (file->filled & bit) return rc;
  if (!Fill(*pp, size, file->name)) {
    *pp = nullptr;  // the caller keeps what it is given even with an error
    return SQLITE_FULL;
  }
  file->filled |= bit;
  return rc;
}

int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  reinterpret_cast<File*>(f)->filled = 0;
  return M(f).xShmUnmap(Base(f), deleteFlag);
}

int Close(sqlite3_file* f) {
  int rc = M(f).xClose(Base(f));
  f->pMethods = nullptr;
  return rc;
}
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return M(f).xRead(Base(f), p, n, at);
}
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  return M(f).xWrite(Base(f), p, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return M(f).xTruncate(Base(f), size); }
int Sync(sqlite3_file* f, int flags) { return M(f).xSync(Base(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f).xFileSize(Base(f), size); }
int Lock(sqlite3_file* f, int level) { return M(f).xLock(Base(f), level); }
int Unlock(sqlite3_file* f, int level) { return M(f).xUnlock(Base(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return M(f).xCheckReservedLock(Base(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return M(f).xFileControl(Base(f), op, arg); }
int SectorSize(sqlite3_file* f) { return M(f).xSectorSize(Base(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f).xDeviceCharacteristics(Base(f)); }
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return M(f).xShmLock(Base(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { M(f).xShmBarrier(Base(f)); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** pp) {
  return M(f).xFetch(Base(f), at, n, pp);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return M(f).xUnfetch(Base(f), at, p); }

// By the base file's version: the calls it lacks are not offered either.
constexpr sqlite3_io_methods MethodsOf(int version) {
  return {version,
          Close,
          Read,
          Write,
          Truncate,
          Sync,
          FileSize,
          Lock,
          Unlock,
          CheckReservedLock,
          FileControl,
          SectorSize,
          DeviceCharacteristics,
          version >= 2 ? ShmMap : nullptr,
          version >= 2 ? ShmLock : nullptr,
          version >= 2 ? ShmBarrier : nullptr,
          version >= 2 ? ShmUnmap : nullptr,
          version >= 3 ? Fetch : nullptr,
          version >= 3 ? Unfetch : nullptr};
}
constexpr sqlite3_io_methods kMethods[] = {MethodsOf(1), MethodsOf(2), MethodsOf(3)};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<File*>(f);
  file->file.pMethods = nullptr;
  file->name = name;
  file->filled = 0;
  sqlite3_file* base = Base(f);
  base->pMethods = nullptr;
  int rc = g_base->xOpen(g_base, name, base, flags, outFlags);
  // Once the base file has methods it is closed through them, even after a failure.
  if (base->pMethods) {
    const int version = base->pMethods->iVersion;
    file->file.pMethods = &kMethods[version >= 3 ? 2 : version < 1 ? 0 : version - 1];
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  return g_base->xDelete(g_base, name, syncDir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))() {
  return g_base->xDlSym(g_base, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return g_base->xSleep(g_base, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_base->xCurrentTimeInt64(g_base, out);
}

}  // namespace

const char* RegistryVfs() {
  static bool tried = false;
  static bool registered = false;
  if (tried) return registered ? kName : nullptr;
  tried = true;
  g_base = Sql().vfs_find(nullptr);
  // Versions 1 and 2 of the VFS are all that is forwarded (3 adds the system
  // call overrides of tests).
  if (!g_base || g_base->iVersion < 2) return nullptr;
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = kName;
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  registered = Sql().vfs_register(&g_vfs, 0) == SQLITE_OK;
  return registered ? kName : nullptr;
}

}  // namespace zel::platform
