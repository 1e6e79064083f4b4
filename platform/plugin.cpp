// Loading the platform's plug-ins from the folder of libzelplatform itself,
// so that a build tree and every installed prefix use their own.
#include "platform/plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>

#include <string>

namespace zel::platform {

namespace {

// The loader's own record of this library's folder, made absolute when the
// library was loaded, so that a later change of directory does not matter.
std::string OwnFolder() {
  Dl_info info{};
  link_map* self = nullptr;
  if (!::dladdr1(reinterpret_cast<void*>(&FindPluginEntry), &info, reinterpret_cast<void**>(&self),
                 RTLD_DL_LINKMAP) ||
      !self)
    return {};
  char origin[PATH_MAX + 1] = {};
  if (::dlinfo(self, RTLD_DI_ORIGIN, origin) != 0 || !origin[0]) return {};
  return std::string(origin) + "/";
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
