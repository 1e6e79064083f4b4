// Class creation: class objects of in-process servers named by the registry,
// each module loaded once with dlopen, and the platform's own classes.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/builtin_classes.h"
#include "platform/com_object.h"
#include "platform/entry.h"
#include "platform/text.h"

namespace {

using CreateFn = HRESULT (*)(IUnknown*, REFIID, void**);
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

// Ties a class identifier to the function that makes its objects. The identifier is held by
// address, so it must point to an object that lives as long as the table.
struct Builtin {
  const CLSID* clsid;
  CreateFn create;
};
// CoGetClassObject searches this table before it looks at the registry, so a registry entry for
// the same class has no effect. A new platform class needs only a row here.
constexpr Builtin kBuiltins[] = {
    {&CLSID_StdComponentCategoriesMgr, zel::platform::CreateCategoryManager},
};

// The class object of a platform class: made on request, holds no module.
class CBuiltinFactory : public IClassFactory {
 public:
  using Interfaces = zel::InterfaceList<IClassFactory>;
  // With false, ComObject creates no free-threaded marshaler for the factory, so asking it for
  // IMarshal ends in E_NOINTERFACE.
  static constexpr bool kAggregatesMarshaler = false;
  explicit CBuiltinFactory(CreateFn create) : create_(create) {}

  // Passes the outer object through unchanged; whether aggregation is allowed is up to the create
  // function.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return create_(outer, iid, out);
  }
  // Accepts the call without counting, since this factory has no module that a lock could keep
  // loaded.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  CreateFn create_;
};

// One successfully opened library. Load fills in getClassObject for every entry it records, so
// callers use it without a null test.
struct Module {
  std::string path;
  void* handle;
  GetClassObjectFn getClassObject;
  CanUnloadNowFn canUnloadNow;  // may be null: then the module stays
};

struct Modules {
  // Recursive: a module may create objects of other classes from within its
  // DllGetClassObject.
  std::recursive_mutex mutex;
  // Pointers to elements last only until the next load or unload changes the vector, so use them
  // under the mutex and not after a call that may load another module.
  std::vector<Module> loaded;
};
Modules& M() {
  static Modules* m = new Modules;  // outlives every static destructor
  return *m;
}

// Reads the default value of the class's InprocServer32 key. A missing key and an empty value both
// mean that the class is not registered.
HRESULT InprocServerPath(REFCLSID clsid, std::string* path) {
  std::string sub = "CLSID\\" + zel::platform::GuidText(clsid) + "\\InprocServer32";
  // Every path of ordinary length in one read; a longer one again at its size.
  std::string text(4096, '\0');
  LONG size = static_cast<LONG>(text.size());
  // The call takes the buffer size in `size` and, when the buffer is too small, leaves the size
  // needed there for the second read.
  LONG r = RegQueryValueA(HKEY_CLASSES_ROOT, sub.c_str(), text.data(), &size);
  if (r == static_cast<LONG>(ERROR_MORE_DATA)) {
    text.assign(static_cast<std::size_t>(size), '\0');
    r = RegQueryValueA(HKEY_CLASSES_ROOT, sub.c_str(), text.data(), &size);
  }
  if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return REGDB_E_CLASSNOTREG;
  if (r) return zel::platform::FromWin32(r);
  // Going through c_str() stops at the first zero byte and so drops the unused rest of the buffer.
  path->assign(text.c_str());
  return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

// The loaded module at `path`, loading it now if needed. Caller holds the mutex.
// Only an absolute path names one file: dlopen looks a relative one up in the
// working folder or the library search path of whichever host runs. A
// program's path, in quotation marks, names no module.
HRESULT Load(const std::string& path, Module** out) {
  if (path[0] != '/') return path[0] == '"' ? CO_E_DLLNOTFOUND : CO_E_BAD_PATH;
  Modules& m = M();
  for (Module& mod : m.loaded)
    if (mod.path == path) {
      *out = &mod;
      return S_OK;
    }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return CO_E_DLLNOTFOUND;
  auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  auto can = reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  if (!get) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  m.loaded.push_back({path, handle, get, can});
  *out = &m.loaded.back();
  return S_OK;
}

}  // namespace

ZEL_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** out) try {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Platform classes are answered whatever `context` says; the test for in-process servers comes
  // after this loop.
  for (const Builtin& b : kBuiltins)
    if (*b.clsid == clsid) {
      ComPtr<IClassFactory> factory;
      HRESULT hr = zel::MakeObject<CBuiltinFactory>(nullptr, IidOf<IClassFactory>(),
                                                    factory.put_void(), b.create);
      if (FAILED(hr)) return hr;
      // `factory` gives up its own reference on return, so the caller is left with just the one
      // that QueryInterface adds.
      return factory->QueryInterface(iid, out);
    }
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  try {
    std::string path;
    if (HRESULT hr = InprocServerPath(clsid, &path); FAILED(hr)) return hr;
    // Held through the module's own code, so CoFreeUnusedLibraries on another thread cannot close
    // the module before its class object is handed out.
    std::lock_guard guard(M().mutex);
    Module* module;
    if (HRESULT hr = Load(path, &module); FAILED(hr)) return hr;
    // `module` is not touched once the call has begun, so a nested load that moves the vector's
    // elements does no harm here.
    return module->getClassObject(clsid, iid, out);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                 void** out) try {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr =
      CoGetClassObject(clsid, context, nullptr, IidOf<IClassFactory>(), factory.put_void());
  if (FAILED(hr)) return hr;
  // The class object is released when this returns; only the new instance goes to the caller.
  return factory->CreateInstance(outer, iid, out);
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_API void CoFreeUnusedLibraries() try {
  Modules& m = M();
  std::lock_guard guard(m.mutex);
  for (auto it = m.loaded.begin(); it != m.loaded.end();) {
    // Only an exact S_OK unloads. The mutex keeps other threads from fetching a class object
    // between the module's answer and dlclose.
    if (it->canUnloadNow && it->canUnloadNow() == S_OK) {
      dlclose(it->handle);
      it = m.loaded.erase(it);
    } else {
      ++it;
    }
  }
} catch (...) {
}

ZEL_API BOOL ZelIsModuleLoaded(const char* path) try {
  if (!path) return false;
  Modules& m = M();
  std::lock_guard guard(m.mutex);
  for (const Module& mod : m.loaded)
    if (mod.path == path) return true;
  return false;
} catch (...) {
  return 0;
}

// Looks for the CLSID key under the name and, if there is none, follows CurVer once and looks
// again. A second CurVer is read but leads nowhere: the loop ends with CO_E_CLASSSTRING, so
// circular entries cannot hang it.
ZEL_API HRESULT ZelCLSIDFromProgIDA(const char* progId, CLSID* clsid) try {
  if (!progId || !clsid) return E_INVALIDARG;
  *clsid = GUID_NULL;
  try {
    std::string name = progId;
    // A version-independent ProgID leads through CurVer to the current one.
    for (int hop = 0; hop < 2; ++hop) {
      // Also checks the name that came from CurVer. A backslash would make the name reach into a
      // deeper registry key.
      if (name.empty() || name.size() > 255 || name.find('\\') != std::string::npos)
        return CO_E_CLASSSTRING;
      char text[256];
      LONG size = sizeof text;
      LONG r = RegQueryValueA(HKEY_CLASSES_ROOT, (name + "\\CLSID").c_str(), text, &size);
      if (r == 0) return ZelGuidFromText(text, clsid) ? S_OK : CO_E_CLASSSTRING;
      if (r != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return zel::platform::FromWin32(r);
      size = sizeof text;
      r = RegQueryValueA(HKEY_CLASSES_ROOT, (name + "\\CurVer").c_str(), text, &size);
      if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return CO_E_CLASSSTRING;
      if (r) return zel::platform::FromWin32(r);
      name = text;
    }
    return CO_E_CLASSSTRING;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) try {
  if (!progId || !clsid) return E_INVALIDARG;
  try {
    // Counting stops at 256, one more than the narrow version accepts. A 300-character name is
    // thus cut to 256 and refused for its length, not looked up in shortened form.
    std::size_t n = 0;
    while (progId[n] && n < 256) ++n;
    return ZelCLSIDFromProgIDA(zel::ToUtf8(zel::Bounded(progId, n)).c_str(), clsid);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}
