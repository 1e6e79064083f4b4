// Entry points, load and unload steps, and the class objects.
#include "server/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "framework/module_lock.h"
#include "platform/com_object.h"
#include "platform/entry.h"
#include "server/class_table.h"

namespace zel::server {

namespace {

// Constant-initialised so that the load step may run before any other
// initialiser of the module.
struct ModuleState {
  HMODULE instance = nullptr;
  char path[PATH_MAX] = {};
  bool isProgram = false;
  std::mutex lock;  // guards the creation of class objects
  // Filled on first request and indexed like ClassTable; null means not created yet.
  IClassFactory* classObjects[kMaxClasses] = {};
};
// constinit makes the build fail if this needed run-time initialisation, which could otherwise
// wipe what the load step had stored.
constinit ModuleState g_module;

// One per class. The module's cache holds one reference that does not count;
// any further holder keeps the module loaded.
class CClassFactory : public IClassFactory {
 public:
  using Interfaces = InterfaceList<IClassFactory>;
  static constexpr bool kAggregatesMarshaler = false;

  explicit CClassFactory(const ClassEntry* entry) : entry_(entry) {}

  // Only the step between one and two references counts, since one is the cache's own. The first
  // outside holder locks the module, a third reference changes nothing, and the last outside
  // release unlocks it.
  void ReferenceCountChanged(ULONG from, ULONG to) {
    if (from == 1 && to == 2) ++ModuleLockCount();
    if (from == 2 && to == 1) --ModuleLockCount();
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An aggregated object must first be asked for IUnknown, since the outer object needs the
    // inner one's own IUnknown to control it.
    if (outer && !IsEqualIID(iid, IidOf<IUnknown>())) return CLASS_E_NOAGGREGATION;
    try {
      return entry_->create(outer, iid, out);
    } catch (...) {
      return E_OUTOFMEMORY;  // creation functions catch their own; only allocation can land here
    }
  }

  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ++ModuleLockCount();
    else
      --ModuleLockCount();
    return S_OK;
  }

 private:
  const ClassEntry* entry_;
};
static_assert(detail::HasReferenceHook<CClassFactory>);

// Finds the module through the address of one of its own functions. If that fails, the state keeps
// its empty defaults.
void FindSelf() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&FindSelf), &info)) return;
  g_module.instance = static_cast<HMODULE>(info.dli_fbase);
  char exe[PATH_MAX] = {};
  // readlink writes no terminating zero, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) exe[n] = 0;
  char resolved[PATH_MAX];
  const char* name = info.dli_fname;
  // If the loader's name cannot be resolved, the program's own path stands in for it.
  const char* path = name && *name && realpath(name, resolved) ? resolved : exe;
  std::size_t length = strnlen(path, sizeof g_module.path - 1);
  std::memcpy(g_module.path, path, length);
  g_module.path[length] = 0;
  // Both paths are free of symbolic links, so equal text means this code is part of the program
  // itself and not a loaded library.
  g_module.isProgram = n > 0 && !std::strcmp(g_module.path, exe);
}

__attribute__((constructor)) void ModuleAttach() {
  // Must come first: the registration below passes on the instance and path found here.
  FindSelf();
  auto resources = ModuleResources();
  ZelRegisterModule(g_module.instance, g_module.path, resources.data(), resources.size());
}

__attribute__((destructor)) void ModuleDetach() {
  for (IClassFactory*& f : g_module.classObjects)
    if (IClassFactory* p = std::exchange(f, nullptr)) p->Release();
  ZelUnregisterModule(g_module.instance);
}

}  // namespace

HMODULE ModuleInstance() { return g_module.instance; }
const char* ModulePath() { return g_module.path; }
bool ModuleIsProgram() { return g_module.isProgram; }

}  // namespace zel::server

using namespace zel::server;

ZEL_ENTRY_POINT HRESULT DllCanUnloadNow() try {
  // Cached class objects that nobody else holds do not count, so they do not keep the module
  // loaded.
  return zel::ModuleLockCount().load() == 0 ? S_OK : S_FALSE;
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_ENTRY_POINT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) try {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto table = ClassTable();
  const ClassEntry* entry = FindClass(clsid);
  if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
  // FindClass returns a pointer into this same table, so the difference is the entry's position
  // and its cache slot.
  std::size_t index = static_cast<std::size_t>(entry - table.data());
  // Held from the test of the slot to the query, so two threads cannot both create the class
  // object.
  std::lock_guard guard(g_module.lock);
  IClassFactory*& slot = g_module.classObjects[index];
  if (!slot) {
    ComPtr<IClassFactory> factory;
    HRESULT hr =
        zel::MakeObject<CClassFactory>(nullptr, IidOf<IClassFactory>(), factory.put_void(), entry);
    // The slot stays null after a failure, and the next request tries again.
    if (FAILED(hr)) return hr;
    slot = factory.detach();
  }
  // The caller's reference takes the count from one to two, which locks the module through
  // ReferenceCountChanged. An unsupported interface fails here, and the class object stays cached.
  return slot->QueryInterface(iid, out);
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_ENTRY_POINT HRESULT DllRegisterServer() try { return RegisterServer(); } catch (...) {
  return zel::HResultOfCaught();
}

ZEL_ENTRY_POINT HRESULT DllUnregisterServer() try { return UnregisterServer(); } catch (...) {
  return zel::HResultOfCaught();
}
