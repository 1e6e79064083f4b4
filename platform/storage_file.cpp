// Compound files: the element tree read and written by the storage plug-in's
// codec, the replacement of the file on Commit (platform/file_replacement.h),
// and share modes within the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/entry.h"
#include "platform/file_replacement.h"
#include "platform/io.h"
#include "platform/plugin.h"
#include "platform/storage_tree.h"
#include "platform/unique_fd.h"

namespace zel::storage {

namespace {

constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;

// Callers pass the answer for errors that have no case here, a read or a write fault. ENOENT
// becomes a missing path, so code that means a missing file tests for it first.
HRESULT FromErrno(int e, HRESULT otherwise) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return STG_E_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return STG_E_MEDIUMFULL;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    default: return otherwise;
  }
}

// A stat that fails for whatever reason gives the default identity. Two of those compare equal, so
// a file absent at creation and still absent at commit counts as current. A time of 2 s and 5 ns
// becomes 2000000005.
FileIdentity IdentityOf(const std::string& path) {
  FileIdentity id;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// "a.stg" gives ".", "/a.stg" gives "/" and "/x/a.stg" gives "/x".
std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names, with links followed: the key for share modes and the
// file that Commit replaces. Through a link that fs.protected_symlinks would
// not follow, the path as given, which the replacement then refuses.
std::string Canonical(const std::string& path) {
  std::string resolved, refused;
  return zel::ResolveFile(path, &resolved, &refused) == 0 ? resolved : path;
}

// The old file stays whole until the new one is complete.
HRESULT ReplaceFile(const std::string& path, const std::vector<BYTE>& bytes, bool sync) {
  int e = zel::ReplaceFileWith(path, bytes.data(), bytes.size(),
                               sync ? zel::Sync::kContentAndFolder : zel::Sync::kNone);
  return e ? FromErrno(e, STG_E_WRITEFAULT) : S_OK;
}

HRESULT ReadWholeFile(const std::string& path, std::vector<BYTE>* out, FileIdentity* id) {
  // Only regular files: opening a pipe or a device could wait for ever or
  // act on the device. Judged before the open, and after it on what was opened.
  struct stat named;
  // A failed stat is passed over here, so that the open below reports the reason through errno.
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return STG_E_ACCESSDENIED;
  // The name may have come to mean a pipe since the stat. O_NONBLOCK keeps the open from waiting
  // for a writer, and the fstat check then refuses it.
  UniqueFd owner(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!owner) {
    int e = errno;
    return e == ENOENT ? STG_E_FILENOTFOUND : FromErrno(e, STG_E_READFAULT);
  }
  const int fd = owner.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return STG_E_READFAULT;
  if (!S_ISREG(st.st_mode)) return STG_E_ACCESSDENIED;
  // Judged before the resize, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return STG_E_INSUFFICIENTMEMORY;
  out->resize(static_cast<std::size_t>(st.st_size));
  // A file that shrank while read is judged as it is.
  const ssize_t done = ReadAll(fd, out->data(), out->size());
  if (done < 0) return STG_E_READFAULT;
  out->resize(static_cast<std::size_t>(done));
  // The identity comes from the descriptor, not the path. If the path is given another file after
  // the open, a later IdentityOf differs and STGC_ONLYIFCURRENT refuses the commit.
  id->exists = true;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->size = st.st_size;
  id->mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return S_OK;
}

// Share modes between the storages of this process open on one file.
struct ShareEntry {
  // Both masks use the same bits, so one entry's access ANDed with another's deny shows a
  // conflict.
  std::string key;
  unsigned access;  // 1 read, 2 write
  unsigned deny;
};

std::mutex& ShareLock() {
  static std::mutex lock;
  return lock;
}
// Touched only with ShareLock held. It is a list because each ShareToken keeps an iterator, which
// must stay valid while other entries come and go.
std::list<ShareEntry>& Shares() {
  static std::list<ShareEntry> shares;
  return shares;
}

unsigned AccessBits(DWORD mode) { return (CanRead(mode) ? 1u : 0u) | (CanWrite(mode) ? 2u : 0u); }
unsigned DenyBits(DWORD mode) {
  switch (mode & 0x70) {
    case STGM_SHARE_EXCLUSIVE: return 3;
    case STGM_SHARE_DENY_WRITE: return 2;
    case STGM_SHARE_DENY_READ: return 1;
    default: return 0;
  }
}

}  // namespace

// Owns one entry of Shares and removes it when destroyed, so the share lasts as long as the last
// pointer to the token. A copy would erase the same entry twice. The destructor takes ShareLock,
// which must not already be held by the thread.
class ShareToken {
 public:
  explicit ShareToken(std::list<ShareEntry>::iterator it) : it_(it) {}
  ~ShareToken() {
    std::lock_guard guard(ShareLock());
    Shares().erase(it_);
  }
  ShareToken(const ShareToken&) = delete;
  ShareToken& operator=(const ShareToken&) = delete;

 private:
  std::list<ShareEntry>::iterator it_;
};

namespace {

// The check runs both ways. A reader denying writers (access 1, deny 2) meets an open read-write
// storage that denies nothing (access 3, deny 0): 1 & 0 is 0, but 3 & 2 is 2, a violation. Two
// such readers give 1 & 2 = 0 each way and coexist. `out` must hold no token yet, since releasing
// one here would take the lock again.
HRESULT AcquireShare(const std::string& key, DWORD mode, std::shared_ptr<ShareToken>* out) {
  ShareEntry entry{key, AccessBits(mode), DenyBits(mode)};
  std::lock_guard guard(ShareLock());
  for (const ShareEntry& e : Shares())
    if (e.key == key && ((entry.access & e.deny) || (e.access & entry.deny)))
      return STG_E_SHAREVIOLATION;
  Shares().push_back(std::move(entry));
  try {
    *out = std::make_shared<ShareToken>(std::prev(Shares().end()));
  } catch (...) {
    // Without this the entry would block the file with no token left to remove it. The lock is
    // still held, so the last entry is the one just added.
    Shares().pop_back();
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

}  // namespace

Tree::Tree() = default;
Tree::~Tree() = default;

// The tree is serialised in memory before the file is touched, so a codec failure leaves the file
// alone. The flags are cleared only after the replacement succeeds; after a failure the next
// FlushDirect tries again.
HRESULT Tree::WriteFile(DWORD commitFlags) try {
  if ((commitFlags & STGC_ONLYIFCURRENT) && !(IdentityOf(path) == identity))
    return STG_E_NOTCURRENT;
  std::vector<BYTE> bytes;
  if (HRESULT hr = SaveCompound(*root, &bytes); FAILED(hr)) return hr;
  if (HRESULT hr =
          ReplaceFile(path, bytes, !(commitFlags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE));
      FAILED(hr))
    return hr;
  // Taken anew because the write changed the file; with the old identity the next
  // STGC_ONLYIFCURRENT would mistake this write for another's.
  identity = IdentityOf(path);
  pendingCreate = false;
  dirty = false;
  return S_OK;
} catch (...) {
  return STG_E_INSUFFICIENTMEMORY;
}

// A tree in memory has nowhere to write and just drops its dirty mark. pendingCreate forces a
// write even when nothing changed.
HRESULT Tree::FlushDirect(DWORD commitFlags) {
  if (transacted || closed) return S_OK;
  if (path.empty()) {
    dirty = false;
    return S_OK;
  }
  if (!dirty && !pendingCreate) return S_OK;
  return WriteFile(commitFlags);
}

namespace {

// The codec, from the storage plug-in; looked up once.
const CompoundCodec* Codec(HRESULT* hr) {
  // A failure is kept as well: once the lookup has failed, later calls in the process get the same
  // error.
  static const auto found = [] {
    std::pair<HRESULT, const CompoundCodec*> r{S_OK, nullptr};
    void* entry = nullptr;
    r.first = zel::platform::FindPluginEntry(zel::platform::kStoragePlugin,
                                             "ZelStorageCompoundCodec", &entry);
    if (SUCCEEDED(r.first)) {
      r.second = reinterpret_cast<const CompoundCodec* (*)()>(entry)();
      // The version is checked before load or save is called through the table.
      if (!r.second || r.second->version != kCompoundCodecVersion)
        r = {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), nullptr};
    }
    return r;
  }();
  *hr = found.first;
  return found.second;
}

}  // namespace

HRESULT LoadCompound(const BYTE* data, std::size_t size, Node* root) {
  // A short or foreign file is no compound file, while one with the signature but under 512 bytes
  // is a damaged one: 5 bytes give STG_E_INVALIDHEADER, the signature within 100 bytes gives
  // STG_E_DOCFILECORRUPT.
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
    return STG_E_INVALIDHEADER;
  if (size < kHeaderBytes) return STG_E_DOCFILECORRUPT;
  HRESULT hr;
  const CompoundCodec* codec = Codec(&hr);
  return codec ? codec->load(data, size, root) : hr;
}

HRESULT SaveCompound(const Node& root, std::vector<BYTE>* out) {
  HRESULT hr;
  const CompoundCodec* codec = Codec(&hr);
  return codec ? codec->save(root, out) : hr;
}

}  // namespace zel::storage

using namespace zel::storage;

ZEL_API HRESULT ZelOpenFileStorage(const char* path, DWORD mode, IStorage** out) try {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!path) return STG_E_INVALIDPOINTER;
  if (!*path) return STG_E_INVALIDNAME;
  if (HRESULT hr = CheckRootMode(mode); FAILED(hr)) return hr;
  if (mode & STGM_CREATE) return STG_E_INVALIDFLAG;
  try {
    auto tree = std::make_shared<Tree>();
    tree->root->isStorage = true;
    tree->rootMode = mode;
    tree->transacted = (mode & STGM_TRANSACTED) != 0;
    tree->path = Canonical(path);
    // Taken before the file is read, under the resolved path, so two links to one file conflict. A
    // later failure drops the tree and with it the share.
    if (HRESULT hr = AcquireShare(tree->path, mode, &tree->share); FAILED(hr)) return hr;
    std::vector<BYTE> bytes;
    if (HRESULT hr = ReadWholeFile(tree->path, &bytes, &tree->identity); FAILED(hr)) return hr;
    if (HRESULT hr = LoadCompound(bytes.data(), bytes.size(), tree->root.get()); FAILED(hr))
      return hr;
    // A separate copy, so edits to the root leave the committed state as it was.
    if (tree->transacted) tree->committed = DeepCopy(*tree->root);
    return MakeRootStorage(tree, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_API HRESULT ZelCreateFileStorage(const char* path, DWORD mode, IStorage** out) try {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!path) return STG_E_INVALIDPOINTER;
  if (!*path) return STG_E_INVALIDNAME;
  if (HRESULT hr = CheckRootMode(mode); FAILED(hr)) return hr;
  if (!CanWrite(mode)) return STG_E_INVALIDFLAG;
  try {
    auto tree = std::make_shared<Tree>();
    tree->root->isStorage = true;
    // STGM_CREATE matters only to this call; the checks below still read it from `mode`.
    tree->rootMode = mode & ~STGM_CREATE;
    tree->transacted = (mode & STGM_TRANSACTED) != 0;
    tree->path = Canonical(path);
    if (HRESULT hr = AcquireShare(tree->path, mode, &tree->share); FAILED(hr)) return hr;
    struct stat st;
    // An existing file needs STGM_CREATE and must be regular. For a new one the folder must exist,
    // so a transacted create reports a bad path now, not at its first commit.
    if (::stat(tree->path.c_str(), &st) == 0) {
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      if (!S_ISREG(st.st_mode)) return STG_E_ACCESSDENIED;
    } else if (::stat(Folder(tree->path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return STG_E_PATHNOTFOUND;
    }
    // Recorded before anything is written, so a first commit with STGC_ONLYIFCURRENT notices a
    // file that appeared or changed meanwhile.
    tree->identity = IdentityOf(tree->path);
    tree->pendingCreate = true;
    if (tree->transacted) {
      tree->committed = DeepCopy(*tree->root);
    } else if (HRESULT hr = tree->WriteFile(STGC_DEFAULT); FAILED(hr)) {
      return hr;  // direct mode creates the file at once, as it says
    }
    return MakeRootStorage(tree, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}

// Looks at the signature alone: a file of just those 8 bytes answers S_OK here, yet LoadCompound
// calls it corrupt. A shorter file answers S_FALSE.
ZEL_API HRESULT ZelIsStorageFile(const char* path) try {
  if (!path) return STG_E_INVALIDPOINTER;
  struct stat st;
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return S_FALSE;
  zel::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? STG_E_FILENOTFOUND : FromErrno(errno, STG_E_READFAULT);
  if (::fstat(fd.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
    return S_FALSE;  // a pipe or a device holds no storage file
  BYTE head[sizeof kSignature];
  const ssize_t n = zel::ReadAll(fd.get(), head, sizeof head);
  if (n < 0) return STG_E_READFAULT;
  return n == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0 ? S_OK : S_FALSE;
} catch (...) {
  return zel::HResultOfCaught();
}
