// The component-category manager over the registry:
//   HKCR\Component Categories\{catid}            value "<lcid in hex>" = description
//   HKCR\CLSID\{clsid}\Implemented Categories\{catid}
//   HKCR\CLSID\{clsid}\Required Categories\{catid}
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/builtin_classes.h"
#include "platform/com_object.h"
#include "platform/registry_read.h"
#include "platform/text.h"

namespace zel::platform {

// The braced form takes 38 characters: 32 hex digits, 4 hyphens and 2 braces. The array adds one
// for the terminating zero.
std::string GuidText(REFGUID guid) {
  char text[39];
  ZelGuidToText(guid, text);
  return text;
}

namespace {

// As a count, this means that the caller sets no condition of that kind; the array beside it is
// then neither checked nor read.
constexpr ULONG kAny = static_cast<ULONG>(-1);
constexpr const char* kCategories = "Component Categories";
constexpr const char* kImplemented = "Implemented Categories";
constexpr const char* kRequired = "Required Categories";

// Lower-case hex without prefix or padding, so 0x409 becomes "409". Writing and reading both go
// through here, which keeps the value names equal.
std::string LocaleName(LCID lcid) {
  char name[16];
  std::snprintf(name, sizeof name, "%x", static_cast<unsigned>(lcid));
  return name;
}

// The subkey names of `path` under HKCR that are GUIDs, in registry order.
LONG GuidSubkeys(const std::string& path, std::vector<GUID>* out) {
  std::vector<std::string> names;
  LONG r = RegistrySubkeys(HKEY_CLASSES_ROOT, path.c_str(), &names);
  // A missing key counts as an empty list, so a class without a categories folder is no error to
  // the callers. Names that do not parse as GUIDs are skipped, and results are appended to what
  // `out` already holds.
  if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return ERROR_SUCCESS;
  if (r) return r;
  for (const std::string& name : names) {
    GUID g;
    if (ZelGuidFromText(name.c_str(), &g)) out->push_back(g);
  }
  return ERROR_SUCCESS;
}

// False with *error 0 means the key is missing; false with another code means the registry could
// not answer. Callers must look at *error before they trust a false.
bool KeyExists(const std::string& path, LONG* error) {
  zel::RegKey key;
  LONG r = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put());
  *error = r == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? 0 : r;
  return r == 0;
}

// Deletes `path` when it holds no subkey and no value.
void DeleteIfEmpty(const std::string& path) {
  zel::RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put())) return;
  char name[256];
  DWORD size = sizeof name;
  // Asking for entry 0 must answer that there are no more items. Any other result, a failure or a
  // name too long for the buffer included, keeps the key.
  if (RegEnumKeyExA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr) !=
      static_cast<LONG>(ERROR_NO_MORE_ITEMS))
    return;
  size = sizeof name;
  if (RegEnumValueA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr) !=
      static_cast<LONG>(ERROR_NO_MORE_ITEMS))
    return;
  key.reset();
  RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

// The result has no trailing backslash; callers add one before a category's GUID.
std::string ClassPath(REFCLSID clsid, const char* folder) {
  return "CLSID\\" + GuidText(clsid) + "\\" + folder;
}

// Reads a category's description for `lcid`, falling back to the system
// default locale and then to any description it has.
HRESULT ReadDescription(REFGUID catid, LCID lcid, std::string* text) {
  zel::RegKey key;
  std::string path = std::string(kCategories) + "\\" + GuidText(catid);
  LONG r = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put());
  if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return CAT_E_CATIDNOEXIST;
  if (r) return FromWin32(r);
  // Reads one named value into *text. A value that is not a string is reported as not found, so
  // the search goes on to the next choice instead of failing.
  auto read = [&](const char* name) -> LONG {
    DWORD type = 0, size = 0;
    LONG q = RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size);
    if (q) return q;
    if (type != REG_SZ) return ERROR_FILE_NOT_FOUND;
    // The first query gave the size in bytes, which normally counts the terminating zero;
    // assigning from c_str() below keeps that zero out of the text.
    std::string buf(size, '\0');
    q = RegQueryValueExA(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()),
                         &size);
    if (q) return q;
    text->assign(buf.c_str());
    return ERROR_SUCCESS;
  };
  // For lcid 0x409 this tries the value "409", then "800". Only a missing value leads on to the
  // next step; another error ends the lookup.
  for (LCID l : {lcid, LCID{0x800}}) {
    r = read(LocaleName(l).c_str());
    if (r == 0) return S_OK;
    if (r != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return FromWin32(r);
  }
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD size = sizeof name, type = 0;
    r = RegEnumValueA(key.get(), i, name, &size, nullptr, &type, nullptr, nullptr);
    if (r == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return CAT_E_NODESCRIPTION;
    // A name that does not fit in 64 bytes cannot come from LocaleName, which writes at most 8
    // digits, so it is passed over.
    if (r == static_cast<LONG>(ERROR_MORE_DATA)) continue;
    if (r) return FromWin32(r);
    if (type == REG_SZ && read(name) == 0) return S_OK;
  }
}

// A COM enumerator over its own copy of the values, so later registry changes do not show in it.
// The items stay as constructed and only the position moves, under the lock; it never passes
// items.size(), which the subtraction in Skip relies on.
template <class I, class T>
class CEnum : public I {
 public:
  using Interfaces = zel::InterfaceList<I>;
  CEnum(std::vector<T>&& values, std::size_t start) : items(std::move(values)), position(start) {}

  // Without `fetched` a caller may ask for one item at most, since it could not learn of a short
  // result. With 5 items and the position at 3, a request for 4 hands out 2, leaves the position
  // at 5 and returns S_FALSE.
  HRESULT Next(ULONG count, T* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    std::lock_guard guard(lock);
    ULONG n = 0;
    while (n < count && position < items.size()) out[n++] = items[position++];
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    std::lock_guard guard(lock);
    std::size_t left = items.size() - position;
    // The step is cut to what is left, so a huge count can neither overflow the position nor move
    // it past the end.
    position += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    std::lock_guard guard(lock);
    position = 0;
    return S_OK;
  }
  // The copy starts at the current position, not at the beginning, and then moves on its own.
  // Items and position are read under one lock so that they belong together. *out is written only
  // on success.
  HRESULT Clone(I** out) override {
    if (!out) return E_POINTER;
    ComPtr<I> copy;
    try {
      std::lock_guard guard(lock);
      if (HRESULT hr = zel::MakeObject<CEnum>(nullptr, IidOf<I>(), copy.put_void(),
                                              std::vector<T>(items), position);
          FAILED(hr))
        return hr;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    *out = copy.detach();
    return S_OK;
  }

  // Takes over the values and hands the caller the one reference to a new enumerator at position
  // 0. On failure *out is untouched, so the callers set it to null beforehand.
  template <class Out>
  static HRESULT Make(std::vector<T>&& values, Out** out) {
    ComPtr<I> e;
    if (HRESULT hr =
            zel::MakeObject<CEnum>(nullptr, IidOf<I>(), e.put_void(), std::move(values), 0);
        FAILED(hr))
      return hr;
    *out = e.detach();
    return S_OK;
  }

 private:
  std::vector<T> items;
  std::size_t position;
  std::mutex lock;
};

using CEnumGUID = CEnum<IEnumGUID, GUID>;
using CEnumCategoryInfo = CEnum<IEnumCATEGORYINFO, CATEGORYINFO>;

// Keeps no fields of its own: each call works straight on the registry, so there is no state to
// lock or refresh. Changes run through Guarded and lookups through GuardedRead.
class CCategoryManager : public ICatRegister, public ICatInformation {
 public:
  using Interfaces = zel::InterfaceList<ICatRegister, ICatInformation>;

  // Creating a key that exists just opens it, so registering again replaces the description for
  // that locale and leaves other locales alone. A failure stops the loop, and the categories
  // written before it stay registered.
  HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) override {
    if (count && !infos) return E_POINTER;
    return Guarded([&] {
      for (ULONG i = 0; i < count; ++i) {
        std::string path = std::string(kCategories) + "\\" + GuidText(infos[i].catid);
        zel::RegKey key;
        LONG r = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                 key.put(), nullptr);
        if (r) return FromWin32(r);
        std::string text = ToUtf8(Bounded(infos[i].szDescription, 128));
        r = RegSetValueExA(key.get(), LocaleName(infos[i].lcid).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1));
        if (r) return FromWin32(r);
      }
      return S_OK;
    });
  }

  // A category that is already gone counts as removed. Only the category's own key goes; the
  // membership keys under the classes are not touched.
  HRESULT UnRegisterCategories(ULONG count, CATID* catids) override {
    if (count && !catids) return E_POINTER;
    return Guarded([&] {
      for (ULONG i = 0; i < count; ++i) {
        std::string path = std::string(kCategories) + "\\" + GuidText(catids[i]);
        LONG r = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
        if (r && r != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return FromWin32(r);
      }
      return S_OK;
    });
  }

  HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return AddMembership(clsid, kImplemented, count, catids);
  }
  HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return RemoveMembership(clsid, kImplemented, count, catids);
  }
  HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return AddMembership(clsid, kRequired, count, catids);
  }
  HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return RemoveMembership(clsid, kRequired, count, catids);
  }

  HRESULT EnumCategories(LCID lcid, IEnumCATEGORYINFO** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return GuardedRead([&] {
      std::vector<GUID> ids;
      if (LONG r = GuidSubkeys(kCategories, &ids)) return FromWin32(r);
      std::vector<CATEGORYINFO> infos;
      for (const GUID& id : ids) {
        // The record carries the locale asked for, even when the text comes from a fallback. A
        // category whose description cannot be read is still listed, with empty text.
        CATEGORYINFO info{id, lcid, {}};
        std::string text;
        if (SUCCEEDED(ReadDescription(id, lcid, &text))) {
          std::u16string wide = ToUtf16(text);
          // The array holds 128 characters and starts zeroed, so copying at most 127 keeps the
          // text terminated.
          std::size_t n = std::min<std::size_t>(wide.size(), 127);
          std::copy_n(wide.begin(), n, info.szDescription);
        }
        infos.push_back(info);
      }
      return CEnumCategoryInfo::Make(std::move(infos), out);
    });
  }

  // The caller frees the text with CoTaskMemFree. Unlike in EnumCategories, a missing description
  // is a failure here and a long one is not cut.
  HRESULT GetCategoryDesc(REFGUID catid, LCID lcid, LPOLESTR* description) override {
    if (!description) return E_POINTER;
    *description = nullptr;
    return GuardedRead([&] {
      std::string text;
      if (HRESULT hr = ReadDescription(catid, lcid, &text); FAILED(hr)) return hr;
      std::u16string wide = ToUtf16(text);
      auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
      if (!p) return E_OUTOFMEMORY;
      std::copy(wide.begin(), wide.end(), p);
      p[wide.size()] = 0;
      *description = p;
      return S_OK;
    });
  }

  // Tests each registered class in turn, so the cost grows with the number of classes. One failed
  // registry read ends the whole call without an enumerator.
  HRESULT EnumClassesOfCategories(ULONG implementedCount, const CATID* implemented,
                                  ULONG requiredCount, const CATID* required,
                                  IEnumGUID** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A null array is accepted when its count is 0 or kAny, because it is not read then.
    if ((implementedCount != kAny && implementedCount && !implemented) ||
        (requiredCount != kAny && requiredCount && !required))
      return E_INVALIDARG;
    return GuardedRead([&] {
      std::vector<GUID> classes, members;
      if (LONG r = GuidSubkeys("CLSID", &classes)) return FromWin32(r);
      for (const GUID& c : classes) {
        HRESULT hr = Matches(c, implementedCount, implemented, requiredCount, required);
        if (FAILED(hr)) return hr;
        // S_FALSE, the answer for no match, is also a success code, so the test must be for S_OK
        // itself.
        if (hr == S_OK) members.push_back(c);
      }
      return CEnumGUID::Make(std::move(members), out);
    });
  }

  // Answers S_OK for a match and S_FALSE for none; SUCCEEDED cannot tell the two apart.
  HRESULT IsClassOfCategories(REFCLSID clsid, ULONG implementedCount, const CATID* implemented,
                              ULONG requiredCount, const CATID* required) override {
    if ((implementedCount != kAny && implementedCount && !implemented) ||
        (requiredCount != kAny && requiredCount && !required))
      return E_INVALIDARG;
    return GuardedRead(
        [&] { return Matches(clsid, implementedCount, implemented, requiredCount, required); });
  }

  HRESULT EnumImplCategoriesOfClass(REFCLSID clsid, IEnumGUID** out) override {
    return EnumOfClass(clsid, kImplemented, out);
  }
  HRESULT EnumReqCategoriesOfClass(REFCLSID clsid, IEnumGUID** out) override {
    return EnumOfClass(clsid, kRequired, out);
  }

 private:
  // Building paths and lists can throw, and no exception may cross a COM interface. Whatever is
  // thrown in `f` comes out as E_OUTOFMEMORY.
  template <class F>
  static HRESULT Guarded(F&& f) {
    try {
      return f();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  // A lookup of many registry reads, made as one read of the registry.
  template <class F>
  static HRESULT GuardedRead(F&& f) {
    return Guarded([&] {
      // The callback returns a registry code, so the lookup's own HRESULT travels out through this
      // captured variable. An error of the registry read itself takes precedence over it.
      HRESULT hr = S_OK;
      LONG r = InOneRegistryRead([&] {
        hr = f();
        return LONG{ERROR_SUCCESS};
      });
      return r ? FromWin32(r) : hr;
    });
  }

  // The key alone is the membership; it holds no value. Adding one twice changes nothing, and
  // whether the category itself is registered is not checked.
  static HRESULT AddMembership(REFCLSID clsid, const char* folder, ULONG count, CATID* catids) {
    if (count && !catids) return E_POINTER;
    return Guarded([&] {
      for (ULONG i = 0; i < count; ++i) {
        std::string path = ClassPath(clsid, folder) + "\\" + GuidText(catids[i]);
        zel::RegKey key;
        LONG r = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                 key.put(), nullptr);
        if (r) return FromWin32(r);
      }
      return S_OK;
    });
  }

  static HRESULT RemoveMembership(REFCLSID clsid, const char* folder, ULONG count, CATID* catids) {
    if (count && !catids) return E_POINTER;
    return Guarded([&] {
      std::string base = ClassPath(clsid, folder);
      for (ULONG i = 0; i < count; ++i) {
        std::string path = base + "\\" + GuidText(catids[i]);
        LONG r = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
        if (r && r != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return FromWin32(r);
      }
      // Takes away the folder once its last category is gone. An early return above skips this,
      // and a folder with entries left stays.
      DeleteIfEmpty(base);
      return S_OK;
    });
  }

  // S_OK when the class passes both tests, S_FALSE when it fails one. It must implement at least
  // one of the listed categories, so a count of 0 matches no class, while kAny skips the test.
  static HRESULT Matches(REFCLSID clsid, ULONG implementedCount, const CATID* implemented,
                         ULONG requiredCount, const CATID* required) {
    if (implementedCount != kAny) {
      bool any = false;
      std::string base = ClassPath(clsid, kImplemented) + "\\";
      for (ULONG i = 0; i < implementedCount && !any; ++i) {
        LONG r;
        any = KeyExists(base + GuidText(implemented[i]), &r);
        if (r) return FromWin32(r);
      }
      if (!any) return S_FALSE;
    }
    if (requiredCount != kAny) {
      // The required test runs the other way: everything the class needs must be in the caller's
      // list. Needs A and B against a list of A gives S_FALSE; against A, B and C it passes. A
      // class without needs passes even with a count of 0.
      std::vector<GUID> needs;
      if (LONG r = GuidSubkeys(ClassPath(clsid, kRequired), &needs)) return FromWin32(r);
      for (const GUID& n : needs) {
        bool offered = false;
        for (ULONG i = 0; i < requiredCount; ++i) offered = offered || required[i] == n;
        if (!offered) return S_FALSE;
      }
    }
    return S_OK;
  }

  // A class without the folder, or one that is not registered at all, yields an empty enumerator
  // and S_OK.
  static HRESULT EnumOfClass(REFCLSID clsid, const char* folder, IEnumGUID** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return GuardedRead([&] {
      std::vector<GUID> ids;
      if (LONG r = GuidSubkeys(ClassPath(clsid, folder), &ids)) return FromWin32(r);
      return CEnumGUID::Make(std::move(ids), out);
    });
  }
};

}  // namespace

// `iid` selects which of the manager's interfaces the caller gets. Separate instances share
// nothing but the registry, so each sees what the others have written.
HRESULT CreateCategoryManager(IUnknown* outer, REFIID iid, void** out) {
  return zel::MakeObject<CCategoryManager>(outer, iid, out);
}

}  // namespace zel::platform
