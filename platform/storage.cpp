// IStorage, IStream and IEnumSTATSTG over the element tree; memory storages.
#include <zelimgio/storage.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/com_object.h"
#include "platform/storage_tree.h"
#include "platform/text.h"

namespace zel::storage {

namespace {

// Upper-cases ASCII and Latin-1 letters for name comparison: 0xE9 becomes 0xC9. 0xF7 is the
// division sign, not a letter, so it is left alone, as are characters outside the two ranges.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
  return c;
}

// Sharing is one value held in these bits, not a set of flags, so it is masked out and compared
// whole.
constexpr DWORD kShareMask = 0x70;
// A bit outside this set is an invalid flag, while a known bit that is not offered gets
// STG_E_INVALIDFUNCTION, so callers can tell a malformed mode from an unsupported one.
constexpr DWORD kKnownBits = 0x3 | kShareMask | STGM_CREATE | STGM_CONVERT | STGM_TRANSACTED |
                             STGM_PRIORITY | STGM_NOSCRATCH | STGM_NOSNAPSHOT | STGM_DIRECT_SWMR |
                             STGM_DELETEONRELEASE | STGM_SIMPLE;
// Valid modes this layer does not offer.
constexpr DWORD kUnofferedBits = STGM_CONVERT | STGM_PRIORITY | STGM_NOSCRATCH | STGM_NOSNAPSHOT |
                                 STGM_DIRECT_SWMR | STGM_DELETEONRELEASE | STGM_SIMPLE;
constexpr DWORD kCommitFlags = STGC_OVERWRITE | STGC_ONLYIFCURRENT |
                               STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE | STGC_CONSOLIDATE;

// Elements (streams and storages below the root) always open exclusively and
// directly: transactions are kept by the root alone.
HRESULT CheckElementMode(DWORD mode, bool creating) {
  if (HRESULT hr = CheckModeBits(mode); FAILED(hr)) return hr;
  if ((mode & kShareMask) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  if (mode & STGM_TRANSACTED) return STG_E_INVALIDFUNCTION;
  // STGM_CREATE asks for replacement, which has no meaning when opening an existing element.
  if (!creating && (mode & STGM_CREATE)) return STG_E_INVALIDFLAG;
  return S_OK;
}

// An element's access must lie within its parent's.
bool AccessWithin(DWORD child, DWORD parent) {
  // Read and write are checked separately: a read-write child under a read-only parent passes the
  // first half and fails the second.
  return (!CanRead(child) || CanRead(parent)) && (!CanWrite(child) || CanWrite(parent));
}

// The copy comes from CoTaskMemAlloc because it is handed out in STATSTG, whose receiver frees it
// with CoTaskMemFree. Null means out of memory.
LPOLESTR CopyName(const std::u16string& name) {
  auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
  if (!text) return nullptr;
  std::copy(name.begin(), name.end(), text);
  text[name.size()] = 0;
  return text;
}

using Children = std::vector<NodePtr>;

// Ignores case as SameName does, and answers end() when the name is absent. The caller holds the
// tree's lock for as long as it uses the iterator.
Children::iterator Find(Node& dir, const std::u16string& name) {
  return std::find_if(dir.children.begin(), dir.children.end(),
                      [&](const NodePtr& n) { return SameName(n->name, name); });
}

// Keeps children sorted by NameLess. A changed name can change the position, so a rename has to
// take the node out and insert it again.
void Insert(Node& dir, NodePtr node) {
  auto at = std::upper_bound(
      dir.children.begin(), dir.children.end(), node,
      [](const NodePtr& a, const NodePtr& b) { return NameLess(a->name, b->name); });
  dir.children.insert(at, std::move(node));
}

// Counts dir itself as contained, so the callers' checks refuse a storage as its own target as
// well as any storage below it.
bool Contains(const Node& dir, const Node* target) {
  if (&dir == target) return true;
  for (const NodePtr& c : dir.children)
    if (c->isStorage && Contains(*c, target)) return true;
  return false;
}

HRESULT WriteAll(IStream* stream, const std::vector<BYTE>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Pieces of at most 1 MiB keep the length within ULONG. With a target that takes all it is
    // given, 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1u << 20));
    ULONG written = 0;
    HRESULT hr = stream->Write(data.data() + done, chunk, &written);
    if (FAILED(hr)) return hr;
    // A target that reports success but takes nothing would otherwise keep this loop running
    // forever.
    if (written == 0) return STG_E_WRITEFAULT;
    done += written;
  }
  return S_OK;
}

// Declared ahead because CopyElement and CopyInto call each other, one level of storage per round.
HRESULT CopyInto(const Node& from, IStorage* to);

HRESULT CopyElement(const Node& element, const std::u16string& name, IStorage* to) {
  if (!element.isStorage) {
    ComPtr<IStream> stream;
    // STGM_CREATE makes the new stream replace an element that already has this name; storages
    // below are merged instead.
    HRESULT hr = to->CreateStream(name.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0,
                                  0, stream.put());
    if (FAILED(hr)) return hr;
    return WriteAll(stream.get(), element.data);
  }
  // An existing storage of that name is merged into, as a copy would.
  ComPtr<IStorage> sub;
  HRESULT hr = to->OpenStorage(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                               nullptr, 0, sub.put());
  // In this implementation a stream of that name also answers STG_E_FILENOTFOUND. The create that
  // follows lacks STGM_CREATE, so it then fails with STG_E_FILEALREADYEXISTS and the stream
  // survives.
  if (hr == STG_E_FILENOTFOUND)
    hr = to->CreateStorage(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, sub.put());
  if (FAILED(hr)) return hr;
  return CopyInto(element, sub.get());
}

HRESULT CopyInto(const Node& from, IStorage* to) {
  // A null class is not passed on, so a merge leaves the class the target already has.
  if (!(from.clsid == GUID_NULL))
    if (HRESULT hr = to->SetClass(from.clsid); FAILED(hr)) return hr;
  // Stops at the first failure; elements copied before it stay in the target.
  for (const NodePtr& c : from.children)
    if (HRESULT hr = CopyElement(*c, c->name, to); FAILED(hr)) return hr;
  return S_OK;
}

class CStorage;

// Entries are taken at EnumElements and do not follow later changes.
struct Entry {
  std::u16string name;
  DWORD type;
  std::uint64_t size;
  CLSID clsid;
};

class CEnumSTATSTG : public IEnumSTATSTG {
 public:
  using Interfaces = zel::InterfaceList<IEnumSTATSTG>;

  // Shared between clones and not changed once the enumerator is handed out, so reading it needs
  // no lock. Each clone has its own position.
  std::shared_ptr<const std::vector<Entry>> entries;
  // Guarded by lock and never beyond entries->size(), which keeps the subtraction in Skip from
  // wrapping.
  std::size_t next = 0;
  std::mutex lock;

  HRESULT Next(ULONG count, STATSTG* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out && count) return STG_E_INVALIDPOINTER;
    // With more than one entry asked for, the caller needs fetched to know how many were filled.
    if (count > 1 && !fetched) return STG_E_INVALIDPARAMETER;
    std::lock_guard guard(lock);
    ULONG n = 0;
    // With 5 entries and next at 3, asking for 4 fills 2, moves next to 5 and answers S_FALSE.
    for (; n < count && next + n < entries->size(); ++n) {
      const Entry& e = (*entries)[next + n];
      STATSTG& s = out[n];
      s = STATSTG{};
      s.pwcsName = CopyName(e.name);
      if (!s.pwcsName) {
        // Gives back the names already handed out and leaves next alone, so a failed call yields
        // nothing and can be repeated.
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(std::exchange(out[i].pwcsName, nullptr));
        return STG_E_INSUFFICIENTMEMORY;
      }
      s.type = e.type;
      s.cbSize = e.size;
      s.clsid = e.clsid;
    }
    next += n;
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG count) override {
    std::lock_guard guard(lock);
    std::size_t left = entries->size() - next;
    // Clamped to the end: with 2 left, skipping 4 moves past those 2 and answers S_FALSE.
    next += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }

  HRESULT Reset() override {
    std::lock_guard guard(lock);
    next = 0;
    return S_OK;
  }

  HRESULT Clone(IEnumSTATSTG** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    ComPtr<IEnumSTATSTG> copy;
    if (HRESULT hr = zel::MakeObject<CEnumSTATSTG>(nullptr, IidOf<IEnumSTATSTG>(), copy.put_void());
        FAILED(hr))
      return hr;
    auto* impl = static_cast<CEnumSTATSTG*>(copy.get());
    impl->entries = entries;
    {
      // This object's lock is enough, as nobody else can reach the copy yet.
      std::lock_guard guard(lock);
      impl->next = next;
    }
    *out = copy.detach();
    return S_OK;
  }
};

// Common to open streams and storages: the tree, the element, the mode.
struct ElementRef {
  // Shared ownership keeps the tree and its lock usable by streams and storages that outlive the
  // root object.
  TreePtr tree;
  NodePtr node;
  DWORD mode = 0;
  int level = 0;  // storages above this one

  // The tree is closed when its root object is released; a node is detached when it is destroyed,
  // replaced or reverted. The caller holds the tree's lock, since either may change from another
  // thread.
  HRESULT Live() const { return tree->closed || node->detached ? STG_E_REVERTED : S_OK; }
  void Close(bool counted) {
    // An object released before its reference was filled in, as on the failure paths of
    // MakeElement and Clone, has nothing to count down.
    if (!tree || !node) return;
    std::lock_guard guard(tree->lock);
    // While opens is above zero the element cannot be opened again, renamed, moved away or
    // replaced by a create.
    if (counted) --node->opens;
  }
};

class CStorageStream : public IStream {
 public:
  using Interfaces = zel::InterfaceList<IStream, ISequentialStream>;

  ElementRef ref;
  // Belongs to this instance, whereas the data belongs to the node; the tree's lock guards both.
  std::uint64_t position = 0;

  void FinalRelease() { ref.Close(true); }

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    if (HRESULT hr = byte_stream::CheckBuffer(buffer, count, read); FAILED(hr)) return hr;
    // The mode is fixed before the object is handed out, so it can be checked without the lock.
    if (!CanRead(ref.mode)) return STG_E_ACCESSDENIED;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    return byte_stream::Read(ref.node->data, position, buffer, count, read);
  }

  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    if (HRESULT hr = byte_stream::CheckBuffer(buffer, count, written); FAILED(hr)) return hr;
    if (!CanWrite(ref.mode)) return STG_E_ACCESSDENIED;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    HRESULT hr =
        byte_stream::Write(ref.node->data, position, buffer, count, written, kMaxStreamBytes);
    // A transacted root writes its file on Commit only if the tree is dirty or the file is still
    // to be created, so a change that did not set this could be missed.
    if (SUCCEEDED(hr)) ref.tree->dirty = true;
    return hr;
  }

  HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) override {
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    return byte_stream::Seek(ref.node->data.size(), position, move, origin, newPosition);
  }

  HRESULT SetSize(std::uint64_t size) override {
    if (!CanWrite(ref.mode)) return STG_E_ACCESSDENIED;
    if (size > kMaxStreamBytes) return STG_E_MEDIUMFULL;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    // An unchanged size returns before dirty is set and so causes no needless save.
    if (size == ref.node->data.size()) return S_OK;
    HRESULT hr = byte_stream::SetSize(ref.node->data, size, kMaxStreamBytes);
    if (SUCCEEDED(hr)) ref.tree->dirty = true;
    return hr;
  }

  // Copies in chunks, never holding the tree's lock while the target writes:
  // the target may be a stream of the same tree.
  HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read,
                 std::uint64_t* written) override {
    if (read) *read = 0;
    if (written) *written = 0;
    if (!target) return STG_E_INVALIDPOINTER;
    if (!CanRead(ref.mode)) return STG_E_ACCESSDENIED;
    std::vector<BYTE> chunk;
    std::uint64_t totalRead = 0, totalWritten = 0;
    HRESULT hr = S_OK;
    // Each round takes at most 64 KiB: 150,000 bytes go as 65,536, 65,536 and 18,928. Liveness is
    // checked again each time, because the element may be destroyed while the target writes.
    while (totalRead < count) {
      {
        std::lock_guard guard(ref.tree->lock);
        if (hr = ref.Live(); FAILED(hr)) break;
        byte_stream::Take(ref.node->data, position,
                          std::min<std::uint64_t>(count - totalRead, 1u << 16), &chunk);
        // End of data before count is reached is a success; the totals tell the caller how much
        // there was.
        if (chunk.empty()) break;
      }
      totalRead += chunk.size();
      ULONG done = 0;
      hr = target->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
      totalWritten += done;
      if (FAILED(hr)) break;
    }
    // The totals are reported after a failure too, and may differ when the target took part of the
    // last chunk.
    if (read) *read = totalRead;
    if (written) *written = totalWritten;
    return FAILED(hr) ? hr : S_OK;
  }

  // A stream writes into its storage directly; in a direct file storage
  // Commit also saves the file.
  HRESULT Commit(DWORD flags) override {
    if (flags & ~kCommitFlags) return STG_E_INVALIDFLAG;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    return ref.tree->FlushDirect(flags);
  }
  // Writes go straight into the tree, so a stream has nothing of its own to undo and just reports
  // whether it is still live.
  HRESULT Revert() override {
    std::lock_guard guard(ref.tree->lock);
    return ref.Live();
  }
  HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT Stat(STATSTG* stat, DWORD flags) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    if (flags & ~STATFLAG_NONAME) return STG_E_INVALIDFLAG;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    *stat = STATSTG{};
    // STATFLAG_NONAME spares the allocation; otherwise the caller frees the name.
    if (!(flags & STATFLAG_NONAME) && !(stat->pwcsName = CopyName(ref.node->name)))
      return STG_E_INSUFFICIENTMEMORY;
    stat->type = STGTY_STREAM;
    stat->cbSize = ref.node->data.size();
    stat->grfMode = ref.mode;
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    ComPtr<IStream> copy;
    if (HRESULT hr = zel::MakeObject<CStorageStream>(nullptr, IidOf<IStream>(), copy.put_void());
        FAILED(hr))
      return hr;
    // Declared after copy, so on an early return the lock is released before the unused copy is.
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    auto* impl = static_cast<CStorageStream*>(copy.get());
    impl->ref = ref;
    impl->position = position;
    // The clone counts as an opening of its own. Otherwise releasing one of the two would bring
    // the count to zero while the other is still in use.
    ++ref.node->opens;
    *out = copy.detach();
    return S_OK;
  }
};
// FinalRelease overrides nothing, so a misspelt one would still compile; this turns that mistake
// into a build error.
static_assert(zel::detail::HasFinalRelease<CStorageStream>);

class CStorage : public IStorage {
 public:
  using Interfaces = zel::InterfaceList<IStorage>;

  ElementRef ref;
  bool isRoot = false;

  // The root is not counted in opens; releasing it ends the whole tree. The flush comes before
  // closed is set and share is dropped, and elements still open answer STG_E_REVERTED afterwards.
  void FinalRelease() {
    if (!isRoot) return ref.Close(true);
    if (!ref.tree) return;
    std::lock_guard guard(ref.tree->lock);
    ref.tree->FlushDirect(STGC_DEFAULT);
    ref.tree->closed = true;
    ref.tree->share.reset();
  }

  // The four create and open calls differ in the two flags passed last to MakeElement: whether to
  // create, and whether the element is a storage.
  HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                       IStream** out) override {
    return MakeElement<IStream, CStorageStream>(name, mode, reserved1 || reserved2, true, false,
                                                out);
  }

  HRESULT OpenStream(const OLECHAR* name, void* reserved1, DWORD mode, DWORD reserved2,
                     IStream** out) override {
    return MakeElement<IStream, CStorageStream>(name, mode, reserved1 || reserved2, false, false,
                                                out);
  }

  HRESULT CreateStorage(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                        IStorage** out) override {
    return MakeElement<IStorage, CStorage>(name, mode, reserved1 || reserved2, true, true, out);
  }

  HRESULT OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude,
                      DWORD reserved, IStorage** out) override {
    // Cleared here because the refusal below returns before MakeElement would do it.
    if (out) *out = nullptr;
    if (priority || exclude) return STG_E_INVALIDFUNCTION;
    return MakeElement<IStorage, CStorage>(name, mode, reserved != 0, false, true, out);
  }

  // Works in two steps: a copy of the wanted elements is taken under the lock, then written to the
  // target without it. The target's methods lock their own tree, which may be this one.
  HRESULT CopyTo(DWORD excludeIidCount, const IID* excludeIids, SNB excludeNames,
                 IStorage* target) override try {
    if (!target || (excludeIidCount && !excludeIids)) return STG_E_INVALIDPOINTER;
    bool skipStreams = false, skipStorages = false;
    for (DWORD i = 0; i < excludeIidCount; ++i) {
      // Excluding IStream or IStorage leaves out that kind of element; other identifiers have no
      // effect.
      skipStreams |= excludeIids[i] == IidOf<IStream>();
      skipStorages |= excludeIids[i] == IidOf<IStorage>();
    }
    std::vector<std::u16string> skipNames;
    for (SNB n = excludeNames; n && *n; ++n) skipNames.emplace_back(*n);
    NodePtr copy;
    {
      std::lock_guard guard(ref.tree->lock);
      if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
      if (!CanRead(ref.mode)) return STG_E_ACCESSDENIED;
      // A storage copied into itself or into one below it would become part of its own copy.
      if (Inside(target)) return STG_E_ACCESSDENIED;
      try {
        copy = std::make_shared<Node>();
        copy->isStorage = true;
        copy->clsid = ref.node->clsid;
        for (const NodePtr& c : ref.node->children) {
          if (c->isStorage ? skipStorages : skipStreams) continue;
          // Exclusions apply to direct children alone, as DeepCopy takes whatever lies below:
          // excluding "A" skips this storage's A but still copies an A inside B.
          if (std::any_of(skipNames.begin(), skipNames.end(),
                          [&](const std::u16string& s) { return SameName(s, c->name); }))
            continue;
          copy->children.push_back(DeepCopy(*c));
        }
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    return CopyInto(*copy, target);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }

  // Copies the element under the lock, writes the copy to the target without it, and for a move
  // destroys the source last. A move that fails while copying therefore leaves the source in
  // place.
  HRESULT MoveElementTo(const OLECHAR* name, IStorage* target, const OLECHAR* newName,
                        DWORD flags) override try {
    if (flags != STGMOVE_MOVE && flags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
    std::u16string from, to;
    if (HRESULT hr = CheckName(name, &from); FAILED(hr)) return hr;
    if (HRESULT hr = CheckName(newName, &to); FAILED(hr)) return hr;
    if (!target) return STG_E_INVALIDPOINTER;
    NodePtr copy;
    {
      std::lock_guard guard(ref.tree->lock);
      if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
      if (!CanRead(ref.mode)) return STG_E_ACCESSDENIED;
      auto it = Find(*ref.node, from);
      if (it == ref.node->children.end()) return STG_E_FILENOTFOUND;
      // A copy needs read access alone; a move also removes the source, so it needs write access
      // and no open instance.
      if (flags == STGMOVE_MOVE && (!CanWrite(ref.mode) || (*it)->opens)) return STG_E_ACCESSDENIED;
      auto* impl = Ours(target);
      if (impl && impl->ref.tree == ref.tree) {
        // Source and destination are the same element. Without this return a move would replace
        // the element by its copy and then destroy that copy.
        if (impl->ref.node == ref.node && SameName(from, to)) return S_OK;
        if ((*it)->isStorage && Contains(**it, impl->ref.node.get())) return STG_E_ACCESSDENIED;
      }
      try {
        copy = DeepCopy(**it);
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    HRESULT hr;
    if (copy->isStorage) {
      // Moving a storage replaces whatever the target held under that name.
      ComPtr<IStorage> sub;
      hr = target->CreateStorage(to.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                 0, sub.put());
      if (SUCCEEDED(hr)) hr = CopyInto(*copy, sub.get());
    } else {
      hr = CopyElement(*copy, to, target);
    }
    // Reached with the lock released, which matters because DestroyElement takes it again.
    if (FAILED(hr) || flags == STGMOVE_COPY) return hr;
    return DestroyElement(from.c_str());
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }

  HRESULT Commit(DWORD flags) override {
    if (flags & ~kCommitFlags) return STG_E_INVALIDFLAG;
    Tree& tree = *ref.tree;
    std::lock_guard guard(tree.lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    // A direct tree has no committed copy to update; the flush is the whole commit.
    if (!tree.transacted) return tree.FlushDirect(flags);
    if (!isRoot) return S_OK;  // the root's Commit publishes everything below it
    NodePtr snapshot;
    try {
      // Copied before the file is written, because this step can run out of memory. After a
      // successful write just a move and a flag remain, so file and committed copy stay in step.
      snapshot = DeepCopy(*tree.root);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    // A memory tree has an empty path and skips the file. A file still to be created is written
    // even when nothing has changed.
    if (!tree.path.empty() && CanWrite(tree.rootMode) && (tree.dirty || tree.pendingCreate))
      if (HRESULT hr = tree.WriteFile(flags); FAILED(hr)) return hr;
    tree.committed = std::move(snapshot);
    tree.dirty = false;
    return S_OK;
  }

  HRESULT Revert() override {
    Tree& tree = *ref.tree;
    std::lock_guard guard(tree.lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    if (!isRoot || !tree.transacted) return S_OK;  // direct changes are already made
    NodePtr restored;
    try {
      // A copy, not the committed tree itself, because a later Revert needs that again.
      restored = DeepCopy(*tree.committed);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    // Elements opened before the revert refer to nodes that are being dropped; marking them makes
    // those instances answer STG_E_REVERTED. The root node stays, since the root object refers to
    // it, and just its content is replaced.
    for (const NodePtr& c : tree.root->children) Detach(*c);
    tree.root->children = std::move(restored->children);
    tree.root->clsid = restored->clsid;
    tree.dirty = false;
    return S_OK;
  }

  HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                       IEnumSTATSTG** out) override try {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (reserved1 || reserved2 || reserved3) return STG_E_INVALIDPARAMETER;
    ComPtr<IEnumSTATSTG> e;
    if (HRESULT hr = zel::MakeObject<CEnumSTATSTG>(nullptr, IidOf<IEnumSTATSTG>(), e.put_void());
        FAILED(hr))
      return hr;
    auto entries = std::make_shared<std::vector<Entry>>();
    {
      std::lock_guard guard(ref.tree->lock);
      if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
      try {
        for (const NodePtr& c : ref.node->children)
          entries->push_back({c->name, c->isStorage ? STGTY_STORAGE : STGTY_STREAM,
                              c->isStorage ? 0 : c->data.size(), c->clsid});
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    // Filled in before the enumerator is handed out, so no caller sees it without entries.
    static_cast<CEnumSTATSTG*>(e.get())->entries = std::move(entries);
    *out = e.detach();
    return S_OK;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }

  // An element destroyed while open is reverted: its instances answer
  // STG_E_REVERTED from then on.
  HRESULT DestroyElement(const OLECHAR* name) override {
    std::u16string n;
    if (HRESULT hr = CheckName(name, &n); FAILED(hr)) return hr;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    if (!CanWrite(ref.mode)) return STG_E_ACCESSDENIED;
    auto it = Find(*ref.node, n);
    if (it == ref.node->children.end()) return STG_E_FILENOTFOUND;
    // Has to come before the erase, which invalidates the iterator and may free the node. Open
    // instances hold their own reference, so for them the node lives on as detached.
    Detach(**it);
    ref.node->children.erase(it);
    ref.tree->dirty = true;
    return S_OK;
  }

  HRESULT RenameElement(const OLECHAR* oldName, const OLECHAR* newName) override {
    std::u16string from, to;
    if (HRESULT hr = CheckName(oldName, &from); FAILED(hr)) return hr;
    if (HRESULT hr = CheckName(newName, &to); FAILED(hr)) return hr;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    if (!CanWrite(ref.mode)) return STG_E_ACCESSDENIED;
    Node& dir = *ref.node;
    auto it = Find(dir, from);
    if (it == dir.children.end()) return STG_E_FILENOTFOUND;
    auto clash = Find(dir, to);
    // Finding the element itself is no clash, so "data" can become "Data", though the two count as
    // the same name.
    if ((clash != dir.children.end() && clash != it) || (*it)->opens) return STG_E_ACCESSDENIED;
    // Holds the node across the erase, which would otherwise drop the tree's reference to it and
    // leave the iterator unusable.
    NodePtr node = *it;
    dir.children.erase(it);
    node->name = std::move(to);
    // Sorted in again under the new name. The erase left room in the vector, so this needs no
    // allocation that could fail and lose the node.
    Insert(dir, std::move(node));
    ref.tree->dirty = true;
    return S_OK;
  }

  HRESULT SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*,
                          const FILETIME*) override {
    return E_NOTIMPL;
  }

  HRESULT SetClass(REFCLSID clsid) override {
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    if (!CanWrite(ref.mode)) return STG_E_ACCESSDENIED;
    // Setting the class it already has does not mark the tree as changed.
    if (!(ref.node->clsid == clsid)) {
      ref.node->clsid = clsid;
      ref.tree->dirty = true;
    }
    return S_OK;
  }

  HRESULT SetStateBits(DWORD, DWORD) override { return E_NOTIMPL; }

  HRESULT Stat(STATSTG* stat, DWORD flags) override try {
    if (!stat) return STG_E_INVALIDPOINTER;
    if (flags & ~STATFLAG_NONAME) return STG_E_INVALIDFLAG;
    std::lock_guard guard(ref.tree->lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    *stat = STATSTG{};
    if (!(flags & STATFLAG_NONAME)) {
      // The root of a file is named by its path; a memory root has no name.
      std::u16string name = isRoot ? ToUtf16(ref.tree->path) : ref.node->name;
      if (!name.empty() && !(stat->pwcsName = CopyName(name))) return STG_E_INSUFFICIENTMEMORY;
    }
    stat->type = STGTY_STORAGE;
    stat->grfMode = ref.mode;
    stat->clsid = ref.node->clsid;
    return S_OK;
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }

 private:
  // Null for a storage of another implementation; such a target cannot lie in this tree, so the
  // checks for overlap do not concern it.
  static CStorage* Ours(IStorage* s) { return dynamic_cast<CStorage*>(s); }

  // Whether `target` is this storage or lies below it (lock held).
  bool Inside(IStorage* target) const {
    CStorage* impl = Ours(target);
    return impl && impl->ref.tree == ref.tree && Contains(*ref.node, impl->ref.node.get());
  }


  // Creates or opens a child for the four public calls. The object is made first and connected
  // last, so a failure to make it leaves the tree untouched, and an object dropped on the way has
  // an empty reference.
  template <class I, class Impl>
  HRESULT MakeElement(const OLECHAR* name, DWORD mode, bool reserved, bool creating, bool storage,
                      I** out) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (reserved) return STG_E_INVALIDPARAMETER;
    std::u16string n;
    if (HRESULT hr = CheckName(name, &n); FAILED(hr)) return hr;
    if (HRESULT hr = CheckElementMode(mode, creating); FAILED(hr)) return hr;
    ComPtr<I> object;
    if (HRESULT hr = zel::MakeObject<Impl>(nullptr, IidOf<I>(), object.put_void()); FAILED(hr))
      return hr;

    Tree& tree = *ref.tree;
    std::lock_guard guard(tree.lock);
    if (HRESULT hr = ref.Live(); FAILED(hr)) return hr;
    if (!AccessWithin(mode, ref.mode)) return STG_E_ACCESSDENIED;
    Node& dir = *ref.node;
    auto it = Find(dir, n);
    NodePtr node;
    if (creating) {
      // AccessWithin lets a read-only child through under a read-only parent, but adding an
      // element changes the parent and needs write access to it.
      if (!CanWrite(ref.mode)) return STG_E_ACCESSDENIED;
      // No deeper than a file may be nested to be opened again.
      if (storage && ref.level + 1 > kMaxDepth) return STG_E_ACCESSDENIED;
      if (it != dir.children.end()) {
        // Without STGM_CREATE a taken name is refused; with it the old element goes, whether
        // stream or storage, unless it is open.
        if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
        if ((*it)->opens) return STG_E_ACCESSDENIED;
      }
      try {
        node = std::make_shared<Node>();
        node->isStorage = storage;
        node->name = std::move(n);
        if (it != dir.children.end()) {
          // The element itself is not open here, but something below it may be, since opens is
          // kept for each node separately. Detach reaches those too.
          Detach(**it);
          dir.children.erase(it);
        }
        // After a replacement the erase has left room for the new node. For a new name a failed
        // insertion leaves the children as they were.
        Insert(dir, node);
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
      tree.dirty = true;
    } else {
      // An element of the other kind is reported as absent: OpenStream does not find a storage.
      if (it == dir.children.end() || (*it)->isStorage != storage) return STG_E_FILENOTFOUND;
      // Elements open exclusively, so a second opening is refused; a stream's Clone is the way to
      // a further instance.
      if ((*it)->opens) return STG_E_ACCESSDENIED;
      node = *it;
    }
    auto* impl = static_cast<Impl*>(object.get());
    // The root has level 0, so a storage directly below it gets 1; the depth check above relies on
    // this.
    impl->ref = ElementRef{ref.tree, node, mode, ref.level + 1};
    // Counted after the last step that can fail, so no error path has to count down again.
    ++node->opens;
    *out = object.detach();
    return S_OK;
  }
};
static_assert(zel::detail::HasFinalRelease<CStorage>);

}  // namespace

// Copies content but neither the open count nor the detached mark, which belong to the live tree.
// Running out of memory throws, so callers catch it. Reading a live tree requires its lock.
NodePtr DeepCopy(const Node& node) {
  auto copy = std::make_shared<Node>();
  copy->isStorage = node.isStorage;
  copy->name = node.name;
  copy->data = node.data;
  copy->clsid = node.clsid;
  copy->children.reserve(node.children.size());
  for (const NodePtr& c : node.children) copy->children.push_back(DeepCopy(*c));
  return copy;
}

// Marks the whole subtree but unlinks nothing; the caller removes the node from its parent.
void Detach(Node& node) {
  node.detached = true;
  for (const NodePtr& c : node.children) Detach(*c);
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Length decides first, then the folded characters: "Zoo" comes before "apple" because 3 is less
// than 5. Two names of which neither is less are the same to SameName, so sorting and lookup
// agree.
bool NameLess(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return Fold(a[i]) < Fold(b[i]);
  return false;
}

HRESULT CheckName(const OLECHAR* name, std::u16string* out) {
  if (!name) return STG_E_INVALIDPOINTER;
  // The scan stops one past the limit, enough to know that a name is too long without reading the
  // rest of it.
  std::size_t len = 0;
  while (name[len] && len <= kZelStorageNameMax) ++len;
  if (len == 0 || len > kZelStorageNameMax) return STG_E_INVALIDNAME;
  for (std::size_t i = 0; i < len; ++i) {
    char16_t c = name[i];
    if (c == u'\\' || c == u'/' || c == u':' || c == u'!') return STG_E_INVALIDNAME;
    // A high surrogate must be followed by a low one, and the pair is skipped together: 0xD83D
    // 0xDE00 passes, while either half alone is refused. Each half counts towards the length.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= len || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return STG_E_INVALIDNAME;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return STG_E_INVALIDNAME;
    }
  }
  try {
    // Assigned after the checks, so a refused name leaves the caller's string unchanged.
    out->assign(name, len);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

HRESULT CheckModeBits(DWORD mode) {
  if (mode & ~kKnownBits) return STG_E_INVALIDFLAG;
  // The two access bits hold one of three values; 3 is none of them.
  if ((mode & 3) == 3) return STG_E_INVALIDFLAG;
  DWORD share = mode & kShareMask;
  // A mode that names no sharing passes here; CheckElementMode and CheckRootMode decide whether it
  // will do.
  if (share != 0 && share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE &&
      share != STGM_SHARE_DENY_READ && share != STGM_SHARE_DENY_NONE)
    return STG_E_INVALIDFLAG;
  if ((mode & STGM_CREATE) && (mode & STGM_CONVERT)) return STG_E_INVALIDFLAG;
  // Comes after the checks for malformed modes: STGM_CONVERT alone is unsupported, but together
  // with STGM_CREATE it is an invalid flag.
  if (mode & kUnofferedBits) return STG_E_INVALIDFUNCTION;
  return S_OK;
}

HRESULT CheckRootMode(DWORD mode) {
  if (HRESULT hr = CheckModeBits(mode); FAILED(hr)) return hr;
  // Transacted roots may use any of the sharing values accepted above.
  if (mode & STGM_TRANSACTED) return S_OK;
  // Direct mode shares nothing that others could change under it.
  DWORD share = mode & kShareMask;
  // A direct writer must be exclusive, while a direct reader may also let other readers in.
  // STGM_READ with STGM_SHARE_DENY_NONE is thus refused unless transacted.
  if (CanWrite(mode) ? share != STGM_SHARE_EXCLUSIVE
                     : share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE)
    return STG_E_INVALIDFLAG;
  return S_OK;
}

// The tree must be complete by now, with root and rootMode set, because both are copied into the
// object's reference.
HRESULT MakeRootStorage(const TreePtr& tree, IStorage** out) {
  ComPtr<IStorage> storage;
  if (HRESULT hr = zel::MakeObject<CStorage>(nullptr, IidOf<IStorage>(), storage.put_void());
      FAILED(hr))
    return hr;
  auto* impl = static_cast<CStorage*>(storage.get());
  impl->ref = ElementRef{tree, tree->root, tree->rootMode, 0};
  // Makes this object's release close the tree instead of lowering an open count that was never
  // raised for it.
  impl->isRoot = true;
  *out = storage.detach();
  return S_OK;
}

}  // namespace zel::storage

using namespace zel::storage;

ZEL_API HRESULT ZelCreateMemoryStorage(IStorage** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  try {
    // No path is set, so Commit finds no file to write and the content lives as long as the tree.
    auto tree = std::make_shared<Tree>();
    tree->root->isStorage = true;
    tree->rootMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    return MakeRootStorage(tree, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

ZEL_API HRESULT ZelOpenMemoryStorage(const void* data, std::size_t size, DWORD mode,
                                     IStorage** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!data && size) return STG_E_INVALIDPOINTER;
  if (HRESULT hr = CheckRootMode(mode); FAILED(hr)) return hr;
  // The bytes given are an existing storage to open, so a request to create one contradicts the
  // call.
  if (mode & STGM_CREATE) return STG_E_INVALIDFLAG;
  try {
    auto tree = std::make_shared<Tree>();
    tree->root->isStorage = true;
    tree->rootMode = mode;
    tree->transacted = (mode & STGM_TRANSACTED) != 0;
    // Loads into the new tree's root; on failure that tree is dropped and the caller's pointer
    // stays null.
    if (HRESULT hr = LoadCompound(static_cast<const BYTE*>(data), size, tree->root.get());
        FAILED(hr))
      return hr;
    // Revert restores from this copy, so a transacted tree needs one before its first Commit.
    if (tree->transacted) tree->committed = DeepCopy(*tree->root);
    return MakeRootStorage(tree, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}
