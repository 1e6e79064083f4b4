// DllRegisterServer and DllUnregisterServer: the class scripts, the type
// library and the two component categories. Both run as one registry
// transaction, so two processes registering at once take turns.
#include "server/registration.h"

#include <string>

#include "platform/builtin_classes.h"
#include "server/class_table.h"
#include "server/module.h"

namespace zel::server {

namespace {

using platform::FromWin32;
using platform::GuidText;

// What RegisterServer reports when a class in the table has no usable script among the resources.
constexpr std::uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Writes a text value; a null `name` means the key's default value. The size counts the
// terminating null, so "Apartment" is stored as 10 bytes.
LONG SetString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

// Creates HKCR\`path` with `value` as its default value; *key keeps it open.
LONG SetKey(const std::string& path, const std::string& value, RegKey* key = nullptr) {
  // Holds the handle for callers that don't want to keep the key open.
  RegKey local;
  RegKey* k = key ? key : &local;
  // Opens the key if it exists and creates it, with missing parents, if not. Other values and
  // subkeys of an existing key therefore survive, which is why the class key needs a DeleteTree
  // first.
  LONG r = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                           k->put(), nullptr);
  return r ? r : SetString(k->get(), nullptr, value);
}

// A tree that isn't there counts as deleted, so a first registration and a repeated unregistration
// both get through.
LONG DeleteTree(const std::string& path) {
  LONG r = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
  return r == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? 0 : r;
}

// Finds a class's script by its resource identifier. The size is the only check that the data
// really is a ClassRegistration, so the table entry must be written with that same sizeof. The
// result points into the resource data and isn't the caller's to free.
const ClassRegistration* Script(std::uint32_t id) {
  const ZelResource* res = ZelFindResource(ModuleInstance(), "REGISTRY", id);
  if (!res || res->size != sizeof(ClassRegistration)) return nullptr;
  return static_cast<const ClassRegistration*>(res->data);
}

// The "Module" replacement: the path, in quotation marks for a program.
std::string ModuleWord() {
  std::string raw = ModulePath();
  return ModuleIsProgram() ? "\"" + raw + "\"" : raw;
}

}  // namespace

// Each step runs only while `r` is still 0, so the first error skips the rest and is returned.
// Keys written before it stay.
LONG RegisterClassScript(const ClassRegistration& c, const std::string& module) {
  std::string clsid = GuidText(*c.clsid);
  std::string classKey = "CLSID\\" + clsid;
  LONG r = SetKey(c.progId, c.description);
  if (!r) r = SetKey(std::string(c.progId) + "\\CLSID", clsid);
  if (!r) r = SetKey(c.versionIndependentProgId, c.description);
  if (!r) r = SetKey(std::string(c.versionIndependentProgId) + "\\CurVer", c.progId);
  // The class key is replaced whole.
  if (!r) r = DeleteTree(classKey);
  // Starts from an empty key, so a subkey from an earlier registration, such as a Filter the class
  // no longer has, can't linger.
  if (!r) r = SetKey(classKey, c.description);
  if (!r && c.classKeyNamesProgIds) {
    r = SetKey(classKey + "\\ProgID", c.progId);
    if (!r) r = SetKey(classKey + "\\VersionIndependentProgID", c.versionIndependentProgId);
  }
  // Kept open past SetKey so that ThreadingModel lands in the same InprocServer32 key as the
  // module path.
  RegKey server;
  if (!r) r = SetKey(classKey + "\\InprocServer32", module, &server);
  if (!r) r = SetString(server.get(), "ThreadingModel", "Apartment");
  if (!r && c.filter) r = SetKey(classKey + "\\Filter", c.filter);
  RegKey extension;
  if (!r && c.extension) r = SetKey(classKey + "\\Extension", c.extension, &extension);
  if (!r && c.extension && c.extraExtension)
    r = SetString(extension.get(), c.extraExtension, c.extraExtension);
  return r;
}

// Stops at the first real error. Each ProgID key goes with its subkeys, CLSID under one and CurVer
// under the other.
LONG UnregisterClassScript(const ClassRegistration& c) {
  LONG r = DeleteTree("CLSID\\" + GuidText(*c.clsid));
  if (!r) r = DeleteTree(c.progId);
  if (!r) r = DeleteTree(c.versionIndependentProgId);
  return r;
}

namespace {

// Adds a class to a category or takes it out. A category other than the two known here gives
// E_FAIL before anything is written.
HRESULT CategoryStep(REFCLSID clsid, REFGUID catid, bool add) {
  ComPtr<ICatRegister> manager;
  HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL,
                                IidOf<ICatRegister>(), manager.put_void());
  if (FAILED(hr)) return hr;
  const char16_t* description;
  if (catid == CATID_ZelImageImport)
    description = kImportCategoryDescription;
  else if (catid == CATID_ZelImageExport)
    description = kExportCategoryDescription;
  else
    return E_FAIL;
  // A copy that isn't const, because the category calls take a plain pointer.
  CATID category = catid;
  if (add) {
    CATEGORYINFO info{catid, kCategoryLocale, {}};
    // Copies at most 127 characters; `{}` has zeroed the array, so the text stays terminated even
    // when it is cut.
    for (int i = 0; description[i] && i < 127; ++i) info.szDescription[i] = description[i];
    // The category is registered again for each of its members, with the same description, so no
    // step depends on an earlier one.
    hr = manager->RegisterCategories(1, &info);
    if (SUCCEEDED(hr)) hr = manager->RegisterClassImplCategories(clsid, 1, &category);
    return hr;
  }
  // The class leaves first and the category is looked at afterwards; it is removed only once the
  // enumeration finds no class left in it, including classes of other modules.
  hr = manager->UnRegisterClassImplCategories(clsid, 1, &category);
  if (FAILED(hr)) return hr;
  ComPtr<ICatInformation> info;
  if (FAILED(hr = manager.query(info))) return hr;
  ComPtr<IEnumGUID> members;
  hr = info->EnumClassesOfCategories(1, &category, 0, nullptr, members.put());
  if (FAILED(hr)) return hr;
  GUID first;
  ULONG fetched = 0;
  hr = members->Next(1, &first, &fetched);
  if (FAILED(hr)) return hr;
  // Next answers S_FALSE, not a failure, when it runs out of members, so the count decides.
  if (fetched == 0) hr = manager->UnRegisterCategories(1, &category);
  return FAILED(hr) ? hr : S_OK;
}

// The category steps for the members that this module serves.
template <class Step>
HRESULT ForEachMember(Step&& step) {
  // Importers go first, then exporters. The first failing step ends the walk, so a caller that
  // wants each member visited must return S_OK from its step.
  for (const CLSID* c : kImportCategoryMembers)
    if (FindClass(*c))
      if (HRESULT hr = step(*c, CATID_ZelImageImport); FAILED(hr)) return hr;
  for (const CLSID* c : kExportCategoryMembers)
    if (FindClass(*c))
      if (HRESULT hr = step(*c, CATID_ZelImageExport); FAILED(hr)) return hr;
  return S_OK;
}

// The directory part of a path: "/usr/lib/a.so" gives "/usr/lib", "/a.so" gives "/", and "a.so"
// gives an empty string.
std::string Folder(const std::string& path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut == 0 ? 1 : cut);
}

}  // namespace

HRESULT RegisterServer() {
  try {
    RegTransaction transaction;  // what is written stays written, even on failure
    if (LONG r = transaction.Status()) return FromWin32(r);
    std::string module = ModuleWord();
    for (const ClassEntry& e : ClassTable()) {
      const ClassRegistration* script = Script(e.scriptId);
      if (!script) return FromWin32(ERROR_RESOURCE_NAME_NOT_FOUND);
      if (LONG r = RegisterClassScript(*script, module)) return FromWin32(r);
    }
    const ZelTypeLib* lib = nullptr;
    HRESULT hr = ZelLoadTypeLib(ModulePath(), &lib);
    if (SUCCEEDED(hr)) hr = ZelRegisterTypeLib(lib, ModulePath(), Folder(ModulePath()).c_str());
    if (FAILED(hr)) return hr;
    return ForEachMember([](REFCLSID c, REFGUID cat) { return CategoryStep(c, cat, true); });
  } catch (...) {
    // An exception must not leave through the exported C function, so whatever is thrown comes
    // back as this one code.
    return E_OUTOFMEMORY;
  }
}

HRESULT UnregisterServer() {
  try {
    RegTransaction transaction;
    for (const ClassEntry& e : ClassTable()) {
      const ClassRegistration* script = Script(e.scriptId);
      // A missing script or a failed deletion ends the class loop only; the category steps below
      // still run and the result is S_OK either way.
      if (!script || UnregisterClassScript(*script)) break;
    }
    ForEachMember([](REFCLSID c, REFGUID cat) {
      CategoryStep(c, cat, false);
      return S_OK;  // failures are ignored
    });
  } catch (...) {
  }
  return S_OK;
}

}  // namespace zel::server
