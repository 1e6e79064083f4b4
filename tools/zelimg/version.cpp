// zelimg version (and --version): zelimg's version, the module it reaches
// through the registry and that module's version, and the codec libraries
// the module runs with, as loaded in this process.
#include <dlfcn.h>
#include <limits.h>
#include <zelimgio/registry.h>

#include <cstdio>
#include <string>

// libjpeg-turbo's version is known only to its headers.
#include <jconfig.h>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/options.h"

namespace zelimg {

namespace {

#define ZELIMG_TEXT(x) #x
#define ZELIMG_EXPAND(x) ZELIMG_TEXT(x)

constexpr const char* kVersionUsage =
    "usage: zelimg version\n"
    "Prints zelimg's version, the module it reaches through the registry (its file\n"
    "and version), the registry file, and the versions of the codec libraries.\n";

std::string RegisteredModule() {
  char text[39];
  ZelGuidToText(CLSID_ImageImportQuery, text);
  const std::string key = std::string("CLSID\\") + text + "\\InprocServer32";
  char path[PATH_MAX];
  LONG size = sizeof path;
  if (RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), path, &size) != ERROR_SUCCESS) return {};
  return path;
}

// A library's version function, looked up through the loaded module so that
// the copy it runs with answers.
template <class F>
F Lookup(void* module, const char* name) {
  return module ? reinterpret_cast<F>(::dlsym(module, name)) : nullptr;
}

std::string LoadedFrom(void* symbol) {
  Dl_info info{};
  if (!symbol || !::dladdr(symbol, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

}  // namespace

int RunVersion(const std::vector<std::string>& args) {
  Parsed parsed;
  if (int status = ParseOrExplain("version", args, {}, kVersionUsage, &parsed); status >= 0)
    return status;
  if (!parsed.operands.empty())
    return UsageError("version", "unexpected argument '" + parsed.operands[0] + "'");
  std::printf("zelimg %s\n", ZELIMG_VERSION);
  char registry[PATH_MAX];
  const std::string registryPath =
      ZelRegGetPath(registry, sizeof registry) == 0 ? registry : "(unknown)";
  ComPtr<IZelImageImportQuery> query;
  HRESULT hr = CreateImportQuery(query);  // loads the module the registry names
  if (FAILED(hr)) {
    std::printf("registry %s\n", registryPath.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "zelimg: %s\n", DescribeReach(hr).c_str());
    return kExitFailed;
  }
  const std::string module = RegisteredModule();
  HMODULE resources = ZelFindModule(module.c_str());
  const char* moduleVersion = resources ? ZelGetVersionString(resources, "FileVersion") : nullptr;
  std::printf("module %s, version %s\n", module.c_str(), moduleVersion ? moduleVersion : "unknown");
  std::printf("registry %s\n", registryPath.c_str());

  void* loaded = ::dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  using Text = const char* (*)();
  using PngText = const char* (*)(const void*);
  auto png = Lookup<PngText>(loaded, "png_get_libpng_ver");
  auto zlib = Lookup<Text>(loaded, "zlibVersion");
  const std::string jpegFile = LoadedFrom(Lookup<void*>(loaded, "jpeg_std_error"));
  std::printf("libjpeg-turbo %s (built with; JPEG library interface %d%s%s)\n",
              ZELIMG_EXPAND(LIBJPEG_TURBO_VERSION), JPEG_LIB_VERSION,
              jpegFile.empty() ? "" : ", loaded from ", jpegFile.c_str());
  std::printf("libpng %s\n", png ? png(nullptr) : "unknown");
  std::printf("zlib %s\n", zlib ? zlib() : "unknown");
  if (loaded) ::dlclose(loaded);
  return kExitOk;
}

}  // namespace zelimg
