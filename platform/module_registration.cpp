// ZelRegisterServer: a module's registration entry point run as one registry
// transaction, the few lines every host and setup program would repeat.
#include <dlfcn.h>
#include <zelimgio/registry.h>

ZEL_API HRESULT ZelRegisterServer(const char* modulePath, BOOL add) {
  if (!modulePath || !*modulePath) return E_INVALIDARG;
  void* handle = ::dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return CO_E_DLLNOTFOUND;
  auto entry = reinterpret_cast<HRESULT (*)()>(
      ::dlsym(handle, add ? "DllRegisterServer" : "DllUnregisterServer"));
  if (!entry) {
    ::dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  // One transaction around the module's work: the registry is checked before
  // anything is written, and a failing commit is seen. A registration stopped
  // by a failing step keeps what it wrote, so the transaction is committed.
  HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(ZelRegBeginTransaction()));
  if (SUCCEEDED(hr)) {
    hr = entry();
    const HRESULT end = HRESULT_FROM_WIN32(static_cast<DWORD>(ZelRegEndTransaction(true)));
    if (SUCCEEDED(hr)) hr = end;
  }
  ::dlclose(handle);
  return hr;
}
