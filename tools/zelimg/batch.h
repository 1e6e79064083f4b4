// The batch runner of zelimg convert: tasks on up to N jobs at a time, each
// with its own importer, exporter and pooled buffer, within one memory
// budget; signals cancel the running jobs and remove their partial outputs.
#pragma once

#include <zelimgio/storage.h>
#include <zelimgio/zelimgio.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/zelimg/host.h"
#include "tools/zelimg/probe.h"

namespace zelimg {

// SIGINT, SIGTERM, SIGHUP (a closed terminal) and SIGQUIT stop the run;
// installed before any file is touched and restored at the end unless the
// run has settled.
class InterruptHandlers {
 public:
  InterruptHandlers();
  ~InterruptHandlers();
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;

  // The signal that stopped the run, or 0.
  static int Signal();
  // 128 + the signal for a hang-up or a quit; SIGINT and SIGTERM end with 130.
  static int Status();
  // Once the run's result is known: a signal changes nothing from here, and
  // the handlers stay to the end of the process (a default action would end
  // it from whichever thread took the signal), so a completed output is never
  // reported as interrupted by a signal that came after it.
  static void Settled();

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old_[std::size(kSignals)]{};
};

// One conversion. `in` and `out` are the names the objects open; messages
// name `inName` and `outName` ("standard input" for a spooled "-").
struct Task {
  std::string in, out;
  std::string inName, outName;
  std::string skip;   // non-empty: fails with these words before it starts
  bool kept = false;  // the skip keeps an existing output: not a failure
};

struct Plan {
  IZelImageImportQuery* importQuery;
  IZelImageExportQuery* exportQuery;
  std::vector<FilterLine> readable;        // the import format lines (without the all-images line)
  const FormatDescriptor* from = nullptr;  // --from: every input read as this format
  int exportLine = 0;
  std::string toName;
  bool holdsEmpty = true;  // the output format can hold a picture of 0 x 0 pixels
  IStorage* settings = nullptr;
  // For a grey JPEG written as JPEG: `settings` with grayscale on top, so
  // that it stays grey; null when --set names grayscale.
  IStorage* greySettings = nullptr;
  bool deepPng = false;  // a 16-bit PNG written as PNG keeps its samples
  std::int64_t maxPixels = 0;
  // The JPEG exporter writes progressive or optimized: it holds every
  // coefficient of the picture (grey: one component).
  bool writerCoefficients = false;
  bool writerGrey = false;
  std::int64_t budget = 0;  // the memory the jobs may take together (MemoryBudget)
  int jobs = 1;
  bool keepExisting = false;
  bool autoOrient = true;  // inputs turned as their EXIF orientation says
  bool strip = false;      // write the pixels alone, without the input's metadata
};

// Decoded pixels above this would not fit the objects' 32-bit pixel counts.
inline constexpr std::int64_t kPixelLimit = INT32_MAX;

// Runs every task; answers the exit status of the run.
int RunBatch(const Plan& plan, const std::vector<Task>& tasks);

// "not converted: OUT exists (--no-clobber)"
std::string KeptWords(const std::string& out);

}  // namespace zelimg
