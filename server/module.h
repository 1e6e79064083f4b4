// The module's own state: its instance, its file, the cached class objects.
#pragma once

#include <zelimgio/registry.h>

#include <span>

namespace zel::server {

HMODULE ModuleInstance();
// The module's file as an absolute path.
const char* ModulePath();
// Whether the module is a program rather than a library (its code linked into
// an executable); registration then quotes its path.
bool ModuleIsProgram();

// The module's resources: registry scripts, type library, messages, version.
std::span<const ZelResource> ModuleResources();

HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace zel::server

#define ZEL_ENTRY_POINT extern "C" __attribute__((visibility("default")))

ZEL_ENTRY_POINT HRESULT DllCanUnloadNow();
ZEL_ENTRY_POINT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
ZEL_ENTRY_POINT HRESULT DllRegisterServer();
ZEL_ENTRY_POINT HRESULT DllUnregisterServer();
