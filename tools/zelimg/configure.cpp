// zelimg configure [tga|bmp|jpg|png|all]: the exporters' property pages in a
// frame, on the settings file that convert reads. On a terminal the frame is
// drawn there; --script FILE replays user actions instead.
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/storage.h>
#include <zelimgio/ui.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"

namespace zelimg {

namespace {

constexpr const char* kConfigureUsage =
    "usage: zelimg configure [tga|bmp|jpg|png|all] [--settings FILE] [--script FILE]\n"
    "Opens the property pages of one exporter, or of all of them (the default), and\n"
    "keeps what OK or Apply set in the settings file that 'zelimg convert' reads:\n"
    "FILE, or $XDG_CONFIG_HOME/zelimgio/settings.stg (~/.config/...). With one\n"
    "exporter the file changes only when a page was applied; with all of them every\n"
    "exporter's settings are written.\n"
    "\n"
    "On a terminal: Tab and Shift+Tab move between controls, Ctrl+PgDn/PgUp or\n"
    "Alt with the underlined letter between pages, Enter is OK, Esc is Cancel.\n"
    "\n"
    "--script FILE replays user actions, one a line ('#' starts a comment):\n"
    "  page N|NAME  click ID  focus ID  clear ID  choose ID INDEX  type ID TEXT\n"
    "  drag ID POS...  channel ID up|down  key KEY...  ok  cancel  apply\n"
    "Control ids: tga 201 type list, 202 RLE; bmp 201 type list;\n"
    "jpg 203 quality trackbar, 204 quality box, 207 baseline, 208 progressive,\n"
    "209 optimized, 210 grayscale, 211-213 DCT method, 214 smoothing, 215 its box;\n"
    "png 206 compression trackbar, 205 interlaced. A script that does not end\n"
    "with ok closes the frame as Cancel.\n";

constexpr const char* kNames[] = {"tga", "bmp", "jpg", "png"};

bool MakeFolders(const std::string& path) {
  for (std::size_t cut = path.find('/', 1); cut != std::string::npos;
       cut = path.find('/', cut + 1)) {
    std::string folder = path.substr(0, cut);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string SettingsWords(HRESULT hr) {
  struct Text {
    HRESULT hr;
    const char* words;
  };
  static constexpr Text kTexts[] = {
      {STG_E_INVALIDHEADER, "not a settings file (left as it is)"},
      {STG_E_DOCFILECORRUPT, "the settings file is damaged (left as it is)"},
      {STG_E_ACCESSDENIED, "the settings file cannot be read or written"},
      {STG_E_SHAREVIOLATION, "the settings file is in use by another program"},
      {STG_E_PATHNOTFOUND, "the folder of the settings file does not exist"},
      {STG_E_MEDIUMFULL, "the disk is full"},
  };
  for (const Text& t : kTexts)
    if (t.hr == hr) {
      char number[16];
      std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
      return std::string(t.words) + " (" + number + ")";
    }
  return DescribeFailure(hr);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "zelimg configure: %s\n", what.c_str());
  return kExitFailed;
}

}  // namespace

int RunConfigure(const std::vector<std::string>& args) {
  std::string which, settings, script;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kConfigureUsage, stdout);
      return kExitOk;
    }
    if ((a == "--settings" || a == "--script") && i + 1 < args.size()) {
      (a == "--settings" ? settings : script) = args[++i];
      continue;
    }
    bool known = a == "all";
    for (const char* n : kNames) known = known || a == n;
    if (!known || !which.empty()) {
      std::fprintf(stderr, "zelimg configure: unexpected argument '%s'\n%s", a.c_str(),
                   kConfigureUsage);
      return kExitUsage;
    }
    which = a;
  }
  if (which.empty()) which = "all";

  if (!script.empty()) {
    std::ifstream in(script, std::ios::binary);
    if (!in) return Fail("cannot read the script " + script);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ZelUserAction> actions;
    std::string error;
    if (!ZelParseUserScript(text.str(), &actions, &error)) return Fail(script + ": " + error);
    ZelSetFramePresenter(ZelCreateScriptedPresenter(std::move(actions)));
  } else if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "zelimg configure: needs a terminal, or --script FILE\n%s",
                 kConfigureUsage);
    return kExitUsage;
  }

  ComPtr<IZelImageExportQuery> query;
  HRESULT hr = CreateExportQuery(query);
  if (FAILED(hr)) return Fail(DescribeReach(hr));
  std::int32_t index = -1;
  if (which != "all") {
    std::vector<FilterLine> lines = ParseFilterString(ExportFilters(query.get(), &hr));
    index = LineForFile(lines, "x." + which);
    if (index == 0) return Fail("no exporter for ." + which + " is registered");
  }

  if (settings.empty()) {
    settings = DefaultSettingsPath();
    if (!MakeFolders(settings))
      return Fail("cannot create the folder of " + settings + ": " + std::strerror(errno));
  }
  if (std::string problem = SpecialFileProblem(settings); !problem.empty())
    return Fail(settings + ": " + problem);
  // A damaged or foreign file is reported and left alone, never replaced.
  ComPtr<IStorage> storage;
  bool created = false;
  hr = ZelOpenFileStorage(settings.c_str(),
                          STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE, storage.put());
  if (hr == STG_E_FILENOTFOUND) {
    created = true;
    hr = ZelCreateFileStorage(
        settings.c_str(), STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, storage.put());
  }
  if (FAILED(hr)) return Fail(settings + ": " + SettingsWords(hr));

  hr = query->ConfigureExport(nullptr, index, storage.get());
  if (hr == E_INVALIDARG && !script.empty())
    return Fail(script + ": names a page or control that the frame does not have");
  if (FAILED(hr)) return Fail(DescribeFailure(hr));

  // A new file is made only when there is something to keep in it.
  if (created) {
    ComPtr<IEnumSTATSTG> elements;
    STATSTG first{};
    ULONG fetched = 0;
    if (SUCCEEDED(storage->EnumElements(0, nullptr, 0, elements.put())) &&
        elements->Next(1, &first, &fetched) == S_OK && fetched == 1) {
      CoTaskMemFree(first.pwcsName);
    } else {
      return kExitOk;  // nothing reaches the disk before Commit
    }
  }
  hr = storage->Commit(0);
  if (FAILED(hr)) return Fail(settings + ": " + SettingsWords(hr));
  return kExitOk;
}

}  // namespace zelimg
