// zelimg info FILE...: format, width, height and alpha depth, through the
// importer objects.
#include <cstdio>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/messages.h"

namespace zelimg {

namespace {

constexpr const char* kInfoUsage =
    "usage: zelimg info FILE...\n"
    "Prints per file its format, width, height and alpha depth.\n";

bool InfoOne(const std::string& file) {
  const Format* format = FormatForFile(file);
  if (!format || !format->createImport) {
    std::fprintf(stderr, "zelimg: %s: %s\n", file.c_str(), kUnknownFormat);
    return false;
  }
  ComPtr<IZelImageImport> importer;
  HRESULT hr = format->createImport(nullptr, IidOf<IZelImageImport>(), importer.put_void());
  if (SUCCEEDED(hr)) hr = importer->InitImport(file.c_str());
  std::int32_t width = 0, height = 0, alpha = 0;
  if (SUCCEEDED(hr)) hr = importer->GetImageDimensions(&width, &height);
  if (SUCCEEDED(hr)) hr = importer->GetAlphaDeep(&alpha);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s: cannot read as %s: %s\n", file.c_str(), format->name,
                 DescribeFailure(hr).c_str());
    return false;
  }
  std::printf("%s: %s, %d x %d, alpha depth %d\n", file.c_str(), format->name, width, height,
              alpha);
  return true;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kInfoUsage, stdout);
      return kExitOk;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "zelimg info: unknown option '%s'\n%s", a.c_str(), kInfoUsage);
      return kExitUsage;
    }
    files.push_back(a);
  }
  if (files.empty()) {
    std::fputs(kInfoUsage, stderr);
    return kExitUsage;
  }
  bool ok = true;
  for (const std::string& f : files) ok = InfoOne(f) && ok;
  return ok ? kExitOk : kExitFailed;
}

}  // namespace zelimg
