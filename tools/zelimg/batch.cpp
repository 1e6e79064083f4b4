#include "tools/zelimg/batch.h"

#include <zelimgio/metadata.h>
#include <zelimgio/registry.h>
#include <zelimgio/samples.h>
#include <zelimgio/warnings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

#include "formats/formats.h"
#include "formats/meta/meta_probe.h"
#include "tools/zelimg/buffers.h"
#include "tools/zelimg/commands.h"
#include "tools/zelimg/detect.h"
#include "tools/zelimg/help_text.h"
#include "tools/zelimg/messages.h"
#include "tools/zelimg/orient.h"
#include "tools/zelimg/output_file.h"
#include "tools/zelimg/progress.h"

namespace zelimg {

namespace {

// The signal that stopped the run. The handler may run on any of the
// process's threads, so a lock-free atomic rather than a volatile.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_settled{false};

void OnInterrupt(int signal) {
  if (g_settled) return;
  int none = 0;
  g_interrupted.compare_exchange_strong(none, signal);
}

// What a reader's warnings mean for the picture, in one line; empty for none.
std::string WarningWords(std::uint32_t warnings) {
  if (warnings & warnDataEndsEarly) return "the data ends early; the rest of the picture is grey";
  if (warnings & warnDataCorrupt) return "the data is corrupt; parts of the picture may be wrong";
  return {};
}

// The metadata blocks of `bits`, in words: "the EXIF block and the colour profile".
std::string BlockWords(std::uint32_t bits) {
  static constexpr struct {
    std::uint32_t bit;
    const char* words;
  } kNames[] = {{metaIccProfile, "the colour profile"},
                {metaExif, "the EXIF block"},
                {metaXmp, "the XMP packet"},
                {metaXmpExtended, "the extended XMP"},
                {metaResolution, "the resolution"},
                {metaTexts, "a text"},
                {metaPngColour, "a colour chunk"}};
  std::vector<std::string> names;
  for (const auto& n : kNames)
    if (bits & n.bit) names.push_back(n.words);
  return Joined(names, ", ", " and ");
}

// Carries the input's metadata to the exporter (before StartWriting); the
// EXIF block is made true of the output: orientation 1 once the picture was
// turned, and the output's size. Answers what did not fit, in words, or
// empty.
std::string CarryMetadata(IZelImageMetadata* from, IUnknown* exporter, const std::string& toName,
                          bool turned, std::int32_t width, std::int32_t height) {
  ComPtr<IZelImageMetadataSink> sink;
  if (!from || FAILED(exporter->QueryInterface(IidOf<IZelImageMetadataSink>(), sink.put_void())))
    return {};
  std::uint32_t tooLarge = 0;
  if (FAILED(sink->CopyFrom(from, &tooLarge))) return {};
  BYTE* data = nullptr;
  std::uint32_t size = 0;
  if (from->GetBlock(metaExif, &data, &size) == S_OK) {
    // Unturned, the stored orientation still tells viewers how to turn it.
    zel::meta::Bytes exif(data, data + size);
    zel::meta::ExifNormalise(exif, std::uint32_t(width), std::uint32_t(height), turned);
    (void)sink->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size()));
  }
  CoTaskMemFree(data);
  if (!tooLarge) return {};
  return BlockWords(tooLarge) + (tooLarge & (tooLarge - 1) ? " are" : " is") + " too large for a " +
         toName + " file and left out";
}

class Batch {
 public:
  Batch(const Plan& plan, const std::vector<Task>& tasks)
      : plan_(plan), tasks_(tasks), view_(ProgressView::Wanted()) {}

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
      StartJobs();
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
    view_.Clear();
    // A signal that came when every job had ended on its own cut nothing short.
    if (g_interrupted && (cut_ || waiting_ || next_ < tasks_.size())) {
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
    Source source;
    ComPtr<IZelImageImport> importer;
    ComPtr<IZelImageExport> exporter;
    std::uint8_t* buffer = nullptr;
    BufferPool* pool = nullptr;
    std::int32_t width = 0, height = 0;
    int orientation = 0;     // applied between reading and writing; 0: none
    std::int64_t codec = 0;  // the readers' and writers' own memory, counted while it runs
    std::unique_ptr<std::uint16_t[]> samples;  // a 16-bit PNG's, for a PNG output
    std::int32_t sampleChannels = 0;
    std::unique_ptr<Target> target;
    ComPtr<IZelImageMetadata> metadata;  // the input's, kept past its importer
    double percent = 0;                  // of the whole job: reading is the first half
    ~Running() {
      // The objects end their workers before the buffer goes back.
      importer = nullptr;
      exporter = nullptr;
      target.reset();
      if (buffer) pool->Release(buffer);
    }
  };
  enum class Admission { kStarted, kWaits, kEnded };

  void StartJobs() {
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
  }

  void Report(const std::string& file, const std::string& words) {
    Note(file, words);
    ++failed_;
  }

  void Note(const std::string& file, const std::string& words) {
    view_.Clear();
    std::fprintf(stderr, "zelimg: %s: %s\n", file.c_str(), words.c_str());
  }

  // After an interrupt a job's failure is the cancel itself: not reported.
  void Fail(Running& r, const std::string& file, const std::string& words) {
    if (g_interrupted)
      ++cut_;
    else
      Report(file, words);
    r.importer = nullptr;
    r.exporter = nullptr;
  }

  std::string ReadFailure(const Running& r, HRESULT hr) const {
    return "cannot read as " + r.source.format + ": " + DescribeReadFailure(hr, r.source);
  }

  // Picks the reader and checks the size the header declares; false when
  // the job has ended. Where the probe gives no size, the importer is opened
  // here for it; otherwise only once the job fits the budget, since a reader
  // may decode the whole file at opening (a progressive JPEG does).
  bool Open(Running& r) {
    const Task& t = *r.task;
    if (!t.skip.empty()) {
      (t.kept ? Note(t.inName, t.skip) : Report(t.inName, t.skip));
      return false;
    }
    r.source = Identify(t.in, plan_.readable, plan_.from);
    if (!r.source.problem.empty()) {
      Report(t.inName, r.source.problem);
      return false;
    }
    if (!r.source.note.empty()) Note(t.inName, r.source.note);
    // Only a header that carries an EXIF orientation (JPEG) gives one.
    if (plan_.autoOrient && r.source.facts.orientation >= 2)
      r.orientation = r.source.facts.orientation;
    const Facts& f = r.source.facts;
    if (HeaderSizeHolds(r.source) && f.width <= INT32_MAX && f.height <= INT32_MAX) {
      r.width = std::int32_t(f.width);
      r.height = std::int32_t(f.height);
      return WithinMaxPixels(r);
    }
    return OpenImporter(r) && Fits(r);
  }

  // The JPEG library's bound for a job: what was counted for its codecs,
  // and room for the tables and rows it allocates beside them.
  static std::uint64_t LibraryBound(const Running& r) {
    return std::uint64_t(r.codec) + (std::uint64_t(8) << 20) + std::uint64_t(r.width) * 256;
  }

  // The importer, and the size it gives; false when the job has ended. Once
  // the job is admitted, a JPEG importer is bound to what was counted for it
  // before it opens the file.
  bool OpenImporter(Running& r, bool admitted = false) {
    const Task& t = *r.task;
    HRESULT hr = E_FAIL;
    ComPtr<zel::IJpegMemoryBound> bound;
    if (admitted && r.source.importClass &&
        SUCCEEDED(CoCreateInstance(*r.source.importClass, nullptr, CLSCTX_INPROC_SERVER,
                                   IidOf<IZelImageImport>(), r.importer.put_void())) &&
        SUCCEEDED(r.importer.query(bound))) {
      bound->SetMemoryBound(LibraryBound(r));
      hr = r.importer->InitImport(t.in.c_str());
    } else {
      r.importer = nullptr;
      // Import filter line 1 is the all-images line.
      hr = plan_.importQuery->GetImportObject(t.in.c_str(), r.source.line + 1, r.importer.put());
    }
    if (SUCCEEDED(hr)) hr = r.importer->GetImageDimensions(&r.width, &r.height);
    if (FAILED(hr)) {
      Report(t.inName, ReadFailure(r, hr));
      return false;
    }
    if (std::string impossible = ImpossibleSize(r.width, r.height); !impossible.empty()) {
      Report(t.inName, impossible);
      return false;
    }
    return true;
  }

  // Checked before anything is allocated, from the header or the importer.
  bool WithinMaxPixels(Running& r) {
    const std::int64_t pixels = std::int64_t(r.width) * std::int64_t(r.height);
    if (pixels <= kPixelLimit && pixels <= plan_.maxPixels) return true;
    char words[200];
    std::snprintf(
        words, sizeof words,
        "image of %d x %d pixels is too large to convert: over %lld pixels (--max-pixels)", r.width,
        r.height, static_cast<long long>(std::min(plan_.maxPixels, kPixelLimit)));
    Report(r.task->inName, words);
    return false;
  }

  // The size the importer gives, checked.
  bool Fits(Running& r) {
    if (!WithinMaxPixels(r)) return false;
    if (std::int64_t(r.width) * r.height == 0 && !plan_.holdsEmpty) {
      Report(r.task->inName, "the picture is " + std::to_string(r.width) + " x " +
                                 std::to_string(r.height) + " pixels, and a " + plan_.toName +
                                 " file cannot hold an empty picture");
      return false;
    }
    return true;
  }

  // What the codecs of a job hold beside its pixel buffer, at most: the
  // reader's coefficients while it reads (from the header, for the size it
  // declared), the writer's while it writes.
  std::int64_t CodecMemory(const Running& r) const {
    const Facts& f = r.source.facts;
    std::int64_t reader = 0, writer = 0;
    if (f.width == r.width && f.height == r.height) reader = f.readerMemory;
    if (plan_.writerCoefficients) {
      const bool turned = SwapsSides(r.orientation);
      writer = zel::jpeg::EncoderCoefficientBytes(turned ? r.height : r.width,
                                                  turned ? r.width : r.height, plan_.writerGrey);
    }
    return std::max(reader, writer) + DeepBytes(r);
  }

  // Whether the job carries 16-bit samples: a 16-bit PNG to PNG, not turned.
  bool Deep(const Running& r) const {
    return plan_.deepPng && r.source.kind == &zel::png::kFormat && r.source.facts.bitDepth == 16 &&
           r.orientation < 2;
  }
  // Their bytes, at most: grey or RGB, each with room for an alpha channel.
  std::int64_t DeepBytes(const Running& r) const {
    if (!Deep(r)) return 0;
    const std::int64_t channels = r.source.facts.colour.rfind("grey", 0) == 0 ? 2 : 4;
    return std::int64_t(r.width) * std::int64_t(r.height) * channels * 2;
  }

  // Starts an opened job when its own memory fits the run's budget beside
  // what the pool holds and the running jobs' codecs; a job that would fit
  // once running jobs end waits. Between reading and writing a quarter turn
  // needs a second buffer for a moment. An idle buffer the job can take over
  // costs nothing new; otherwise the idle buffers are freed and a new one is
  // allocated.
  Admission Admit(Running& r) {
    const Task& t = *r.task;
    const int buffers = SwapsSides(r.orientation) ? 2 : 1;
    const std::int64_t bytes = std::int64_t(r.width) * std::int64_t(r.height) * 4;
    const std::int64_t fresh = std::int64_t(BufferPool::NewSize(std::size_t(bytes)));
    const std::int64_t codec = CodecMemory(r);
    const std::int64_t least = bytes + std::max(bytes * (buffers - 1), codec);
    const std::int64_t extra = std::max(fresh * (buffers - 1), codec);
    std::int64_t reserved = 0;
    for (const auto& running : running_) reserved += running->codec;
    const std::int64_t held = std::int64_t(pool_.UsedBytes() + pool_.IdleBytes()) + reserved;
    const std::int64_t used = std::int64_t(pool_.UsedBytes()) + reserved;
    const bool reuse = pool_.CanReuse(std::size_t(bytes)) && extra <= budget_ - held;
    const bool fits = fresh > 0 && (reuse || fresh + extra <= budget_ - used);
    if (least > budget_) {
      char words[200];
      std::snprintf(words, sizeof words,
                    "image of %d x %d pixels is too large to convert: it needs %lld MiB and %lld "
                    "MiB of memory are available",
                    r.width, r.height, static_cast<long long>(least >> 20),
                    static_cast<long long>(budget_ >> 20));
      Report(t.inName, words);
      return Admission::kEnded;
    }
    // What fits the budget at all waits for the running jobs; alone, a job
    // whose buffer is rounded past the budget still runs.
    if (!fits && !running_.empty()) return Admission::kWaits;
    if (!r.importer) {
      // The size the header declared was admitted; the importer's word holds.
      const std::int32_t width = r.width, height = r.height;
      r.codec = CodecMemory(r);
      if (!OpenImporter(r, true) || !Fits(r)) return Admission::kEnded;
      if (r.width != width || r.height != height) return Admit(r);
    }
    if (!reuse) pool_.DropIdle();
    r.codec = codec;
    return Start(r) ? Admission::kStarted : Admission::kEnded;
  }

  bool Start(Running& r) {
    const Task& t = *r.task;
    const std::int64_t bytes = std::int64_t(r.width) * std::int64_t(r.height) * 4;
    r.pool = &pool_;
    r.buffer = pool_.Acquire(std::size_t(bytes));
    if (!r.buffer) {
      Report(t.inName, "not enough memory for the decoded image");
      return false;
    }
    if (ComPtr<IZelImageSamplesSource> deep; Deep(r) && SUCCEEDED(r.importer.query(deep))) {
      std::int32_t bits = 0, channels = 0;
      if (deep->GetSampleFormat(&bits, &channels) == S_OK && bits == 16) {
        const std::size_t count =
            std::size_t(r.width) * std::size_t(r.height) * std::size_t(channels);
        r.samples.reset(new (std::nothrow) std::uint16_t[count]);
        if (!r.samples) {
          Report(t.inName, "not enough memory for the decoded image");
          return false;
        }
        if (deep->SetSampleBuffer(r.samples.get(), count * 2) == S_OK)
          r.sampleChannels = channels;
        else
          r.samples.reset();
      }
    }
    HRESULT hr = r.importer->StartReading(r.buffer);
    if (FAILED(hr)) {
      Report(t.inName, ReadFailure(r, hr));
      return false;
    }
    return true;
  }

  // The stored picture turned as viewers show it; false when memory failed.
  bool Orient(Running& r) {
    if (!r.orientation || OrientInPlace(r.buffer, r.width, r.height, r.orientation)) return true;
    std::uint8_t* turned = pool_.Acquire(std::size_t(r.width) * std::size_t(r.height) * 4);
    if (!turned) return false;
    zelimg::Orient(r.buffer, r.width, r.height, r.orientation, turned);
    pool_.Release(r.buffer);
    r.buffer = turned;
    std::swap(r.width, r.height);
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
        if (view_.Shown() && SUCCEEDED(r.importer->GetImportState(&state, nullptr, &percent)))
          r.percent = percent / 2;
        return false;
      }
      if (SUCCEEDED(hr)) hr = r.importer->GetImportState(&state, nullptr, &percent);
      if (SUCCEEDED(hr) && state != stateDone) hr = E_FAIL;
      if (FAILED(hr)) {
        Fail(r, t.inName, ReadFailure(r, hr));
        return true;
      }
      // What the reader decoded in spite of damage: said once, not a failure.
      if (auto warnings = r.importer.try_query<IZelImageWarnings>()) {
        std::uint32_t bits = 0;
        if (SUCCEEDED(warnings->GetWarnings(&bits)))
          if (std::string words = WarningWords(bits); !words.empty()) Note(t.inName, words);
      }
      if (!plan_.strip) {
        r.metadata = r.importer.try_query<IZelImageMetadata>();
        std::uint32_t dropped = 0;
        if (r.metadata && SUCCEEDED(r.metadata->GetPresent(nullptr, &dropped)) && dropped)
          Note(t.inName, "damaged metadata left out: " + BlockWords(dropped));
      }
      r.importer = nullptr;
      r.percent = 50;
      if (g_interrupted) {
        ++cut_;
        return true;
      }
      if (!Orient(r)) {
        Fail(r, t.inName, "not enough memory to turn the picture as its EXIF orientation says");
        return true;
      }

      r.target = std::make_unique<Target>(t.out, plan_.keepExisting);
      if (int e = r.target->Prepare()) {
        Fail(r, t.outName, r.target->PrepareFailure(e));
        return true;
      }
      // The temporary name has no meaningful extension: the filter line decides.
      const bool grey = plan_.greySettings && r.source.kind == &zel::jpeg::kFormat &&
                        r.source.facts.colour == "grey";
      HRESULT w = plan_.exportQuery->GetExportObject(r.target->Path().c_str(), plan_.exportLine,
                                                     grey ? plan_.greySettings : plan_.settings,
                                                     r.exporter.put());
      if (ComPtr<zel::IJpegMemoryBound> bound; SUCCEEDED(w) && SUCCEEDED(r.exporter.query(bound)))
        bound->SetMemoryBound(LibraryBound(r));
      if (ComPtr<IZelImageSamplesTarget> deep;
          SUCCEEDED(w) && r.samples && SUCCEEDED(r.exporter.query(deep)))
        deep->SetSamples(r.samples.get(), 16, r.sampleChannels);
      if (SUCCEEDED(w) && r.metadata) {
        const std::string left = CarryMetadata(r.metadata.get(), r.exporter.get(), plan_.toName,
                                               r.orientation >= 2, r.width, r.height);
        r.metadata = nullptr;
        if (!left.empty()) Note(t.inName, left);
      }
      if (SUCCEEDED(w)) w = r.exporter->StartWriting(r.buffer, r.width, r.height);
      if (FAILED(w)) {
        Fail(r, t.outName, "cannot write as " + plan_.toName + ": " + DescribeWriteFailure(w));
        return true;
      }
      return false;
    }
    if (!r.exporter) return true;
    HRESULT hr = r.exporter->WaitWriting(0, &res);
    if (SUCCEEDED(hr) && res == WAIT_TIMEOUT) {
      if (view_.Shown() && SUCCEEDED(r.exporter->GetExportState(&state, nullptr, &percent)))
        r.percent = 50 + percent / 2;
      return false;
    }
    if (SUCCEEDED(hr)) hr = r.exporter->GetExportState(&state, nullptr, &percent);
    if (SUCCEEDED(hr) && state != stateDone) hr = E_FAIL;
    r.exporter = nullptr;  // closes the file before it is renamed or removed
    if (FAILED(hr)) {
      Fail(r, t.outName, "cannot write as " + plan_.toName + ": " + DescribeWriteFailure(hr));
      return true;
    }
    if (int e = r.target->Commit()) {
      if (e == EEXIST && plan_.keepExisting)
        Note(t.inName, KeptWords(t.outName));
      else if (t.out == kStandardStream)
        Fail(r, t.outName, std::string("cannot write: ") + std::strerror(e));
      else
        Fail(r, t.outName, std::string("cannot put the file in place: ") + std::strerror(e));
      return true;
    }
    r.percent = 100;
    ++converted_;
    return true;
  }

  void Draw() {
    if (!view_.Shown()) return;
    std::vector<ProgressView::Row> rows;
    double sum = double(ended_) * 100;
    for (const auto& r : running_) {
      const bool reading = bool(r->importer);
      rows.push_back({reading, reading ? &r->task->inName : &r->task->outName,
                      reading ? r->percent * 2 : (r->percent - 50) * 2});
      sum += r->percent;
    }
    view_.Draw(rows, ended_, tasks_.size(), sum / double(tasks_.size()));
  }

  const Plan& plan_;
  const std::vector<Task>& tasks_;
  BufferPool pool_;  // declared before running_: outlives the jobs
  const std::int64_t budget_ = plan_.budget;
  std::list<std::unique_ptr<Running>> running_;
  std::unique_ptr<Running> waiting_;  // opened, waiting for memory
  std::size_t next_ = 0, ended_ = 0, converted_ = 0, failed_ = 0;
  std::size_t cut_ = 0;  // jobs ended by an interrupt before their output was complete
  ProgressView view_;
};

}  // namespace

InterruptHandlers::InterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &old_[i]);
}

InterruptHandlers::~InterruptHandlers() {
  if (g_settled) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
}

int InterruptHandlers::Signal() { return g_interrupted; }

void InterruptHandlers::Settled() { g_settled = true; }

int InterruptHandlers::Status() {
  return g_interrupted == SIGHUP || g_interrupted == SIGQUIT ? 128 + g_interrupted
                                                             : kExitInterrupted;
}

std::string KeptWords(const std::string& out) {
  return "not converted: " + out + " exists (--no-clobber)";
}

int RunBatch(const Plan& plan, const std::vector<Task>& tasks) {
  Batch run(plan, tasks);
  return run.Run();
}

}  // namespace zelimg
