/*
 * Reaches the image components through the registry and prepares what the commands need to pick a
 * file's reader or writer. Creating either query first runs EnsureRegistered, which registers the
 * bundled module when an entry is missing or its file is gone, and remembers success for the
 * process. A query's filter string passes through ParseFilterString to LineForFile, whose 1-based
 * result stands for a filter line. The other functions word failures, judge input paths by stat
 * before they are opened, and find and open the settings file.
 */
#include "tools/zelimg/host.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/messages.h"

namespace zelimg {

std::string BundledModule() {
  char exe[PATH_MAX];
  // readlink writes no closing zero, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "libzelimgio.so";
  exe[n] = 0;
  std::string path(exe);
  // The slash stays on: "/usr/bin/zelimg" gives "/usr/bin/". Without a slash, npos + 1 wraps to 0
  // and the folder is empty.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  // Installed: bin/zelimg beside lib/zelimgio/libzelimgio.so; built: side by side.
#ifdef ZELIMG_INSTALLED_MODULE
  std::string installed = dir + ZELIMG_INSTALLED_MODULE;
#else
  std::string installed = dir + "../lib/zelimgio/libzelimgio.so";
#endif
  // The module side by side wins when it is readable. When neither is, its path is returned all
  // the same, so the result may name a file that does not exist.
  if (::access((dir + "libzelimgio.so").c_str(), R_OK) != 0 &&
      ::access(installed.c_str(), R_OK) == 0)
    return installed;
  return dir + "libzelimgio.so";
}

HRESULT RegisterModule(const std::string& module, bool add) {
  return ZelRegisterServer(module.c_str(), add);
}

namespace {

bool RegisteredModuleExists(REFCLSID clsid) {
  // A GUID in braces takes 38 characters, and the closing zero makes 39.
  char text[39];
  ZelGuidToText(clsid, text);
  std::string key = std::string("CLSID\\") + text + "\\InprocServer32";
  char path[PATH_MAX];
  // Goes in as the room in `path`; a query that fails for whatever reason counts as not
  // registered.
  LONG size = sizeof path;
  if (RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), path, &size) != ERROR_SUCCESS) return false;
  // A relative path is never loaded (CO_E_BAD_PATH): registered anew.
  return path[0] == '/' && ::access(path, R_OK) == 0;
}

}  // namespace

HRESULT EnsureRegistered() {
  // Checked once per process: convert and filters create both queries.
  static std::atomic<bool> registered{false};
  if (registered.load()) return S_OK;
  // Both classes must be in place, since one module serves them: if either is missing, the whole
  // module is registered again.
  if (RegisteredModuleExists(CLSID_ImageImportQuery) &&
      RegisteredModuleExists(CLSID_ImageExportQuery)) {
    registered = true;
    return S_OK;
  }
  // Checked again inside one transaction, so that zelimg processes starting
  // together register once: registering anew replaces keys that others read.
  HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(ZelRegBeginTransaction()));
  // No transaction was begun, so there is none to end.
  if (FAILED(hr)) return hr;
  if (!RegisteredModuleExists(CLSID_ImageImportQuery) ||
      !RegisteredModuleExists(CLSID_ImageExportQuery))
    hr = RegisterModule(BundledModule(), true);
  // Ended even when registering failed, so that the transaction does not stay open. The
  // registration's own error is then returned ahead of the result of ending it.
  HRESULT end = HRESULT_FROM_WIN32(static_cast<DWORD>(ZelRegEndTransaction(true)));
  if (FAILED(hr)) return hr;
  // Only success is remembered; after a failure the next call goes through all the checks again.
  if (SUCCEEDED(end)) registered = true;
  return end;
}

std::string DescribeReach(HRESULT hr) {
  char path[PATH_MAX];
  std::string registry = ZelRegGetPath(path, sizeof path) == 0 ? QuoteName(path) : "the registry";
  // Empty when `hr` is not a refusal by the registry; the general description then stands in.
  std::string refused = RegistryRefusalWords(hr);
  return "cannot reach the image components through " + registry + ": " +
         (refused.empty() ? DescribeFailure(hr) : refused);
}

std::string DescribeObjectFailure(HRESULT hr, const CLSID* clsid, bool exporter) {
  // These codes point at the class's registration or its module, not at the work of an object. For
  // others, or without a class to look up, the general descriptions serve.
  const bool entry = hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL || hr == CO_E_BAD_PATH ||
                     hr == REGDB_E_CLASSNOTREG || hr == CLASS_E_CLASSNOTAVAILABLE;
  if (!entry || !clsid) return exporter ? DescribeWriteFailure(hr) : DescribeFailure(hr);
  char text[39];
  ZelGuidToText(*clsid, text);
  char module[PATH_MAX] = {};
  LONG size = sizeof module;
  const std::string key = std::string("CLSID\\") + text + "\\InprocServer32";
  // The entry is read now, not when the creation failed, so the words tell what the registry holds
  // at this moment.
  const bool named = RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), module, &size) == ERROR_SUCCESS;
  std::string what = std::string("the registry entry HKEY_CLASSES_ROOT\\") + key + " is broken: ";
  if (!named)
    what += "it names no module";
  else if (hr == CO_E_DLLNOTFOUND)
    what += "its module " + QuoteName(module) + " cannot be loaded";
  else if (hr == CO_E_BAD_PATH)
    what += "its module path " + QuoteName(module) + " is not absolute";
  else
    what += "its module " + QuoteName(module) + " does not serve the class";
  return what + "; 'zelimg register' writes the entries again" + CodeSuffix(hr);
}

HRESULT CreateImportQuery(ComPtr<IZelImageImportQuery>& query) {
  HRESULT hr = EnsureRegistered();
  if (FAILED(hr)) return hr;
  return CoCreateInstance(CLSID_ImageImportQuery, nullptr, CLSCTX_INPROC_SERVER,
                          IidOf<IZelImageImportQuery>(), query.put_void());
}

HRESULT CreateExportQuery(ComPtr<IZelImageExportQuery>& query) {
  HRESULT hr = EnsureRegistered();
  if (FAILED(hr)) return hr;
  return CoCreateInstance(CLSID_ImageExportQuery, nullptr, CLSCTX_INPROC_SERVER,
                          IidOf<IZelImageExportQuery>(), query.put_void());
}

std::string LowerExtension(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  auto slash = fileName.rfind('/');
  // A dot before the last slash belongs to a folder: "/a.b/c" has no extension, while "/a/x.TGA"
  // gives ".tga".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return zel::Lowercase(fileName.substr(dot));
}

// Walks the string in pairs of name and patterns, each closed by a bar. "Targa Files
// (*.tga)|*.tga|" gives the name "Targa Files" and the extension ".tga". A last piece without its
// closing bar is dropped.
std::vector<FilterLine> ParseFilterString(const std::string& filters) {
  std::vector<FilterLine> lines;
  std::size_t at = 0;
  while (at < filters.size()) {
    auto bar = filters.find('|', at);
    if (bar == std::string::npos) break;
    auto end = filters.find('|', bar + 1);
    if (end == std::string::npos) break;
    FilterLine line;
    line.name = filters.substr(at, bar - at);
    // Searching from the end cuts only the last bracket, so an earlier one in the name survives.
    if (auto open = line.name.rfind(" ("); open != std::string::npos) line.name.resize(open);
    std::string patterns = filters.substr(bar + 1, end - bar - 1);
    for (std::size_t p = 0; p < patterns.size();) {
      auto semi = patterns.find(';', p);
      std::string pattern =
          patterns.substr(p, semi == std::string::npos ? std::string::npos : semi - p);
      // Drops the star and keeps the rest. A lone "*" gives nothing, and "*.*" gives ".*", which
      // is compared literally and so does not act as a wildcard.
      if (pattern.size() > 1 && pattern[0] == '*') {
        line.extensions.push_back(zel::Lowercase(pattern.substr(1)));
      }
      if (semi == std::string::npos) break;
      p = semi + 1;
    }
    // A line without a usable extension is kept too; leaving it out would shift the numbers of the
    // lines after it.
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

namespace {
// `get` is the query's member function to call. The query hands over an allocated text, which is
// copied by its given length and then released here.
template <class Query, class Get>
std::string Filters(Query* query, HRESULT* hr, Get get) {
  char* text = nullptr;
  std::int32_t length = 0;
  *hr = (query->*get)(&text, &length);
  std::string result =
      SUCCEEDED(*hr) && text ? std::string(text, std::size_t(length)) : std::string();
  // Reached on failure as well; CoTaskMemFree accepts null.
  CoTaskMemFree(text);
  return result;
}
}  // namespace

std::string ImportFilters(IZelImageImportQuery* query, HRESULT* hr) {
  return Filters(query, hr, &IZelImageImportQuery::GetImportFilterString);
}

std::string ExportFilters(IZelImageExportQuery* query, HRESULT* hr) {
  return Filters(query, hr, &IZelImageExportQuery::GetExportFilterString);
}

// The first line that matches wins, so `lines` should come without the all-images line, which
// would otherwise answer for the formats after it.
int LineForFile(const std::vector<FilterLine>& lines, const std::string& fileName) {
  auto find = [&](const std::string& ext) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      for (const std::string& e : lines[i].extensions)
        if (e == ext) return int(i) + 1;
    return 0;
  };
  std::string ext = LowerExtension(fileName);
  if (ext.empty()) return 0;
  // The exact extension goes first. If only ".bmp" is listed, "a.dib" finds nothing here and
  // reaches that line through its format's spellings below.
  if (int line = find(ext)) return line;
  // Other spellings the CLI knows (".jpeg") lead to the line of their format.
  if (const Format* format = FormatForFile(fileName))
    for (const std::string& e : format->extensions)
      if (int line = find(e)) return line;
  return 0;
}

std::string SpecialFileProblem(const std::string& file) {
  struct stat st {};
  // stat follows links, so a link to a pipe counts as a pipe. A path that cannot be examined gives
  // no words here; InputProblem reports that error.
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  const char* kind = S_ISFIFO(st.st_mode)   ? "a named pipe"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  return std::string(kind) + ", not a regular file";
}

std::string InputProblem(const std::string& file) {
  struct stat st {};
  // The first test that fails decides, and errno is read right after the call that set it.
  int error = ::stat(file.c_str(), &st) != 0 ? errno
              : S_ISDIR(st.st_mode)          ? EISDIR
              : ::access(file.c_str(), R_OK) ? errno
                                             : 0;
  if (error) return std::strerror(error);
  // Opening one could wait for a writer for ever.
  if (!S_ISREG(st.st_mode)) return SpecialFileProblem(file);
  // Only regular files get this far, so a size of 0 does mean that there is nothing to read.
  return st.st_size == 0 ? "the file is empty" : std::string();
}

std::string DefaultSettingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A variable that is set but empty counts as unset. With neither variable usable, the path
  // starts at "./.config".
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.config";
  }
  return base + "/zelimgio/settings.stg";
}

HRESULT OpenSettingsForReading(const std::string& path, ComPtr<IStorage>& storage) {
  // Cleared first, so that a storage from an earlier call is not taken for this file's.
  storage = nullptr;
  HRESULT hr = ZelOpenFileStorage(
      path.c_str(), STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE, storage.put());
  // Having no settings yet is not an error, so callers must test the pointer as well as the
  // result.
  if (hr == STG_E_FILENOTFOUND) return S_OK;
  return hr;
}


}  // namespace zelimg
