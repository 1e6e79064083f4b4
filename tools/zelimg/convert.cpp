// zelimg convert IN OUT [--set NAME=VALUE]...: decodes IN with its importer
// and encodes the buffer with the exporter of OUT's extension.
// zelimg convert IN... --to FORMAT [--out-dir DIR] [-j N]: the same for many
// inputs, N at a time.
//
// The output is written to a temporary file beside OUT and renamed over it
// only when the export has succeeded, so a failed or cancelled conversion
// leaves neither a half-written image nor a damaged earlier OUT behind; an
// output that is one of the run's inputs is refused before anything is written.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_replacement.h"
#include "tools/zelimg/buffers.h"
#include "tools/zelimg/commands.h"
#include "tools/zelimg/detect.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"

namespace zelimg {

namespace {

volatile sig_atomic_t g_interrupted = 0;  // the signal that stopped the run

// Decoded pixels above this would not fit the objects' 32-bit pixel counts.
constexpr std::int64_t kPixelLimit = INT32_MAX;
// 256 megapixels, a 1 GiB buffer: larger images are refused unless asked for.
constexpr std::int64_t kDefaultMaxPixels = std::int64_t(1) << 28;

void OnInterrupt(int signal) {
  if (!g_interrupted) g_interrupted = signal;
}

// A closed terminal (SIGHUP) or a quit key (SIGQUIT) stops the run as Ctrl-C
// does; installed before any file is touched and restored at the end.
class InterruptHandlers {
 public:
  InterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &action, &old_[i]);
  }
  ~InterruptHandlers() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;

  // 128 + the signal for a hang-up or a quit; SIGINT and SIGTERM end with 130.
  static int Status() {
    return g_interrupted == SIGHUP || g_interrupted == SIGQUIT ? 128 + g_interrupted
                                                               : kExitInterrupted;
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old_[std::size(kSignals)]{};
};

std::string Usage() {
  std::string text =
      "usage: zelimg convert IN OUT [OPTIONS]\n"
      "       zelimg convert IN... --to FORMAT [--out-dir DIR] [-j N] [OPTIONS]\n"
      "Converts IN to the format that OUT's extension names, or that line N of the\n"
      "export filter list names ('zelimg filters --export'). With --to FORMAT (png,\n"
      "jpg, bmp, tga) every IN becomes NAME.EXT beside it or in DIR, N files at a\n"
      "time (default: one per core). A file is written under a temporary name and\n"
      "put in place only when complete; Ctrl-C stops the running conversions and\n"
      "removes what they had written. An output that is one of the inputs (by any\n"
      "name or link) is never written: that conversion is refused.\n"
      "\n"
      "options:\n"
      "  --set NAME=VALUE   change an exporter setting for this run only\n"
      "  --settings FILE    stored settings (default $XDG_CONFIG_HOME/zelimgio/settings.stg,\n"
      "                     edited with 'zelimg configure')\n"
      "  --filter N         write with export filter line N\n"
      "  --to FORMAT        the output format of a batch\n"
      "  --out-dir DIR      where a batch writes (created if missing)\n"
      "  -j N, --jobs N     conversions at a time (1 to 1024)\n"
      "  -n, --no-clobber   keep outputs that exist already (by default they are\n"
      "                     replaced)\n"
      "  --max-pixels N     refuse images of more than N pixels (default 268435456,\n"
      "                     at most 2147483647); the conversions running at once\n"
      "                     share the memory available (and a control group's\n"
      "                     limit): one waits until its buffer fits, an image\n"
      "                     larger than all of it is refused\n"
      "Options may stand before or after the file names.\n"
      "\n"
      "exit status: 0 every file converted, 1 a file failed (one line each on\n"
      "stderr), 2 wrong usage, 130 interrupted (SIGINT or SIGTERM), 129 on a\n"
      "hang-up (SIGHUP), 131 on SIGQUIT. An output kept by --no-clobber is no\n"
      "failure.\n"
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
  const Setting* setting;
  std::int32_t value;
};

// The file the exporter writes: a temporary beside OUT that replaces OUT
// when complete, or OUT itself when it is a device or a pipe (those cannot
// be renamed over).
class Target {
 public:
  Target(std::string out, bool keepExisting) : out_(std::move(out)), keep_(keepExisting) {}

  // 0 or the errno value of the failure.
  int Prepare() {
    struct stat st {};
    if (::stat(out_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      path_ = out_;
      return 0;
    }
    int e = replacement_.Begin(out_);
    if (!e) e = replacement_.CloseDescriptor();
    if (!e) path_ = replacement_.Temporary();
    return e;
  }

  const std::string& Path() const { return path_; }

  // Puts the finished file in OUT's place; EEXIST when OUT is kept. The
  // content is on disk before it replaces an earlier file; a new file is not
  // waited for (a few milliseconds each).
  int Commit() {
    if (path_ == out_) return 0;
    return replacement_.Commit(replacement_.Replaces() ? zel::Sync::kContent : zel::Sync::kNone,
                               keep_);
  }

 private:
  std::string out_;
  bool keep_;
  zel::FileReplacement replacement_;
  std::string path_;
};

// The files a run reads, by identity: no task may write over one of them.
class Inputs {
 public:
  explicit Inputs(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      struct stat st {};
      bool exists = ::stat(name.c_str(), &st) == 0;
      entries_.push_back(
          {name, exists, st.st_dev, st.st_ino, std::filesystem::path(name).lexically_normal()});
    }
  }

  // The input that writing `out` would replace: the same file once links are
  // followed (symbolic or hard), or the same name.
  const std::string* ReplacedBy(const std::string& out) const {
    struct stat st {};
    bool exists = ::stat(out.c_str(), &st) == 0;
    auto name = std::filesystem::path(out).lexically_normal();
    for (const Entry& e : entries_)
      if ((exists && e.exists && e.device == st.st_dev && e.inode == st.st_ino) || e.name == name)
        return &e.given;
    return nullptr;
  }

 private:
  struct Entry {
    std::string given;
    bool exists;
    dev_t device;
    ino_t inode;
    std::filesystem::path name;
  };
  std::vector<Entry> entries_;
};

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

std::string KeptWords(const std::string& out) {
  return "not converted: " + out + " exists (--no-clobber)";
}

// One conversion: an input, the output it becomes and the importer line that reads it.
struct Task {
  std::string in, out;
  int inLine;
  std::string fromName;
  std::string skip;  // non-empty: fails with these words before it starts
  bool kept = false;  // the skip keeps an existing output: not a failure
};

struct Plan {
  IZelImageImportQuery* importQuery;
  IZelImageExportQuery* exportQuery;
  int exportLine;
  std::string toName;
  IStorage* settings;
  std::int64_t maxPixels;
  int jobs;
  bool keepExisting;
};

int TerminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

std::string Bar(double percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  int done = static_cast<int>(percent * width / 100);
  std::string bar(std::size_t(done), '#');
  bar.append(std::size_t(width - done), ' ');
  return "[" + bar + "]";
}

// Runs the tasks on up to plan.jobs workers at a time. Each running job owns
// its importer, its exporter and a pooled buffer; the objects' own worker
// threads do the work while this loop starts jobs, follows them, draws the
// progress and, on an interrupt, cancels them.
class Batch {
 public:
  Batch(const Plan& plan, const std::vector<Task>& tasks)
      : plan_(plan), tasks_(tasks), bar_(::isatty(STDERR_FILENO) == 1) {}

  ~Batch() {
    running_.clear();  // objects first: their workers may still use the buffers
    waiting_.reset();
  }

  int Run() {
    bool cancelled = false;
    while ((!cancelled && (waiting_ || next_ < tasks_.size())) || !running_.empty()) {
      if (g_interrupted && !cancelled) {
        cancelled = true;
        for (auto& r : running_) {
          if (r->importer) r->importer->CancelReading();
          if (r->exporter) r->exporter->CancelWriting();
        }
      }
      while (!g_interrupted && int(running_.size()) < plan_.jobs &&
             (waiting_ || next_ < tasks_.size())) {
        if (!waiting_) {
          waiting_ = std::make_unique<Running>();
          waiting_->task = &tasks_[next_++];
          if (!Open(*waiting_)) {
            waiting_.reset();
            ++ended_;
            continue;
          }
        }
        Admission admitted = Admit(*waiting_);
        if (admitted == Admission::kWaits) break;  // until a running job ends
        if (admitted == Admission::kStarted)
          running_.push_back(std::move(waiting_));
        else
          ++ended_;
        waiting_.reset();
      }
      bool ended = false;
      for (auto it = running_.begin(); it != running_.end();) {
        if (Step(**it)) {
          ++ended_;
          it = running_.erase(it);
          ended = true;
        } else {
          ++it;
        }
      }
      if (!ended && !running_.empty()) {
        // Sleeps until the oldest job moves on, at most a few milliseconds.
        Running& r = *running_.front();
        ULONG res = 0;
        if (r.importer)
          r.importer->WaitReading(kSliceMs, &res);
        else if (r.exporter)
          r.exporter->WaitWriting(kSliceMs, &res);
      }
      Draw();
    }
    Clear();
    if (g_interrupted) {
      std::fprintf(stderr,
                   "zelimg: interrupted: %zu of %zu files converted, unfinished outputs removed\n",
                   converted_, tasks_.size());
      return InterruptHandlers::Status();
    }
    return failed_ ? kExitFailed : kExitOk;
  }

 private:
  static constexpr ULONG kSliceMs = 5;

  struct Running {
    const Task* task = nullptr;
    ComPtr<IZelImageImport> importer;
    ComPtr<IZelImageExport> exporter;
    std::uint8_t* buffer = nullptr;
    BufferPool* pool = nullptr;
    std::int32_t width = 0, height = 0;
    std::unique_ptr<Target> target;
    double percent = 0;  // of the whole job: reading is the first half
    ~Running() {
      // The objects end their workers before the buffer goes back.
      importer = nullptr;
      exporter = nullptr;
      target.reset();
      if (buffer) pool->Release(buffer);
    }
  };

  void Report(const std::string& file, const std::string& words) {
    Note(file, words);
    ++failed_;
  }

  void Note(const std::string& file, const std::string& words) {
    Clear();
    std::fprintf(stderr, "zelimg: %s: %s\n", file.c_str(), words.c_str());
  }

  // After an interrupt a job's failure is the cancel itself: not reported.
  void Fail(Running& r, const std::string& file, const std::string& words) {
    if (!g_interrupted) Report(file, words);
    r.importer = nullptr;
    r.exporter = nullptr;
  }

  // Opens a job's input and checks its size; false when the job has ended.
  bool Open(Running& r) {
    const Task& t = *r.task;
    if (!t.skip.empty()) {
      (t.kept ? Note(t.in, t.skip) : Report(t.in, t.skip));
      return false;
    }
    // What the system says is clearer than a reader's failure to open.
    if (std::string problem = InputProblem(t.in); !problem.empty()) {
      Report(t.in, "cannot read: " + problem);
      return false;
    }
    // Import filter line 1 is the all-images line.
    HRESULT hr = plan_.importQuery->GetImportObject(t.in.c_str(), t.inLine + 1, r.importer.put());
    if (SUCCEEDED(hr)) hr = r.importer->GetImageDimensions(&r.width, &r.height);
    if (FAILED(hr)) {
      Report(t.in, "cannot read as " + t.fromName + ": " + DescribeFailure(hr));
      return false;
    }
    // Checked before anything is allocated.
    const std::int64_t pixels = std::int64_t(r.width) * std::int64_t(r.height);
    char words[200];
    if (r.width < 0 || r.height < 0 || pixels > kPixelLimit || pixels > plan_.maxPixels) {
      std::snprintf(
          words, sizeof words,
          "image of %d x %d pixels is too large to convert: over %lld pixels (--max-pixels)",
          r.width, r.height, static_cast<long long>(std::min(plan_.maxPixels, kPixelLimit)));
      Report(t.in, words);
      return false;
    }
    return true;
  }

  enum class Admission { kStarted, kWaits, kEnded };

  // Starts an opened job when its buffer fits the run's memory budget beside
  // the buffers of the running jobs; a job that would fit once they end waits.
  Admission Admit(Running& r) {
    const Task& t = *r.task;
    const std::int64_t bytes = std::int64_t(r.width) * std::int64_t(r.height) * 4;
    const std::size_t size = pool_.SizeFor(std::size_t(bytes));
    const std::int64_t room = budget_ - std::int64_t(pool_.UsedBytes());
    if (size == 0 || std::int64_t(size) > room) {
      if (!running_.empty()) return Admission::kWaits;
      char words[200];
      std::snprintf(words, sizeof words,
                    "image of %d x %d pixels is too large to convert: it needs %lld MiB and %lld "
                    "MiB of memory are available",
                    r.width, r.height, static_cast<long long>(bytes >> 20),
                    static_cast<long long>(budget_ >> 20));
      Report(t.in, words);
      return Admission::kEnded;
    }
    return Start(r) ? Admission::kStarted : Admission::kEnded;
  }

  bool Start(Running& r) {
    const Task& t = *r.task;
    const std::int64_t bytes = std::int64_t(r.width) * std::int64_t(r.height) * 4;
    r.pool = &pool_;
    r.buffer = pool_.Acquire(std::size_t(bytes));
    if (!r.buffer) {
      Report(t.in, "not enough memory for the decoded image");
      return false;
    }
    HRESULT hr = r.importer->StartReading(r.buffer);
    if (FAILED(hr)) {
      Report(t.in, "cannot read as " + t.fromName + ": " + DescribeFailure(hr));
      return false;
    }
    return true;
  }

  // Moves a job on; true when it has ended, converted or not.
  bool Step(Running& r) {
    const Task& t = *r.task;
    ULONG res = 0;
    std::int32_t state = 0;
    double percent = 0;
    if (r.importer) {
      HRESULT hr = r.importer->WaitReading(0, &res);
      if (SUCCEEDED(hr) && res == WAIT_TIMEOUT) {
        if (bar_ && SUCCEEDED(r.importer->GetImportState(&state, nullptr, &percent)))
          r.percent = percent / 2;
        return false;
      }
      if (SUCCEEDED(hr)) hr = r.importer->GetImportState(&state, nullptr, &percent);
      if (SUCCEEDED(hr) && state != stateDone) hr = E_FAIL;
      if (FAILED(hr)) {
        Fail(r, t.in, "cannot read as " + t.fromName + ": " + DescribeFailure(hr));
        return true;
      }
      r.importer = nullptr;
      r.percent = 50;
      if (g_interrupted) return true;

      r.target = std::make_unique<Target>(t.out, plan_.keepExisting);
      if (int e = r.target->Prepare()) {
        Fail(r, t.out, std::string("cannot create the file: ") + std::strerror(e));
        return true;
      }
      // The temporary name has no meaningful extension: the filter line decides.
      hr = plan_.exportQuery->GetExportObject(r.target->Path().c_str(), plan_.exportLine,
                                              plan_.settings, r.exporter.put());
      if (SUCCEEDED(hr)) hr = r.exporter->StartWriting(r.buffer, r.width, r.height);
      if (FAILED(hr)) {
        Fail(r, t.out, "cannot write as " + plan_.toName + ": " + DescribeWriteFailure(hr));
        return true;
      }
      return false;
    }
    if (!r.exporter) return true;
    HRESULT hr = r.exporter->WaitWriting(0, &res);
    if (SUCCEEDED(hr) && res == WAIT_TIMEOUT) {
      if (bar_ && SUCCEEDED(r.exporter->GetExportState(&state, nullptr, &percent)))
        r.percent = 50 + percent / 2;
      return false;
    }
    if (SUCCEEDED(hr)) hr = r.exporter->GetExportState(&state, nullptr, &percent);
    if (SUCCEEDED(hr) && state != stateDone) hr = E_FAIL;
    r.exporter = nullptr;  // closes the file before it is renamed or removed
    if (FAILED(hr)) {
      Fail(r, t.out, "cannot write as " + plan_.toName + ": " + DescribeWriteFailure(hr));
      return true;
    }
    if (int e = r.target->Commit()) {
      if (e == EEXIST && plan_.keepExisting)
        Note(t.in, KeptWords(t.out));
      else
        Fail(r, t.out, std::string("cannot put the file in place: ") + std::strerror(e));
      return true;
    }
    r.percent = 100;
    ++converted_;
    return true;
  }

  // At most ten times a second.
  void Draw() {
    if (!bar_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const int width = TerminalWidth();
    const int barWidth = std::max(10, std::min(30, width / 3));
    std::string text = Home();
    int lines = 0;
    for (const auto& r : running_) {
      // "writing NAME [####   ]  75%", the name cut from the left to fit.
      const char* verb = r->importer ? "reading" : "writing";
      const std::string& file = r->importer ? r->task->in : r->task->out;
      int room = width - 1 - 8 - (barWidth + 2) - 6;
      std::string name = file;
      if (room < 4) room = 4;
      if (int(name.size()) > room) name = "..." + name.substr(name.size() - std::size_t(room - 3));
      double shown = r->importer ? r->percent * 2 : (r->percent - 50) * 2;
      char pct[8];
      std::snprintf(pct, sizeof pct, "%4d%%", static_cast<int>(std::clamp(shown, 0.0, 100.0)));
      text += std::string(verb) + " " + name + " " + Bar(shown, barWidth) + pct + "\033[K\n";
      ++lines;
    }
    if (tasks_.size() > 1) {
      double sum = double(ended_) * 100;
      for (const auto& r : running_) sum += r->percent;
      char tail[64];
      std::snprintf(tail, sizeof tail, " %zu/%zu files", ended_, tasks_.size());
      text += "total   " + Bar(sum / double(tasks_.size()), barWidth) + tail + "\033[K\n";
      ++lines;
    }
    text += "\033[J";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = lines;
  }

  // Back to the top of the drawn bars.
  std::string Home() const {
    if (drawn_ == 0) return "\r";
    return "\r\033[" + std::to_string(drawn_) + "A";
  }

  void Clear() {
    if (!bar_ || drawn_ == 0) return;
    std::fputs((Home() + "\033[J").c_str(), stderr);
    std::fflush(stderr);
    drawn_ = 0;
  }

  const Plan& plan_;
  const std::vector<Task>& tasks_;
  BufferPool pool_;  // declared before running_: outlives the jobs
  const std::int64_t budget_ = MemoryBudget();
  std::list<std::unique_ptr<Running>> running_;
  std::unique_ptr<Running> waiting_;  // opened, waiting for memory
  std::size_t next_ = 0, ended_ = 0, converted_ = 0, failed_ = 0;
  const bool bar_;
  int drawn_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Where a batch puts the output of `in`: DIR/NAME.EXT, or beside `in`.
std::string OutputFor(const std::string& in, const std::string& outDir, const std::string& ext) {
  auto slash = in.rfind('/');
  std::string base = slash == std::string::npos ? in : in.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "" : in.substr(0, slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  if (!outDir.empty()) dir = outDir.back() == '/' ? outDir : outDir + "/";
  return dir + base + ext;
}

bool ParseCount(const std::string& v, std::int64_t max, std::int64_t* out) {
  if (v.empty() || v.size() > 19) return false;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (*end || errno || n < 1 || n > max) return false;
  *out = n;
  return true;
}

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::vector<std::string> sets;
  std::string settingsPath = DefaultSettingsPath();
  std::string toText, outDir;
  std::int64_t maxPixels = kDefaultMaxPixels;
  std::int64_t jobs = 0;
  int filter = 0;
  bool optionsEnd = false;
  bool keepExisting = false;
  auto usageError = [](const std::string& words) {
    std::fprintf(stderr, "zelimg convert: %s\n%s", words.c_str(), Usage().c_str());
    return kExitUsage;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      files.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    }
    if (a == "-n" || a == "--no-clobber") {
      keepExisting = true;
      continue;
    }
    // --name=value and -jN are the same as --name value and -j N.
    std::string value;
    bool hasValue = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    } else if (a.rfind("-j", 0) == 0 && a.size() > 2) {
      value = a.substr(2);
      a = "-j";
      hasValue = true;
    }
    static const char* const kWithValue[] = {"--set",     "--settings", "--filter", "--to",
                                             "--out-dir", "-j",         "--jobs",   "--max-pixels"};
    if (std::find_if(std::begin(kWithValue), std::end(kWithValue),
                     [&](const char* o) { return a == o; }) == std::end(kWithValue))
      return usageError("unknown option '" + args[i] + "'");
    if (!hasValue) {
      if (i + 1 == args.size())
        return usageError(a == "--set" ? "--set needs NAME=VALUE" : a + " needs a value");
      value = args[++i];
    }
    if (a == "--set") {
      sets.push_back(value);
    } else if (a == "--settings") {
      settingsPath = value;
    } else if (a == "--to") {
      toText = value;
    } else if (a == "--out-dir") {
      outDir = value;
    } else if (a == "-j" || a == "--jobs") {
      if (!ParseCount(value, 1024, &jobs))
        return usageError(a + " needs a number of workers from 1 to 1024");
    } else if (a == "--max-pixels") {
      if (!ParseCount(value, kPixelLimit, &maxPixels))
        return usageError("--max-pixels needs a number of pixels from 1 to " +
                          std::to_string(kPixelLimit));
    } else {
      std::int64_t n = 0;
      if (!ParseCount(value, 1000, &n)) {
        std::fprintf(stderr, "zelimg convert: --filter needs a line number from 1\n");
        return kExitUsage;
      }
      filter = int(n);
    }
  }
  const bool batch = !toText.empty();
  if (!batch && !outDir.empty()) return usageError("--out-dir goes with --to FORMAT");
  if (batch ? files.empty() : files.size() != 2) {
    std::fputs(Usage().c_str(), stderr);
    return kExitUsage;
  }
  if (jobs == 0) {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    jobs = cores > 0 ? cores : 1;
  }
  const InterruptHandlers handlers;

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

  // The export line: --filter, else the format --to names, else OUT's extension.
  std::vector<FilterLine> writable = ParseFilterString(exportFilters);
  std::string known;
  for (const FilterLine& l : writable)
    for (const std::string& e : l.extensions) known += (known.empty() ? "" : ", ") + e;
  int line = filter;
  if (!line) {
    std::string named = toText;
    if (batch && named[0] != '.') named = "." + named;
    line = LineForFile(writable, batch ? "x" + named : files[1]);
  }
  if (line < 1 || line > int(writable.size())) {
    if (filter)
      std::fprintf(stderr, "zelimg convert: --filter %d: there are %zu export filter lines\n",
                   filter, writable.size());
    else if (batch)
      std::fprintf(stderr,
                   "zelimg convert: --to %s: cannot write this format; formats written: %s\n",
                   toText.c_str(), known.c_str());
    else
      std::fprintf(stderr, "zelimg: %s: cannot write this format; formats written: %s\n",
                   files[1].c_str(), known.c_str());
    return kExitUsage;
  }
  const FilterLine& target = writable[std::size_t(line) - 1];
  const Format* to =
      target.extensions.empty() ? nullptr : FormatForFile("x" + target.extensions[0]);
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

  // The tasks: each input with its importer line and its output.
  std::vector<FilterLine> readable = ParseFilterString(importFilters);
  if (!readable.empty()) readable.erase(readable.begin());  // the all-images line
  const std::string ext = target.extensions.empty() ? "" : target.extensions[0];
  std::vector<Task> tasks;
  std::map<std::string, std::string> writers;  // output -> the input that makes it
  const Inputs inputs(batch ? files : std::vector<std::string>{files[0]});
  for (std::size_t i = 0; i < (batch ? files.size() : 1); ++i) {
    Task t;
    t.in = files[i];
    t.out = batch ? OutputFor(t.in, outDir, ext) : files[1];
    t.inLine = LineForFile(readable, t.in);
    if (t.inLine == 0) {
      // A file that cannot be read at all says so before its name is judged.
      std::string problem = InputProblem(t.in);
      std::string words = problem.empty()
                              ? std::string(kUnknownFormat) + "; zelimg reads " + ReadableExtensions(readable)
                              : "cannot read: " + problem;
      if (!batch) {
        std::fprintf(stderr, "zelimg: %s: %s\n", t.in.c_str(), words.c_str());
        return kExitFailed;
      }
      t.skip = words;
    } else {
      const Format* from = FormatForFile(t.in);
      t.fromName = from ? from->name : readable[std::size_t(t.inLine) - 1].name;
    }
    // Nothing this run reads is written over, whichever name or link leads to it.
    const std::string* input = inputs.ReplacedBy(t.out);
    if (input && t.skip.empty())
      t.skip = "not converted: its output " + t.out + " would replace the input " + *input;
    std::string written;
    if (zel::ResolveFile(t.out, &written) != 0) written = t.out;
    auto [it, fresh] = writers.emplace(written, t.in);
    if (!fresh && t.skip.empty())
      t.skip = "not converted: " + it->second + " is written to " + t.out + " already";
    if (struct stat st{}; keepExisting && t.skip.empty() && ::stat(t.out.c_str(), &st) == 0) {
      t.skip = KeptWords(t.out);
      t.kept = true;
    }
    tasks.push_back(std::move(t));
  }
  if (!outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec) {
      std::fprintf(stderr, "zelimg: %s: cannot create the folder: %s\n", outDir.c_str(),
                   ec.message().c_str());
      return kExitFailed;
    }
  }

  if (std::string problem = SpecialFileProblem(settingsPath); !problem.empty()) {
    std::fprintf(stderr, "zelimg: %s: cannot read the settings file: %s\n", settingsPath.c_str(),
                 problem.c_str());
    return kExitFailed;
  }
  ComPtr<IStorage> settings;
  hr = OpenSettingsForReading(settingsPath, settings);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s: cannot read the settings file: %s\n", settingsPath.c_str(),
                 DescribeFailure(hr).c_str());
    return kExitFailed;
  }
  if (!choices.empty()) {
    ComPtr<IStorage> combined;
    hr = WithChoices(settings.get(), *to, choices, combined);
    if (FAILED(hr)) {
      std::fprintf(stderr, "zelimg: %s: cannot set up the exporter: %s\n",
                   batch ? toText.c_str() : files[1].c_str(), DescribeFailure(hr).c_str());
      return kExitFailed;
    }
    settings = combined;
  }

  Plan plan{importQuery.get(), exportQuery.get(), line,      toName,
            settings.get(),    maxPixels,         int(jobs), keepExisting};
  Batch run(plan, tasks);
  return run.Run();
}

}  // namespace zelimg
