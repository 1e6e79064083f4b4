// zelimg convert IN OUT [--set NAME=VALUE]...: decodes IN with its importer
// and encodes the buffer with the exporter of OUT's extension.
// zelimg convert IN... --to FORMAT [--out-dir DIR] [-j N]: the same for many
// inputs, N at a time. "-" as IN or OUT reads standard input or writes
// standard output, with --from or --to naming the format.
//
// This file turns the command line into a plan and its tasks; the batch
// runner (batch.h) runs them and the output file (output_file.h) keeps a
// failed or cancelled conversion from leaving a half-written image or a
// damaged earlier OUT behind.
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/png_colour.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.h"
#include "platform/file_replacement.h"
#include "tools/zelimg/batch.h"
#include "tools/zelimg/buffers.h"
#include "tools/zelimg/commands.h"
#include "tools/zelimg/detect.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/help_text.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"
#include "tools/zelimg/options.h"
#include "tools/zelimg/output_file.h"
#include "tools/zelimg/pipes.h"

namespace zelimg {

namespace {

// 256 megapixels, a 1 GiB buffer: larger images are refused unless asked for.
constexpr std::int64_t kDefaultMaxPixels = std::int64_t(1) << 28;

constexpr OptionRule kOptions[] = {
    {"--set", nullptr, "NAME=VALUE"},
    {"--settings", nullptr, "FILE"},
    {"--filter", nullptr, "N"},
    {"--to", nullptr, "FORMAT"},
    {"--from", nullptr, "FORMAT"},
    {"--out-dir", nullptr, "DIR"},
    {"--jobs", "-j", "N"},
    {"--max-pixels", nullptr, "N"},
    {"--no-clobber", "-n"},
    {"--no-auto-orient"},
    {"--strip"},
};

// The formats whose files zelimg knows by their first bytes, in words: "bmp, jpg or ...".
std::string SignedFormats() {
  // Formats without a signature are left out, since their files can be told only by extension or
  // --from.
  std::vector<std::string> names;
  for (const Format& f : Formats())
    if (f.descriptor->probe.signature) names.push_back(ShortName(f));
  return Joined(names, ", ", " or ");
}

std::string Usage() {
  std::string text =
      "usage: zelimg convert IN OUT [OPTIONS]\n"
      "       zelimg convert IN... --to FORMAT [--out-dir DIR] [-j N] [OPTIONS]\n";
  text += Wrapped(
      "Converts IN to the format that OUT's extension names, or that line N of the "
      "export filter list names ('zelimg filters --export'). With --to FORMAT (" +
      Joined(ShortNames(), ", ") +
      ") every IN becomes NAME.EXT beside it or in DIR, N files at a time (default: one per "
      "core). A file is written under a temporary name and put in place only when complete; "
      "Ctrl-C stops the running conversions and removes what they had written. An output that "
      "is one of the inputs (by any name or link) is never written: that conversion is "
      "refused.");
  text += Wrapped("A file whose first bytes say it is " + SignedFormats() +
                  " is read as that, whatever its extension (one line says so). A JPEG is "
                  "turned as its EXIF orientation says, as viewers show it. What IN carries "
                  "besides its pixels (colour profile, EXIF, XMP, resolution, texts, PNG colour "
                  "chunks) goes into OUT as far as its format holds it; a turned picture's EXIF "
                  "then says orientation 1. '-' as IN reads "
                  "standard input (its first bytes name its format, or --from does; a Targa "
                  "stream needs --from), '-' as OUT writes standard output (--to names its "
                  "format).");
  text +=
      "\n"
      "options:\n"
      "  --set NAME=VALUE   change an exporter setting for this run only\n"
      "  --settings FILE    stored settings (default $XDG_CONFIG_HOME/zelimgio/settings.stg,\n"
      "                     edited with 'zelimg configure')\n"
      "  --filter N         write with export filter line N\n"
      "  --to FORMAT        the output format of a batch, or of '-'\n"
      "  --from FORMAT      read every input as FORMAT (for '-' of a format\n"
      "                     without a signature: Targa)\n"
      "  --out-dir DIR      where a batch writes (created if missing)\n"
      "  -j N, --jobs N     conversions at a time (1 to 1024; default: the processors\n"
      "                     this process may use, by affinity and CPU quota)\n"
      "  -n, --no-clobber   keep outputs that exist already (by default they are\n"
      "                     replaced)\n"
      "  --no-auto-orient   ignore a JPEG's EXIF orientation: OUT holds the raster\n"
      "                     as stored, not turned, and its EXIF (where OUT's format\n"
      "                     keeps one) the orientation as it was, for viewers\n"
      "  --strip            write the pixels alone: no colour profile, EXIF, XMP,\n"
      "                     resolution, texts or PNG colour chunks of IN\n"
      "  --max-pixels N     refuse images of more than N pixels (default 268435456,\n"
      "                     at most 2147483647); the conversions running at once\n"
      "                     share the memory available (and a control group's\n"
      "                     limit, or ZELIMGIO_MEMORY_BUDGET in bytes): one waits\n"
      "                     until its memory fits, an image that needs more than\n"
      "                     all of it is refused\n"
      "Options may stand before or after the file names.\n"
      "\n"
      "exit status: 0 every file converted, 1 a file failed (one line each on\n"
      "stderr), 2 wrong usage, 130 interrupted (SIGINT or SIGTERM), 129 on a\n"
      "hang-up (SIGHUP), 131 on SIGQUIT. An output kept by --no-clobber is no\n"
      "failure, nor is a warning about damaged data that was read, nor a stored\n"
      "record that does not load (said in one line; the defaults are used).\n"
      "\n"
      "settings of the formats:\n";
  for (const Format& f : Formats()) {
    if (!f.exportClass) continue;
    text += "  " + std::string(f.name) + " (";
    for (std::size_t i = 0; i < f.extensions.size(); ++i) text += (i ? " " : "") + f.extensions[i];
    text += "):";
    if (f.settings.empty()) text += " none";
    for (const Setting& s : f.settings)
      text += "\n    " + std::string(s.name) + ": " + AcceptedValues(s);
    text += "\n";
  }
  return text;
}

struct Choice {
  // Borrowed from the format that ReadChoices searched and not owned here.
  const Setting* setting;
  std::int32_t value;
};

// What the command line says, checked.
struct Request {
  std::vector<std::string> files;
  std::vector<Choice> choices;
  std::vector<std::string> sets;
  std::string settingsPath = DefaultSettingsPath();
  std::string to, from, outDir;
  std::int64_t maxPixels = kDefaultMaxPixels;
  std::int64_t jobs = 0;
  int filter = 0;
  bool keepExisting = false;
  bool autoOrient = true;
  bool strip = false;
  bool batch = false;     // --to with names that are all inputs
  bool toOutput = false;  // OUT is "-"
};

// Accepts a whole decimal number from 1 to max and leaves *out alone otherwise, so a default set
// beforehand survives.
bool ParseCount(const std::string& v, std::int64_t max, std::int64_t* out) {
  // The largest 64-bit value has 19 digits. A 19-digit number beyond it, such as
  // 9999999999999999999, passes this test and is caught by errno below.
  if (v.empty() || v.size() > 19) return false;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // *end is not the terminator when something follows the digits, so "4x" fails here, as do "0"
  // and a number over max.
  if (*end || errno || n < 1 || n > max) return false;
  *out = n;
  return true;
}

std::string StreamName(const std::string& file, bool output) {
  if (file != kStandardStream) return QuoteName(file);
  return output ? "standard output" : "standard input";
}

// -1 to go on, else the exit status.
int ReadRequest(const std::vector<std::string>& args, Request* q) {
  Parsed p;
  if (int status = ParseOrExplain("convert", args, kOptions, Usage(), &p); status >= 0)
    return status;
  q->files = p.operands;
  q->sets = p.All("--set");
  if (auto* v = p.Last("--settings")) q->settingsPath = *v;
  if (auto* v = p.Last("--to")) q->to = *v;
  if (auto* v = p.Last("--from")) q->from = *v;
  if (auto* v = p.Last("--out-dir")) q->outDir = *v;
  q->keepExisting = p.Has("--no-clobber");
  q->autoOrient = !p.Has("--no-auto-orient");
  q->strip = p.Has("--strip");
  for (const Parsed::Given& g : p.options) {
    const std::string name = g.rule->name;
    if (name == "--jobs" && !ParseCount(g.value, 1024, &q->jobs))
      return UsageError("convert", "--jobs needs a number of workers from 1 to 1024");
    if (name == "--max-pixels" && !ParseCount(g.value, kPixelLimit, &q->maxPixels))
      return UsageError("convert", "--max-pixels needs a number of pixels from 1 to " +
                                       std::to_string(kPixelLimit));
    std::int64_t n = 0;
    if (name == "--filter") {
      if (!ParseCount(g.value, 1000, &n))
        return UsageError("convert", "--filter needs a line number from 1");
      q->filter = int(n);
    }
  }
  const std::vector<std::string>& f = q->files;
  q->toOutput = f.size() == 2 && f[1] == kStandardStream;
  q->batch = !q->to.empty() && !q->toOutput;
  if (f.empty()) return UsageError("convert", "no IN given: name IN and OUT, or IN... with --to");
  if (!q->batch && !q->outDir.empty())
    return UsageError("convert", "--out-dir goes with --to FORMAT");
  if (!q->batch && f.size() == 1)
    return UsageError("convert", "OUT is missing: name IN and OUT, or give --to FORMAT");
  if (!q->batch && f.size() > 2)
    return UsageError("convert", std::to_string(f.size()) +
                                     " names without --to: name IN and OUT, or give --to FORMAT "
                                     "for many inputs");
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i] == kStandardStream && (i > 0 || q->batch) && !(i == 1 && q->toOutput))
      return UsageError("convert",
                        "'-' stands for standard input only as the one IN of "
                        "'zelimg convert - OUT'");
  // "convert a.jpg b.png --to jpg": b.png meant as OUT, which a batch has not.
  if (q->batch && f.size() == 2 && f[0] != kStandardStream && f[1] != kStandardStream &&
      ::access(f[0].c_str(), F_OK) == 0 && ::access(f[1].c_str(), F_OK) != 0 && errno == ENOENT)
    return UsageError("convert", "--to makes a batch, whose names are all inputs, and " +
                                     QuoteName(f[1]) +
                                     " does not exist: OUT is not an input; drop --to to write it");
  const std::string formats = " (" + Joined(ShortNames(), ", ") + ")";
  if (q->toOutput && q->to.empty() && !q->filter)
    return UsageError("convert", "writing standard output needs --to FORMAT" + formats);
  if (q->toOutput && ::isatty(STDOUT_FILENO))
    return UsageError("convert", "standard output is a terminal: redirect it, or name OUT");
  if (f[0] == kStandardStream && ::isatty(STDIN_FILENO))
    return UsageError("convert", "standard input is a terminal: pipe an image into it, or name IN");
  if (!q->from.empty() && !FormatNamed(q->from))
    return UsageError("convert", "--from " + q->from + ": not a format zelimg reads" + formats);
  if (q->jobs == 0) q->jobs = UsableProcessors();
  return -1;
}

// Checks every --set against the output format before any file is touched.
int ReadChoices(const Request& q, const Format* to, const std::string& toName,
                std::vector<Choice>* choices) {
  for (const std::string& s : q.sets) {
    // Only the first '=' separates, so a value may contain more of them. Without any, the whole
    // text is taken as the name, and an unknown name is reported before a missing value.
    auto eq = s.find('=');
    std::string name = s.substr(0, eq);
    // `to` is null for an export line whose extension no format in the table has. Every --set is
    // refused then, which is why OpenSettings may dereference `to` whenever there are choices.
    const Setting* setting = to ? FindSetting(*to, name) : nullptr;
    if (!setting)
      return UsageError("convert", "unknown setting '" + name + "' for " + toName +
                                       "; accepted: " + (to ? SettingNames(*to) : "none"));
    std::int32_t value = 0;
    std::string text = eq == std::string::npos ? "" : s.substr(eq + 1);
    if (eq == std::string::npos || !ParseSetting(*setting, text, &value))
      return UsageError("convert", "bad value '" + text + "' for " + setting->name +
                                       "; accepted: " + AcceptedValues(*setting));
    // Repeats are kept in order and applied in order, so the last --set of a name is applied last.
    choices->push_back({setting, value});
  }
  return -1;
}

// An exporter of `to` with the settings stored in `settings` (the defaults
// when there are none, or when the record does not load, as for the query).
// `loaded`, when given, receives what loading the record answered (S_OK when
// there is none).
HRESULT LoadedExporter(IStorage* settings, const Format& to, ComPtr<IUnknown>& exporter,
                       ComPtr<IPersistStream>& persist, HRESULT* loaded = nullptr) {
  if (loaded) *loaded = S_OK;
  HRESULT hr = CoCreateInstance(*to.exportClass, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(),
                                exporter.put_void());
  if (SUCCEEDED(hr)) hr = exporter.query(persist);
  if (FAILED(hr)) return hr;
  // zelimg's default, which a stored colour type overrides.
  if (ComPtr<IPngExportColour> colour; SUCCEEDED(exporter.query(colour)))
    colour->put_ColourType(pngColourFromPicture);
  if (!settings) return hr;
  OLECHAR name[31];
  SettingsStreamName(*to.exportClass, name);
  ComPtr<IStream> stored;
  if (SUCCEEDED(settings->OpenStream(name, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                     stored.put()))) {
    const HRESULT load = persist->Load(stored.get());
    if (loaded) *loaded = load;
  }
  return S_OK;
}

// The settings file's records with the --set choices on top, in a storage of
// their own: the file itself is left as it is.
HRESULT WithChoices(IStorage* settings, const Format& to, const std::vector<Choice>& choices,
                    ComPtr<IStorage>& result) {
  // The new storage gets the record of `to` alone. That is enough, because a run writes through a
  // single export line.
  HRESULT hr = ZelCreateMemoryStorage(result.put());
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> exporter;
  ComPtr<IPersistStream> persist;
  hr = LoadedExporter(settings, to, exporter, persist);
  if (FAILED(hr)) return hr;
  // The stored record is loaded first and the choices go over it, so settings not named by --set
  // keep their stored values.
  for (const Choice& c : choices) {
    hr = c.setting->apply(exporter.get(), c.value);
    if (FAILED(hr)) return hr;
  }
  OLECHAR name[31];
  // Saved under the same stream name that LoadedExporter opens; with any other name the choices
  // would be passed over without an error.
  SettingsStreamName(*to.exportClass, name);
  ComPtr<IStream> stream;
  hr = result->CreateStream(name, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                            stream.put());
  if (SUCCEEDED(hr)) hr = persist->Save(stream.get(), 1);
  return hr;
}

// A stored value the exporter would fail on, in words; empty when none. The
// setters hold values to their range, a loaded record need not: the
// settings that say so are read back.
std::string StoredSettingProblem(IStorage* settings, const Format& to) {
  ComPtr<IUnknown> exporter;
  ComPtr<IPersistStream> persist;
  // An exporter that cannot be created is not reported here; this function speaks only of stored
  // values.
  if (FAILED(LoadedExporter(settings, to, exporter, persist))) return {};
  for (const Setting& s : to.settings) {
    std::int32_t value = 0;
    // Skips settings that offer no read, those whose read fails and those within range. With a
    // range of 1 to 100, a stored 250 gets past this test and is returned as "250 is outside 1 to
    // 100"; the first such value ends the search.
    if (!s.read || FAILED(s.read(exporter.get(), &value)) || (value >= s.min && value <= s.max))
      continue;
    return "the stored " + std::string(to.name) + " " + s.words + " " + std::to_string(value) +
           " is outside " + std::to_string(s.min) + " to " + std::to_string(s.max) +
           "; set another with 'zelimg configure " + ShortName(to) + "' or --set " + s.name + "=N";
  }
  return {};
}

// The tasks: each input with its output, refused before anything is written
// where an output would replace an input or another task's output.
std::vector<Task> MakeTasks(const Request& q, const std::string& ext,
                            const std::string& stdinPath) {
  const std::vector<std::string>& files = q.files;
  std::vector<Task> tasks;
  std::map<std::string, std::string> writers;  // output -> the input that makes it
  std::vector<std::string> named;
  for (std::size_t i = 0; i < (q.batch ? files.size() : 1); ++i)
    if (files[i] != kStandardStream) named.push_back(files[i]);
  const Inputs inputs(named);
  for (std::size_t i = 0; i < (q.batch ? files.size() : 1); ++i) {
    Task t;
    t.in = files[i] == kStandardStream ? stdinPath : files[i];
    t.out = q.batch ? OutputFor(files[i], q.outDir, ext) : files[1];
    t.inName = StreamName(files[i], false);
    t.outName = StreamName(t.out, true);
    tasks.push_back(std::move(t));
    Task& task = tasks.back();
    if (task.out == kStandardStream) continue;
    // Nothing this run reads is written over, whichever name or link leads to it.
    if (const std::string* input = inputs.ReplacedBy(task.out))
      task.skip = "not converted: its output " + task.outName + " would replace the input " +
                  QuoteName(*input);
    std::string written;
    if (zel::ResolveFile(task.out, &written) != 0) written = task.out;
    auto [it, fresh] = writers.emplace(written, task.inName);
    if (!fresh && task.skip.empty())
      task.skip = "not converted: " + it->second + " is written to " + task.outName + " already";
    if (struct stat st{};
        q.keepExisting && task.skip.empty() && ::stat(task.out.c_str(), &st) == 0) {
      task.skip = KeptWords(task.outName);
      task.kept = true;
    }
  }
  return tasks;
}

int Failed(const std::string& file, const std::string& words) {
  std::fprintf(stderr, "zelimg: %s: %s\n", file.c_str(), words.c_str());
  return kExitFailed;
}

// The export line: --filter, else the format --to names, else OUT's
// extension. -1 to go on, else the exit status.
int ChooseExportLine(const Request& q, const std::vector<FilterLine>& writable, int* line) {
  std::string known;
  for (const FilterLine& l : writable)
    for (const std::string& e : l.extensions) known += (known.empty() ? "" : ", ") + e;
  *line = q.filter;
  if (!*line && !q.to.empty())
    *line = LineForFile(writable, "x" + (q.to[0] == '.' ? q.to : "." + q.to));
  else if (!*line)
    *line = LineForFile(writable, q.files[1]);
  if (*line >= 1 && *line <= int(writable.size())) return -1;
  if (q.filter)
    return UsageError("convert", "--filter " + std::to_string(q.filter) + ": there are " +
                                     std::to_string(writable.size()) + " export filter lines");
  return UsageError("convert", (q.to.empty() ? QuoteName(q.files[1]) : "--to " + q.to) +
                                   ": cannot write this format; formats written: " + known);
}

// The stored settings with the --set choices on top, checked for values the
// exporter would fail on. -1 to go on, else the exit status.
int OpenSettings(const Request& q, const Format* to, ComPtr<IStorage>& settings) {
  if (std::string problem = SpecialFileProblem(q.settingsPath); !problem.empty())
    return Failed(QuoteName(q.settingsPath), "cannot read the settings file: " + problem);
  HRESULT hr = OpenSettingsForReading(q.settingsPath, settings);
  if (FAILED(hr))
    return Failed(QuoteName(q.settingsPath),
                  "cannot read the settings file: " + DescribeFailure(hr));
  // A record that does not load leaves the defaults, as the export query
  // does: the run goes on, and says so once.
  if (HRESULT loaded = S_OK; settings && to && to->exportClass) {
    ComPtr<IUnknown> exporter;
    ComPtr<IPersistStream> persist;
    if (SUCCEEDED(LoadedExporter(settings.get(), *to, exporter, persist, &loaded)) &&
        FAILED(loaded)) {
      std::fprintf(stderr,
                   "zelimg: %s: the stored settings of the %s exporter are damaged and do not "
                   "load; this run uses its defaults%s (the file is left as it is)%s\n",
                   QuoteName(q.settingsPath).c_str(), ShortName(*to).c_str(),
                   q.choices.empty() ? "" : " with --set on top", CodeSuffix(loaded).c_str());
    }
  }
  // A PNG is written in the colour type chosen from the picture unless the
  // settings say otherwise: the record then carries zelimg's default.
  const bool png = to && to->exportClass == &CLSID_PngExport;
  if (!q.choices.empty() || png) {
    ComPtr<IStorage> combined;
    hr = WithChoices(settings.get(), *to, q.choices, combined);
    if (FAILED(hr))
      return Failed(q.batch || q.toOutput ? q.to : QuoteName(q.files[1]),
                    "cannot set up the exporter: " + DescribeFailure(hr));
    settings = combined;
  }
  if (to && to->exportClass)
    if (std::string problem = StoredSettingProblem(settings.get(), *to); !problem.empty())
      return Failed(q.choices.empty() ? QuoteName(q.settingsPath) : "--set", problem);
  return -1;
}

bool Interrupted() { return InterruptHandlers::Signal() != 0; }

// The run under the handlers; `batched` says whether the batch ran, which
// reports an interrupt itself.
int Convert(const std::vector<std::string>& args, bool* batched) {
  Request q;
  if (int status = ReadRequest(args, &q); status >= 0) return status;
  std::string budgetProblem;
  const std::int64_t budget = MemoryBudget(&budgetProblem);
  if (budget < 0) return UsageError("convert", budgetProblem);
  if (Interrupted()) return kExitInterrupted;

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

  const std::vector<FilterLine> writable = ParseFilterString(exportFilters);
  int line = 0;
  if (int status = ChooseExportLine(q, writable, &line); status >= 0) return status;
  const FilterLine& target = writable[std::size_t(line) - 1];
  const std::string ext = target.extensions.empty() ? "" : target.extensions[0];
  const Format* to = ext.empty() ? nullptr : FormatForFile("x" + ext);
  const std::string toName = to ? to->name : target.name;
  if (int status = ReadChoices(q, to, toName, &q.choices); status >= 0) return status;

  Plan plan;
  plan.readable = ParseFilterString(importFilters);
  if (!plan.readable.empty()) plan.readable.erase(plan.readable.begin());  // the all-images line
  if (!q.from.empty() &&
      LineForFile(plan.readable, "x" + (q.from[0] == '.' ? q.from : "." + q.from)) == 0)
    return UsageError("convert", "--from " + q.from + ": no importer for it is registered");

  // Standard input becomes a file the importer can open.
  Spool input;
  if (q.files[0] == kStandardStream) {
    if (int e = input.Create())
      return Failed("standard input", "cannot make a temporary file to hold it in " +
                                          QuoteName(SpoolFolder()) + ": " + std::strerror(e));
    if (int e = input.Fill(STDIN_FILENO, Interrupted); e == EINTR && Interrupted())
      return kExitInterrupted;
    else if (e)
      return Failed("standard input", std::string("cannot read: ") + std::strerror(e));
    // Without --from the first bytes name the format, as for a file.
    if (q.from.empty() && !zel::SignatureOfFile(input.Path().c_str()))
      return UsageError("convert", "the first bytes of standard input name no format (" +
                                       SignedFormats() +
                                       " have a signature, Targa has none): give --from FORMAT (" +
                                       Joined(ShortNames(), ", ") + ")");
  }
  const std::vector<Task> tasks = MakeTasks(q, ext, input.Path());
  if (!q.outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(q.outDir, ec);
    if (ec) return Failed(QuoteName(q.outDir), "cannot create the folder: " + ec.message());
  }

  ComPtr<IStorage> settings;
  if (int status = OpenSettings(q, to, settings); status >= 0) return status;

  plan.importQuery = importQuery.get();
  plan.exportQuery = exportQuery.get();
  plan.from = q.from.empty() ? nullptr : FormatNamed(q.from);
  plan.exportLine = line;
  plan.toName = toName;
  plan.holdsEmpty = !to || to->descriptor->holdsEmpty;
  plan.settings = settings.get();
  plan.maxPixels = q.maxPixels;
  plan.budget = budget;
  // A progressive or optimized JPEG encoder holds the picture's coefficients.
  if (to && to->exportClass) {
    ComPtr<IUnknown> exporter;
    ComPtr<IPersistStream> persist;
    ComPtr<IJpegExportCtrl> jpeg;
    LONG progressive = 0, optimized = 0, grey = 0;
    if (SUCCEEDED(LoadedExporter(settings.get(), *to, exporter, persist)) &&
        SUCCEEDED(exporter.query(jpeg)) && SUCCEEDED(jpeg->get_Progressive(&progressive)) &&
        SUCCEEDED(jpeg->get_Optimized(&optimized)) && SUCCEEDED(jpeg->get_Grayscale(&grey))) {
      plan.writerCoefficients = progressive || optimized;
      plan.writerGrey = grey != 0;
    }
  }
  plan.deepPng = to && to->exportClass == &CLSID_PngExport;
  // A grey JPEG stays grey unless --set says how to write it.
  ComPtr<IStorage> greySettings;
  if (to && to->exportClass == &CLSID_JpegExport &&
      std::none_of(q.choices.begin(), q.choices.end(), [](const Choice& c) {
        return std::string_view(c.setting->name) == "grayscale";
      })) {
    const Setting* grey = FindSetting(*to, "grayscale");
    if (grey && SUCCEEDED(WithChoices(settings.get(), *to, {{grey, 1}}, greySettings)))
      plan.greySettings = greySettings.get();
  }
  plan.jobs = int(q.jobs);
  plan.keepExisting = q.keepExisting;
  plan.autoOrient = q.autoOrient;
  plan.strip = q.strip;
  *batched = true;
  return RunBatch(plan, tasks);
}

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
  // First of all: from here a signal is caught and reported, never the
  // default death, and no file is touched after it.
  const InterruptHandlers handlers;
  bool batched = false;
  const int status = Convert(args, &batched);
  const bool cut = !batched && Interrupted();
  InterruptHandlers::Settled();
  if (!cut) return status;
  std::fprintf(stderr, "zelimg: interrupted before any file was converted\n");
  return InterruptHandlers::Status();
}

}  // namespace zelimg
