// Structured storage: IStorage trees of named streams and storages, held in
// memory or in a compound file (the OLE2 compound document format).
// Provided by libzelplatform.so.
#pragma once

#include <zelimgio/com.h>

// Access, sharing and creation modes (grfMode).
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_PRIORITY = 0x00040000;
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_CONVERT = 0x00020000;
constexpr DWORD STGM_DIRECT = 0x00000000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;
constexpr DWORD STGM_NOSCRATCH = 0x00100000;
constexpr DWORD STGM_NOSNAPSHOT = 0x00200000;
constexpr DWORD STGM_DIRECT_SWMR = 0x00400000;
constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;
constexpr DWORD STGM_SIMPLE = 0x08000000;

// Commit flags.
constexpr DWORD STGC_DEFAULT = 0;
constexpr DWORD STGC_OVERWRITE = 1;
constexpr DWORD STGC_ONLYIFCURRENT = 2;
constexpr DWORD STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4;
constexpr DWORD STGC_CONSOLIDATE = 8;

// MoveElementTo flags.
constexpr DWORD STGMOVE_MOVE = 0;
constexpr DWORD STGMOVE_COPY = 1;

// Storage results beyond those in com.h.
constexpr HRESULT STG_E_PATHNOTFOUND = static_cast<HRESULT>(0x80030003u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008u);
constexpr HRESULT STG_E_SHAREVIOLATION = static_cast<HRESULT>(0x80030020u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = static_cast<HRESULT>(0x80030050u);
constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
constexpr HRESULT STG_E_INVALIDHEADER = static_cast<HRESULT>(0x800300FBu);
constexpr HRESULT STG_E_INVALIDNAME = static_cast<HRESULT>(0x800300FCu);
constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = static_cast<HRESULT>(0x800300FEu);
constexpr HRESULT STG_E_INVALIDFLAG = static_cast<HRESULT>(0x800300FFu);
constexpr HRESULT STG_E_NOTCURRENT = static_cast<HRESULT>(0x80030101u);
constexpr HRESULT STG_E_REVERTED = static_cast<HRESULT>(0x80030102u);
constexpr HRESULT STG_E_DOCFILECORRUPT = static_cast<HRESULT>(0x80030109u);

// An element name holds at most 31 characters (32 with the terminator) and
// none of \ / : !
constexpr int kZelStorageNameMax = 31;
// Storages nest at most this deep below the root (CreateStorage answers
// STG_E_ACCESSDENIED beyond).
constexpr int kZelStorageDepthMax = 64;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using SNB = OLECHAR**;

struct IEnumSTATSTG : IUnknown {
  ZEL_INTERFACE_ID(0x0000000D, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  // Names in the entries are allocated with CoTaskMemAlloc and freed by the
  // caller. Next answers S_FALSE when it delivers fewer than `count`.
  virtual HRESULT Next(ULONG count, STATSTG* entries, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATSTG** out) = 0;

 protected:
  ~IEnumSTATSTG() = default;
};

struct IStorage : IUnknown {
  ZEL_INTERFACE_ID(0x0000000B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                               IStream** out) = 0;
  virtual HRESULT OpenStream(const OLECHAR* name, void* reserved1, DWORD mode, DWORD reserved2,
                             IStream** out) = 0;
  virtual HRESULT CreateStorage(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                IStorage** out) = 0;
  virtual HRESULT OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude,
                              DWORD reserved, IStorage** out) = 0;
  virtual HRESULT CopyTo(DWORD excludeIidCount, const IID* excludeIids, SNB excludeNames,
                         IStorage* target) = 0;
  virtual HRESULT MoveElementTo(const OLECHAR* name, IStorage* target, const OLECHAR* newName,
                                DWORD flags) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                               IEnumSTATSTG** out) = 0;
  virtual HRESULT DestroyElement(const OLECHAR* name) = 0;
  virtual HRESULT RenameElement(const OLECHAR* oldName, const OLECHAR* newName) = 0;
  virtual HRESULT SetElementTimes(const OLECHAR* name, const FILETIME* created,
                                  const FILETIME* accessed, const FILETIME* modified) = 0;
  virtual HRESULT SetClass(REFCLSID clsid) = 0;
  virtual HRESULT SetStateBits(DWORD bits, DWORD mask) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

 protected:
  ~IStorage() = default;
};

// Every element (stream or storage below the root) opens exclusively
// (STGM_SHARE_EXCLUSIVE) and directly; transactions belong to the root. An
// element destroyed while open, or still open when its root is released or
// reverted, answers STG_E_REVERTED from then on.

// A storage in memory, read-write, direct: its contents live as long as it.
ZEL_API HRESULT ZelCreateMemoryStorage(IStorage** out);

// A storage in memory loaded from the bytes of a compound file; `mode` as for
// ZelOpenFileStorage (without STGM_CREATE). Commit keeps changes in memory only.
ZEL_API HRESULT ZelOpenMemoryStorage(const void* data, std::size_t size, DWORD mode,
                                     IStorage** out);

// A storage kept in the compound file at `path` (8-bit, as the file system
// takes it). The whole file is read when it is opened; Commit writes a new
// file beside it and renames it into place, so a failed save leaves the
// previous file as it was. In direct mode the file is also written when the
// storage is released with changes not yet committed (a failure there cannot
// be reported: hosts that must know call Commit). A transacted storage writes
// nothing but on Commit; Revert returns to the last commit.
//
// Root modes: STGM_READ, STGM_WRITE or STGM_READWRITE; a sharing mode;
// STGM_TRANSACTED or direct (direct requires STGM_SHARE_EXCLUSIVE with write
// access, STGM_SHARE_DENY_WRITE or STGM_SHARE_EXCLUSIVE without). Sharing is
// enforced between storages of one process on the same file.
//
// Opening answers STG_E_FILENOTFOUND for a missing file, STG_E_INVALIDHEADER
// for a file that is not a compound file and STG_E_DOCFILECORRUPT for a
// damaged one.
ZEL_API HRESULT ZelOpenFileStorage(const char* path, DWORD mode, IStorage** out);

// Creates a new, empty storage for `path`; `mode` must carry write access.
// Without STGM_CREATE an existing file gives STG_E_FILEALREADYEXISTS; with it
// the file is replaced. A direct storage writes the empty file at once, a
// transacted one not before its first Commit.
ZEL_API HRESULT ZelCreateFileStorage(const char* path, DWORD mode, IStorage** out);

// S_OK when `path` begins like a compound file, S_FALSE when it does not,
// STG_E_FILENOTFOUND or another failure when it cannot be read.
ZEL_API HRESULT ZelIsStorageFile(const char* path);
