// Reaching the built module the way a host does.
#pragma once

#include <dlfcn.h>

#include <string>

#include "registry/registry_helpers.h"

namespace zeltest {

inline std::string ModuleFile() {
  char resolved[4096];
  std::string path = std::string(ZEL_BINARY_DIR) + "/libzelimgio.so";
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// Calls one of the module's registration entry points through dlopen, as a
// registration tool does; the module is closed again afterwards.
inline HRESULT CallModule(const char* entry) {
  void* handle = dlopen(ModuleFile().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return CO_E_DLLNOTFOUND;
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(handle, entry));
  HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
  dlclose(handle);
  return hr;
}

// The whole registry below `path` as text: keys, values and their data.
std::string Dump(const std::string& path = "");

}  // namespace zeltest
