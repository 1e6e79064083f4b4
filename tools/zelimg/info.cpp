// zelimg info FILE...: format, width, height and alpha depth, through the
// import query and the importer it picks.
#include <cstdio>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"

namespace zelimg {

namespace {

constexpr const char* kInfoUsage =
    "usage: zelimg info [--json] FILE...\n"
    "Prints per file its format, width, height and alpha depth; with --json one\n"
    "JSON object per line.\n";

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

bool InfoOne(IZelImageImportQuery* query, const std::vector<FilterLine>& lines,
             const std::string& file, bool json) {
  // Line 1 is the all-images line: a file's own format is found from line 2 on,
  // and filter index k + 1 names format line k.
  std::vector<FilterLine> formats(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
  if (std::string problem = InputProblem(file); !problem.empty()) {
    std::fprintf(stderr, "zelimg: %s: cannot read: %s\n", file.c_str(), problem.c_str());
    return false;
  }
  int line = LineForFile(formats, file);
  if (line == 0) {
    std::fprintf(stderr, "zelimg: %s: %s\n", file.c_str(), kUnknownFormat);
    return false;
  }
  const Format* known = FormatForFile(file);
  std::string name = known ? known->name : formats[std::size_t(line) - 1].name;
  ComPtr<IZelImageImport> importer;
  HRESULT hr = query->GetImportObject(file.c_str(), line + 1, importer.put());
  std::int32_t width = 0, height = 0, alpha = 0;
  if (SUCCEEDED(hr)) hr = importer->GetImageDimensions(&width, &height);
  if (SUCCEEDED(hr)) hr = importer->GetAlphaDeep(&alpha);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s: cannot read as %s: %s\n", file.c_str(), name.c_str(),
                 DescribeFailure(hr).c_str());
    return false;
  }
  if (json)
    std::printf(
        "{\"file\": %s, \"format\": %s, \"width\": %d, \"height\": %d, \"alpha_depth\": %d}\n",
        JsonString(file).c_str(), JsonString(name).c_str(), width, height, alpha);
  else
    std::printf("%s: %s, %d x %d, alpha depth %d\n", file.c_str(), name.c_str(), width, height,
                alpha);
  return true;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kInfoUsage, stdout);
      return kExitOk;
    }
    if (a == "--json") {
      json = true;
      continue;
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
  ComPtr<IZelImageImportQuery> query;
  HRESULT hr = CreateImportQuery(query);
  std::string filters;
  if (SUCCEEDED(hr)) filters = ImportFilters(query.get(), &hr);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s\n", DescribeReach(hr).c_str());
    return kExitFailed;
  }
  std::vector<FilterLine> lines = ParseFilterString(filters);
  bool ok = true;
  for (const std::string& f : files) ok = InfoOne(query.get(), lines, f, json) && ok;
  return ok ? kExitOk : kExitFailed;
}

}  // namespace zelimg
