// Loading the platform's plug-ins from the folder of libzelplatform itself,
// so that a build tree and every installed prefix use their own.
#include "platform/plugin.h"

#include <dlfcn.h>

#include <string>

namespace zel::platform {

namespace {

std::string OwnFolder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&FindPluginEntry), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

HRESULT FindPluginEntry(const char* file, const char* symbol, void** entry) {
  *entry = nullptr;
  std::string folder = OwnFolder();
  if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  // Never closed: the plug-in's objects and GLib's types outlive any caller.
  void* handle = ::dlopen((folder + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  *entry = ::dlsym(handle, symbol);
  return *entry ? S_OK : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
}

}  // namespace zel::platform
