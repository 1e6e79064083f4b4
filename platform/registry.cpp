// The registry API: keys and values of HKEY_CLASSES_ROOT, as the platform's
// registry offers them, over the registry's database (registry_database.h).
// Key handles hold a key's row id and the access asked for; names of keys
// and values compare without case, and subkeys enumerate in the order of
// their names folded to upper case.
#include <zelimgio/registry.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/entry.h"
#include "platform/registry_database.h"
#include "platform/registry_read.h"

// A handle holds no connection or lock, only a row id, so it outlasts ZelRegClose and the
// reopening that follows. The key may be deleted meanwhile, so calls check the row again with
// KeyExists. Ids are AUTOINCREMENT and not reused, so an old handle gives ERROR_KEY_DELETED rather
// than reaching a newer key.
struct ZelRegKey {
  static constexpr std::uint32_t kMagic = 0x5A52454Bu;
  std::uint32_t magic = kMagic;
  std::int64_t id;
  // Stored as the caller asked for it; RegSetValueExA and RegDeleteValueA test it for
  // KEY_SET_VALUE.
  REGSAM access;
};

using namespace zel::platform::regdb;

namespace {

// Limits one part between backslashes, in bytes, not the whole path.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
// 1,048,576 bytes, compared with the size the caller passes, before a string is cut at its first
// zero.
constexpr DWORD kMaxValueSize = 1u << 20;

struct Resolved {
  std::int64_t id;
  REGSAM access;
};

// Works without the database, so success does not mean that the key still exists. The root is
// recognised by its value before the handle is dereferenced, since it does not come from
// NewHandle.
LONG Resolve(HKEY key, Resolved* r) {
  if (key == HKEY_CLASSES_ROOT) {
    *r = {kRootId, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (!key || key->magic != ZelRegKey::kMagic) return ERROR_INVALID_HANDLE;
  *r = {key->id, key->access};
  return ERROR_SUCCESS;
}

// Splits "a\b\c" into its parts; empty parts or over-long names are refused.
LONG SplitPath(const char* subKey, std::vector<std::string_view>* parts) {
  // Null and "" both leave `parts` empty, which names the key itself; RegDeleteTreeA, where the
  // two differ, looks at `subKey` again.
  if (!subKey) return ERROR_SUCCESS;
  std::string_view rest(subKey);
  if (rest.empty()) return ERROR_SUCCESS;
  while (true) {
    std::size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    // A leading, doubled or trailing backslash ends here: "a\" yields "a", then an empty rest
    // whose part is empty.
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    // The parts are views into the caller's string, which must stay unchanged until the walk is
    // done.
    parts->push_back(part);
    if (cut == std::string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(cut + 1);
  }
}

// Returns null when memory runs out instead of throwing. The caller of the API owns the handle
// until RegCloseKey.
HKEY NewHandle(std::int64_t id, REGSAM access) {
  auto* k = new (std::nothrow) ZelRegKey;
  if (!k) return nullptr;
  k->id = id;
  k->access = access;
  return k;
}

// Ascending ZELCASE order of the names; names that fold alike (which a key's
// subkeys never do) by age.
bool InRegistryOrder(const Child& a, const Child& b) {
  int order = CompareFolded(a.name, b.name);
  // The tie-break on id makes the order total, so an index picks the same child whatever order the
  // rows arrive in.
  return order ? order < 0 : a.id < b.id;
}

// Copies `text` into a caller's buffer of `*size` characters (zero included);
// *size becomes the length without the zero.
LONG CopyName(std::string_view text, char* out, DWORD* size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  // "abc" needs 4 characters: with *size 3 the caller gets ERROR_MORE_DATA and *size 4; with *size
  // 4 it gets the name and *size 3.
  if (text.size() + 1 > *size) {
    *size = static_cast<DWORD>(text.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  *size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Sizes here are bytes of stored data, so a string's terminating zero counts, unlike in CopyName.
// With `size` alone it reports the length needed; with neither pointer it does nothing and
// succeeds.
LONG CopyData(std::string_view data, BYTE* out, DWORD* size) {
  if (out && !size) return ERROR_INVALID_PARAMETER;
  if (!size) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (out && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (out && need) std::memcpy(out, data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

}  // namespace

ZEL_API LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, REGSAM access,
                             void*, HKEY* result, DWORD* disposition) try {
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Locked([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    std::int64_t id;
    // Looks first without a write transaction, so opening a key that exists takes no write lock
    // and also works on a read-only file. An id of 0 means that some part is missing; real ids
    // start at 1, the root.
    if (LONG r = Walk(db, base.id, parts, &id)) return r;
    bool created = false;
    if (!id) {
      LONG r = Change(db, [&]() -> LONG {
        // Walk again inside the transaction: another process may have added parts.
        if (LONG w = KeyExists(db, base.id)) return w;
        std::int64_t at = base.id;
        // Adds only what is missing: for "a\b\c" with "a" present, "b" and "c" are inserted. A
        // failure at "c" rolls "b" back too, as both are in one change.
        for (std::string_view part : parts) {
          std::int64_t next;
          if (LONG f = FindChild(db, at, part, &next)) return f;
          if (!next) {
            if (LONG i = AddKey(db, at, part, &next)) return i;
            // Set only by an insert, so if another process completed the path in the meantime, the
            // disposition reports an opened key.
            created = true;
          }
          at = next;
        }
        id = at;
        return ERROR_SUCCESS;
      });
      if (r) return r;
    }
    HKEY h = NewHandle(id, access);
    if (!h) return ERROR_NOT_ENOUGH_MEMORY;
    *result = h;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM access, HKEY* result) try {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Reading([&](sqlite3* db) -> LONG {
    std::int64_t id;
    // Tells two failures apart: ERROR_KEY_DELETED when the key behind the handle is gone,
    // ERROR_FILE_NOT_FOUND when the path below it does not exist.
    if (LONG r = FindKey(db, base.id, parts, &id)) return r;
    HKEY h = NewHandle(id, access);
    if (!h) return ERROR_NOT_ENOUGH_MEMORY;
    *result = h;
    return ERROR_SUCCESS;
  });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegCloseKey(HKEY key) try {
  if (key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  if (!key || key->magic != ZelRegKey::kMagic) return ERROR_INVALID_HANDLE;
  key->magic = 0;
  delete key;
  return ERROR_SUCCESS;
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegDeleteKeyA(HKEY key, const char* subKey) try {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      std::int64_t id;
      if (LONG r = FindKey(db, base.id, parts, &id)) return r;
      // Reached when the root is given with an empty path.
      if (id == kRootId) return ERROR_ACCESS_DENIED;
      bool subkeys;
      // The test and the deletion share one write transaction, so no other process can add a
      // subkey between them and leave it without a parent.
      if (LONG r = HasSubkeys(db, id, &subkeys)) return r;
      if (subkeys) return ERROR_ACCESS_DENIED;
      return DeleteBelow(db, id, false);
    });
  });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegDeleteTreeA(HKEY key, const char* subKey) try {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      std::int64_t id;
      if (LONG r = FindKey(db, base.id, parts, &id)) return r;
      // A null `subKey` empties the key but keeps its row; a path, even "", removes the key as
      // well, except for the root. The top key's own values go in either case.
      bool keepTop = !subKey || id == kRootId;
      if (id == kRootId && subKey && *subKey) return ERROR_ACCESS_DENIED;
      return DeleteBelow(db, id, keepTop);
    });
  });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data,
                            DWORD size) try {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string_view valueName = name ? name : "";
  if (valueName.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  if ((!data && size) || size > kMaxValueSize) return ERROR_INVALID_PARAMETER;
  std::string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  std::string text;
  switch (type) {
    case REG_SZ:
      // Stored with exactly one terminating zero, whatever the caller counted.
      text.assign(bytes.substr(0, bytes.find('\0')));
      // "ab" counted as 2 bytes, or "ab", a zero and "cd" counted as 5, are both stored as 3
      // bytes; an empty string is stored as a single zero.
      text.push_back('\0');
      // `bytes` now views `text`, which therefore has to live until Locked returns.
      bytes = text;
      break;
    case REG_DWORD:
      if (size != 4) return ERROR_INVALID_PARAMETER;
      break;
    case REG_BINARY: break;
    default: return ERROR_INVALID_PARAMETER;
  }
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      // The vals table has no foreign key, so without this check a value could be stored under a
      // deleted key.
      if (LONG r = KeyExists(db, base.id)) return r;
      return SetValue(db, base.id, valueName, type, bytes);
    });
  });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data,
                              DWORD* size) try {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::string_view valueName = name ? name : "";
  return Reading([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    Value value;
    if (LONG r = GetValue(db, base.id, valueName, &value)) return r;
    // Set before the copy, so the caller learns the type even when the buffer is too small.
    if (type) *type = value.type;
    return CopyData(value.data, data, size);
  });
} catch (...) {
  return zel::Win32OfCaught();
}

namespace {

// RegQueryValueA's work, in the caller's read transaction: the subkey, then
// its default value as a string.
LONG QueryDefaultValue(sqlite3* db, std::int64_t base, const std::vector<std::string_view>& parts,
                       char* data, LONG* size) {
  std::int64_t id;
  if (LONG r = FindKey(db, base, parts, &id)) return r;
  Value value;
  LONG found = GetValue(db, id, "", &value);  // the unnamed value
  // FindKey has already succeeded, so this code can only mean a missing value here, not a missing
  // key.
  if (found == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    // A key without a default value reads as the empty string.
    if (size && data && *size < 1) {
      *size = 1;
      return ERROR_MORE_DATA;
    }
    if (data) data[0] = 0;
    if (size) *size = 1;
    return ERROR_SUCCESS;
  }
  if (found) return found;
  if (value.type != REG_SZ) return ERROR_BADKEY;
  if (!size) return ERROR_SUCCESS;
  // The size is signed in this call: -1 cast directly would become a capacity of 4294967295, so
  // negative sizes count as 0.
  DWORD capacity = *size < 0 ? 0 : static_cast<DWORD>(*size);
  // `capacity` comes back as the length needed on ERROR_MORE_DATA too: "abc" is stored as 4 bytes,
  // so a size of 2 becomes 4.
  LONG r = CopyData(value.data, reinterpret_cast<BYTE*>(data), &capacity);
  *size = static_cast<LONG>(capacity);
  return r;
}

}  // namespace

ZEL_API LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* size) try {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Reading([&](sqlite3* db) { return QueryDefaultValue(db, base.id, parts, data, size); });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegDeleteValueA(HKEY key, const char* name) try {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string_view valueName = name ? name : "";
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      if (LONG r = KeyExists(db, base.id)) return r;
      // A value that does not exist gives ERROR_FILE_NOT_FOUND, which makes Change roll back.
      return DeleteValue(db, base.id, valueName);
    });
  });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*,
                           char* keyClass, DWORD* classSize, void*) try {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  return Reading([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    std::vector<Child> children;
    if (LONG r = Children(db, base.id, &children)) return r;
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    auto nth = children.begin() + index;
    // One name is wanted, so the children are only partly ordered, enough to put the right one at
    // `nth`. Each call reads them afresh: adding or deleting subkeys between calls shifts the
    // indexes.
    std::nth_element(children.begin(), nth, children.end(), InRegistryOrder);
    if (keyClass && classSize && *classSize) keyClass[0] = 0;
    if (classSize) *classSize = 0;
    return CopyName(nth->name, name, nameSize);
  });
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, DWORD* type,
                           BYTE* data, DWORD* dataSize) try {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!name || !nameSize || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  return Reading([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    std::string valueName;
    Value value;
    // Values come in order of their row ids, that is, of creation; setting an existing value
    // updates its row and keeps its place.
    if (LONG r = ValueAt(db, base.id, index, &valueName, &value)) return r;
    if (type) *type = value.type;
    LONG r = CopyName(valueName, name, nameSize);
    // Runs even when the name did not fit, so one call reports both lengths needed; the name's
    // error is returned first.
    LONG d = CopyData(value.data, data, dataSize);
    return r ? r : d;
  });
} catch (...) {
  return zel::Win32OfCaught();
}

// On success the registry's mutex stays locked until ZelRegEndTransaction, which the same thread
// must call; other threads wait meanwhile. Nested calls become savepoints, so rolling back the
// outermost also undoes inner ones that were committed.
ZEL_API LONG ZelRegBeginTransaction() try { return BeginTransaction(); } catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG ZelRegEndTransaction(BOOL commit) try {
  return EndTransaction(commit != 0);
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API void ZelRegSetBusyTimeout(DWORD milliseconds) try {
  SetBusyTimeout(milliseconds);
} catch (...) {
}

// Does nothing while a transaction is open. Otherwise the next call that needs the database opens
// it again, choosing the path anew from the environment.
ZEL_API void ZelRegClose() try { Close(); } catch (...) {
}

ZEL_API LONG ZelRegGetPath(char* path, DWORD size) try {
  std::string p = Path();
  if (p.empty()) return ERROR_CANTOPEN;
  // A local copy, so a caller with too small a buffer gets ERROR_MORE_DATA but not the length
  // needed.
  DWORD n = size;
  return CopyName(p, path, &n);
} catch (...) {
  return zel::Win32OfCaught();
}

ZEL_API LONG ZelRegGetRefusal(char* path, DWORD size, DWORD* owner, DWORD* mode) try {
  const Refusal refusal = LastRefusal();
  if (owner) *owner = refusal.owner;
  if (mode) *mode = refusal.mode;
  if (path && size) {
    DWORD n = size;
    // A path that does not fit returns ERROR_MORE_DATA in place of the refusal's own error; owner
    // and mode are already filled in by then.
    if (LONG r = CopyName(refusal.path, path, &n)) return r;
  }
  return refusal.error;
} catch (...) {
  return zel::Win32OfCaught();
}

#ifdef ZEL_TEST_HOOKS
// With a count of 2, the next two changes that succeed go through and later ones return `error`; a
// negative count turns this off.
ZEL_API void ZelRegFailWritesAfter(int count, LONG error) try {
  FailWritesAfter(count, error);
} catch (...) {
}
#endif

namespace zel::platform {

// Has no catch of its own: an exception while splitting the path reaches the caller, while one
// inside the read becomes ERROR_NOT_ENOUGH_MEMORY.
LONG RegistrySubkeys(HKEY key, const char* subKey, std::vector<std::string>* names) {
  names->clear();
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Reading([&](sqlite3* db) -> LONG {
    std::int64_t id;
    if (LONG r = FindKey(db, base.id, parts, &id)) return r;
    std::vector<Child> children;
    if (LONG r = Children(db, id, &children)) return r;
    std::sort(children.begin(), children.end(), InRegistryOrder);
    names->reserve(children.size());
    for (Child& c : children) names->push_back(std::move(c.name));
    return ERROR_SUCCESS;
  });
}

}  // namespace zel::platform
