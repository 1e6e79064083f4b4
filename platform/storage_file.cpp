// Compound files: reading and writing the element tree through libgsf, the
// atomic replacement of the file on Commit, and share modes within the process.
#include <fcntl.h>
#include <gsf/gsf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/storage_tree.h"

namespace zel::storage {

namespace {

constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObj = std::unique_ptr<T, Unref<T>>;

void Silent(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libgsf reports damaged files through GLib's log as well as through its
// results, partly without a log domain; the library never writes to the
// terminal, so those domains are muted (GLib's own stay as they are).
void GsfReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    constexpr auto kLevels =
        GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libgsf", "libgsf:msole", static_cast<const char*>(nullptr)})
      g_log_set_handler(domain, kLevels, Silent, nullptr);
  });
}

// A class identifier on disk: three little-endian fields, then eight bytes.
void ClsidToBytes(const CLSID& id, guint8* b) {
  for (int i = 0; i < 4; ++i) b[i] = guint8(id.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[4 + i] = guint8(id.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[6 + i] = guint8(id.Data3 >> (8 * i));
  std::memcpy(b + 8, id.Data4, 8);
}

CLSID ClsidFromBytes(const guint8* b) {
  CLSID id;
  id.Data1 = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
             std::uint32_t(b[3]) << 24;
  id.Data2 = std::uint16_t(b[4] | b[5] << 8);
  id.Data3 = std::uint16_t(b[6] | b[7] << 8);
  std::memcpy(id.Data4, b + 8, 8);
  return id;
}

// Bytes of stream data a file can still account for: a sound file's streams
// never add up to more than the file, so cross-linked chains cannot make
// loading allocate more than that.
struct Budget {
  std::uint64_t left;
};

HRESULT LoadChildren(GsfInfile* dir, Node* node, int depth, Budget* budget) {
  if (depth > kMaxDepth) return STG_E_DOCFILECORRUPT;
  int count = gsf_infile_num_children(dir);
  if (count < 0) return STG_E_DOCFILECORRUPT;
  node->children.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    GObj<GsfInput> child(gsf_infile_child_by_index(dir, i));
    if (!child) return STG_E_DOCFILECORRUPT;
    auto element = std::make_shared<Node>();

    const char* utf8 = gsf_input_name(child.get());
    if (!utf8 || !*utf8) return STG_E_DOCFILECORRUPT;
    glong units = 0;
    gunichar2* utf16 = g_utf8_to_utf16(utf8, -1, nullptr, &units, nullptr);
    if (!utf16) return STG_E_DOCFILECORRUPT;
    element->name.assign(reinterpret_cast<const char16_t*>(utf16), static_cast<std::size_t>(units));
    g_free(utf16);
    // Every element loaded must be reachable by its name.
    std::u16string checked;
    if (FAILED(CheckName(element->name.c_str(), &checked)) || checked != element->name)
      return STG_E_DOCFILECORRUPT;

    int grandchildren =
        GSF_IS_INFILE(child.get()) ? gsf_infile_num_children(GSF_INFILE(child.get())) : -1;
    if (grandchildren >= 0) {
      element->isStorage = true;
      guint8 clsid[16];
      if (GSF_IS_INFILE_MSOLE(child.get()) &&
          gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child.get()), clsid))
        element->clsid = ClsidFromBytes(clsid);
      if (HRESULT hr = LoadChildren(GSF_INFILE(child.get()), element.get(), depth + 1, budget);
          FAILED(hr))
        return hr;
    } else {
      gsf_off_t size = gsf_input_size(child.get());
      if (size < 0 || static_cast<std::uint64_t>(size) > budget->left ||
          static_cast<std::uint64_t>(size) > kMaxStreamBytes)
        return STG_E_DOCFILECORRUPT;
      budget->left -= static_cast<std::uint64_t>(size);
      element->data.resize(static_cast<std::size_t>(size));
      std::size_t done = 0;
      while (done < element->data.size()) {
        std::size_t n = std::min<std::size_t>(element->data.size() - done, 1u << 16);
        if (!gsf_input_read(child.get(), n, element->data.data() + done))
          return STG_E_DOCFILECORRUPT;
        done += n;
      }
    }
    node->children.push_back(std::move(element));
  }
  std::sort(node->children.begin(), node->children.end(),
            [](const NodePtr& a, const NodePtr& b) { return NameLess(a->name, b->name); });
  for (std::size_t i = 1; i < node->children.size(); ++i)
    if (SameName(node->children[i - 1]->name, node->children[i]->name)) return STG_E_DOCFILECORRUPT;
  return S_OK;
}

HRESULT SaveChildren(GsfOutfile* dir, const Node& node) {
  for (const NodePtr& c : node.children) {
    gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(c->name.data()),
                                  static_cast<glong>(c->name.size()), nullptr, nullptr, nullptr);
    if (!utf8) return STG_E_INVALIDNAME;
    GObj<GsfOutput> child(gsf_outfile_new_child(dir, utf8, c->isStorage));
    g_free(utf8);
    if (!child) return STG_E_WRITEFAULT;
    HRESULT hr = S_OK;
    if (c->isStorage) {
      if (!(c->clsid == GUID_NULL)) {
        guint8 clsid[16];
        ClsidToBytes(c->clsid, clsid);
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(child.get()), clsid);
      }
      hr = SaveChildren(GSF_OUTFILE(child.get()), *c);
    } else if (!c->data.empty() && !gsf_output_write(child.get(), c->data.size(), c->data.data())) {
      hr = STG_E_WRITEFAULT;
    }
    if (!gsf_output_close(child.get()) && SUCCEEDED(hr)) hr = STG_E_WRITEFAULT;
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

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

std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names, with links followed: the key for share modes and the
// file that Commit replaces (replacing a link would cut it).
std::string Canonical(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (char* real = ::realpath(Folder(path).c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return (out == "/" ? out : out + "/") + base;
  }
  return path;
}

// Writes `bytes` to a new file beside `path` and renames it over `path`: the
// old file stays whole until the new one is complete.
HRESULT ReplaceFile(const std::string& path, const std::vector<BYTE>& bytes, bool sync) {
  static std::atomic<unsigned> counter{0};
  std::string folder = Folder(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return FromErrno(errno, STG_E_WRITEFAULT);
  }
  auto fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return FromErrno(e, STG_E_WRITEFAULT);
  };
  struct stat old;
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  if (sync) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return S_OK;
}

HRESULT ReadWholeFile(const std::string& path, std::vector<BYTE>* out, FileIdentity* id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return e == ENOENT ? STG_E_FILENOTFOUND : FromErrno(e, STG_E_READFAULT);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return STG_E_READFAULT;
  if (!S_ISREG(st.st_mode)) return STG_E_ACCESSDENIED;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return STG_E_INSUFFICIENTMEMORY;
  out->resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return STG_E_READFAULT;
    if (n == 0) break;  // shrank while read: what is there is judged as it is
    done += static_cast<std::size_t>(n);
  }
  out->resize(done);
  id->exists = true;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->size = st.st_size;
  id->mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return S_OK;
}

// Share modes between the storages of this process open on one file.
struct ShareEntry {
  std::string key;
  unsigned access;  // 1 read, 2 write
  unsigned deny;
};

std::mutex& ShareLock() {
  static std::mutex lock;
  return lock;
}
std::list<ShareEntry>& Shares() {
  static std::list<ShareEntry> shares;
  return shares;
}

unsigned AccessBits(DWORD mode) {
  return (CanRead(mode) ? 1u : 0u) | (CanWrite(mode) ? 2u : 0u);
}
unsigned DenyBits(DWORD mode) {
  switch (mode & 0x70) {
    case STGM_SHARE_EXCLUSIVE: return 3;
    case STGM_SHARE_DENY_WRITE: return 2;
    case STGM_SHARE_DENY_READ: return 1;
    default: return 0;
  }
}

}  // namespace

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
    Shares().pop_back();
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

}  // namespace

Tree::Tree() = default;
Tree::~Tree() = default;

HRESULT Tree::WriteFile(DWORD commitFlags) try {
  if ((commitFlags & STGC_ONLYIFCURRENT) && !(IdentityOf(path) == identity))
    return STG_E_NOTCURRENT;
  std::vector<BYTE> bytes;
  if (HRESULT hr = SaveCompound(*root, &bytes); FAILED(hr)) return hr;
  if (HRESULT hr =
          ReplaceFile(path, bytes, !(commitFlags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE));
      FAILED(hr))
    return hr;
  identity = IdentityOf(path);
  pendingCreate = false;
  dirty = false;
  return S_OK;
} catch (...) {
  return STG_E_INSUFFICIENTMEMORY;
}

HRESULT Tree::FlushDirect(DWORD commitFlags) {
  if (transacted || closed) return S_OK;
  if (path.empty()) {
    dirty = false;
    return S_OK;
  }
  if (!dirty && !pendingCreate) return S_OK;
  return WriteFile(commitFlags);
}

HRESULT LoadCompound(const BYTE* data, std::size_t size, Node* root) {
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
    return STG_E_INVALIDHEADER;
  if (size < kHeaderBytes) return STG_E_DOCFILECORRUPT;
  GsfReady();
  GObj<GsfInput> input(gsf_input_memory_new(data, static_cast<gsf_off_t>(size), FALSE));
  if (!input) return STG_E_INSUFFICIENTMEMORY;
  GError* error = nullptr;
  GObj<GsfInfile> ole(gsf_infile_msole_new(input.get(), &error));
  if (error) g_error_free(error);
  if (!ole) return STG_E_DOCFILECORRUPT;
  guint8 clsid[16];
  if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(ole.get()), clsid))
    root->clsid = ClsidFromBytes(clsid);
  Budget budget{size};
  try {
    return LoadChildren(ole.get(), root, 0, &budget);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT SaveCompound(const Node& root, std::vector<BYTE>* out) {
  GsfReady();
  GObj<GsfOutput> sink(gsf_output_memory_new());
  if (!sink) return STG_E_INSUFFICIENTMEMORY;
  GObj<GsfOutfile> ole(gsf_outfile_msole_new(sink.get()));
  if (!ole) return STG_E_INSUFFICIENTMEMORY;
  if (!(root.clsid == GUID_NULL)) {
    guint8 clsid[16];
    ClsidToBytes(root.clsid, clsid);
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole.get()), clsid);
  }
  HRESULT hr = SaveChildren(ole.get(), root);
  if (!gsf_output_close(GSF_OUTPUT(ole.get())) && SUCCEEDED(hr)) hr = STG_E_WRITEFAULT;
  if (SUCCEEDED(hr)) {
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()));
    gsf_off_t size = gsf_output_size(sink.get());
    if (!bytes || size <= 0) {
      hr = STG_E_WRITEFAULT;
    } else {
      try {
        out->assign(bytes, bytes + size);
      } catch (...) {
        hr = STG_E_INSUFFICIENTMEMORY;
      }
    }
  }
  if (!gsf_output_is_closed(sink.get())) gsf_output_close(sink.get());
  return hr;
}

}  // namespace zel::storage

using namespace zel::storage;

ZEL_API HRESULT ZelOpenFileStorage(const char* path, DWORD mode, IStorage** out) {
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
    if (HRESULT hr = AcquireShare(tree->path, mode, &tree->share); FAILED(hr)) return hr;
    std::vector<BYTE> bytes;
    if (HRESULT hr = ReadWholeFile(tree->path, &bytes, &tree->identity); FAILED(hr)) return hr;
    if (HRESULT hr = LoadCompound(bytes.data(), bytes.size(), tree->root.get()); FAILED(hr))
      return hr;
    if (tree->transacted) tree->committed = DeepCopy(*tree->root);
    return MakeRootStorage(tree, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

ZEL_API HRESULT ZelCreateFileStorage(const char* path, DWORD mode, IStorage** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!path) return STG_E_INVALIDPOINTER;
  if (!*path) return STG_E_INVALIDNAME;
  if (HRESULT hr = CheckRootMode(mode); FAILED(hr)) return hr;
  if (!CanWrite(mode)) return STG_E_INVALIDFLAG;
  try {
    auto tree = std::make_shared<Tree>();
    tree->root->isStorage = true;
    tree->rootMode = mode & ~STGM_CREATE;
    tree->transacted = (mode & STGM_TRANSACTED) != 0;
    tree->path = Canonical(path);
    if (HRESULT hr = AcquireShare(tree->path, mode, &tree->share); FAILED(hr)) return hr;
    struct stat st;
    if (::stat(tree->path.c_str(), &st) == 0) {
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      if (!S_ISREG(st.st_mode)) return STG_E_ACCESSDENIED;
    } else if (::stat(Folder(tree->path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return STG_E_PATHNOTFOUND;
    }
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
}

ZEL_API HRESULT ZelIsStorageFile(const char* path) {
  if (!path) return STG_E_INVALIDPOINTER;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? STG_E_FILENOTFOUND : FromErrno(errno, STG_E_READFAULT);
  BYTE head[sizeof kSignature];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 0) return STG_E_READFAULT;
  return n == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0 ? S_OK : S_FALSE;
}
