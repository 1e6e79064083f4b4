// zelimg filters [--import|--export] [--raw]: the file-dialog filter strings of
// the registered importers and exporters.
#include <cstdio>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"
#include "tools/zelimg/options.h"

namespace zelimg {

namespace {

constexpr const char* kFiltersUsage =
    "usage: zelimg filters [--import|--export] [--raw]\n"
    "Lists the filter lines of the importers and the exporters, numbered as\n"
    "convert's --filter counts them; --raw prints each exact filter string on\n"
    "a line of its own, the importers' before the exporters'.\n";

// Raw output is the string untouched; otherwise ParseFilterString splits it and the lines are
// numbered from 1 anew in each list. "Bitmap (*.bmp;*.dib)|*.bmp;*.dib|" comes out as "  1  Bitmap
// (*.bmp *.dib)" when only one list is shown.
void Print(const char* title, const std::string& filters, bool raw, bool both) {
  if (raw) {
    std::printf("%s\n", filters.c_str());
    return;
  }
  if (both) std::printf("%s:\n", title);
  int n = 0;
  for (const FilterLine& line : ParseFilterString(filters)) {
    std::string patterns;
    for (const std::string& e : line.extensions) patterns += (patterns.empty() ? "*" : " *") + e;
    std::printf("%s%3d  %s (%s)\n", both ? "  " : "", ++n, line.name.c_str(), patterns.c_str());
  }
}

}  // namespace

// Fetches both strings before printing either, so a failure to get one leaves standard output
// empty and only the error stream tells of it.
int RunFilters(const std::vector<std::string>& args) {
  static constexpr OptionRule kRules[] = {{"--import"}, {"--export"}, {"--raw"}};
  Parsed parsed;
  // A negative status means that the command goes on; anything from 0 up is the exit status to
  // return at once.
  if (int status = ParseOrExplain("filters", args, kRules, kFiltersUsage, &parsed); status >= 0)
    return status;
  if (!parsed.operands.empty())
    return UsageError("filters", "unexpected argument '" + parsed.operands[0] + "'");
  bool import = parsed.Has("--import"), exportList = parsed.Has("--export");
  const bool raw = parsed.Has("--raw");
  // Naming neither list asks for both, the same as naming the two.
  if (!import && !exportList) import = exportList = true;
  HRESULT hr = S_OK;
  std::string importFilters, exportFilters;
  if (import) {
    ComPtr<IZelImageImportQuery> query;
    hr = CreateImportQuery(query);
    if (SUCCEEDED(hr)) importFilters = ImportFilters(query.get(), &hr);
  }
  // A failure in the import half skips the export half, so `hr` still holds the first error when
  // DescribeReach words it.
  if (SUCCEEDED(hr) && exportList) {
    ComPtr<IZelImageExportQuery> query;
    hr = CreateExportQuery(query);
    if (SUCCEEDED(hr)) exportFilters = ExportFilters(query.get(), &hr);
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s\n", DescribeReach(hr).c_str());
    return kExitFailed;
  }
  if (import) Print("import", importFilters, raw, import && exportList);
  if (exportList) Print("export", exportFilters, raw, import && exportList);
  return kExitOk;
}

}  // namespace zelimg
