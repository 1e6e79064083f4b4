// The element tree behind every IStorage of the platform, shared by the
// storage and stream objects, and the compound-file reading and writing.
#pragma once

#include <sys/types.h>
#include <zelimgio/storage.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel::storage {

// Streams and whole files are refused beyond this: settings and small
// documents, never media.
constexpr std::uint64_t kMaxStreamBytes = 1u << 30;
constexpr std::uint64_t kMaxFileBytes = 1u << 30;
// Storages nest at most this deep below the root: deeper ones are refused
// when created and taken for damage when loaded.
constexpr int kMaxDepth = kZelStorageDepthMax;

struct Node {
  bool isStorage = false;
  std::u16string name;
  std::vector<BYTE> data;                       // a stream's bytes
  std::vector<std::shared_ptr<Node>> children;  // a storage's elements, in name order
  CLSID clsid = GUID_NULL;
  int opens = 0;          // open instances; every element opens exclusively
  bool detached = false;  // destroyed or reverted: its instances answer STG_E_REVERTED
};
using NodePtr = std::shared_ptr<Node>;

NodePtr DeepCopy(const Node& node);
// Marks `node` and everything below it detached.
void Detach(Node& node);

// Element names: compared without regard to case, ordered as compound files
// order them (shorter first, then by upper-cased characters).
bool SameName(const std::u16string& a, const std::u16string& b);
bool NameLess(const std::u16string& a, const std::u16string& b);
// Checks a caller's name: 1 to 31 characters, none of \ / : ! and no unpaired
// surrogate (names travel through UTF-8).
HRESULT CheckName(const OLECHAR* name, std::u16string* out);

// Which file a tree came from, to notice another writer (STGC_ONLYIFCURRENT).
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An open of a file in this process, registered for share-mode checks.
class ShareToken;

struct Tree {
  std::mutex lock;
  NodePtr root = std::make_shared<Node>();
  DWORD rootMode = 0;
  bool transacted = false;
  bool dirty = false;
  bool pendingCreate = false;  // the file is still to be created or replaced
  bool closed = false;         // the root storage was released
  NodePtr committed;           // transacted: the root as last committed

  // File-backed trees only.
  std::string path;  // empty for memory
  FileIdentity identity;
  std::shared_ptr<ShareToken> share;

  Tree();
  ~Tree();

  // Writes the whole tree to the file (called with `lock` held).
  HRESULT WriteFile(DWORD commitFlags);
  // Direct mode: writes the file now if anything changed (lock held).
  HRESULT FlushDirect(DWORD commitFlags);
};
using TreePtr = std::shared_ptr<Tree>;

// Mode checks shared by the root and the elements.
HRESULT CheckModeBits(DWORD mode);
HRESULT CheckRootMode(DWORD mode);
inline bool CanRead(DWORD mode) { return (mode & 3) != STGM_WRITE; }
inline bool CanWrite(DWORD mode) { return (mode & 3) != STGM_READ; }

// Makes the root storage object of a tree.
HRESULT MakeRootStorage(const TreePtr& tree, IStorage** out);

// Compound-file bytes <-> tree, through the storage plug-in: its failure to
// load answers HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND). Bytes without the
// signature are refused before the plug-in is needed.
HRESULT LoadCompound(const BYTE* data, std::size_t size, Node* root);
HRESULT SaveCompound(const Node& root, std::vector<BYTE>* out);

// What libzelplatform-storage.so gives through ZelStorageCompoundCodec(). The
// plug-in is built with the platform from the same tree, so the tree's types
// cross as they are; `version` catches a plug-in left from another build.
constexpr int kCompoundCodecVersion = 1;
struct CompoundCodec {
  int version;
  // `data` has the signature and a whole header.
  HRESULT (*load)(const BYTE* data, std::size_t size, Node* root);
  HRESULT (*save)(const Node& root, std::vector<BYTE>* out);
};

}  // namespace zel::storage
