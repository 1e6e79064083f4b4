// zelimg version (and --version): zelimg's version, the module it reaches
// through the registry and that module's version, and the codec libraries
// the module runs with (each format's descriptor names its own), as loaded
// in this process.
#include <dlfcn.h>
#include <limits.h>
#include <zelimgio/registry.h>

#include <cstdio>
#include <string>

#include "formats/formats.h"
#include "tools/zelimg/commands.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"
#include "tools/zelimg/options.h"

namespace zelimg {

namespace {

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

// "zlib 1.2.13", or for a library known by its build only
// "libjpeg-turbo 2.1.5 (built with; JPEG library interface 62, loaded from FILE)".
void PrintLibrary(void* module, const zel::CodecLibrary& library) {
  if (library.built) {
    const std::string file = LoadedFrom(Lookup<void*>(module, library.symbol));
    std::printf("%s %s (built with; %s%s%s)\n", library.label, library.built, library.builtNote,
                file.empty() ? "" : ", loaded from ", file.c_str());
    return;
  }
  const char* version = nullptr;
  if (library.takesNull) {
    if (auto f = Lookup<const char* (*)(const void*)>(module, library.symbol)) version = f(nullptr);
  } else if (auto f = Lookup<const char* (*)()>(module, library.symbol)) {
    version = f();
  }
  std::printf("%s %s\n", library.label, version ? version : "unknown");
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
      ZelRegGetPath(registry, sizeof registry) == 0 ? QuoteName(registry) : "(unknown)";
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
  std::printf("module %s, version %s\n", QuoteName(module).c_str(),
              moduleVersion ? moduleVersion : "unknown");
  std::printf("registry %s\n", registryPath.c_str());

  void* loaded = ::dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  for (const zel::FormatDescriptor* format : zel::kFormats)
    for (const zel::CodecLibrary& library : format->libraries) PrintLibrary(loaded, library);
  if (loaded) ::dlclose(loaded);
  return kExitOk;
}

}  // namespace zelimg
