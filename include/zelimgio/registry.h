// The registry, class creation, component categories, type-library
// registration, module resources and help. Provided by libzelplatform.so.
#pragma once

#include <zelimgio/com.h>

#include <cstdint>

// ---------------------------------------------------------------------------
// Registry: keys and typed values in one database file shared by every process
// of the user. ZELIMGIO_REGISTRY names the file; without it the registry is
// $XDG_DATA_HOME/zelimgio/registry.db (~/.local/share/zelimgio/registry.db).
// Key and value names compare without regard to case. Subkeys enumerate in
// ascending case-insensitive order of their names, values in the order they
// were first written. Every call answers ERROR_SUCCESS or a Win32 error code.
// A registry path that names anything but a regular file (a device, a pipe, a
// folder) answers ERROR_BAD_FILE_TYPE, and nothing is made beside it.
// The registry names the modules that hosts load, so it is refused, as git
// refuses a repository of another user, when the file or any folder above it
// (as named and as resolved) belongs to neither the user nor root
// (ERROR_INVALID_OWNER), or when others can write it (ERROR_INVALID_ACL); a
// folder that others can write is accepted with the sticky bit, as /tmp. The
// folders of the default file are made on first use; a folder named by
// ZELIMGIO_REGISTRY that does not exist answers ERROR_PATH_NOT_FOUND.
// SQLite (libsqlite3.so.0) is loaded with the first call that needs the file;
// when it cannot be, such calls answer ERROR_MOD_NOT_FOUND.

using HKEY = struct ZelRegKey*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Win32 error codes of the registry calls, beyond those in com.h.
constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_BAD_PATHNAME = 161;
constexpr std::uint32_t ERROR_BAD_FILE_TYPE = 222;  // the registry path names no regular file
constexpr std::uint32_t ERROR_BUSY = 170;
constexpr std::uint32_t ERROR_MORE_DATA = 234;
constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr std::uint32_t ERROR_BADDB = 1009;  // the file is not a registry database
constexpr std::uint32_t ERROR_BADKEY = 1010;
constexpr std::uint32_t ERROR_REGISTRY_IO_FAILED = 1016;
constexpr std::uint32_t ERROR_KEY_DELETED = 1018;
constexpr std::uint32_t ERROR_INVALID_OWNER = 1307;  // the file or a folder: another user's
constexpr std::uint32_t ERROR_INVALID_ACL = 1336;    // ... or others can write it

// Creates the path of keys below `key` (or opens what exists). `subKey` parts
// are separated by backslashes; each is 1 to 255 characters.
ZEL_API LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass,
                             DWORD options, REGSAM access, void* security, HKEY* result,
                             DWORD* disposition);
// A null or empty `subKey` opens `key` itself again.
ZEL_API LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access,
                           HKEY* result);
ZEL_API LONG RegCloseKey(HKEY key);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise).
ZEL_API LONG RegDeleteKeyA(HKEY key, const char* subKey);
// Deletes `subKey` with everything below it; a null `subKey` deletes the
// subkeys and values of `key` and keeps `key`.
ZEL_API LONG RegDeleteTreeA(HKEY key, const char* subKey);
// A null or empty `name` is the key's default value.
ZEL_API LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type,
                            const BYTE* data, DWORD size);
// `*size` in: the capacity of `data`; out: the size of the value (ERROR_MORE_DATA
// when `data` is too small). A null `data` asks for the size and type only.
ZEL_API LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                              DWORD* size);
// The default string value of `subKey` (of `key` itself when null or empty);
// a key without a default value reads as the empty string.
ZEL_API LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* size);
ZEL_API LONG RegDeleteValueA(HKEY key, const char* name);
// `*nameSize` in: capacity in characters with the terminating zero; out: the
// length without it, or with ERROR_MORE_DATA the capacity needed. Strings are
// stored with exactly one terminating zero.
ZEL_API LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                           char* keyClass, DWORD* classSize, void* lastWriteTime);
ZEL_API LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                           DWORD* type, BYTE* data, DWORD* dataSize);

// Transactions: every call between Begin and End on the calling thread is one
// atomic change of the file, and other processes wait for it (up to the busy
// timeout). Other threads of the process wait until End. Nesting is allowed.
ZEL_API LONG ZelRegBeginTransaction();
ZEL_API LONG ZelRegEndTransaction(BOOL commit);
// How long a call waits for another process's lock before failing with
// ERROR_BUSY (10 000 ms unless set).
ZEL_API void ZelRegSetBusyTimeout(DWORD milliseconds);
// Closes the connection to the file; the next call opens the file that
// ZELIMGIO_REGISTRY names then. No key handles may be open. Processes fork
// with the connection closed.
ZEL_API void ZelRegClose();
// The file of the registry as the next call will use it; `size` bytes of room.
ZEL_API LONG ZelRegGetPath(char* path, DWORD size);
// Why the last opening of the registry file was refused before it was read:
// ERROR_INVALID_OWNER, ERROR_INVALID_ACL, ERROR_BAD_FILE_TYPE or
// ERROR_PATH_NOT_FOUND with the file or folder at fault in `path` (`size`
// bytes of room) and its owner's user id and its mode (st_mode), for a host's
// message; ERROR_SUCCESS when it was not refused (ERROR_MORE_DATA when
// `path` is too small).
ZEL_API LONG ZelRegGetRefusal(char* path, DWORD size, DWORD* owner, DWORD* mode);

namespace zel {
// Owns one open key.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      reset();
      key_ = std::exchange(o.key_, nullptr);
    }
    return *this;
  }
  ~RegKey() { reset(); }
  HKEY get() const { return key_; }
  HKEY* put() {
    reset();
    return &key_;
  }
  void reset() {
    if (HKEY k = std::exchange(key_, nullptr)) RegCloseKey(k);
  }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};

// One transaction for the life of the object; committed unless Abandon() ran.
class RegTransaction {
 public:
  RegTransaction() : status_(ZelRegBeginTransaction()) {}
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;
  ~RegTransaction() {
    if (status_ == 0) ZelRegEndTransaction(!abandoned_);
  }
  LONG Status() const { return status_; }
  void Abandon() { abandoned_ = true; }

 private:
  LONG status_;
  bool abandoned_ = false;
};
}  // namespace zel

// ---------------------------------------------------------------------------
// Class creation.

constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT CO_E_BAD_PATH = static_cast<HRESULT>(0x80080004u);  // a module path not absolute
constexpr DWORD CLSCTX_ALL = 0x17;

// In-process servers: HKCR\CLSID\{clsid}\InprocServer32 names the module; it
// is loaded once and asked through its DllGetClassObject. Only an absolute
// path is loaded: any other answers CO_E_BAD_PATH (a program's path in
// quotation marks, CO_E_DLLNOTFOUND), since it would be looked up in the
// working folder or the library search path of whichever host runs. The platform's own
// classes (the component-category manager) need no registry.
ZEL_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                                 void** out);
ZEL_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                 void** out);
// Unloads every loaded module whose DllCanUnloadNow answers S_OK.
ZEL_API void CoFreeUnusedLibraries();
// Registers the module at `modulePath` (absolute, as the registry keeps it:
// the installed one is $(pkg-config --variable=moduledir zelimgio)/
// libzelimgio.so) in the registry this process uses (ZELIMGIO_REGISTRY or
// the default), or with `add` false removes it: loads the module, runs its
// DllRegisterServer or DllUnregisterServer inside one transaction and
// unloads it. Registering again replaces what was there. S_OK;
// CO_E_DLLNOTFOUND when the module cannot be loaded (dlerror() says why),
// CO_E_ERRORINDLL when it lacks the entry point, E_INVALIDARG for a null or
// empty path, or the registry's failure (HRESULT_FROM_WIN32 of its code).
ZEL_API HRESULT ZelRegisterServer(const char* modulePath, BOOL add);
// HKCR\{progId}\CLSID; a version-independent ProgID is followed through CurVer.
ZEL_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
ZEL_API HRESULT ZelCLSIDFromProgIDA(const char* progId, CLSID* clsid);
// Whether the module at `path` is loaded by the class creation now.
ZEL_API BOOL ZelIsModuleLoaded(const char* path);

// ---------------------------------------------------------------------------
// Component categories: ICatRegister and ICatInformation of the class
// CLSID_StdComponentCategoriesMgr. HKCR\Component Categories\{catid} holds the
// descriptions as values named by the locale in hex ("800"); a class's
// membership is HKCR\CLSID\{clsid}\Implemented Categories\{catid}.

using LCID = DWORD;
constexpr HRESULT CAT_E_CATIDNOEXIST = static_cast<HRESULT>(0x80040160u);
constexpr HRESULT CAT_E_NODESCRIPTION = static_cast<HRESULT>(0x80040161u);

inline constexpr CLSID CLSID_StdComponentCategoriesMgr = {
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct CATEGORYINFO {
  CATID catid;
  LCID lcid;
  OLECHAR szDescription[128];
};

struct IEnumGUID : IUnknown {
  ZEL_INTERFACE_ID(0x0002E000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT Next(ULONG count, GUID* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumGUID** out) = 0;

 protected:
  ~IEnumGUID() = default;
};

struct IEnumCATEGORYINFO : IUnknown {
  ZEL_INTERFACE_ID(0x0002E011, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT Next(ULONG count, CATEGORYINFO* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumCATEGORYINFO** out) = 0;

 protected:
  ~IEnumCATEGORYINFO() = default;
};

struct ICatRegister : IUnknown {
  ZEL_INTERFACE_ID(0x0002E012, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) = 0;
  virtual HRESULT UnRegisterCategories(ULONG count, CATID* catids) = 0;
  virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
  virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
  virtual HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
  virtual HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;

 protected:
  ~ICatRegister() = default;
};

struct ICatInformation : IUnknown {
  ZEL_INTERFACE_ID(0x0002E013, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT EnumCategories(LCID lcid, IEnumCATEGORYINFO** out) = 0;
  // `*description` is allocated with CoTaskMemAlloc.
  virtual HRESULT GetCategoryDesc(REFGUID catid, LCID lcid, LPOLESTR* description) = 0;
  // Classes implementing at least one of `implemented` (any with count
  // ULONG(-1)) and requiring none beyond `required` (not checked with
  // ULONG(-1)), in ascending class-identifier text order.
  virtual HRESULT EnumClassesOfCategories(ULONG implementedCount, const CATID* implemented,
                                          ULONG requiredCount, const CATID* required,
                                          IEnumGUID** out) = 0;
  virtual HRESULT IsClassOfCategories(REFCLSID clsid, ULONG implementedCount,
                                      const CATID* implemented, ULONG requiredCount,
                                      const CATID* required) = 0;
  virtual HRESULT EnumImplCategoriesOfClass(REFCLSID clsid, IEnumGUID** out) = 0;
  virtual HRESULT EnumReqCategoriesOfClass(REFCLSID clsid, IEnumGUID** out) = 0;

 protected:
  ~ICatInformation() = default;
};

// ---------------------------------------------------------------------------
// Module resources: data compiled into a module, found by type and id. A module
// announces its table when it is loaded and withdraws it when unloaded.

using HMODULE = struct ZelModule*;
using HINSTANCE = HMODULE;

struct ZelResource {
  const char* type;  // "REGISTRY", "TYPELIB", "STRING", "MESSAGETABLE", "VERSION", ...
  std::uint32_t id;
  const void* data;
  std::size_t size;  // bytes at `data`
};

// "STRING": `data` is the zero-terminated text. "MESSAGETABLE": an array of
// ZelMessage. "VERSION": an array of ZelVersionString. "TYPELIB": one ZelTypeLib.
// "HELPTEXT": the help of one context (the id), a zero-terminated text whose
// lines are separated by '\n'; the property frame shows it on Linux, where there
// is no help viewer.
inline constexpr const char* kHelpTextResource = "HELPTEXT";
struct ZelMessage {
  DWORD id;
  const char* text;
};
struct ZelVersionString {
  const char* name;  // "FileVersion", "Comments", ...
  const char* value;
};

ZEL_API HRESULT ZelRegisterModule(HMODULE module, const char* path, const ZelResource* table,
                                  std::size_t count);
ZEL_API void ZelUnregisterModule(HMODULE module);
// The loaded module whose file is `path`, or null.
ZEL_API HMODULE ZelFindModule(const char* path);
// Null when the module has no such resource.
ZEL_API const ZelResource* ZelFindResource(HMODULE module, const char* type, std::uint32_t id);
// Characters copied without the terminating zero (0 when missing); `size`
// counts the zero.
ZEL_API DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size);
ZEL_API int LoadStringA(HINSTANCE module, std::uint32_t id, char* buffer, int size);
// The text of message `id` from the module's message table; 0 when missing or
// when `buffer` is too small.
ZEL_API DWORD ZelFormatModuleMessage(HMODULE module, DWORD id, char* buffer, DWORD size);
// The value of a version string, or null.
ZEL_API const char* ZelGetVersionString(HMODULE module, const char* name);

// ---------------------------------------------------------------------------
// Type libraries: the names, identifiers and documentation a module publishes
// as its "TYPELIB" resource 1.

struct ZelTypeLibMethod {
  const char* name;
  const char* helpString;
  const char* const* params;
  std::uint32_t paramCount;
};
struct ZelTypeLibInterface {
  const IID* iid;
  const char* name;
  const char* helpString;
  const ZelTypeLibMethod* methods;
  std::uint32_t methodCount;
};
struct ZelTypeLibImplements {
  const IID* iid;
  const char* name;
  bool isDefault;
};
struct ZelTypeLibCoclass {
  const CLSID* clsid;
  const char* name;
  const char* helpString;
  const ZelTypeLibImplements* interfaces;
  std::uint32_t interfaceCount;
};
struct ZelTypeLib {
  const GUID* libid;
  const char* name;
  const char* helpString;
  std::uint16_t majorVersion, minorVersion;
  LCID lcid;
  const ZelTypeLibInterface* interfaces;
  std::uint32_t interfaceCount;
  const ZelTypeLibCoclass* coclasses;
  std::uint32_t coclassCount;
};

constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801Du);
constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);

// The type library of the loaded module at `path`.
ZEL_API HRESULT ZelLoadTypeLib(const char* path, const ZelTypeLib** lib);
// Writes HKCR\TypeLib\{libid}\<major>.<minor> (description; <lcid in hex>\win32
// = `path`; FLAGS; HELPDIR = `helpDir`) and HKCR\Interface\{iid} per interface.
ZEL_API HRESULT ZelRegisterTypeLib(const ZelTypeLib* lib, const char* path, const char* helpDir);
ZEL_API HRESULT ZelUnRegisterTypeLib(REFGUID libid, std::uint16_t major, std::uint16_t minor,
                                     LCID lcid);
// The registered module path of a type library.
ZEL_API HRESULT ZelQueryPathOfRegTypeLib(REFGUID libid, std::uint16_t major, std::uint16_t minor,
                                         LCID lcid, char* path, DWORD size);

// ---------------------------------------------------------------------------
// Help: requests are recorded and handed to the viewer the host names.

constexpr std::uint32_t HELP_CONTEXT = 0x0001;
constexpr std::uint32_t HELP_QUIT = 0x0002;
constexpr std::uint32_t HELP_FINDER = 0x000B;

struct ZelHelpRequest {
  void* window;
  const char* helpFile;
  std::uint32_t command;
  std::uintptr_t data;
};
using ZelHelpViewer = BOOL (*)(const ZelHelpRequest* request, void* context);

ZEL_API BOOL WinHelpA(void* window, const char* helpFile, std::uint32_t command,
                      std::uintptr_t data);
// Null `viewer`: requests are only recorded, and WinHelpA answers TRUE.
ZEL_API void ZelSetHelpViewer(ZelHelpViewer viewer, void* context);
// The last request; `helpFile` points into storage valid until the next call.
ZEL_API BOOL ZelLastHelpRequest(ZelHelpRequest* request);
