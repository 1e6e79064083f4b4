// zelimg convert IN OUT [--set NAME=VALUE]...: decodes IN with its importer
// and encodes the buffer with the exporter of OUT's extension.
//
// The output is written to a temporary file beside OUT and renamed over it
// only when the export has succeeded, so a failed or cancelled conversion
// leaves neither a half-written image nor a damaged earlier OUT behind.
#include <fcntl.h>
#include <signal.h>
#include <zelimgio/registry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"

namespace zelimg {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

std::string Usage() {
  std::string text =
      "usage: zelimg convert IN OUT [--set NAME=VALUE]... [--filter N] [--settings FILE]\n"
      "Converts IN to the format that OUT's extension names, or that line N of the\n"
      "export filter list names ('zelimg filters --export'). The exporter starts\n"
      "from the settings stored in FILE (default $XDG_CONFIG_HOME/zelimgio/settings.stg,\n"
      "edited with 'zelimg configure'); --set changes them for this run only.\n"
      "Options may stand before or after the file names. Settings of the formats:\n";
  for (const Format& f : Formats()) {
    if (!f.exportClass) continue;
    text += "  " + std::string(f.name) + " (";
    for (std::size_t i = 0; i < f.extensions.size(); ++i)
      text += (i ? " " : "") + f.extensions[i];
    text += "):";
    if (f.settings.empty()) text += " none";
    for (const Setting& s : f.settings) text += "\n    " + std::string(s.name) + ": " + AcceptedValues(s);
    text += "\n";
  }
  return text;
}

struct Choice {
  const Setting* setting;
  std::int32_t value;
};

// What a worker is: the wait, the state and the cancel of an importer or exporter.
struct Job {
  const char* verb;  // "reading", "writing"
  const std::string& file;
  HRESULT (*wait)(IUnknown* object, ULONG timeout, ULONG* res);
  HRESULT (*state)(IUnknown* object, std::int32_t* state, double* percent);
  HRESULT (*cancel)(IUnknown* object);
  IUnknown* object;
};

void DrawBar(const Job& job, double percent) {
  constexpr int kWidth = 30;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  int done = static_cast<int>(percent * kWidth / 100);
  std::string bar(std::size_t(done), '#');
  bar.append(std::size_t(kWidth - done), ' ');
  std::fprintf(stderr, "\r%s %s [%s] %3d%%", job.verb, job.file.c_str(), bar.c_str(),
               static_cast<int>(percent));
  std::fflush(stderr);
}

// Waits for the worker in slices, drawing progress on a terminal and
// cancelling on an interrupt. Returns the worker's final state and result.
HRESULT Follow(const Job& job, std::int32_t* finalState) {
  const bool bar = ::isatty(STDERR_FILENO) == 1;
  bool drawn = false;
  for (;;) {
    ULONG res = 0;
    HRESULT hr = job.wait(job.object, 100, &res);
    if (FAILED(hr) || res != WAIT_TIMEOUT) break;
    if (g_interrupted) {
      job.cancel(job.object);
      break;
    }
    if (bar) {
      std::int32_t state = 0;
      double percent = 0;
      job.state(job.object, &state, &percent);
      DrawBar(job, percent);
      drawn = true;
    }
  }
  if (drawn) std::fputs("\r\033[K", stderr);
  double percent = 0;
  return job.state(job.object, finalState, &percent);
}

// The file the exporter writes: a temporary beside OUT, or OUT itself when
// it is not a regular file (a device or a pipe cannot be renamed over).
class Target {
 public:
  explicit Target(std::string out) : out_(std::move(out)) {}
  ~Target() {
    if (!temp_.empty() && !kept_) ::unlink(temp_.c_str());
  }

  // False with errno set when no temporary could be made.
  bool Prepare() {
    struct stat st {};
    // Through a symbolic link the file it names is replaced, not the link.
    if (::lstat(out_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (char* real = ::realpath(out_.c_str(), nullptr)) {
        out_ = real;
        std::free(real);
      }
    }
    if (::stat(out_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      path_ = out_;
      return true;
    }
    mode_t mode;
    if (::stat(out_.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    auto slash = out_.rfind('/');
    std::string dir = slash == std::string::npos ? "" : out_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out_ : out_.substr(slash + 1);
    std::string pattern = dir + "." + base + ".zelimg-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    ::close(fd);
    temp_ = pattern;
    path_ = temp_;
    return true;
  }

  const std::string& Path() const { return path_; }

  // Puts the finished file in OUT's place.
  bool Commit() {
    if (temp_.empty()) return true;
    if (::rename(temp_.c_str(), out_.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  std::string out_;
  std::string temp_;
  std::string path_;
  bool kept_ = false;
};

// Decoded pixels above this would not fit the objects' 32-bit pixel counts.
constexpr std::int64_t kMaxPixels = INT32_MAX;

std::int64_t PhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return INT64_MAX;
  return std::int64_t(pages) * std::int64_t(size);
}

int Fail(const std::string& file, const std::string& words) {
  std::fprintf(stderr, "zelimg: %s: %s\n", file.c_str(), words.c_str());
  return g_interrupted ? 130 : kExitFailed;
}

// The settings file's records with the --set choices on top, in a storage of
// their own: the file itself is left as it is.
HRESULT WithChoices(IStorage* settings, const Format& to, const std::vector<Choice>& choices,
                    ComPtr<IStorage>& result) {
  HRESULT hr = ZelCreateMemoryStorage(result.put());
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> exporter;
  hr = CoCreateInstance(*to.exportClass, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(),
                        exporter.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IPersistStream> persist;
  hr = exporter.query(persist);
  if (FAILED(hr)) return hr;
  OLECHAR name[31];
  SettingsStreamName(*to.exportClass, name);
  if (settings) {
    ComPtr<IStream> stored;
    if (SUCCEEDED(settings->OpenStream(name, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                       stored.put())))
      persist->Load(stored.get());  // unreadable settings leave the defaults, as for the query
  }
  for (const Choice& c : choices) {
    hr = c.setting->apply(exporter.get(), c.value);
    if (FAILED(hr)) return hr;
  }
  ComPtr<IStream> stream;
  hr = result->CreateStream(name, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                            stream.put());
  if (SUCCEEDED(hr)) hr = persist->Save(stream.get(), 1);
  return hr;
}

int Convert(IZelImageImportQuery* importQuery, IZelImageExportQuery* exportQuery,
            const std::string& in, const std::string& out, const std::string& fromName,
            int importLine, const std::string& toName, int exportLine, IStorage* settings) {
  ComPtr<IZelImageImport> importer;
  // Import filter line 1 is the all-images line.
  HRESULT hr = importQuery->GetImportObject(in.c_str(), importLine + 1, importer.put());
  std::int32_t width = 0, height = 0;
  if (SUCCEEDED(hr)) hr = importer->GetImageDimensions(&width, &height);
  if (FAILED(hr))
    return Fail(in, "cannot read as " + fromName + ": " + DescribeFailure(hr));

  // Checked before anything is allocated.
  const std::int64_t pixels = std::int64_t(width) * std::int64_t(height);
  const std::int64_t bytes = pixels * 4;
  if (width < 0 || height < 0 || pixels > kMaxPixels || bytes > PhysicalMemory()) {
    char words[160];
    std::snprintf(words, sizeof words,
                  "image of %d x %d pixels is too large to convert (it needs %lld MiB)", width,
                  height, static_cast<long long>(bytes >> 20));
    return Fail(in, words);
  }
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[std::size_t(bytes > 0 ? bytes : 4)]);
  if (!buffer) return Fail(in, "not enough memory for the decoded image");

  std::int32_t state = 0;
  hr = importer->StartReading(buffer.get());
  if (SUCCEEDED(hr)) {
    Job job{"reading", in,
            [](IUnknown* o, ULONG t, ULONG* r) { return static_cast<IZelImageImport*>(o)->WaitReading(t, r); },
            [](IUnknown* o, std::int32_t* s, double* p) {
              return static_cast<IZelImageImport*>(o)->GetImportState(s, nullptr, p);
            },
            [](IUnknown* o) { return static_cast<IZelImageImport*>(o)->CancelReading(); },
            importer.get()};
    hr = Follow(job, &state);
  }
  if (FAILED(hr) || state != stateDone) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    return Fail(in, "cannot read as " + fromName + ": " + DescribeFailure(hr));
  }
  importer = nullptr;
  if (g_interrupted) return Fail(out, "cancelled before writing");

  Target target(out);
  if (!target.Prepare()) return Fail(out, std::string("cannot create the file: ") + std::strerror(errno));
  // The temporary name has no meaningful extension: the filter line decides.
  ComPtr<IZelImageExport> exporter;
  hr = exportQuery->GetExportObject(target.Path().c_str(), exportLine, settings, exporter.put());
  if (SUCCEEDED(hr)) hr = exporter->StartWriting(buffer.get(), width, height);
  if (SUCCEEDED(hr)) {
    Job job{"writing", out,
            [](IUnknown* o, ULONG t, ULONG* r) { return static_cast<IZelImageExport*>(o)->WaitWriting(t, r); },
            [](IUnknown* o, std::int32_t* s, double* p) {
              return static_cast<IZelImageExport*>(o)->GetExportState(s, nullptr, p);
            },
            [](IUnknown* o) { return static_cast<IZelImageExport*>(o)->CancelWriting(); },
            exporter.get()};
    hr = Follow(job, &state);
    if (SUCCEEDED(hr) && state != stateDone) hr = E_FAIL;
  }
  exporter = nullptr;  // closes the file before it is renamed or removed
  if (FAILED(hr))
    return Fail(out, "cannot write as " + toName + ": " + DescribeWriteFailure(hr));
  if (!target.Commit())
    return Fail(out, std::string("cannot put the file in place: ") + std::strerror(errno));
  return kExitOk;
}

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::vector<std::string> sets;
  std::string settingsPath = DefaultSettingsPath();
  int filter = 0;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      files.push_back(a);
    } else if (a == "--") {
      optionsEnd = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    } else if (a == "--set") {
      if (i + 1 == args.size()) {
        std::fprintf(stderr, "zelimg convert: --set needs NAME=VALUE\n%s", Usage().c_str());
        return kExitUsage;
      }
      sets.push_back(args[++i]);
    } else if (a.rfind("--set=", 0) == 0) {
      sets.push_back(a.substr(6));
    } else if (a == "--settings" || a == "--filter") {
      if (i + 1 == args.size()) {
        std::fprintf(stderr, "zelimg convert: %s needs a value\n%s", a.c_str(), Usage().c_str());
        return kExitUsage;
      }
      const std::string& v = args[++i];
      if (a == "--settings") {
        settingsPath = v;
      } else {
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || n < 1 || n > 1000) {
          std::fprintf(stderr, "zelimg convert: --filter needs a line number from 1\n");
          return kExitUsage;
        }
        filter = int(n);
      }
    } else {
      std::fprintf(stderr, "zelimg convert: unknown option '%s'\n%s", a.c_str(), Usage().c_str());
      return kExitUsage;
    }
  }
  if (files.size() != 2) {
    std::fputs(Usage().c_str(), stderr);
    return kExitUsage;
  }
  const std::string& in = files[0];
  const std::string& out = files[1];

  ComPtr<IZelImageImportQuery> importQuery;
  ComPtr<IZelImageExportQuery> exportQuery;
  HRESULT hr = CreateImportQuery(importQuery);
  if (SUCCEEDED(hr)) hr = CreateExportQuery(exportQuery);
  std::string importFilters, exportFilters;
  if (SUCCEEDED(hr)) importFilters = ImportFilters(importQuery.get(), &hr);
  if (SUCCEEDED(hr)) exportFilters = ExportFilters(exportQuery.get(), &hr);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s\n", DescribeReach(hr).c_str());
    return kExitFailed;
  }
  std::vector<FilterLine> readable = ParseFilterString(importFilters);
  if (!readable.empty()) readable.erase(readable.begin());  // the all-images line
  int inLine = LineForFile(readable, in);
  if (inLine == 0) return Fail(in, kUnknownFormat);
  const Format* from = FormatForFile(in);
  std::string fromName = from ? from->name : readable[std::size_t(inLine) - 1].name;

  std::vector<FilterLine> writable = ParseFilterString(exportFilters);
  int line = filter ? filter : LineForFile(writable, out);
  if (line < 1 || line > int(writable.size())) {
    std::string known;
    for (const FilterLine& l : writable)
      for (const std::string& e : l.extensions) known += (known.empty() ? "" : ", ") + e;
    if (filter)
      std::fprintf(stderr, "zelimg convert: --filter %d: there are %zu export filter lines\n", filter,
                   writable.size());
    else
      std::fprintf(stderr, "zelimg: %s: cannot write this format; formats written: %s\n",
                   out.c_str(), known.c_str());
    return kExitUsage;
  }
  const FilterLine& target = writable[std::size_t(line) - 1];
  const Format* to = target.extensions.empty() ? nullptr : FormatForFile("x" + target.extensions[0]);
  std::string toName = to ? to->name : target.name;

  // Every setting is checked before any file is touched.
  std::vector<Choice> choices;
  for (const std::string& s : sets) {
    auto eq = s.find('=');
    std::string name = s.substr(0, eq);
    const Setting* setting = to ? FindSetting(*to, name) : nullptr;
    if (!setting) {
      std::fprintf(stderr, "zelimg convert: unknown setting '%s' for %s; accepted: %s\n",
                   name.c_str(), toName.c_str(), to ? SettingNames(*to).c_str() : "none");
      return kExitUsage;
    }
    std::int32_t value = 0;
    std::string text = eq == std::string::npos ? "" : s.substr(eq + 1);
    if (eq == std::string::npos || !ParseSetting(*setting, text, &value)) {
      std::fprintf(stderr, "zelimg convert: bad value '%s' for %s; accepted: %s\n", text.c_str(),
                   setting->name, AcceptedValues(*setting).c_str());
      return kExitUsage;
    }
    choices.push_back({setting, value});
  }

  ComPtr<IStorage> settings;
  hr = OpenSettingsForReading(settingsPath, settings);
  if (FAILED(hr)) return Fail(settingsPath, "cannot read the settings file: " + DescribeFailure(hr));
  if (!choices.empty()) {
    ComPtr<IStorage> combined;
    hr = WithChoices(settings.get(), *to, choices, combined);
    if (FAILED(hr)) return Fail(out, "cannot set up the exporter: " + DescribeFailure(hr));
    settings = combined;
  }

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  ::sigaction(SIGINT, &action, &oldInt);
  ::sigaction(SIGTERM, &action, &oldTerm);
  int status = Convert(importQuery.get(), exportQuery.get(), in, out, fromName, inLine, toName, line,
                       settings.get());
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  return status;
}

}  // namespace zelimg
