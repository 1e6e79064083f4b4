// Type libraries: a module publishes its library as "TYPELIB" resource 1;
// registration writes the platform's keys:
//   HKCR\TypeLib\{libid}\<major>.<minor>            = description
//                                  \<lcid>\win32   = module path
//                                  \FLAGS          = "0"
//                                  \HELPDIR        = help folder
//   HKCR\Interface\{iid}                             = name
//                      \TypeLib                      = {libid}, value Version
#include <cstdio>
#include <string>

#include "platform/builtin_classes.h"
#include "platform/entry.h"

namespace {

using zel::platform::FromWin32;
using zel::platform::GuidText;

// Both numbers are written in hexadecimal without leading zeros, so version 1.10 becomes "1.a".
// The longest result, "ffff.ffff", needs ten bytes with its zero. Registration, removal and path
// lookup all build their keys through this, so a change here must hold for all three.
std::string VersionText(std::uint16_t major, std::uint16_t minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%x", unsigned(major), unsigned(minor));
  return text;
}

// Gives the key name of a locale: 1033 becomes "409" and the neutral locale 0 becomes "0".
std::string Hex(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", unsigned(v));
  return text;
}

// A null `name` sets the key's default value. The size counts the terminating zero, which belongs
// to REG_SZ data.
LONG SetString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

// Creates HKCR\`path` and sets its default value.
LONG SetKey(const std::string& path, const std::string& value, zel::RegKey* keep = nullptr) {
  zel::RegKey key;
  LONG r = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                           key.put(), nullptr);
  if (r == 0) r = SetString(key.get(), nullptr, value);
  // The open key is handed over only after its default value is written, so a caller that asked
  // for it can add named values without opening it again.
  if (r == 0 && keep) *keep = std::move(key);
  return r;
}

// True only for a key that opens and has neither subkeys nor values. A key that cannot be opened,
// or a name too long for the buffer, answers false, so doubt never leads to a deletion.
bool Empty(const std::string& path) {
  zel::RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put())) return false;
  char name[256];
  DWORD size = sizeof name;
  if (RegEnumKeyExA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr) !=
      static_cast<LONG>(ERROR_NO_MORE_ITEMS))
    return false;
  size = sizeof name;
  return RegEnumValueA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr) ==
         static_cast<LONG>(ERROR_NO_MORE_ITEMS);
}

}  // namespace

ZEL_API HRESULT ZelLoadTypeLib(const char* path, const ZelTypeLib** lib) try {
  if (!path || !lib) return E_INVALIDARG;
  *lib = nullptr;
  HMODULE module = ZelFindModule(path);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  const ZelResource* res = ZelFindResource(module, "TYPELIB", 1);
  // The resource bytes are used in place as a ZelTypeLib, so their size must match the struct
  // exactly. The caller gets a pointer into the resource data, not a copy to free.
  if (!res || !res->data || res->size != sizeof(ZelTypeLib)) return TYPE_E_CANTLOADLIBRARY;
  *lib = static_cast<const ZelTypeLib*>(res->data);
  return S_OK;
} catch (...) {
  return zel::HResultOfCaught();
}

// Writes the library's own keys first, then one Interface key for each interface. `r` carries the
// first registry error past the remaining steps; keys written before a failure stay.
ZEL_API HRESULT ZelRegisterTypeLib(const ZelTypeLib* lib, const char* path,
                                   const char* helpDir) try {
  if (!lib || !path || !lib->libid) return E_INVALIDARG;
  try {
    std::string libid = GuidText(*lib->libid);
    std::string base =
        "TypeLib\\" + libid + "\\" + VersionText(lib->majorVersion, lib->minorVersion);
    LONG r = SetKey(base, lib->helpString ? lib->helpString : "");
    if (r == 0) r = SetKey(base + "\\" + Hex(lib->lcid) + "\\win32", path);
    if (r == 0) r = SetKey(base + "\\FLAGS", "0");
    // Without a help folder no HELPDIR key is written, and one from an earlier registration is
    // left as it was.
    if (r == 0 && helpDir) r = SetKey(base + "\\HELPDIR", helpDir);
    for (std::uint32_t i = 0; r == 0 && i < lib->interfaceCount; ++i) {
      const ZelTypeLibInterface& itf = lib->interfaces[i];
      if (!itf.iid) return E_INVALIDARG;
      std::string key = "Interface\\" + GuidText(*itf.iid);
      r = SetKey(key, itf.name ? itf.name : "");
      zel::RegKey typeLib;
      // The TypeLib key is kept open because it takes a second value, Version, beside its default
      // value, the libid.
      if (r == 0) r = SetKey(key + "\\TypeLib", libid, &typeLib);
      if (r == 0)
        r = SetString(typeLib.get(), "Version", VersionText(lib->majorVersion, lib->minorVersion));
    }
    return r ? FromWin32(r) : S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}

// Removes the interfaces that name the library first, then the version key, then the library key
// if nothing is left under it. A failed deletion ends the call with its error.
ZEL_API HRESULT ZelUnRegisterTypeLib(REFGUID libid, std::uint16_t major, std::uint16_t minor,
                                     LCID lcid) {
  try {
    std::string text = GuidText(libid);
    std::string lib = "TypeLib\\" + text;
    std::string version = lib + "\\" + VersionText(major, minor);
    zel::RegKey probe;
    // The win32 key of this exact version and locale decides whether the library counts as
    // registered; nothing is deleted before it has been found.
    LONG r = RegOpenKeyExA(HKEY_CLASSES_ROOT, (version + "\\" + Hex(lcid) + "\\win32").c_str(), 0,
                           KEY_READ, probe.put());
    if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return TYPE_E_LIBNOTREGISTERED;
    if (r) return FromWin32(r);
    // The probe lies inside the version tree deleted below, so its handle is closed first.
    probe.reset();
    // The interfaces that name this library.
    zel::RegKey interfaces;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Interface", 0, KEY_READ, interfaces.put()) == 0) {
      for (DWORD i = 0;;) {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(interfaces.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr))
          break;
        char owner[64];
        LONG n = sizeof owner;
        std::string sub = std::string(name) + "\\TypeLib";
        // An interface without a TypeLib key fails the query and is passed over. The comparison is
        // exact, against the same GuidText form that registration wrote.
        if (RegQueryValueA(interfaces.get(), sub.c_str(), owner, &n) == 0 && text == owner) {
          if ((r = RegDeleteTreeA(interfaces.get(), name))) return FromWin32(r);
        } else {
          // The index moves on only past a key that stays. After key 3 is deleted, the former key
          // 4 becomes key 3, and a step forward would miss it.
          ++i;
        }
      }
    }
    if ((r = RegDeleteTreeA(HKEY_CLASSES_ROOT, version.c_str()))) return FromWin32(r);
    // Other registered versions keep the library key alive. The result is ignored because the
    // requested version is already gone.
    if (Empty(lib)) RegDeleteKeyA(HKEY_CLASSES_ROOT, lib.c_str());
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

ZEL_API HRESULT ZelQueryPathOfRegTypeLib(REFGUID libid, std::uint16_t major, std::uint16_t minor,
                                         LCID lcid, char* path, DWORD size) try {
  if (!path || !size) return E_INVALIDARG;
  path[0] = 0;
  try {
    std::string base = "TypeLib\\" + GuidText(libid) + "\\" + VersionText(major, minor) + "\\";
    // The exact locale is tried first, then the neutral one: for 0x409 the keys end in "409\win32"
    // and then "0\win32".
    for (LCID l : {lcid, LCID{0}}) {
      // The query overwrites `n` with the length of the text, so each round starts again from the
      // buffer size.
      LONG n = static_cast<LONG>(size);
      LONG r = RegQueryValueA(HKEY_CLASSES_ROOT, (base + Hex(l) + "\\win32").c_str(), path, &n);
      if (r == 0) return S_OK;
      if (r == static_cast<LONG>(ERROR_MORE_DATA)) return E_OUTOFMEMORY;
      // Only a missing key leads on to the neutral locale; other errors, a buffer that is too
      // small among them, end the search at once.
      if (r != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return FromWin32(r);
    }
    return TYPE_E_LIBNOTREGISTERED;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}
