// zelimg configure [FORMAT|all]: the exporters' property pages in a
// frame, on the settings file that convert reads. On a terminal the frame is
// drawn there; --script FILE replays user actions instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/registry.h>
#include <zelimgio/storage.h>
#include <zelimgio/ui.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/text.h"
#include "tools/zelimg/commands.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/help_text.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"
#include "tools/zelimg/options.h"

namespace zelimg {

namespace {

// The page ids a script names, a format to a line: "  tga: 201 type list, 202 RLE".
std::string ControlIds() {
  std::string text;
  // A format without an export class, or whose page lists no controls, gets no line.
  for (const Format& f : Formats())
    if (const char* controls = f.descriptor->page.controls; f.exportClass && controls)
      text += Wrapped(controls, "  " + ShortName(f) + ": ", "    ", 80, ", ");
  return text;
}

// The pages' tab titles without their mnemonics: "Targa, Bitmap, ...".
std::string TabTitles() {
  std::vector<std::string> titles;
  for (const Format& f : Formats()) {
    // Every format counts here, exporter or not, and its title must not be null. All "&" are taken
    // out, so "T&arga" would read "Targa".
    std::string title = f.descriptor->page.title;
    title.erase(std::remove(title.begin(), title.end(), '&'), title.end());
    titles.push_back(std::move(title));
  }
  return Joined(titles, ", ");
}

std::string ConfigureUsage() {
  // The names come from the format table, so the usage text follows it. The table must not be
  // empty, since names.front() is read below.
  const std::vector<std::string> names = ShortNames();
  return "usage: zelimg configure [" + Joined(names, "|") +
         "|all] [--settings FILE] [--script FILE]\n"
         "       zelimg configure --show [FORMAT] [--settings FILE]\n"
         "Opens the property pages of one exporter, or of all of them (the default), and\n"
         "keeps what OK or Apply set in the settings file that 'zelimg convert' reads:\n"
         "FILE, or $XDG_CONFIG_HOME/zelimgio/settings.stg (~/.config/...). With one\n"
         "exporter the file changes only when a page was applied; with all of them every\n"
         "exporter's settings are written. The format is named in any case, also as\n"
         "jpeg or dib (as for convert --to). After OK or Apply the line 'Settings\n"
         "stored in FILE' says where they went. --show prints each exporter's settings\n"
         "as the file holds them (its defaults where nothing is stored), in words and as\n"
         "the --set names of 'zelimg convert', and opens no page.\n"
         "\n"
         "On a terminal: Tab and Shift+Tab move between controls, Ctrl+PgDn/PgUp or\n"
         "Alt with the underlined letter between pages, F4 or Alt+Down opens a list,\n"
         "F1 or Help shows what the page's controls do, Enter is OK, Esc is Cancel.\n"
         "\n"
         "--script FILE replays user actions, one a line ('#' starts a comment):\n"
         "  page N|NAME  click ID  focus ID  clear ID  choose ID INDEX  type ID TEXT\n"
         "  drag ID POS...  channel ID up|down  key KEY...  ok  cancel  apply\n" +
         Wrapped("A page is named by number from 1, by its tab title (" + TabTitles() +
                 ") or by a format name as above (" + names.front() + ", ...). " +
                 "A faulty script is named with its line and changes nothing. FILE is a file or a "
                 "pipe (as from <(...)) of at most 4 MiB; a device is refused.") +
         "Control ids:\n" + ControlIds() +
         "A script that does not end with ok closes the frame as Cancel.\n";
}

std::string Lower(const std::string& s) { return zel::Lowercase(s); }

// A format as configure and convert --to name it ("JPG", "jpeg", ".dib"): its
// file-name form "x.jpeg", or empty for a name no format has.
std::string FormatFileName(const std::string& name) {
  std::string ext = Lower(name);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  // A dot or slash left inside the name would make "x." plus the name end in a different extension
  // or become a path, so such names are refused. "JPG" becomes "x.jpg" and ".dib" becomes "x.dib",
  // the form that FormatForFile and LineForFile look up.
  if (ext.empty() || ext.find_first_of("./") != std::string::npos) return {};
  return FormatForFile("x." + ext) ? "x." + ext : std::string();
}

// Why the frame cannot be drawn on this terminal, in words.
std::string TerminalWords(HRESULT hr) {
  // getenv answers null for an unset variable, which must not reach std::string.
  const char* term = std::getenv("TERM");
  std::string named = std::string("TERM=") + (term ? term : "");
  const char* fix =
      "; set TERM to your terminal's kind (for example xterm-256color), or use --script FILE";
  // This case does not get the advice about TERM: without a /dev/tty to open, no value of TERM
  // would help.
  if (hr == ZEL_E_NOTERMINAL)
    return "there is no terminal to draw the frame on (/dev/tty cannot be opened); use --script FILE";
  if (hr == ZEL_E_TERMUNSET)
    return std::string("TERM is not set, so the kind of terminal is unknown") + fix;
  if (hr == ZEL_E_TERMUNKNOWN)
    return named + " is a kind of terminal the terminal database does not know" + fix;
  if (hr == ZEL_E_TERMUNUSABLE)
    return "the terminal (" + named +
           ") cannot move the cursor, so the frame cannot be drawn on it" + fix;
  // Empty for every other code, success included, so RunConfigure goes on to its next checks.
  return {};
}

// Shows the frame through the terminal or a script and notes whether OK or
// Apply applied the pages. A script's page named by a format ("page jpg") goes
// to that format's page: with every exporter, the pages come in the order of
// the export filter lines, one each.
class ConfigurePresenter final : public ZelFramePresenter {
 public:
  // The index is -1 for a frame with all exporters, else the line of the one exporter in the
  // filter lines, counted from 1.
  ConfigurePresenter(std::vector<ZelUserAction> script, bool scripted,
                     std::vector<FilterLine> lines, std::int32_t index)
      : script_(std::move(script)), scripted_(scripted), lines_(std::move(lines)), index_(index) {}

  HRESULT Present(ZelFrameView& frame) override {
    std::shared_ptr<ZelFramePresenter> inner;
    if (scripted_) {
      // Format names are turned into page numbers before the scripted presenter gets the script,
      // since that takes the frame at hand: the same name can mean another page, or none, in
      // another frame.
      for (ZelUserAction& a : script_)
        if (a.kind == ZelUserAction::kPage && !a.text.empty())
          if (HRESULT hr = PageOfFormat(frame, a); FAILED(hr)) return hr;
      // The fault object is shared, so the reason can come from PageOfFormat or from the scripted
      // presenter, and RunConfigure reads it in one place.
      inner = ZelCreateScriptedPresenter(script_, fault);
    } else {
      inner = ZelCreateTerminalPresenter();
    }
    HRESULT hr = inner->Present(frame);
    // Noted even when the presenter failed, because RunConfigure holds the presenter but not the
    // frame.
    applied = frame.Applied();
    return hr;
  }

  std::shared_ptr<ZelScriptFault> fault = std::make_shared<ZelScriptFault>();
  bool applied = false;

 private:
  HRESULT PageOfFormat(ZelFrameView& frame, ZelUserAction& a) {
    std::string file = FormatFileName(a.text);
    int line = file.empty() ? 0 : LineForFile(lines_, file);
    if (!line) return S_OK;  // a tab title or a mnemonic letter
    int page = index_ == -1 ? line - 1 : (line == index_ ? 0 : -1);
    // Lines and pages match one to one only while their numbers agree; otherwise a format name
    // could lead to the wrong page, so it is refused.
    if (page < 0 || (index_ == -1 && frame.PageCount() != static_cast<int>(lines_.size()))) {
      *fault = {a.line, "this frame has no page for " + a.text};
      return E_INVALIDARG;
    }
    // Without the text the action is a page given by number. The value counts from 0, while a
    // script's own page numbers count from 1.
    a.text.clear();
    a.value = page;
    return S_OK;
  }

  std::vector<ZelUserAction> script_;
  bool scripted_;
  std::vector<FilterLine> lines_;
  std::int32_t index_;
};

bool MakeFolders(const std::string& path) {
  // The search starts at 1 to skip a leading slash. For "/a/b/settings.stg" it makes "/a" and then
  // "/a/b"; the part after the last slash is the file and is not made.
  for (std::size_t cut = path.find('/', 1); cut != std::string::npos;
       cut = path.find('/', cut + 1)) {
    std::string folder = path.substr(0, cut);
    // A folder that is already there is no failure, and its mode is left alone. New ones are open
    // to their owner only.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string SettingsWords(HRESULT hr) {
  struct Text {
    HRESULT hr;
    const char* words;
  };
  // "Left as it is" holds because the callers return on such a failure without a Commit.
  static constexpr Text kTexts[] = {
      {STG_E_INVALIDHEADER, "not a settings file (left as it is)"},
      {STG_E_DOCFILECORRUPT, "the settings file is damaged (left as it is)"},
      {STG_E_ACCESSDENIED, "the settings file cannot be read or written"},
      {STG_E_SHAREVIOLATION, "the settings file is in use by another program"},
      {STG_E_PATHNOTFOUND, "the folder of the settings file does not exist"},
      {STG_E_MEDIUMFULL, "the disk is full"},
  };
  // Codes outside the table fall through to the general words of DescribeFailure.
  for (const Text& t : kTexts)
    if (t.hr == hr) return t.words + CodeSuffix(hr);
  return DescribeFailure(hr);
}

// A script is lines of actions: more than this is no script.
constexpr std::size_t kScriptLimit = std::size_t(4) << 20;

// Reads a script into `text`; empty, or why it cannot be read. A pipe (as
// from process substitution) is read up to the bound; a device or a socket
// is refused before it is opened, as the settings file is.
std::string ReadScript(const std::string& file, std::string* text) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  // Asked before open, because opening a device can already block or have an effect.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return SpecialFileProblem(file);
  // For a pipe this waits until some process opens the writing end.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string problem;
  // What was opened is checked again: the name may lead elsewhere by now.
  if (::fstat(fd, &st) != 0)
    problem = std::strerror(errno);
  else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    problem = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "a device, not a regular file";
  // Cleared on failure as well, so nothing from an earlier use of the string is left in it.
  text->clear();
  char buffer[1 << 16];
  while (problem.empty()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no error: the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::strerror(errno);
    if (n <= 0) break;
    // Tested before appending, so the text never grows past the bound. Exactly 4 MiB is accepted;
    // one byte more sets the problem, which ends the loop.
    if (text->size() + std::size_t(n) > kScriptLimit)
      problem =
          "larger than " + std::to_string(kScriptLimit >> 20) + " MiB, the most a script may hold";
    else
      text->append(buffer, std::size_t(n));
  }
  ::close(fd);
  return problem;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "zelimg configure: %s\n", what.c_str());
  return kExitFailed;
}

// --show: each exporter's settings as the settings file holds them (its
// defaults where nothing is stored), in words and as --set names. Nothing is
// written.
int Show(const std::string& which, std::string settings) {
  // The parameter is a copy, so the default path can take the place of an empty one.
  if (settings.empty()) settings = DefaultSettingsPath();
  if (std::string problem = SpecialFileProblem(settings); !problem.empty())
    return Fail(QuoteName(settings) + ": " + problem);
  if (HRESULT hr = EnsureRegistered(); FAILED(hr)) return Fail(DescribeReach(hr));
  ComPtr<IStorage> storage;
  if (HRESULT hr = OpenSettingsForReading(settings, storage); FAILED(hr))
    return Fail(QuoteName(settings) + ": " + SettingsWords(hr));
  // Null means every exporter. Below, the pointer is compared with the addresses of the rows in
  // Formats(), so it has to point into that same table.
  const Format* only = which == "all" ? nullptr : FormatForFile(FormatFileName(which));
  for (const Format& f : Formats()) {
    if (!f.exportClass || (only && only != &f)) continue;
    ComPtr<IUnknown> exporter;
    ComPtr<IPersistStream> persist;
    // A new object for each format: what it holds before Load are the defaults that are shown when
    // nothing is stored.
    HRESULT hr = CoCreateInstance(*f.exportClass, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(),
                                  exporter.put_void());
    if (SUCCEEDED(hr)) hr = exporter.query(persist);
    if (FAILED(hr))
      return Fail(ShortName(f) + ": " + DescribeObjectFailure(hr, f.exportClass, true));
    std::string source = "the defaults (nothing stored)";
    OLECHAR name[31];
    SettingsStreamName(*f.exportClass, name);
    ComPtr<IStream> stored;
    // The storage can be null even though opening it succeeded, so it is tested first. A stream
    // that does not open counts as nothing stored.
    if (storage && SUCCEEDED(storage->OpenStream(
                       name, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, stored.put()))) {
      // A record that does not load does not end the listing: the heading says so and the other
      // exporters still follow.
      source = SUCCEEDED(persist->Load(stored.get()))
                   ? "stored"
                   : "the defaults: the stored record is damaged and does not load";
    }
    std::printf("%s (%s), %s:\n", ShortName(f).c_str(), f.name, source.c_str());
    for (const Setting& s : f.settings) {
      std::int32_t value = 0;
      // The question mark stays where the setting has no reader or its reader fails.
      std::string text = "?";
      if (s.current && SUCCEEDED(s.current(exporter.get(), &value))) {
        text = std::to_string(value);
        // A number with a listed text is shown by that text, so the line gives what --set takes; a
        // number without one stays as digits.
        for (const SettingValue& v : s.values)
          if (v.value == value) text = v.text;
      }
      const std::string words = std::string(s.words ? s.words : s.name) + ": " + text;
      // The words are padded to 34 columns to line up the --set part; longer ones are not cut.
      std::printf("  %-34s --set %s=%s\n", words.c_str(), s.name, text.c_str());
    }
  }
  return kExitOk;
}

}  // namespace

int RunConfigure(const std::vector<std::string>& args) {
  static constexpr OptionRule kRules[] = {
      {"--settings", nullptr, "FILE"}, {"--script", nullptr, "FILE"}, {"--show"}};
  Parsed parsed;
  if (int status = ParseOrExplain("configure", args, kRules, ConfigureUsage(), &parsed);
      status >= 0)
    return status;
  std::string which, settings, script;
  // Where an option is given more than once, its last value counts.
  if (const std::string* v = parsed.Last("--settings")) settings = *v;
  if (const std::string* v = parsed.Last("--script")) script = *v;
  for (const std::string& a : parsed.operands) {
    if (Lower(a) != "all" && FormatFileName(a).empty())
      return UsageError("configure", "'" + a + "' is not a format; name " +
                                         Joined(ShortNames(true), ", ") + " or all");
    // This also refuses "all" together with a format, in either order.
    if (!which.empty())
      return UsageError("configure", "one format at a time ('" + a + "' follows another)");
    which = a;
  }
  // From here on "all" has one spelling, which the plain comparisons below and in Show depend on.
  if (which.empty() || Lower(which) == "all") which = "all";
  if (parsed.Has("--show")) {
    if (!script.empty()) return UsageError("configure", "--show opens no pages: drop --script");
    return Show(which, settings);
  }

  std::vector<ZelUserAction> actions;
  if (!script.empty()) {
    std::string text;
    // The script is read and parsed whole before any folder or settings file is touched, so a
    // syntax error leaves nothing behind.
    if (std::string problem = ReadScript(script, &text); !problem.empty())
      return Fail("cannot read the script " + QuoteName(script) + ": " + problem);
    std::string error;
    if (!ZelParseUserScript(text, &actions, &error)) return Fail(QuoteName(script) + ": " + error);
  } else if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    return UsageError("configure", "needs a terminal, or --script FILE");
  }

  ComPtr<IZelImageExportQuery> query;
  HRESULT hr = CreateExportQuery(query);
  if (FAILED(hr)) return Fail(DescribeReach(hr));
  std::int32_t index = -1;
  std::vector<FilterLine> lines = ParseFilterString(ExportFilters(query.get(), &hr));
  if (which != "all") {
    std::string file = FormatFileName(which);
    // LineForFile counts from 1, so 0 is free to mean that no filter line takes this extension.
    index = LineForFile(lines, file);
    if (index == 0) return Fail("no exporter for " + file.substr(1) + " is registered");
  }
  // Whether it is scripted depends on the option, not on the actions: a script of comments alone
  // has no actions, yet must not open the terminal frame. The pointer is kept here to read the
  // fault and the applied flag afterwards.
  auto presenter =
      std::make_shared<ConfigurePresenter>(std::move(actions), !script.empty(), lines, index);
  ZelSetFramePresenter(presenter);

  // Folders are made for the default path only; the folder of a FILE named by the user has to
  // exist.
  if (settings.empty()) {
    settings = DefaultSettingsPath();
    if (!MakeFolders(settings))
      return Fail("cannot create the folder of " + QuoteName(settings) + ": " +
                  std::strerror(errno));
  }
  if (std::string problem = SpecialFileProblem(settings); !problem.empty())
    return Fail(QuoteName(settings) + ": " + problem);
  // A damaged or foreign file is reported and left alone, never replaced.
  ComPtr<IStorage> storage;
  bool created = false;
  // Transacted, so changes wait for Commit, and every return before it leaves the stored settings
  // as they were.
  hr = ZelOpenFileStorage(settings.c_str(),
                          STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE, storage.put());
  // Only a missing file leads to a new one; any other failure goes to the report below.
  if (hr == STG_E_FILENOTFOUND) {
    created = true;
    hr = ZelCreateFileStorage(
        settings.c_str(), STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, storage.put());
  }
  if (FAILED(hr)) return Fail(QuoteName(settings) + ": " + SettingsWords(hr));

  hr = query->ConfigureExport(nullptr, index, storage.get());
  // Taken off again as soon as the frame is done; the local pointer keeps the object alive for the
  // checks that follow.
  ZelSetFramePresenter(nullptr);
  // A script can fail on a page or control that parsing could not know about. Where no reason was
  // noted, general words stand in for it.
  if (hr == E_INVALIDARG && !script.empty()) {
    const ZelScriptFault& fault = *presenter->fault;
    return Fail(
        QuoteName(script) + ": line " + std::to_string(fault.line) + ": " +
        (fault.why.empty() ? "names a page or control that the frame does not have" : fault.why) +
        "; the settings are unchanged");
  }
  if (std::string words = TerminalWords(hr); !words.empty()) return Fail(words);
  // The pages load every record they show: one that does not load fails the frame.
  if (hr == E_FAIL)
    return Fail(QuoteName(settings) + ": the stored settings of " +
                (which == "all" ? std::string("an exporter") : "the " + which + " exporter") +
                " are damaged and cannot be shown (left as they are; remove the file to start "
                "from the defaults)" +
                CodeSuffix(hr));
  if (FAILED(hr)) return Fail(DescribeFailure(hr));

  // A new file is made only when there is something to keep in it.
  if (created) {
    ComPtr<IEnumSTATSTG> elements;
    STATSTG first{};
    ULONG fetched = 0;
    if (SUCCEEDED(storage->EnumElements(0, nullptr, 0, elements.put())) &&
        elements->Next(1, &first, &fetched) == S_OK && fetched == 1) {
      // The name in a STATSTG is allocated for the caller, who has to free it.
      CoTaskMemFree(first.pwcsName);
    } else {
      // Nothing reaches the disk before Commit.
      if (presenter->applied)
        std::printf("Settings unchanged; %s was not created\n", QuoteName(settings).c_str());
      // Returning without Commit drops the new storage, so cancelling a first run leaves no empty
      // settings file.
      return kExitOk;
    }
  }
  // Commit can fail on its own, for example on a full disk, so the success line is printed only
  // after it.
  hr = storage->Commit(0);
  if (FAILED(hr)) return Fail(QuoteName(settings) + ": " + SettingsWords(hr));
  if (presenter->applied) std::printf("Settings stored in %s\n", QuoteName(settings).c_str());
  return kExitOk;
}

}  // namespace zelimg
